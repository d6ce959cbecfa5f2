// An installed copy in a temporary folder, and an updater environment that
// points at it and trusts the test certificate authority.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "fixtures.h"
#include "services/updater/updater.h"

namespace updater_test {

// Creates missing parent folders first, so a nested path such as share/old.txt works in an empty
// root. Existing content is replaced.
inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string marker(const std::string& version) { return "test.folian\nversion=" + version + "\n"; }

// The copy as the install step lays it out (layout.h): the home, its links and
// the copy "app-installed"; or, for the earlier layout, the copy at the home.
struct Bundle {
  TempDir root;
  std::filesystem::path home = root.path() / "folian";
  std::filesystem::path app;         // the install location
  std::filesystem::path executable;  // what the command's link and the desktop entry start

  explicit Bundle(bool earlier_layout = false) {
    std::filesystem::path copy = earlier_layout ? home : home / "app-installed";
    write_file(copy / folian::updater::kBundleMarker, earlier_layout ? "test.folian\n" : marker("0.1.3816"));
    write_file(copy / "folian-host", "old executable");
    std::filesystem::permissions(copy / "folian-host", std::filesystem::perms::owner_all);
    write_file(copy / "share" / "old.txt", "old data");
    executable = home / "folian-host";
    if (earlier_layout) {
      app = home;
    } else {
      std::filesystem::create_directory_symlink("app-installed", home / "current");
      std::filesystem::create_symlink("current/folian-host", executable);
      write_file(home / folian::updater::kInstallLock, "");
      app = home / "current";
    }
  }

  // The folder the desktop's path leads into now.
  std::filesystem::path copy() const { return std::filesystem::canonical(executable).parent_path(); }

  // The running version here is the one that test manifests are compared with. The executable lies
  // inside app, and the authority file lets the client accept the test servers' certificates.
  folian::updater::UpdaterEnvironment env(std::string target = "linux") const {
    folian::updater::UpdaterEnvironment e;
    e.current_version = "0.1.3816";
    e.target = std::move(target);
    e.arch = "x86_64";
    // The path start-up records for an installed copy.
    e.executable = app / "folian-host";
    e.http.ca_file = test_pki().ca;
    return e;
  }
};

// A home's entries, each link with its target and every copy's tag as "*":
// {".folian-install.lock", "app-*", "current -> app-*", "folian-host -> current/folian-host"}.
inline std::vector<std::string> shape(const std::filesystem::path& home) {
  std::vector<std::string> out;
  auto general = [](std::string name) {
    if (name.rfind("app-", 0) == 0) return std::string("app-*");
    return name;
  };
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      out.push_back(general(name) + " -> " + general(std::filesystem::read_symlink(e.path()).string()));
    } else {
      out.push_back(general(name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline const std::vector<std::string>& installed_shape() {
  static const std::vector<std::string> s = {".folian-install.lock", "app-*", "current -> app-*",
                                             "folian-host -> current/folian-host"};
  return s;
}

inline folian::updater::UpdaterSettings settings_for(std::vector<std::string> endpoints, const Key& key) {
  folian::updater::UpdaterSettings s;
  s.endpoints = std::move(endpoints);
  s.pubkey = key.public_key_base64();
  return s;
}

}  // namespace updater_test
