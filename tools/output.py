"""Writing a tool's output safely, and ending a tool on a signal as Ctrl-C does: shared by the
firmware-file tools (tools/ffs), tools/figures.py and the QEMU tools (tools/qemu).

Nothing here prints or exits: a write that fails raises WriteError, a signal raises
KeyboardInterrupt, and each tool's top level turns them into its own message and exit status.
Only the Python standard library is used, so the tools run inside a cross build.
"""

import contextlib
import errno
import os
import signal
import stat
import sys
import tempfile

# The signals that end a tool as Ctrl-C does.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised as Ctrl-C raises a KeyboardInterrupt; args[0] is the signal's
    name."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number


def signal_number(interruption):
    """The signal that a KeyboardInterrupt stands for: an Interrupted's, else SIGINT (Ctrl-C)."""
    return getattr(interruption, "number", signal.SIGINT)


def report_interrupt(program, interruption):
    """Says on standard error which signal ended PROGRAM; the exit status for it, 128 + N."""
    number = signal_number(interruption)
    print(f"{program}: interrupted by {signal.Signals(number).name}", file=sys.stderr)
    return 128 + number


def interrupt(number, _frame):
    raise Interrupted(number)


@contextlib.contextmanager
def signals_interrupt():
    """SIGTERM and SIGHUP raise Interrupted while the block runs, unless they were ignored when
    it began (a tool started under nohup stays so). SIGINT is Python's own: a KeyboardInterrupt,
    or nothing when it was ignored at start."""
    previous = {number: signal.signal(number, interrupt) for number in ENDING_SIGNALS[1:]
                if signal.getsignal(number) != signal.SIG_IGN}
    try:
        yield
    finally:
        for number, action in previous.items():
            signal.signal(number, action)


@contextlib.contextmanager
def signals_held():
    """Holds back the ending signals while a temporary file is made or renamed, so that one
    arriving then finds the file's name already recorded, or already gone."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class WriteError(OSError):
    """An output that was not written; its target is left as it was. strerror says why, filename
    is the path as the tool was given it."""


def file_kind(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def sync_folder(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def replace(temporary, target):
    """Renames a finished temporary file over target, the ending signals held, and syncs the
    folder so that the rename itself survives a crash."""
    with signals_held():
        os.replace(temporary, target)
    sync_folder(os.path.dirname(os.path.abspath(target)))


def write(path, data, check=None, before_rename=None):
    """Writes data to path through a temporary file in the target's folder (a symbolic link is
    followed) with the target's permission bits (a new file's as open() would give them),
    synced, read back and compared, then given to check (if any) and before_rename (if any),
    either of which may raise to stop the write; only then is it renamed over the target and
    the folder synced. On any failure or signal the temporary file is removed and the target is
    left as it was. The target must be a regular file or not exist, in a folder that exists."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise WriteError(errno.ENOENT, f"folder {folder} does not exist", path)
    try:
        status = os.stat(target)
    except FileNotFoundError:
        mode = 0o666 & ~current_umask()
    except OSError as error:
        raise WriteError(error.errno, error.strerror, path) from None
    else:
        if not stat.S_ISREG(status.st_mode):
            raise WriteError(errno.EINVAL, f"is {file_kind(status.st_mode)}, and outputs replace "
                             "regular files only", path)
        mode = stat.S_IMODE(status.st_mode)
    temporary = None
    try:
        with signals_held():
            descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.",
                                                     suffix=".part", dir=folder)
        with open(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fchmod(stream.fileno(), mode)
            os.fsync(stream.fileno())
        with open(temporary, "rb") as stream:
            written = stream.read(len(data) + 1)
        if written != data:
            raise WriteError(errno.EIO, "the file read back differs from what was written", path)
        if check is not None:
            check(written)
        if before_rename is not None:
            before_rename()
        with signals_held():
            os.replace(temporary, target)
            temporary = None
        sync_folder(folder)
    except WriteError:
        raise
    except OSError as error:
        raise WriteError(error.errno, error.strerror, path) from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
