/*
 * Resolves capability records against a catalogue into tables of grants and scope values, then
 * asks those tables whether single calls may run. The table tests compare the result with a golden
 * JSON file or with counts, often through a record holding one reference. The call tests turn a
 * page URL into a call origin first, then check it together with the command, the window label and
 * the web view label. Several tests share one lazily built authority, which keeps converted scope
 * values between calls; tests that need other tables build their own authority.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/access/authority.h"

namespace folian::access {
namespace {

// Built on first use and shared by the whole process, so whatever it caches outlives the test that
// caused it. The initialiser of a function-local static runs once even when threads race to it.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = build_access_authority();
    if (!built.ok()) {
      ADD_FAILURE() << built.error();
      // There is no authority to return a reference to, so the process ends here; the recorded
      // failure carries the build error.
      std::abort();
    }
    return std::move(built).value();
  }();
  return a;
}

// An ordered_json keeps object members in file order and compares them in that order, so
// reordering the golden file matters. If the file cannot be opened, the text stays empty and parse
// throws, which fails the calling test.
nlohmann::ordered_json load_golden() {
  std::ifstream in(FOLIAN_SOURCE_DIR "/tests/unit/access/resolved_tables.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str());
}

// Reads one string member from each value, keeping list order and duplicates. A value without that
// member makes at() throw, so it fails the test instead of being skipped.
std::vector<std::string> paths(const ScopeValueList& values, const char* member) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.at(member).get<std::string>());
  return out;
}

// Resolving capability "main" through the catalogue gives the published tables,
// key for key, grant for grant and value for value.
TEST(AccessTables, MainResolvesToGoldenTables) {
  const auto& tables = authority().tables();
  auto ours = tables_to_json(tables);
  auto golden = load_golden();
  EXPECT_EQ(ours["global_scopes"], golden["global_scopes"]);
  // Going key by key in both directions names the key that is missing, different or unexpected,
  // which one comparison of the whole tables would bury in its output.
  for (const auto& [key, grants] : golden["allow"].items()) {
    // This must come before the lookup below: operator[] on a mutable JSON object inserts a null
    // for an absent key, which would change the very tables under test.
    ASSERT_TRUE(ours["allow"].contains(key)) << "missing key " << key;
    EXPECT_EQ(ours["allow"][key], grants) << key;
  }
  for (const auto& [key, grants] : ours["allow"].items())
    EXPECT_TRUE(golden["allow"].contains(key)) << "unexpected key " << key;
  // Covers the members that the checks above do not look at one by one.
  EXPECT_EQ(ours, golden);

  std::size_t local = 0, remote = 0;
  // The conditional picks one of the two counters as an lvalue and increments it. Equal totals of
  // 191 mean 382 grants spread over 126 keys.
  for (const auto& [key, grants] : tables.allow)
    for (const auto& g : grants) (g.origin == ResolvedGrant::Origin::local ? local : remote)++;
  EXPECT_EQ(tables.allow.size(), 126u);
  EXPECT_EQ(local, 191u);
  EXPECT_EQ(remote, 191u);
  EXPECT_TRUE(tables.deny.empty());
  EXPECT_TRUE(tables.command_scopes.empty());

  // A pair is one local and one remote grant, so the list stored under a key is twice as long: 5
  // pairs for mkdir are 10 grants.
  struct Pairs {
    const char* key;
    std::size_t pairs;
  };
  for (auto [key, pairs] : {Pairs{"plugin:fs|mkdir", 5}, Pairs{"plugin:fs|read_file", 4}, Pairs{"plugin:fs|write", 4},
                            Pairs{"plugin:fs|watch", 3}, Pairs{"plugin:fs|seek", 3}, Pairs{"plugin:fs|scope-app-index", 1},
                            Pairs{"plugin:window|title", 1}})
    EXPECT_EQ(tables.allow.at(key).size(), 2 * pairs) << key;

  const auto& fs = authority().global_scope_values("fs");
  // Repeated values count towards the 28, since the list is not reduced to distinct paths. The
  // positions checked below therefore depend on the order in which references are resolved.
  ASSERT_EQ(fs.allow.size(), 28u);
  EXPECT_EQ(fs.allow.front().at("path"), "$DOWNLOAD");
  EXPECT_EQ(fs.allow[12].at("path"), "$APPCONFIG");  // the second "app" run repeats the first
  EXPECT_EQ(fs.allow.back().at("path"), "$DOWNLOAD/*");
  EXPECT_EQ(paths(authority().global_scope_values("opener").allow, "url"),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(authority().global_scope_values("shell").allow.empty());
}

TEST(AccessTables, IdentifierRules) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is held from both sides: 116 characters pass and 117 fail. A second colon
  // passes after "core" but not in "ab:cd:ef", and a hyphen may not begin or end a part.
  const Case cases[] = {
      {"fs:allow-", false}, {"fs:-x", false},   {"ab:cd:ef", false},           {"-a", false},
      {"", false},          {"a:", false},      {"a-:b", false},               {"fs:read_file", false},
      {"fs:a b", false},    {std::string(117, 'a'), false},                    {"folian-plugin-x:default", false},
      {"core:a:b", true},   {std::string(116, 'a'), true},                     {"fs:allow-app-read-recursive", true},
      {"core:path:default", true},             {"default", true},
  };
  // The quotes in the message keep the empty identifier visible when its row fails.
  for (const auto& c : cases) EXPECT_EQ(validate_identifier(c.id).ok(), c.valid) << '"' << c.id << '"';

  using Split = std::pair<std::optional<std::string_view>, std::string_view>;
  // The split falls at the last colon, so a two-part namespace stays whole. Without a colon the
  // namespace is nullopt, not an empty string.
  EXPECT_EQ(split_identifier("core:path:default"), (Split{"core:path", "default"}));
  EXPECT_EQ(split_identifier("fs:scope"), (Split{"fs", "scope"}));
  EXPECT_EQ(split_identifier("default"), (Split{std::nullopt, "default"}));
}

// A capability whose reference breaks the rules is refused when it is built.
TEST(AccessTables, CapabilityWithBadIdentifierIsRefused) {
  // One bad reference next to a good one is enough to refuse the whole record, and the error has
  // to name the bad one.
  auto cap = capability_from_json(
      {{"identifier", "main"}, {"local", true}, {"windows", {"*"}}, {"permissions", {"fs:default", "fs:-x"}}});
  ASSERT_FALSE(cap.ok());
  EXPECT_NE(cap.error().find("fs:-x"), std::string::npos);
  EXPECT_TRUE(capability_from_json({{"identifier", "main"}, {"permissions", {"fs:default"}}}).ok());
}

// Wraps one reference in a record open to every window, both for local pages and for one remote
// URL pattern. Each command it allows thus gets two grants, which is why the tests below expect a
// size of 2.
CapabilityRecord single(PermissionReference ref) {
  CapabilityRecord cap;
  cap.identifier = "t";
  cap.local = true;
  cap.remote_urls = std::vector<std::string>{"http://localhost:*"};
  cap.windows = {"*"};
  cap.permissions = {std::move(ref)};
  return cap;
}

TEST(AccessTables, SingleReferenceResolutions) {
  auto catalogue = builtin_catalogue();
  ASSERT_TRUE(catalogue.ok()) << catalogue.error();

  auto window = resolve_tables({single({"core:window:default"})}, *catalogue);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->allow.size(), 26u);
  for (const auto& [key, grants] : window->allow) {
    // With a start position of 0, rfind can match only at the beginning, so this tests for a
    // prefix.
    EXPECT_EQ(key.rfind("plugin:window|", 0), 0u) << key;
    EXPECT_EQ(grants.size(), 2u) << key;
  }
  EXPECT_EQ(window->allow.count("plugin:window|set_title"), 0u);

  auto fs_default = resolve_tables({single({"fs:default"})}, *catalogue);
  ASSERT_TRUE(fs_default.ok());
  std::vector<std::string> keys;
  for (const auto& [key, grants] : fs_default->allow) keys.push_back(key);
  // The expected keys stand in ascending order because that is how the loop above meets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir",
                                            "plugin:fs|read_file", "plugin:fs|read_text_file",
                                            "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next",
                                            "plugin:fs|scope-app-index", "plugin:fs|scope-app-recursive"}));
  // Two of the keys above have names starting with "scope-", yet this reference adds no scope
  // values.
  EXPECT_TRUE(fs_default->global_scopes.empty());

  auto app_read = resolve_tables({single({"fs:allow-app-read-recursive"})}, *catalogue);
  ASSERT_TRUE(app_read.ok());
  EXPECT_EQ(app_read->allow.size(), 14u);
  for (const auto& [key, grants] : app_read->allow) EXPECT_EQ(grants.size(), 2u) << key;
  // One reference can bring both commands and paths. Here five base folders each appear twice, as
  // the folder itself and as everything below it.
  EXPECT_EQ(paths(app_read->global_scopes.at("fs").allow, "path"),
            (std::vector<std::string>{"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                      "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));

  // The "scope" entry has no values of its own, so the two paths can only come from the reference.
  // It allows no command either, which leaves the allow table empty.
  PermissionReference scope{"fs:scope", ScopeValueList{{{"path", "$APPDATA/*"}}, {{"path", "$DOWNLOAD/*"}}}, {}};
  auto inline_scope = resolve_tables({single(scope)}, *catalogue);
  ASSERT_TRUE(inline_scope.ok());
  EXPECT_TRUE(inline_scope->allow.empty());
  EXPECT_EQ(paths(inline_scope->global_scopes.at("fs").allow, "path"),
            (std::vector<std::string>{"$APPDATA/*", "$DOWNLOAD/*"}));

  // A reference that cannot be resolved fails the whole resolution; it is not dropped to leave
  // smaller tables.
  EXPECT_FALSE(resolve_tables({single({"single-instance:default"})}, *catalogue).ok());
  EXPECT_FALSE(resolve_tables({single({"fs:allow-download-read-index"})}, *catalogue).ok());
}

// The catalogue's own content where it departs from the generation rule.
TEST(AccessTables, CatalogueDepartures) {
  auto catalogue = builtin_catalogue();
  ASSERT_TRUE(catalogue.ok());
  const auto& fs = catalogue->at("fs");
  EXPECT_EQ(fs.entries.size(), 136u);
  EXPECT_EQ(fs.groups.size(), 151u);
  // The two entries are not mirror images: allowing covers three commands, while denying names
  // only write_file and says nothing of open and write.
  EXPECT_EQ(fs.entries.at("allow-write-file").allowed_commands,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.entries.at("deny-write-file").denied_commands, (std::vector<std::string>{"write_file"}));
  EXPECT_EQ(fs.entries.at("scope-app-index").scope_allow->size(), 5u);
  EXPECT_FALSE(fs.entries.at("scope").scope_allow.has_value());
  EXPECT_EQ(catalogue->at("core:resources").entries.size(), 2u);
  EXPECT_TRUE(catalogue->at("core").entries.empty());
  EXPECT_EQ(catalogue->at("core").default_group->members.size(), 9u);
  std::size_t entries = 0, groups = 0;
  // Totals run over all namespaces. The group total of 151 equals the count for "fs" alone, so no
  // other namespace has groups.
  for (const auto& [key, ns] : *catalogue) {
    entries += ns.entries.size();
    groups += ns.groups.size();
  }
  EXPECT_EQ(catalogue->size(), 21u);
  EXPECT_EQ(entries, 318u + 215u);
  EXPECT_EQ(groups, 151u);
}

// Passed to every check_call here as the channel command's name. The view covers a whole string
// literal, so its data() is null-terminated and can fill the const char* field of a row.
constexpr std::string_view kChannelFetch = "plugin:__channel__|fetch";

// The check as the bridge runs it, one call per row.
TEST(AccessCheck, Calls) {
  struct Case {
    const char* command;
    const char* page_url;
    bool allowed;
  };
  // The first rows vary only the page: http on localhost passes with or without a port, while
  // https and the numeric loopback addresses do not. The next ones vary the command, including
  // malformed names and wrong letter case. Names without the "plugin:" prefix, and the channel
  // fetch command, pass even from a foreign page or an unreadable URL.
  const Case cases[] = {
      {"plugin:fs|read_file", "http://localhost:1420/index.html", true},
      {"plugin:fs|read_file", "http://localhost/", true},
      {"plugin:fs|read_file", "folian://localhost/index.html", true},
      {"plugin:fs|read_file", "folian://localhost", true},
      {"plugin:fs|read_file", "https://localhost:1420", false},
      {"plugin:fs|read_file", "http://127.0.0.1:1420", false},
      {"plugin:fs|read_file", "http://[::1]:1420/", false},
      {"plugin:fs|read_file", "https://evil.example/", false},
      {"plugin:fs|read_file", "not a url", false},
      {"plugin:fs|read_file", "", false},
      {"plugin:os|hostname", "http://localhost:1420/", false},
      {"plugin:os|locale", "http://localhost:1420/", false},
      {"plugin:os|arch", "http://localhost:1420/", true},
      {"plugin:window|set_title", "http://localhost:1420/", false},
      {"plugin:webview|print", "http://localhost:1420/", false},
      {"plugin:window-state|save_window_state", "http://localhost:1420/", false},
      {"plugin:process|exit", "http://localhost:1420/", false},
      {"plugin:opener|open_path", "http://localhost:1420/", false},
      {"plugin:shell|execute", "http://localhost:1420/", false},
      {"plugin:sql|select2", "http://localhost:1420/", false},
      {"plugin:fs", "http://localhost:1420/", false},
      {"plugin:fs|read_file|x", "http://localhost:1420/", false},
      {"plugin:FS|read_file", "http://localhost:1420/", false},
      {"plugin:tray|new", "http://localhost:1420/", true},
      {"plugin:fs|watch", "folian://localhost/", true},
      {"plugin:fs|scope-app-recursive", "http://localhost:1420/", true},
      {"download_desktop_update", "https://evil.example/", true},
      {"install_desktop_update_and_relaunch", "not a url", true},
      {"foo", "http://localhost:1420/", true},
      {kChannelFetch.data(), "https://evil.example/", true},
  };
  for (const auto& c : cases) {
    auto origin = decide_call_origin(c.page_url);
    // The built-in grants are not tied to a label, so each row must give the same answer for all
    // three, the empty label included.
    for (const char* label : {"main", "other", ""}) {
      auto r = authority().check_call(c.command, label, label, origin, kChannelFetch);
      EXPECT_EQ(r.ok(), c.allowed) << c.command << " from " << c.page_url << " in " << label;
      if (!r.ok()) {
        // The wording is the same whether the command has no grant or the page's origin does not
        // fit, so a caller cannot tell the two apart.
        EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
      }
    }
  }
  EXPECT_EQ(plugin_not_found_message("tray"), "plugin tray not found");
  EXPECT_EQ(command_not_found_message("arch"), "Command arch not found");
}

TEST(AccessCheck, MatchedGrantsFollowTheOrigin) {
  // The table holds ten grants for mkdir; a call sees only the five of its own origin. The remote
  // URL below also shows that port, path, query and fragment do not stop a match.
  auto local = authority().match_grants("plugin:fs|mkdir", "main", "main", decide_call_origin("folian://localhost/"));
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 5u);
  for (const auto* g : *local) EXPECT_EQ(g->origin, ResolvedGrant::Origin::local);
  auto remote =
      authority().match_grants("plugin:fs|mkdir", "main", "main", decide_call_origin("http://localhost:5/x?y#z"));
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 5u);
  for (const auto* g : *remote) EXPECT_EQ(g->origin, ResolvedGrant::Origin::remote);
  // A local page never reaches a remote grant, nor a remote page a local one.
  EXPECT_FALSE(authority().match_grants("plugin:fs|mkdir", "main", "main", CallOrigin::remote("folian://localhost/")));
}

// Grants limited to certain windows or web views, which the built-in tables
// never are: a call from any other label is refused.
TEST(AccessCheck, GrantsLimitedByLabel) {
  auto catalogue = builtin_catalogue();
  ASSERT_TRUE(catalogue.ok());
  struct Case {
    std::vector<std::string> windows, webviews;
    const char* window;
    const char* webview;
    bool allowed;
  };
  // Window patterns are compared with the window label and web view patterns with the web view
  // label. One matching list is enough when the other is empty. Matching covers the whole label:
  // "main" does not admit "main-2", but "ma*" does.
  const Case cases[] = {
      {{"main"}, {}, "main", "main", true},
      {{"main"}, {}, "other", "other", false},
      {{"main"}, {}, "other", "main", false},  // the web view's label does not stand in for a window pattern
      {{"main"}, {}, "Main", "Main", false},    // letter case counts
      {{"main"}, {}, "main-2", "main-2", false},
      {{"ma*"}, {}, "main-2", "x", true},
      {{}, {"reader"}, "main", "reader", true},
      {{}, {"reader"}, "reader", "main", false},
      {{}, {}, "main", "main", false},  // a grant with no pattern admits nothing
  };
  for (const auto& c : cases) {
    CapabilityRecord cap = single({"core:window:allow-title"});
    // Both lists are replaced before resolving, because the helper's "*" for windows would
    // otherwise admit every row.
    cap.windows = c.windows;
    cap.webviews = c.webviews;
    auto tables = resolve_tables({cap}, *catalogue);
    ASSERT_TRUE(tables.ok()) << tables.error();
    // The catalogue is copied because later rows resolve against it again; the tables belong to
    // this row alone and are moved.
    AccessAuthority a(*catalogue, std::move(*tables));
    std::string trace = ::testing::PrintToString(c.windows) + ::testing::PrintToString(c.webviews) + " from window " +
                        c.window + ", web view " + c.webview;
    for (const char* page : {"folian://localhost/", "http://localhost:1420/"}) {
      auto r = a.check_call("plugin:window|title", c.window, c.webview, decide_call_origin(page), kChannelFetch);
      EXPECT_EQ(r.ok(), c.allowed) << trace << " on " << page;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), "Command plugin:window|title not allowed by ACL");
      }
    }
  }
}

TEST(AccessCheck, CallOrigin) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"folian://localhost/index.html", true}, {"FOLIAN://localhost/a?b", true}, {"folian://localhost:9/", true},
      {"ipc://localhost/x", true},             {"folian://other/", true},        {"http://localhost:1420/", false},
      {"https://folian.localhost/", false},    {"about:blank", false},           {"mothpage://open/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_call_origin(c.url).is_local(), c.local) << c.url;
  // Without the custom schemes only the built-in origin's host makes a page local.
  EXPECT_TRUE(decide_call_origin("folian://localhost/", {}).is_local());
  EXPECT_FALSE(decide_call_origin("folian://other/", {}).is_local());
  EXPECT_FALSE(decide_call_origin("folian://[::1]/", {}).is_local());
  auto remote = decide_call_origin("http://localhost:1420/index.html");
  EXPECT_EQ(remote.url, "http://localhost:1420/index.html");
  ASSERT_TRUE(remote.parsed);
}

TEST(AccessScopes, GlobalScopeConvertsOncePerService) {
  // Atomic because the converter may run on any of the threads below. The expected total also
  // needs this test to be the first in the process to ask for the "fs" scope as std::string, since
  // a kept result would not be converted again.
  std::atomic<int> conversions{0};
  auto to_path = [&](const ScopeValue& v) -> Result<std::string> {
    ++conversions;
    return v.at("path").get<std::string>();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // A failed ASSERT inside the lambda only leaves that thread's function, so the joins below
      // still take place.
      auto lists = authority().global_scope_for<std::string>("fs", to_path);
      ASSERT_TRUE(lists.ok());
      EXPECT_EQ((*lists)->allow.size(), 28u);
    });
  for (auto& t : threads) t.join();
  // Four racing callers cause 28 conversions, one for each value, and not 4 * 28 = 112.
  EXPECT_EQ(conversions.load(), 28);

  auto fs = authority().global_scope_for<std::string>("fs", to_path);
  EXPECT_EQ((*fs)->allow[0], "$DOWNLOAD");
  EXPECT_EQ((*fs)->allow[27], "$DOWNLOAD/*");
  EXPECT_EQ(conversions.load(), 28);

  auto shell = authority().global_scope_for<std::string>("shell", to_path);
  ASSERT_TRUE(shell.ok());
  EXPECT_TRUE((*shell)->allow.empty() && (*shell)->deny.empty());

  // These grants carry no scope values, which gives a successful result with two empty lists and
  // not an error.
  auto grants = authority().match_grants("plugin:fs|read_file", "main", "main", CallOrigin::local());
  ASSERT_TRUE(grants);
  auto command = authority().command_scope_for<std::string>(*grants, to_path);
  ASSERT_TRUE(command.ok());
  EXPECT_TRUE(command->allow.empty() && command->deny.empty());
}

TEST(AccessScopes, FailedConversionFailsAndIsRetried) {
  // Being local to this test, the type cannot have been requested by another one, so the first
  // call below really has to convert.
  struct Url {
    std::string text;
  };
  int calls = 0;
  auto refuse_first = [&](const ScopeValue& v) -> Result<Url> {
    if (++calls == 1) return error("bad pattern");
    return Url{v.at("url").get<std::string>()};
  };
  // The converter refuses only its very first value, which fails the whole request. If that
  // failure were kept like a success, the second request would fail as well.
  auto first = authority().global_scope_for<Url>("opener", refuse_first);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "bad pattern");
  auto second = authority().global_scope_for<Url>("opener", refuse_first);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->allow.size(), 4u);
}

// Entries that both allow commands and carry scope values give their grants a
// command scope; an entry that denies a command refuses it.
TEST(AccessScopes, CommandScopesAndDenials) {
  auto catalogue = catalogue_from_json(nlohmann::json::parse(R"({
    "svc": {
      "default": {"description": "", "members": ["allow-get", "deny-put"]},
      "entries": {
        "allow-get": {"allow": ["get"], "deny": [], "scope_allow": [{"path": "/a"}], "scope_deny": [{"path": "/b"}]},
        "allow-put": {"allow": ["put"], "deny": []},
        "deny-put": {"allow": [], "deny": ["put"]}
      },
      "groups": {}
    }})"));
  ASSERT_TRUE(catalogue.ok()) << catalogue.error();
  CapabilityRecord cap = single({"svc:default"});
  // Without this reference the final check would pass merely because nothing allows "put". With
  // it, one entry allows the command and another denies it, and the denial has to win.
  cap.permissions.push_back({"svc:allow-put", {}, {}});
  auto tables = resolve_tables({cap}, *catalogue);
  ASSERT_TRUE(tables.ok()) << tables.error();
  AccessAuthority a(std::move(*catalogue), std::move(*tables));
  auto grants = a.match_grants("plugin:svc|get", "main", "main", CallOrigin::local());
  ASSERT_TRUE(grants);
  auto to_path = [](const ScopeValue& v) -> Result<std::string> { return v.at("path").get<std::string>(); };
  auto scope = a.command_scope_for<std::string>(*grants, to_path);
  ASSERT_TRUE(scope.ok());
  // The values come from the entry that allowed "get", with its allowed and denied paths kept in
  // separate lists.
  EXPECT_EQ(scope->allow, std::vector<std::string>{"/a"});
  EXPECT_EQ(scope->deny, std::vector<std::string>{"/b"});
  EXPECT_FALSE(a.match_grants("plugin:svc|put", "main", "main", CallOrigin::local()));
}

}  // namespace
}  // namespace folian::access
