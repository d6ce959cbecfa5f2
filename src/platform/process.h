// Starting programs and reaping them. Every process the host makes is made
// here (the shell's children, the updater's administrator step, the detached
// opener, help items and relaunch), so every program starts the same way: as it
// would from a login, whatever the host and the calling thread do with signals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace folian::platform {

// A failed system call: its error number, shown as the system's text.
struct SystemError {
  int number = 0;
  std::string text() const { return os_error_text(number); }
};

// The C library's search path for a process that has no PATH.
inline constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Where a program that the host starts by a bare name is looked up: the host's
// PATH, or default_search_path without one.
std::string host_search_path();

// The path that execvp would run for a program: a name with a slash as it is,
// a bare name searched in the colon-separated folders (an empty entry is the
// current folder). 0 with the path in `found`, else ENOENT when nothing is
// found and EACCES when only files that may not be run are.
int find_program(const std::string& program, const std::string& search_path, std::string& found);

// What to start.
struct ChildProgram {
  // The file to run. With a search path a bare name is looked up there (in the
  // host, before the child exists); without one it is run as it is, a relative
  // path from the child's working folder.
  std::string program;
  std::optional<std::string> search_path;
  // The arguments as the program sees them, argv[0] first.
  std::vector<std::string> argv;
  // NAME=value entries; none: the host's own environment.
  std::optional<std::vector<std::string>> environment;
  // The child's working folder; none: the host's.
  std::optional<std::string> working_folder;
  // The host's descriptors that become the child's standard streams; -1: the
  // host's own stream of that number. Any descriptor may be given (even one of
  // 0..2, for another stream): each stream gets the one asked for.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A session (and process group) of its own, away from the host's terminal.
  bool own_session = false;
  // None of the host's other descriptors reach it, not even those the host
  // left without close-on-exec.
  bool close_other_files = false;
  // Nobody's child: a middle process makes it and ends, and is reaped before
  // start_program returns, so nothing is left to reap and the program may
  // outlive the host. The pid returned is then the program's for information
  // only; it is not the host's to wait for.
  bool detached = false;
};

// Starts the program directly, never through a shell, with every signal at its
// default action and none blocked (an ignored signal stays ignored across exec
// and the mask is inherited, so without this a child would inherit the host's
// ignored SIGPIPE and the calling thread's mask). Returns once the program has
// been loaded: its pid, or the error number of the failure to find it, to make
// its process, to set up its streams, folder or session, or to load it (then
// nothing is left running). EINVAL for no arguments or a NUL byte in any text.
Result<pid_t, SystemError> start_program(const ChildProgram& child);

// How a child ended.
struct ChildEnd {
  int status = 0;  // the raw wait status
  // It exited: its status, 0..255.
  std::optional<int> code() const;
  // A signal ended it: the number.
  std::optional<int> signal() const;
};

// Waits until the child has ended and leaves it to be reaped: until then its
// id cannot be reused, so it may still be signalled safely.
Result<void, SystemError> wait_for_end(pid_t pid);

// Waits for the child's end and reaps it. Interrupted waits are retried.
Result<ChildEnd, SystemError> reap(pid_t pid);

}  // namespace folian::platform
