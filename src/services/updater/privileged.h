// The administrator step of an installation into a folder that the user may not
// write: a fixed script run with administrator rights, whose paths are passed as
// arguments and never become script text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace folian::updater {

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Runs the command (argv[0] is a program path) with administrator rights and
  // waits for it; success only when it ran and exited with status 0. A refused
  // or cancelled authorisation is a failure.
  virtual Result<void> run(const std::vector<std::string>& argv) = 0;
};

// Runs the command through pkexec, which asks the user for an administrator's
// password through the desktop's authentication agent.
class PkexecRunner : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::string pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}
  Result<void> run(const std::vector<std::string>& argv) override;

 private:
  std::string pkexec_;
};

// The swap script: swaps the new bundle with the installed one in one step and
// removes the old one; where the file system cannot swap, it moves the
// installed bundle aside, moves the new one into its place, and moves the old one
// back when that fails; the old one is removed only once the new one stands.
extern const char* const kPrivilegedSwapScript;

// {"/bin/sh", "-c", script, name, install_location, new_bundle, old_bundle_aside,
//  the number of the renameat2 system call}.
std::vector<std::string> privileged_swap_command(const std::filesystem::path& install_location,
                                                 const std::filesystem::path& new_bundle,
                                                 const std::filesystem::path& old_bundle_aside);

// Starts argv[0] with the arguments, never through a shell, and waits: success
// when it exited with status 0.
Result<void> run_and_wait(const std::vector<std::string>& argv);

}  // namespace folian::updater
