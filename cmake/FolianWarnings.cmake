# Warnings are on for the project's own targets; third-party code is built
# without them (see FolianDeps).
add_library(folian_warnings INTERFACE)
target_compile_options(folian_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

# Sanitizers apply to every target, libraries included, so that the checks and
# the fuzzer's coverage reach the code under test and not only the tests and
# harnesses. Undefined behaviour stops the program: a report that lets the run
# go on would leave a test or a fuzz run green.
set(folian_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
if(FOLIAN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FOLIAN_BUILD_FUZZ needs clang (libFuzzer); see scripts/fuzz.sh")
  endif()
  # fuzzer-no-link: the coverage instrumentation everywhere; only the fuzz
  # targets link libFuzzer's main (tests/fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link ${folian_sanitizers})
  add_link_options(-fsanitize=address,undefined)
elseif(FOLIAN_SANITIZE)
  # -O1, the sanitizers' usual level, builds in about half the time of -O2
  # (SQLite's amalgamation alone: 70 s against 174 s). g++ 12 reports
  # uninitialised reads that its own ASan instrumentation makes up (in
  # std::variant and std::string moves); the plain build keeps that warning.
  add_compile_options(${folian_sanitizers} -O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=address,undefined)
endif()

# Link this into every project target.
function(folian_target target)
  target_link_libraries(${target} PRIVATE folian_warnings)
endfunction()
