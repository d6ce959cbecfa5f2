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

// The installation script: the same steps as the installation in the home
// (install.h), for a home that only an administrator may write. It copies the
// unpacked copy into the home under its copy name, makes it the current one
// by renaming a new link over "current", turns a copy of the earlier layout at
// the top of the home into links and removes the rest of it (marker last), and
// removes the previous copy. Until the rename, nothing the desktop starts has
// changed; a failure before it removes the partial copy again.
extern const char* const kPrivilegedInstallScript;

// {"/bin/sh", "-c", script, name, home, unpacked copy, tag}; the copy becomes
// <home>/app-<tag>.
std::vector<std::string> privileged_install_command(const std::filesystem::path& home,
                                                    const std::filesystem::path& new_copy, const std::string& tag);

// Starts argv[0] with the arguments, never through a shell, and waits: success
// when it exited with status 0.
Result<void> run_and_wait(const std::vector<std::string>& argv);

}  // namespace folian::updater
