// An installed bundle in a temporary folder, and an updater environment that
// points at it and trusts the test certificate authority.
#pragma once

#include <fstream>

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

// The order of the members matters: app is built from root, so root has to be declared first.
struct Bundle {
  TempDir root;
  std::filesystem::path app = root.path() / "folian";

  Bundle() {
    write_file(app / folian::updater::kBundleMarker, "");
    write_file(app / "folian-host", "old executable");
    write_file(app / "share" / "old.txt", "old data");
  }

  // The running version here is the one that test manifests are compared with. The executable lies
  // inside app, and the authority file lets the client accept the test servers' certificates.
  folian::updater::UpdaterEnvironment env(std::string target = "linux") const {
    folian::updater::UpdaterEnvironment e;
    e.current_version = "0.1.3816";
    e.target = std::move(target);
    e.arch = "x86_64";
    e.executable = app / "folian-host";
    e.http.ca_file = test_pki().ca;
    return e;
  }
};

inline folian::updater::UpdaterSettings settings_for(std::vector<std::string> endpoints, const Key& key) {
  folian::updater::UpdaterSettings s;
  s.endpoints = std::move(endpoints);
  s.pubkey = key.public_key_base64();
  return s;
}

}  // namespace updater_test
