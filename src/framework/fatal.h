// A fatal stop: a broken invariant or a start-up failure. It is one exception
// type, caught at four places, each doing what its place requires:
//   - main, before the loop, and the context thread: message, exit status 101;
//   - a menu action: message, the loop stops, exit status 101;
//   - the set-up hook: message, abort;
//   - a task of the runtime: message, only that task ends.
#pragma once

#include <stdexcept>
#include <string>

namespace folian {

class FatalStop : public std::runtime_error {
 public:
  explicit FatalStop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fatal(const std::string& message);

// Writes the message and a line feed to standard error in one write.
void write_stderr_line(const std::string& message);

// Exit status of a fatal stop outside the set-up hook.
inline constexpr int kFatalExitStatus = 101;

}  // namespace folian
