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
