// Files are written whole and atomically, so that a failed write (a full disk,
// a crash half-way) leaves the previous content for the next start to read.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian {

// Which half of an atomic write failed.
enum class WriteStep { write_temporary, replace };

// Writes `bytes` into a new temporary file named `temp_stem` followed by a
// random suffix (`temp_stem` names a sibling of `path`, so the rename stays in
// one file system), flushes it to the disk, then renames it over `path`. The
// temporary is always a file this call created: whatever already stands at a
// candidate name (a link, a FIFO, a file, a folder) is neither followed, opened
// nor removed, and the next name is tried. On a failure the temporary is
// removed, `path` keeps what it held, the result is the system's text for the
// error and `failed_step`, when given, names the half.
Result<void> write_file_atomically(const std::string& path, const std::string& temp_stem, std::string_view bytes,
                                   WriteStep* failed_step = nullptr);

// Creates a new regular file `stem` + suffix for writing (mode 0666 less the
// file-creation mask) and returns its descriptor; `created` receives its path.
// The suffixes come from `next_suffix` (random ones when empty); a name that is
// taken is skipped, and after many taken names the call fails with EEXIST's text.
Result<int> create_fresh_file(const std::string& stem, std::string& created,
                              const std::function<std::string()>& next_suffix = {});

// The same in the folder `dirfd` (`stem` relative to it), with `mode` less the
// file-creation mask: the descriptor, or -1 with errno set.
int create_fresh_file_at(int dirfd, const std::string& stem, mode_t mode, std::string& created,
                         const std::function<std::string()>& next_suffix = {});

}  // namespace folian
