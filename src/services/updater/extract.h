// Unpacking of an update archive (a gzip-compressed tar of the application
// bundle) into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "services/updater/file_ops.h"
#include "support/result.h"

namespace folian::updater {

// Unpacks the archive held in memory into the existing folder `into`. The first
// component of every entry's path (the bundle's folder name) is dropped, so the
// archive's top folder becomes `into`; its mode, when the archive records it,
// becomes the mode of `into`.
//
// Nothing is written outside `into`: entries with a ".." component, entries whose
// remaining path is empty, and entries whose folder would be reached through a
// symbolic link are skipped; a hard link must name an entry inside; devices,
// FIFOs and sockets are skipped; the setuid and setgid bits are dropped. Files,
// folders, symbolic and hard links keep their modification times and permission
// bits; a file gets the length the archive records, and a sparse member's holes
// stay holes. A failure gives the decoder's or the file system's text; what was
// unpacked so far stays for the caller to remove.
Result<void> extract_update_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& into,
                                    FileOps& ops);

}  // namespace folian::updater
