// File-system faults and a fake administrator step for the installation tests.
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "services/updater/file_ops.h"
#include "services/updater/install.h"
#include "services/updater/privileged.h"

namespace updater_test {

namespace fs = std::filesystem;

inline bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Breaks chosen calls the way a real system would.
class FaultyOps : public folian::updater::FileOps {
 public:
  fs::path install;
  int backup_move = 0;    // moving the installed bundle aside
  int new_move = 0;       // moving the new bundle into place
  int restore_move = 0;   // moving the installed bundle back
  int write_error = 0;
  int temp_beside = 0;    // making a temporary folder beside the install location
  int exchange_error = 0; // swapping the new bundle with the installed one (EINVAL: not supported)

  int make_temp_dir(const fs::path& parent, const std::string& prefix, fs::path& created) override {
    if (temp_beside && parent == install.parent_path()) return temp_beside;
    return folian::updater::FileOps::make_temp_dir(parent, prefix, created);
  }
  int rename_path(const fs::path& from, const fs::path& to) override {
    if (from == install && backup_move) return backup_move;
    if (to == install && from.filename() == "current_app" && restore_move) return restore_move;
    if (to == install && starts_with(from.filename().string(), folian::updater::kUpdatedAppFolderPrefix) && new_move)
      return new_move;
    return folian::updater::FileOps::rename_path(from, to);
  }
  int exchange_paths(const fs::path& a, const fs::path& b) override {
    if (exchange_error) return exchange_error;
    if (b == install && backup_move) return backup_move;  // the exchange moves the installed bundle too
    return folian::updater::FileOps::exchange_paths(a, b);
  }
  int write_all(int fd, const void* data, std::size_t size) override {
    if (write_error) return write_error;
    return folian::updater::FileOps::write_all(fd, data, size);
  }
};

// Runs the administrator command as the test's own user without asking anyone,
// or refuses it like a cancelled password prompt.
class FakeRunner : public folian::updater::PrivilegedRunner {
 public:
  bool refuse = false;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::thread::id> threads;  // where each call ran
  folian::Result<void> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    threads.push_back(std::this_thread::get_id());
    if (refuse) return folian::error("Request dismissed");
    return folian::updater::run_and_wait(argv);
  }
};

}  // namespace updater_test
