/*
 * Throws fatal stops and writes messages to standard error, past any stream buffer.
 */
#include "framework/fatal.h"

#include <unistd.h>

namespace folian {

void fatal(const std::string& message) { throw FatalStop(message); }

void write_stderr_line(const std::string& message) {
  std::string line = message + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  // A write may take just part of the line; the rest follows in the next round.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace folian
