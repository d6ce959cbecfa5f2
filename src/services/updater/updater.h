// The updater: asks the update service for a newer release, downloads and
// verifies its archive, and installs it over the application's bundle.
//
// On Linux the bundle is an installed copy (layout.h): the folder that holds
// the executable, and only when that folder carries the marker file
// ".folian-bundle" (`kBundleMarker`), which the install step puts into an
// installed copy. A build tree or a system folder has no marker, so an update
// can never be unpacked over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/json.h"
#include "services/updater/http_client.h"
#include "services/updater/install.h"
#include "services/updater/layout.h"
#include "services/updater/manifest.h"
#include "services/updater/settings.h"
#include "support/result.h"
#include "support/rfc3339.h"
#include "support/semver.h"

namespace folian::updater {

inline constexpr std::uint64_t kMaxManifestSize = 4u << 20;
inline constexpr std::uint64_t kMaxArchiveSize = 1u << 30;

// What a build takes from the application and from the caller's options.
struct UpdaterEnvironment {
  std::string current_version;  // the application's version, e.g. "0.1.3816"
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string platform_key;  // the key looked up in "platforms"; empty: target + "-" + arch
  bool allow_downgrades = false;  // any other version counts as an update
  std::filesystem::path executable;  // empty: the running executable
  std::vector<Header> headers;       // extra request headers
  HttpOptions http;                  // CA file, proxy, time-out
  std::uint64_t max_archive_size = kMaxArchiveSize;
};

struct AvailableUpdate {
  std::string current_version;
  std::string version;  // canonical text, "v" characters gone
  std::optional<rfc3339::DateTime> date;
  std::optional<std::string> body;
  Json raw_json;
  std::string download_url;
  std::string signature;
  std::string target;
  std::filesystem::path install_location;
  UpdaterSettings settings;  // with the verification key
  std::vector<Header> headers;
  HttpOptions http;  // proxy, time-out, trust, transport
  std::uint64_t max_archive_size = kMaxArchiveSize;
};

// The install location for an executable path whose folder carries the bundle
// marker: "<home>/current" for a copy of the layout in layout.h (reached
// through that link or not), the folder itself for a copy of the earlier
// layout.
Result<std::filesystem::path> install_location_for(const std::filesystem::path& executable);

// The endpoint text with its placeholders replaced.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                            std::string_view arch);

class Updater {
 public:
  static Result<Updater> build(const UpdaterSettings& settings, const UpdaterEnvironment& env);

  // No update (nullopt), a newer release, or the error text.
  Result<std::optional<AvailableUpdate>> check() const;

  const semver::Version& current_version() const { return current_version_; }
  const std::filesystem::path& install_location() const { return install_location_; }
  std::string platform_key() const {
    return env_.platform_key.empty() ? env_.target + "-" + env_.arch : env_.platform_key;
  }

 private:
  Updater() = default;
  Result<AvailableUpdate> make_update(const UpdateManifest& manifest, Json raw) const;

  UpdaterSettings settings_;
  UpdaterEnvironment env_;
  semver::Version current_version_;
  std::filesystem::path install_location_;
};

// Downloads the record's archive and verifies it against the record's signature
// with the settings' key; the bytes are returned only when they verify.
Result<Bytes> download_update(const AvailableUpdate& update, const ChunkCallback& on_chunk = {},
                              const std::function<void()>& on_end = {});

// Installs verified archive bytes over the record's install location; the
// archive's bundle must record the record's version.
Result<void> install_update(const AvailableUpdate& update, std::span<const std::uint8_t> bytes,
                            const InstallEnvironment& env = {});

// The page's answer to a check that found `update`, kept under resource id rid:
// {"rid", "currentVersion", "version", "date", "body", "rawJson"}.
Result<Json> update_metadata(const AvailableUpdate& update, std::uint32_t rid);

}  // namespace folian::updater
