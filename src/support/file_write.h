// Files are written whole and atomically, so that a failed write (a full disk,
// a crash half-way) leaves the previous content for the next start to read.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace folian {

// Which half of an atomic write failed.
enum class WriteStep { write_temporary, replace };

// Writes `bytes` into `temp_path` (a sibling of `path`, so the rename stays in
// one file system), flushes it to the disk, then renames it over `path`. On a
// failure the temporary is removed, `path` keeps what it held, the result is the
// system's text for the error and `failed_step`, when given, names the half.
Result<void> write_file_atomically(const std::string& path, const std::string& temp_path, std::string_view bytes,
                                   WriteStep* failed_step = nullptr);

}  // namespace folian
