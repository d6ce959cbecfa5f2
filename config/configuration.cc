#include "config/configuration.h"

#include <charconv>

namespace folian {

using ojson = nlohmann::ordered_json;

// Returns a copy. A setting stored as JSON null looks the same to the caller as a name without an
// entry.
ojson BuiltInConfiguration::plugin_setting(std::string_view name) const {
  auto it = plugin_settings.find(std::string(name));
  return it == plugin_settings.end() ? ojson(nullptr) : it->second;
}

const WindowIcon& default_window_icon() {
  // A rounded square with transparent corners, drawn once.
  static const WindowIcon icon = [] {
    WindowIcon i;
    constexpr int n = WindowIcon::kSize;
    constexpr int r = 6;  // corner radius
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Each pixel is measured from the nearest point of the inner square 6..25, so dx and dy
        // are both nonzero only in the corners. Pixel (0, 0) gives 36 + 36 = 72, above 36, and is
        // transparent; pixel (2, 2) gives 16 + 16 = 32 and is opaque.
        int cx = x < r ? r : (x >= n - r ? n - 1 - r : x);
        int cy = y < r ? r : (y >= n - r ? n - 1 - r : y);
        int dx = x - cx, dy = y - cy;
        bool inside = dx * dx + dy * dy <= r * r;
        auto* p = &i.rgba[static_cast<std::size_t>((y * n + x) * 4)];
        p[0] = 0x3b;
        p[1] = 0x5b;
        p[2] = 0xdb;
        p[3] = inside ? 0xff : 0x00;
      }
    }
    return i;
  }();
  return icon;
}

namespace {

// On a value that is not an object, find finds nothing, so a section of the wrong type is reported
// through its first required member: with "app": 5 the failure names security as missing.
template <class T>
Result<T> field(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return error(std::string("missing field `") + key + "`");
  try {
    return it->template get<T>();
  } catch (const std::exception& e) {
    return error(std::string("invalid field `") + key + "`: " + e.what());
  }
}

// Absent and null both give no value. Any other non-string throws, so the caller needs a try block
// around it.
std::optional<std::string> optional_text(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<ApplicationContext> parse_application_context(std::string_view text) {
  ojson root = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return error("the built-in configuration is not a JSON object");
  ApplicationContext ctx;
  BuiltInConfiguration& c = ctx.config;
  try {
    FOLIAN_TRY(c.product_name, field<std::string>(root, "productName"));
    c.version = optional_text(root, "version");
    FOLIAN_TRY(c.identifier, field<std::string>(root, "identifier"));
    c.main_binary_name = optional_text(root, "mainBinaryName");

    FOLIAN_TRY(ojson app, field<ojson>(root, "app"));
    FOLIAN_TRY(ojson security, field<ojson>(app, "security"));
    c.security.csp = optional_text(security, "csp");
    c.security.dev_csp = optional_text(security, "devCsp");
    c.security.freeze_prototype = security.value("freezePrototype", false);
    c.security.disable_csp_modification = security.value("dangerousDisableAssetCspModification", false);
    c.security.asset_protocol_enabled = security.contains("assetProtocol") && security["assetProtocol"].value("enable", false);
    c.security.pattern = security.value("pattern", std::string("brownfield"));
    FOLIAN_TRY(c.security.capabilities, field<std::vector<std::string>>(security, "capabilities"));
    c.macos_private_api = app.value("macOSPrivateApi", false);
    c.with_global_api = app.value("withGlobalApi", false);
    c.enable_gtk_app_id = app.value("enableGtkAppId", false);

    FOLIAN_TRY(ojson build, field<ojson>(root, "build"));
    FOLIAN_TRY(c.dev_url, field<std::string>(build, "devUrl"));
    FOLIAN_TRY(c.frontend_dist, field<std::string>(build, "frontendDist"));

    FOLIAN_TRY(ojson bundle, field<ojson>(root, "bundle"));
    c.bundle_active = bundle.value("active", true);
    c.bundle_targets = bundle.value("targets", std::string("all"));
    FOLIAN_TRY(c.bundle_icons, field<std::vector<std::string>>(bundle, "icon"));

    FOLIAN_TRY(ojson plugins, field<ojson>(root, "plugins"));
    for (auto it = plugins.begin(); it != plugins.end(); ++it) c.plugin_settings.emplace(it.key(), it.value());

    FOLIAN_TRY(ojson host, field<ojson>(root, "host"));
    FOLIAN_TRY(c.sign_in_host, field<std::string>(host, "signInHost"));
    FOLIAN_TRY(c.help_host, field<std::string>(host, "helpHost"));
    FOLIAN_TRY(c.opener_program, field<std::string>(host, "opener"));
    // Test variants point the updater at their own certificate authority.
    c.update_authority = host.value("updateAuthority", std::string());
    for (auto [key, slot] : {std::pair{"updateConnectTimeoutMs", &c.update_connect_timeout},
                             std::pair{"updateStallMs", &c.update_stall_window}}) {
      if (!host.contains(key)) continue;
      if (!host[key].is_number_integer()) return error(std::string("invalid field `") + key + "`: not an integer");
      const auto ms = host[key].get<std::int64_t>();
      if (ms <= 0 || ms > INT32_MAX)
        return error(std::string("invalid field `") + key + "`: milliseconds from 1 to " + std::to_string(INT32_MAX));
      *slot = std::chrono::milliseconds(ms);
    }

    FOLIAN_TRY(ojson package, field<ojson>(root, "package"));
    PackageIdentity& p = ctx.package;
    FOLIAN_TRY(p.name, field<std::string>(package, "name"));
    FOLIAN_TRY(p.version_text, field<std::string>(package, "version"));
    FOLIAN_TRY(p.version, semver::parse(p.version_text));
    FOLIAN_TRY(p.author, field<std::string>(package, "author"));
    FOLIAN_TRY(p.description, field<std::string>(package, "description"));
    FOLIAN_TRY(p.package_name, field<std::string>(package, "packageName"));
  } catch (const std::exception& e) {
    return error(e.what());
  }
  if (c.identifier.empty()) return error("the application identifier is empty");
  ctx.window_icon = &default_window_icon();
  return ctx;
}

}  // namespace folian
