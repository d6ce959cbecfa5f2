/*
 * Builds the message text that os_error() wraps in an Error.
 */
#include "support/result.h"

#include <cstring>

namespace folian {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace folian
