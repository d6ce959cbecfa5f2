// One folder for the whole host_tests binary. GLib reads the XDG folders once
// per process and keeps what it read, so the tests of this binary share the
// data and cache folders set here, before any of them asks for a folder, and
// differ by their application identifiers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace folian::host_testing {

inline const std::filesystem::path& test_root() {
  static const std::filesystem::path root = [] {
    auto r = std::filesystem::temp_directory_path() / ("folian-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(r);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    return r;
  }();
  return root;
}

struct SetFolders : ::testing::Environment {
  void SetUp() override { (void)test_root(); }
  void TearDown() override { std::filesystem::remove_all(test_root()); }
};
inline ::testing::Environment* const set_folders = ::testing::AddGlobalTestEnvironment(new SetFolders);

}  // namespace folian::host_testing
