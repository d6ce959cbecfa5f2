find_package(GTest REQUIRED)
include(GoogleTest)

# `unit_tests` builds what the unit suite runs and nothing else (the
# sanitizer build of scripts/test.sh builds only that).
add_custom_target(unit_tests)

# folian_add_unit_test(<name> SOURCES a.cc b.cc LIBS lib...)
# One executable per area; each gtest case becomes its own CTest test labelled "unit".
function(folian_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  add_dependencies(unit_tests ${name})
  folian_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    FOLIAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" FOLIAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
endfunction()

# folian_add_e2e_test(<name> COMMAND ... [TIMEOUT s])
# End-to-end tests start the real host under Xvfb; they share the single-instance
# socket and the display, so they hold one resource lock.
function(folian_add_e2e_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS e2e RESOURCE_LOCK folian_host TIMEOUT ${T_TIMEOUT})
endfunction()

# folian_add_e2e_host_test(<name> HOST <target> SCRIPT <file.py>
#                          [PAGE <folder>] [CONFIG <template>] [CAPABILITY <file>]
#                          [ARGS ...] [WM] [HEAVY] [TIMEOUT s])
# A test variant of the real host and the end-to-end test that drives it. The
# variant <target> embeds PAGE (default: page/ of the calling folder), the host
# configuration made from CONFIG (default: tests/e2e/host/host.json.in, the
# shared one) and, when given, CAPABILITY in place of the built-in "main". In
# the template @FOLIAN_E2E_OPENER_STUB@ is the recording opener; any other
# @VARIABLE@ of a folder's own template is a variable that folder sets before
# the call. A further test of a variant already made names the same HOST and
# neither PAGE, CONFIG nor CAPABILITY.
# The test runs SCRIPT (beside the calling CMakeLists.txt) with python3 under
# run-under-xvfb.sh, with the variant's executable and then ARGS as arguments.
# WM starts a window manager in the display. HEAVY marks a test that takes
# gigabytes: it waits until no such test of another run on this machine is
# running (run-under-xvfb.sh --heavy), and its time-out allows for that wait.
function(folian_add_e2e_host_test name)
  cmake_parse_arguments(T "WM;HEAVY" "HOST;SCRIPT;PAGE;CONFIG;CAPABILITY;TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_HOST OR NOT T_SCRIPT)
    message(FATAL_ERROR "folian_add_e2e_host_test(${name}) needs HOST and SCRIPT")
  endif()
  if(TARGET ${T_HOST})
    if(T_PAGE OR T_CONFIG OR T_CAPABILITY)
      message(FATAL_ERROR "folian_add_e2e_host_test(${name}): ${T_HOST} is made already; "
                          "PAGE, CONFIG and CAPABILITY belong to its first test")
    endif()
  else()
    if(NOT T_PAGE)
      set(T_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/page)
    endif()
    if(NOT T_CONFIG)
      set(T_CONFIG ${PROJECT_SOURCE_DIR}/tests/e2e/host/host.json.in)
    endif()
    get_filename_component(T_PAGE "${T_PAGE}" ABSOLUTE)
    get_filename_component(T_CONFIG "${T_CONFIG}" ABSOLUTE)
    set(FOLIAN_E2E_OPENER_STUB ${PROJECT_SOURCE_DIR}/tests/e2e/host/opener-stub.sh)
    configure_file(${T_CONFIG} ${CMAKE_CURRENT_BINARY_DIR}/${T_HOST}.json @ONLY)
    set(capability)
    if(T_CAPABILITY)
      get_filename_component(T_CAPABILITY "${T_CAPABILITY}" ABSOLUTE)
      set(capability CAPABILITY ${T_CAPABILITY})
    endif()
    folian_add_host(NAME ${T_HOST} CONFIG ${CMAKE_CURRENT_BINARY_DIR}/${T_HOST}.json ASSETS ${T_PAGE} ${capability})
  endif()

  set(options)
  if(T_HEAVY)
    list(APPEND options --heavy)
  endif()
  if(T_WM)
    list(APPEND options --wm)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_HEAVY)
    # The wait for another run's heavy test, as long as the longest of those.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} + 900")
  endif()
  get_filename_component(T_SCRIPT "${T_SCRIPT}" ABSOLUTE)
  folian_add_e2e_test(${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/run-under-xvfb.sh ${options}
            /usr/bin/python3 ${T_SCRIPT} $<TARGET_FILE:${T_HOST}> ${T_ARGS}
    TIMEOUT ${T_TIMEOUT})
  if(T_HEAVY)
    set_property(TEST ${name} APPEND PROPERTY LABELS heavy)
  endif()
endfunction()
