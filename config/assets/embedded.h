// The bundle that the build packed into this executable (folian_pack_assets).
#pragma once

#include "config/assets/asset_table.h"

extern "C" const unsigned char folian_assets_begin[];
extern "C" const unsigned char folian_assets_end[];

namespace folian::assets {

// Only executables that embed a bundle may call this: it names the bundle's symbols.
inline Result<AssetTable> embedded_asset_table() {
  return AssetTable::from_bytes(std::span<const std::uint8_t>(
      folian_assets_begin, static_cast<std::size_t>(folian_assets_end - folian_assets_begin)));
}

}  // namespace folian::assets
