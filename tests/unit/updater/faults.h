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
  fs::path home;
  int copy_move = 0;     // the unpacked copy to its copy name
  int switch_move = 0;   // the new link over "current"
  int entry_move = 0;    // a new link over an executable of the earlier layout
  int link_error = 0;    // making a link
  int write_error = 0;
  int temp_beside = 0;   // making a temporary folder in the home

  int make_temp_dir(const fs::path& parent, const std::string& prefix, fs::path& created) override {
    if (temp_beside && parent == home) return temp_beside;
    return folian::updater::FileOps::make_temp_dir(parent, prefix, created);
  }
  int rename_path(const fs::path& from, const fs::path& to) override {
    std::string name = from.filename().string();
    if (copy_move && starts_with(name, folian::updater::kUpdatedAppFolderPrefix)) return copy_move;
    if (switch_move && starts_with(name, folian::updater::kLinkPrefix) && to.filename() == "current")
      return switch_move;
    if (entry_move && starts_with(name, folian::updater::kLinkPrefix) && to.filename() != "current") return entry_move;
    return folian::updater::FileOps::rename_path(from, to);
  }
  int make_symlink(const std::string& target, const fs::path& link) override {
    if (link_error) return link_error;
    return folian::updater::FileOps::make_symlink(target, link);
  }
  int write_at(int fd, const void* data, std::size_t size, off_t offset) override {
    if (write_error) return write_error;
    return folian::updater::FileOps::write_at(fd, data, size, offset);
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
