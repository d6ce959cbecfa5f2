/*
 * Checks that the built-in configuration, read from the source tree, turns into the expected
 * application context and that malformed input is refused. The configuration tests share one
 * cached text; variants are made by editing a private copy through exact string matches, so they
 * depend on how the JSON file is laid out. build_application_context also yields the access tables
 * and the window icon, while parse_application_context is given the text alone. The last test
 * drives host_main in a child process, because a context that cannot be built ends the process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/access/authority.h"
#include "config/configuration.h"
#include "main/host.h"
#include "platform/headless/headless.h"

namespace folian {
namespace {

// A file that cannot be opened gives an empty string, which then shows up as a failed parse.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& host_config() {
  static const std::string text = read_file(std::string(FOLIAN_SOURCE_DIR) + "/config/host.json");
  return text;
}

TEST(BuiltInConfiguration, ValuesReadBackFromTheBuiltContext) {
  auto ctx = build_application_context(EmbeddedInputs{host_config(), {}});
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "Folian");
  EXPECT_EQ(c.version, "0.1.3816");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.security.pattern, "brownfield");
  EXPECT_FALSE(c.security.csp.has_value());
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_EQ(c.frontend_dist, "../web/dist");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.sign_in_host.size(), 17u);

  // five settings entries; keys a service does not read are carried
  EXPECT_EQ(c.plugin_settings.size(), 5u);
  EXPECT_EQ(c.plugin_setting("shell").dump(), R"({"open":true})");
  EXPECT_EQ(c.plugin_setting("sql").dump(), R"({"all":true,"open":true})");
  EXPECT_EQ(c.plugin_setting("deep-link").dump(), R"({"desktop":{"schemes":["mothpage"]}})");
  EXPECT_EQ(c.plugin_setting("os").dump(), R"({"all":true})");
  EXPECT_TRUE(c.plugin_setting("fs").is_null());
  auto updater = c.plugin_setting("updater");
  EXPECT_EQ(updater["active"], true);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 64u);
  EXPECT_TRUE(endpoint.ends_with("/update-manifest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);

  // the version in both of its forms
  const auto& p = ctx->package;
  EXPECT_EQ(p.version_text, *c.version);
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 3816u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_EQ(p.description, "Pagemoth Folian desktop app");
  EXPECT_EQ(p.package_name, "pagemoth-folian");

  // the access tables are part of the context
  ASSERT_NE(ctx->access, nullptr);
  EXPECT_EQ(ctx->access->tables().allow.size(), 126u);

  ASSERT_NE(ctx->window_icon, nullptr);
  // 32 x 32 pixels of four bytes give 4096. Alpha is a pixel's fourth byte: index 3 for the first
  // pixel, and (16 * 32 + 16) * 4 + 3 = 2115 for row 16, column 16.
  EXPECT_EQ(ctx->window_icon->rgba.size(), 4096u);
  EXPECT_EQ(ctx->window_icon->rgba[3], 0);                 // transparent corner
  EXPECT_EQ(ctx->window_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);  // opaque middle
}

TEST(BuiltInConfiguration, MalformedValuesAreRefused) {
  EXPECT_FALSE(parse_application_context("[]").ok());
  std::string bad_version = host_config();
  // The `author` line that follows is part of the search text to pin down one particular version
  // entry, so the line break and indentation have to match the file.
  const std::string good = "\"version\": \"0.1.3816\",\n    \"author\"";
  auto at = bad_version.find(good);
  ASSERT_NE(at, std::string::npos);
  bad_version.replace(at, good.size(), "\"version\": \"0.1.x\",\n    \"author\"");
  auto r = parse_application_context(bad_version);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("patch version"), std::string::npos) << r.error();
}

TEST(BuiltInConfiguration, UpdateTransferBoundsComeFromTheHostSection) {
  // Inserts `keys` directly after the opening brace of the host section. The text passed in has to
  // end with a comma, because the section's own members follow it.
  auto with_host_keys = [](const std::string& keys) {
    std::string text = host_config();
    const std::string at = "\"host\": {";
    text.replace(text.find(at), at.size(), at + keys);
    return parse_application_context(text);
  };
  auto plain = parse_application_context(host_config());
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Without the keys the fields stay empty rather than holding a default.
  EXPECT_FALSE(plain->config.update_connect_timeout.has_value());
  EXPECT_FALSE(plain->config.update_stall_window.has_value());

  auto set = with_host_keys(R"("updateConnectTimeoutMs": 1500, "updateStallMs": 2000,)");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->config.update_connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(set->config.update_stall_window, std::chrono::milliseconds(2000));

  for (const char* bad : {R"("updateStallMs": 0,)", R"("updateStallMs": "2s",)", R"("updateConnectTimeoutMs": -1,)"}) {
    auto r = with_host_keys(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The shared beginning `update` matches the message for either key.
    EXPECT_NE(r.error().find("invalid field `update"), std::string::npos) << r.error();
  }
}

TEST(HostMain, ContextFailureOnTheContextThreadExits101) {
  auto start = [] {
    char arg0[] = "folian";
    char* argv[] = {arg0, nullptr};
    // `{}` is valid JSON but not enough for a context. Should host_main return instead of exiting,
    // the check fails too.
    host_main(1, argv, EmbeddedInputs{"{}", {}}, [] { return std::make_unique<platform::HeadlessPlatform>(); });
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(101), "the generated application context failed during its creation");
}

}  // namespace
}  // namespace folian
