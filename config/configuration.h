// The built-in configuration and the application context: everything fixed when
// the program is built. The host executable embeds one configuration file (test
// variants embed their own); parsing it is the only work done at start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/semver.h"

namespace folian {

namespace access {
class AccessAuthority;
}
namespace assets {
class AssetTable;
}

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::string pattern = "brownfield";
  std::vector<std::string> capabilities;
};

struct BuiltInConfiguration {
  // identity
  std::string product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  // application section
  SecurityConfig security;
  bool macos_private_api = true;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
  // build section
  std::string dev_url;
  std::string frontend_dist;
  // bundle section
  bool bundle_active = true;
  std::string bundle_targets;
  std::vector<std::string> bundle_icons;
  // settings of the page services, by registered name
  std::map<std::string, nlohmann::ordered_json> plugin_settings;
  // host settings that stand beside the framework's configuration
  std::string sign_in_host;
  std::string help_host;
  std::string opener_program;
  // the certificate authorities (PEM file) that the updater trusts for the
  // update service; empty: the system's store
  std::string update_authority;
  // The update transfers' bounds on a silent peer (milliseconds): setting up a
  // connection, and a transfer that stalls. Absent: the updater's own (long)
  // bounds; test variants make them short.
  std::optional<std::chrono::milliseconds> update_connect_timeout;
  std::optional<std::chrono::milliseconds> update_stall_window;

  // The settings entry of a page service, or JSON null when it has none.
  nlohmann::ordered_json plugin_setting(std::string_view name) const;
};

struct PackageIdentity {
  std::string name;
  semver::Version version;
  std::string version_text;
  std::string author;
  std::string description;
  std::string package_name;
};

// 32 x 32 pixels of 8-bit RGBA, rows from the top.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::array<std::uint8_t, kSize * kSize * 4> rgba{};
};
const WindowIcon& default_window_icon();

struct ApplicationContext {
  BuiltInConfiguration config;
  PackageIdentity package;
  const WindowIcon* window_icon = nullptr;
  std::shared_ptr<const access::AccessAuthority> access;
  std::shared_ptr<const assets::AssetTable> assets;
};

// Parses the configuration text into the context (the access tables and the
// asset table are added by the caller). Any malformed value is a failure.
Result<ApplicationContext> parse_application_context(std::string_view config_json);

}  // namespace folian
