// The digest that recognises, later, bytes that were verified once: a staged
// archive is installed only while its file still holds them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace folian::updater {

using Sha256 = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes. The system's cryptography library computes it with the
// processor's SHA instructions where it has them: an archive of a hundred
// megabytes passes through it twice on its way to the disk.
Sha256 sha256(std::span<const std::uint8_t> bytes);

}  // namespace folian::updater
