# Making host executables. A host is the one main() linked with the host library,
# a configuration file and an asset folder, both embedded into the executable, so
# that test variants differ only in what they embed:
#
#   folian_add_host(NAME folian-e2e CONFIG tests/e2e/host.json ASSETS tests/fixtures/page)

include(FolianAssets OPTIONAL)

# Embeds a file's bytes under the symbols <symbol>_begin and <symbol>_end through an
# assembler .incbin, so large inputs cost no compile time. Rebuilt when the file changes.
function(folian_embed_file target symbol file)
  get_filename_component(file "${file}" ABSOLUTE)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}.${symbol}.S")
  file(CONFIGURE OUTPUT "${asm}" CONTENT
"    .section .rodata.${symbol},\"a\"
    .balign 16
    .globl ${symbol}_begin
    .globl ${symbol}_end
${symbol}_begin:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()

# CAPABILITY (optional) replaces the built-in capability "main" for a test variant
# that needs grants the shipped host does not give. The file is embedded into the
# executable under the capability's own symbols; the linker then has them before
# it reads the access library, whose copy (an archive member of its own that
# defines nothing else) is left out.
function(folian_add_host)
  cmake_parse_arguments(H "" "NAME;CONFIG;ASSETS;CAPABILITY" "" ${ARGN})
  if(NOT H_NAME OR NOT H_CONFIG OR NOT H_ASSETS)
    message(FATAL_ERROR "folian_add_host needs NAME, CONFIG and ASSETS")
  endif()
  add_executable(${H_NAME} ${PROJECT_SOURCE_DIR}/src/main/main.cc)
  folian_target(${H_NAME})
  target_link_libraries(${H_NAME} PRIVATE folian_host)
  folian_embed_file(${H_NAME} folian_config "${H_CONFIG}")
  if(H_CAPABILITY)
    folian_embed_file(${H_NAME} folian_access_capability_main "${H_CAPABILITY}")
  endif()
  if(COMMAND folian_pack_assets)
    folian_pack_assets(${H_NAME} "${H_ASSETS}")
  else()
    folian_embed_file(${H_NAME} folian_assets "${PROJECT_SOURCE_DIR}/cmake/empty")
  endif()
endfunction()
