# Rules every test of the build follows.
#
# Each test is bounded in time, so that a hang fails the test by its name
# rather than running into CI's own limit: add_test gives every test
# HWM_TEST_TIMEOUT, and a test that needs longer sets its own TIMEOUT after
# it. hwm_test passes the same bound to the GoogleTest cases it registers.
# 120 s is several times the slowest test on two cores (16 s); -D sets
# another.
if(NOT DEFINED HWM_TEST_TIMEOUT)
  set(HWM_TEST_TIMEOUT 120)
endif()

# add_test, then the default TIMEOUT. Each argument is passed on as one
# bracket argument, so that a shell command holding ';' stays whole.
function(add_test)
  set(arguments "")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE ${last})
    string(APPEND arguments " [==[${ARGV${index}}]==]")
  endforeach()
  cmake_language(EVAL CODE "_add_test(${arguments})")
  if(ARGV0 STREQUAL "NAME")
    set_tests_properties("${ARGV1}" PROPERTIES TIMEOUT ${HWM_TEST_TIMEOUT})
  endif()
endfunction()

# Every tests/**/*Test.cpp is compiled into a test target of this build; a
# source left out of every target would never run. A test directory that
# builds no tests in this configuration (the native image runner's in a
# 64-bit build without Unicorn) says so with the directory property
# HWM_TESTS_NOT_BUILT; one that leaves some of its sources out (the emulated
# engine's in a 32-bit build) names them in HWM_TEST_SOURCES_NOT_BUILT.
function(hwm_check_test_sources tests_dir)
  set(listed "")
  set(skipped "")
  set(directories ${tests_dir})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(not_built DIRECTORY ${directory} PROPERTY HWM_TESTS_NOT_BUILT)
    if(not_built)
      list(APPEND skipped ${directory})
    endif()
    get_property(sources_not_built DIRECTORY ${directory} PROPERTY HWM_TEST_SOURCES_NOT_BUILT)
    foreach(source IN LISTS sources_not_built)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE)
      list(APPEND listed ${source})
    endforeach()
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
        list(APPEND listed ${source})
      endforeach()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
  endwhile()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${tests_dir}/*Test.cpp)
  set(missing "")
  foreach(source IN LISTS test_sources)
    cmake_path(GET source PARENT_PATH directory)
    if(NOT source IN_LIST listed AND NOT directory IN_LIST skipped)
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      list(APPEND missing ${source})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "test sources compiled into no test target: ${missing}")
  endif()
endfunction()
