# Sourced, not run: sets up the environment of EDK II's build for a tree made by prepare.sh.
#   . tools/edk2/env.sh TREE WORKSPACE [PACKAGE_FOLDER...]
# WORKSPACE is the platform's folder (its Conf/ is created there); PACKAGES_PATH is WORKSPACE,
# the package folders given and TREE. edksetup.sh reads the positional parameters as its own
# options, so they are cleared before it is sourced. Returns non-zero with one line on failure.
hwm_edk2_env() {
  local tree workspace packages
  [ $# -ge 2 ] || { echo "usage: . tools/edk2/env.sh TREE WORKSPACE [PACKAGE_FOLDER...]" >&2; return 2; }
  tree=$(realpath "$1") && [ -f "$tree/edksetup.sh" ] ||
    { echo "edk2: $1 is not an EDK II tree (no edksetup.sh)" >&2; return 2; }
  workspace=$(realpath -m "$2")
  mkdir -p "$workspace" || return 2
  shift 2
  packages=$workspace
  local folder
  for folder in "$@"; do packages=$packages:$(realpath -m "$folder"); done
  export PYTHON_COMMAND=python3 WORKSPACE=$workspace PACKAGES_PATH=$packages:$tree
  export EDK_TOOLS_PATH=$tree/BaseTools CONF_PATH=$workspace/Conf
  mkdir -p "$CONF_PATH" || return 2
  # edksetup.sh is written for an interactive shell: no errexit, no nounset.
  local options=$-
  set +eu --
  . "$tree/edksetup.sh" >/dev/null
  local status=$?
  case $options in *e*) set -e ;; esac
  case $options in *u*) set -u ;; esac
  [ $status -eq 0 ] || { echo "edk2: sourcing $tree/edksetup.sh failed" >&2; return 1; }
  command -v build >/dev/null || { echo "edk2: EDK II's build is not on PATH after edksetup.sh" >&2; return 1; }
}
hwm_edk2_env "$@"
