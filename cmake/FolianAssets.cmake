# Packing a front-end folder into a host executable. The packer (tools/asset_packer)
# compresses every file and builds the table's perfect hash; the bundle is then
# embedded through folian_embed_file's assembler .incbin, so even a bundle of a
# hundred and fifty megabytes costs the compiler nothing.

# The folder the host embeds: FOLIAN_FRONTEND_DIR when set, else the front-end
# project's build output beside this tree, else our own default page.
if(FOLIAN_FRONTEND_DIR)
  get_filename_component(FOLIAN_DEFAULT_ASSETS "${FOLIAN_FRONTEND_DIR}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
elseif(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/../web/dist")
  get_filename_component(FOLIAN_DEFAULT_ASSETS "${CMAKE_SOURCE_DIR}/../web/dist" ABSOLUTE)
else()
  set(FOLIAN_DEFAULT_ASSETS "${CMAKE_SOURCE_DIR}/web")
endif()
message(STATUS "Embedding front-end folder: ${FOLIAN_DEFAULT_ASSETS}")

# folian_pack_assets(<target> <folder>): embeds the packed folder as the symbols
# folian_assets_begin/folian_assets_end. The bundle is packed again only when a
# file of the folder changes; a file added or removed re-runs the configure step
# through CONFIGURE_DEPENDS.
function(folian_pack_assets target folder)
  get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "folian_pack_assets: ${folder} is not a folder")
  endif()
  file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(bundle "${CMAKE_CURRENT_BINARY_DIR}/${target}.assets.bin")
  add_custom_command(
    OUTPUT "${bundle}"
    COMMAND folian_asset_packer --output "${bundle}" "${folder}"
    DEPENDS folian_asset_packer ${asset_files}
    COMMENT "Packing assets of ${folder} for ${target}"
    VERBATIM)
  add_custom_target(${target}_asset_bundle DEPENDS "${bundle}")
  add_dependencies(${target} ${target}_asset_bundle)
  folian_embed_file(${target} folian_assets "${bundle}")
endfunction()
