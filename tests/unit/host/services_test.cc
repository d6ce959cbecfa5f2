// The page services and framework namespaces as the host registers them, on
// the headless platform with the built-in permission tables: what the page
// meets of them through the command bridge and the built-in scheme.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "framework/names.h"
#include "main/port.h"
#include "main/services.h"
#include "platform/headless/headless.h"
#include "services/updater/updater.h"
#include "tests/unit/host/test_root.h"

namespace folian {
namespace {

namespace fs = std::filesystem;

// The updater's settings need a public key; no update is checked here.
constexpr const char* kUpdaterKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkEyNDkzMjJFNTEyNDExRApSV1FkUVJMbElwTWsrZ205TzVBZW50RXRpa0Zoc3N6OXFValJaVFRvdTYwc2dWNXZCWjlnUHRhVgo=";

// Stands in for the single-instance guard, whose socket the tests do not need.
class NoGuard final : public PageService {
 public:
  std::string_view name() const override { return "single-instance"; }
};

// How many of this process's descriptors are open on the file.
int descriptors_on(const fs::path& file) {
  int n = 0;
  const fs::path target = fs::canonical(file);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == target) ++n;
  }
  return n;
}

struct Answer {
  bool ok = false;
  Json value;  // the JSON reply, or the failure's message as a string
};

class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)host_testing::test_root();
    platform_.adopt_current_thread();
    SocketPortProber prober;
    auto port = find_free_port(prober, system_uniform());
    ASSERT_TRUE(port);
    port_ = *port;
    ApplicationContext c;
    c.config.product_name = "Folian";
    c.config.version = "0.1.3816";
    c.config.identifier = "test.folian.services";
    c.config.plugin_settings["updater"] = {{"endpoints", {"https://127.0.0.1:9/update-manifest.json"}},
                                           {"pubkey", kUpdaterKey}};
    auto authority = access::build_access_authority();
    ASSERT_TRUE(authority.ok()) << authority.error();
    c.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
    Builder b;
    register_page_services(b, port_, std::make_unique<NoGuard>());
    key_ = b.invoke_key();
    auto built = b.build(std::move(c), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
    page_ = "http://localhost:" + std::to_string(port_);
    window("main", page_ + "/");
  }
  void TearDown() override {
    platform_.drain();
    app_.reset();
    platform_.drain();
  }

  void window(const std::string& label, const std::string& url) {
    platform::WindowSettings w;
    w.label = label;
    w.url = url;
    ASSERT_TRUE(platform_.create_window(w).ok()) << label;
  }

  // One scheme request, answered on whatever thread; posted work runs here
  // meanwhile, as the main loop would run it.
  platform::SchemeResponse ask(const std::string& scheme, platform::SchemeRequest r) {
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto future = answer->get_future();
    platform_.feed_scheme_request(scheme, std::move(r),
                                  [answer](platform::SchemeResponse resp) { answer->set_value(std::move(resp)); });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      platform_.drain();
      if (std::chrono::steady_clock::now() > bound) {
        ADD_FAILURE() << "no answer to " << scheme << " request";
        return {};
      }
    }
    return future.get();
  }

  // A command of the page at the local server's address, in the web view.
  Answer call(const std::string& command, Json args = Json::object(), const std::string& webview = "main") {
    platform::SchemeRequest r;
    r.method = "POST";
    r.url = std::string(kCommandProtocolOrigin) + "/" + encoded(command);
    r.webview_label = webview;
    r.headers = {{"Content-Type", "application/json"},
                 {std::string(kSuccessCallbackHeader), "1"},
                 {std::string(kErrorCallbackHeader), "2"},
                 {std::string(kInvokeKeyHeader), key_},
                 {"Origin", page_}};
    std::string body = args.dump();
    r.body.assign(body.begin(), body.end());
    platform::SchemeResponse resp = ask(std::string(kCommandProtocolScheme), std::move(r));
    Answer a;
    a.ok = header(resp, std::string(kReplyStatusHeader)) == "ok";
    std::string text(resp.body.begin(), resp.body.end());
    a.value = Json::parse(text, nullptr, false);
    return a;
  }

  static std::string encoded(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '_' || ch == '-') {
        out += static_cast<char>(ch);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  }
  static std::string header(const platform::SchemeResponse& r, const std::string& name) {
    auto v = find_header(r.headers, name);
    return v ? std::string(*v) : std::string("(absent)");
  }

  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  std::uint16_t port_ = 0;
  std::string page_;
  std::string key_;
};

TEST_F(HostServicesTest, TheBuiltInSchemeAllowsTheOriginEachWebViewWasCreatedOn) {
  window("reader", "https://reader.example:8443/shelf?x=1#top");
  window("scratch", "data:text/html,<p>hi</p>");
  // "main" keeps the local server's origin after it has moved to the built-in one.
  platform_.webview("main")->load_url(std::string(kBuiltInAssetOrigin) + "/index.html");
  const std::pair<const char*, std::string> cases[] = {
      {"main", "http://localhost:" + std::to_string(port_)},
      {"reader", "https://reader.example:8443"},
      {"scratch", "null"},
  };
  for (const auto& [label, origin] : cases) {
    platform::SchemeRequest r;
    r.method = "GET";
    r.url = std::string(kBuiltInAssetOrigin) + "/index.html";
    r.webview_label = label;
    platform::SchemeResponse resp = ask(std::string(kBuiltInAssetScheme), std::move(r));
    EXPECT_EQ(header(resp, "Access-Control-Allow-Origin"), origin) << label;
  }
}

TEST_F(HostServicesTest, ResourceCloseReleasesEveryKindOfResourceOfTheCallingWebView) {
  auto folders = app_->folders();
  ASSERT_TRUE(folders.ok()) << folders.error();
  const fs::path file = fs::path(folders->data) / "held.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "one\ntwo\n";
  const Json where = {{"path", "held.txt"}, {"options", {{"baseDir", 14}}}};

  Answer handle = call("plugin:fs|open", where);
  Answer lines = call("plugin:fs|read_text_file_lines", where);
  ASSERT_TRUE(handle.ok && lines.ok) << handle.value << " " << lines.value;
  auto update = std::make_shared<updater::AvailableUpdate>();
  std::weak_ptr<updater::AvailableUpdate> kept = update;
  ResourceId found = app_->webview_resources("main").add(std::move(update));
  EXPECT_EQ(descriptors_on(file), 2);
  // Another web view's table is its own, whatever ids it holds: its close of
  // the same id lets go of its own entry only.
  window("reader", page_ + "/");
  ResourceId other = app_->webview_resources("reader").add(std::make_shared<int>(1));
  app_->webview_resources("reader").add(std::make_shared<int>(2));
  ASSERT_EQ(other, handle.value.get<ResourceId>());
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", other}}, "reader").ok);
  EXPECT_EQ(descriptors_on(file), 2);

  EXPECT_TRUE(call("plugin:resources|close", {{"rid", handle.value}}).ok);
  EXPECT_EQ(descriptors_on(file), 1);
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", lines.value}}).ok);
  EXPECT_EQ(descriptors_on(file), 0);
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", found}}).ok);
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(app_->webview_resources("main").size(), 0u);
  EXPECT_EQ(app_->webview_resources("reader").size(), 1u);

  // A closed id is gone for the file commands too, and cannot be closed twice.
  const std::uint32_t rid = handle.value.get<std::uint32_t>();
  const std::string invalid = "resource id " + std::to_string(rid) + " is invalid";
  Answer read = call("plugin:fs|read", {{"rid", rid}, {"len", 4}});
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.value, invalid);
  Answer again = call("plugin:resources|close", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, invalid);
  Answer missing = call("plugin:resources|close");
  EXPECT_EQ(missing.value, "invalid args `rid` for command `close`: command close missing required key rid");
}

TEST_F(HostServicesTest, TheMenuNamespaceSaysItsGrantedCommandsAreNotAvailable) {
  int granted = 0;
  for (const auto& [key, grants] : app_->context().access->tables().allow) {
    if (!key.starts_with("plugin:menu|")) continue;
    ++granted;
    Answer a = call(key, {{"rid", 1}, {"kind", "Menu"}});
    EXPECT_FALSE(a.ok) << key;
    EXPECT_EQ(a.value, "Command " + key + " is not available in this host");
  }
  EXPECT_EQ(granted, 22);
  // What the tables do not grant stays refused, and a namespace no one has
  // stays unknown.
  EXPECT_EQ(call("plugin:webview|print").value, "Command plugin:webview|print not allowed by ACL");
  EXPECT_EQ(call("plugin:image|new").value, "Command plugin:image|new not allowed by ACL");
  EXPECT_EQ(call("plugin:tray|new").value, "plugin tray not found");
}

}  // namespace
}  // namespace folian
