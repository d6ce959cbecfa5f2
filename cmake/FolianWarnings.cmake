# Warnings are on for the project's own targets; third-party code is built
# without them (see FolianDeps).
add_library(folian_warnings INTERFACE)
target_compile_options(folian_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

if(FOLIAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Link this into every project target.
function(folian_target target)
  target_link_libraries(${target} PRIVATE folian_warnings)
endfunction()
