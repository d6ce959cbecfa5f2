// The updater's settings entry and the build of an updater from it.
#include <gtest/gtest.h>

#include "bundle.h"
#include "services/updater/settings.h"

namespace {

using folian::Json;
using folian::updater::parse_updater_settings;
using folian::updater::Updater;
using namespace updater_test;

// These tests follow the settings from JSON text to a built updater, then check the path and URL
// helpers on their own. Parsing is tested with tables of accepted and refused entries, building
// with test bundles whose environment is altered one field at a time. No server is started, so the
// endpoints are only text here and nothing is fetched.
TEST(UpdaterSettings, ReadsTheEntryAndItsRefusals) {
  struct Case {
    const char* entry;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"active":true,"endpoints":["https://u.example/update-manifest.json"],"pubkey":"K"})", nullptr},
      {R"({"endpoints":["http://u.example/m.json"],"pubkey":"K","dangerousInsecureTransportProtocol":true})", nullptr},
      {R"({"endpoints":["http://u.example/m.json"],"pubkey":"K","dangerous-insecure-transport-protocol":true})",
       nullptr},
      {R"({"endpoints":[],"pubkey":"K","windows":{"installMode":"passive"},"other":1})", nullptr},
      {R"({"endpoints":["http://u.example/m.json"],"pubkey":"K"})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints":["ftp://u.example/m.json"],"pubkey":"K","dangerousInsecureTransportProtocol":false})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {R"({"endpoints":["https://u.example/m.json"]})", "missing field `pubkey`"},
      {R"({"endpoints":["https://u.example/m.json"],"pubkey":5})", "invalid type: integer `5`, expected a string"},
      {R"({"endpoints":"https://u.example/m.json","pubkey":"K"})", "invalid type: string"},
      {R"({"endpoints":["not a url"],"pubkey":"K"})", "invalid URL"},
      {R"({"endpoints":[],"pubkey":"K","dangerousInsecureTransportProtocol":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(null)", "invalid type: null"},
  };
  // A null error means the entry must be accepted. Otherwise the expected text has to stand at the
  // start of the message, so a case can name just the stable part, such as "invalid URL", and
  // leave out the detail that follows.
  for (const auto& c : cases) {
    auto s = parse_updater_settings(Json::parse(c.entry));
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.entry << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.entry;
      EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << c.entry << ": " << s.error();
    }
  }
  // With the flag set, plain and secure endpoints may be mixed, and their order is kept. The
  // windows object is retained although its content is a key made up for this test.
  auto s = parse_updater_settings(Json::parse(
      R"({"endpoints":["http://a.example/m","https://b.example/m"],"pubkey":"K","dangerous-insecure-transport-protocol":true,"windows":{"x":1}})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->endpoints, (std::vector<std::string>{"http://a.example/m", "https://b.example/m"}));
  EXPECT_EQ(s->pubkey, "K");
  EXPECT_TRUE(s->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(s->windows.has_value());
}

TEST(UpdaterBuild, NeedsEndpointsAndAMarkedBundle) {
  Bundle bundle;
  Key key;
  // The bundle is a valid one, so the refusal can come only from the empty endpoint list.
  auto none = Updater::build(settings_for({}, key), bundle.env());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");

  auto built = Updater::build(settings_for({"https://u.example/update-manifest.json"}, key), bundle.env());
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->install_location(), bundle.app);
  EXPECT_EQ(built->current_version().to_string(), "0.1.3816");
  EXPECT_EQ(built->platform_key(), "linux-x86_64");

  // A folder without the marker (a build tree, a system folder) is never an
  // install location, and nothing in it is touched.
  TempDir plain;
  write_file(plain.path() / "folian-host", "exe");
  // The environment is a copy of the one that just built successfully, with only the executable
  // changed. The refusal therefore comes from the folder the executable is in.
  auto env = bundle.env();
  env.executable = plain.path() / "folian-host";
  auto refused = Updater::build(settings_for({"https://u.example/update-manifest.json"}, key), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to determine updater package extract path.");
  // The folder held one file before the build, and a count of 1 afterwards shows that no marker,
  // lock or temporary entry was added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(plain.path()), {}), 1);
  env.executable = "folian-host";  // no folder at all
  EXPECT_EQ(Updater::build(settings_for({"https://u.example/m"}, key), env).error(),
            "Failed to determine updater package extract path.");
}

// Wherever the running executable is found inside an installed copy, the
// install location is the one the layout replaces: "current" of the home, or a
// copy of the earlier layout itself (whose marker records no version, and
// still counts). Relaunch and the installation use the path through
// "current", which names the newest copy.
TEST(UpdaterBuild, TheInstallLocationFollowsTheLayout) {
  using folian::updater::install_location_for;
  using folian::updater::stable_executable_path;
  // One bundle has the layout with "current" and versioned copies, the other is made in the
  // earlier layout, where the executable lies directly in the home.
  Bundle home;
  Bundle earlier(true);
  struct Case {
    const char* name;
    std::filesystem::path executable;
    std::filesystem::path location;  // empty: refused
    std::filesystem::path stable;
  } cases[] = {
      {"through current", home.home / "current" / "folian-host", home.app, home.home / "current" / "folian-host"},
      {"the copy's own path", home.home / "app-installed" / "folian-host", home.app,
       home.home / "current" / "folian-host"},
      {"an earlier layout", earlier.home / "folian-host", earlier.home, earlier.home / "folian-host"},
      {"the home itself has no marker", home.home / "folian-host", "", home.home / "folian-host"},
  };
  // Both functions work from the executable's path alone. For example, "app-installed/folian-host"
  // under the home becomes "current/folian-host" under the same home, so a relaunch does not stay
  // on the old copy. In the earlier layout the path comes back unchanged.
  for (const Case& c : cases) {
    auto location = install_location_for(c.executable);
    // A refused location does not end the case: stable_executable_path() is still checked below,
    // and for a folder without a marker it has to return its input as it is.
    if (c.location.empty()) {
      EXPECT_FALSE(location.ok()) << c.name;
    } else {
      ASSERT_TRUE(location.ok()) << c.name << ": " << location.error();
      EXPECT_EQ(*location, c.location) << c.name;
    }
    EXPECT_EQ(stable_executable_path(c.executable), c.stable) << c.name;
  }
}

// Placeholders are recognised with literal braces and with braces written as %7B and %7D, since a
// URL may already have been encoded. The inserted version is percent-encoded byte by byte: "+"
// becomes %2B, the control byte 1 becomes %01 and the two UTF-8 bytes C3 A9 become %C3%A9, while
// letters, digits, "-" and "." stay. The rest of the endpoint is left alone.
TEST(UpdaterBuild, ReplacesPlaceholdersInBothSpellings) {
  EXPECT_EQ(folian::updater::expand_endpoint(
                "https://u.example/{{target}}/{{arch}}/{{current_version}}?t=%7B%7Btarget%7D%7D&a=%7B%7Barch%7D%7D"
                "&v=%7B%7Bcurrent_version%7D%7D",
                "1.0.0-rc+b\x01\xc3\xa9", "linux", "x86_64"),
            "https://u.example/linux/x86_64/1.0.0-rc%2Bb%01%C3%A9?t=linux&a=x86_64&v=1.0.0-rc%2Bb%01%C3%A9");
}

}  // namespace
