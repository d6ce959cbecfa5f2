// The page service below the bridge: its settings at start-up, the page's check
// command with the record it leaves for the page, and the installation's hand-off
// of the administrator step to the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bundle.h"
#include "faults.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/updater/updater_service.h"
#include "tests/unit/common/service_call.h"

namespace {

using folian::ApplicationContext;
using folian::CommandReply;
using folian::Invocation;
using folian::Json;
using folian::Responder;
using folian::updater::AvailableUpdate;
using folian::updater::UpdaterService;
using folian::updater::UpdaterServiceOptions;
using namespace updater_test;

// The tests run one updater service inside an application built on the headless platform, with the
// fixture's own file operations and administrator runner in place of the real ones. A test first
// calls start(), which must return an empty string before call() or the app's resource tables can
// be used. The check tests then go through the page's command path and compare the JSON reply with
// the record left in the web view's table. The installation test skips the manifest and hands a
// record and an archive straight to install_update(), from a worker thread and then from the
// test's own thread.
Reply json_reply(const Json& j) { return text_reply(200, "OK", j.dump(), {{"Content-Type", "application/json"}}); }

// The service gets plain pointers to ops_ and runner_, so both have to outlive the application.
// They are declared before app_ for that reason, and a test that needs a fault or a count sets or
// reads them directly.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  // Builds the application with the service and the given settings entry; the
  // error is the build's text.
  std::string start(const Json& entry) {
    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = "test.folian.updater";
    ctx.package.version_text = "0.1.3816";
    ctx.config.plugin_settings["updater"] = entry;
    UpdaterServiceOptions options;
    options.environment = bundle_.env();
    options.environment.current_version.clear();  // the application's version is used
    ops_.home = bundle_.home;
    options.install.file_ops = &ops_;
    options.install.privileged = &runner_;
    // The raw pointer is taken before the service moves into the builder, because afterwards the
    // local variable is empty. It owns nothing, so service_ may be used only after a build that
    // succeeded and while app_ exists.
    auto service = folian::updater::make_updater_service(std::move(options));
    service_ = static_cast<UpdaterService*>(service.get());
    folian::Builder b;
    b.add_service(std::move(service));
    auto built = b.build(std::move(ctx), platform_);
    if (!built.ok()) return built.error();
    app_ = std::move(built).value();
    return "";
  }
  Json entry(const std::string& endpoint) const {
    return {{"active", true}, {"endpoints", {endpoint}}, {"pubkey", key_.public_key_base64()}};
  }
  // The application goes first, while the file operations, runner and platform it was given are
  // still alive.
  void TearDown() override { app_.reset(); }

  // Blocks the test's thread until the reply arrives and does not drain the platform meanwhile, so
  // it suits commands whose reply needs no turn of the main loop. The web view label decides whose
  // resource table the command works on.
  CommandReply call(const std::string& command, Json body = Json::object(), const std::string& webview = "main") {
    Invocation inv = folian::testing::invocation(command, std::move(body));
    inv.webview_label = webview;
    auto pending = folian::testing::start_call(*app_, *service_, std::move(inv));
    EXPECT_TRUE(pending.handled) << command;
    return pending.future.get();
  }
  // A failure reply carries its text as a JSON string, which is parsed here to drop the quotes and
  // escapes. Other kinds of reply give an empty string, so comparing with a text also proves that
  // the call failed.
  static std::string failure(const CommandReply& r) {
    return r.kind == CommandReply::Kind::failure ? Json::parse(r.json_text).get<std::string>() : "";
  }

  Key key_;
  Bundle bundle_;
  FaultyOps ops_;
  FakeRunner runner_;
  folian::platform::HeadlessPlatform platform_;
  std::unique_ptr<folian::App> app_;
  UpdaterService* service_ = nullptr;
};

TEST_F(UpdaterServiceTest, SetupRefusesWhatCannotBeChecked) {
  Json http = entry("http://u.example/update-manifest.json");
  EXPECT_EQ(start(http),
            "failed to setup plugin updater: The configured updater endpoint must use a secure protocol like `https`.");
  Json no_key = {{"endpoints", {"https://u.example/update-manifest.json"}}};
  EXPECT_EQ(start(no_key), "failed to setup plugin updater: missing field `pubkey`");
  // The same http entry that was refused above now passes, so the flag alone makes the difference.
  // A refused start leaves app_ empty, which is why start() can be called again in one test.
  http["dangerous-insecure-transport-protocol"] = true;
  EXPECT_EQ(start(http), "");
  EXPECT_TRUE(service_->settings().dangerous_insecure_transport_protocol);
}

TEST_F(UpdaterServiceTest, CheckLeavesTheRecordInTheCallingWebViewsTable) {
  Json manifest = Json::parse(R"({"version":"v0.2.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://dl.example/l.tar.gz","signature":"sl"},
                   "darwin-x86_64":{"url":"https://dl.example/d.tar.gz","signature":"sd"}}})");
  // The handler captures the manifest by reference. Changing its version further down therefore
  // changes what the next check receives, without another server or another start.
  Server server([&](const Request&) { return json_reply(manifest); });
  ASSERT_EQ(start(entry(server.url("/update-manifest.json"))), "");

  CommandReply r = call("check", Json::object(), "reader");
  ASSERT_EQ(r.kind, CommandReply::Kind::json) << failure(r);
  Json meta = Json::parse(r.json_text);
  std::string raw = manifest.dump();
  // The whole text is compared, which fixes the field order as well as the values. Only the rid is
  // taken from the reply itself. The manifest's "v0.2.0" is reported as "0.2.0", while rawJson
  // keeps the spelling the server sent.
  EXPECT_EQ(r.json_text, R"({"rid":)" + std::to_string(meta["rid"].get<std::uint32_t>()) +
                             R"(,"currentVersion":"0.1.3816","version":"0.2.0","date":"2024-05-01T10:00:00Z",)"
                             R"("body":"Fixes","rawJson":)" + raw + "}");
  auto rid = meta["rid"].get<folian::ResourceId>();
  auto kept = app_->webview_resources("reader").get<AvailableUpdate>(rid);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->download_url, "https://dl.example/l.tar.gz");
  EXPECT_EQ(kept->install_location, bundle_.app);
  EXPECT_EQ(kept->settings.pubkey, key_.public_key_base64());
  // The check was made for "reader", so the other web view's table must still be empty.
  EXPECT_EQ(app_->webview_resources("main").size(), 0u);

  // The command's own options: another platform key, extra headers, and a
  // downgrade only when allowed.
  r = call("check", {{"target", "darwin-x86_64"}, {"headers", {{"X-Channel", "beta"}}}});
  ASSERT_EQ(r.kind, CommandReply::Kind::json) << failure(r);
  auto darwin = app_->webview_resources("main").get<AvailableUpdate>(Json::parse(r.json_text)["rid"]);
  ASSERT_NE(darwin, nullptr);
  EXPECT_EQ(darwin->download_url, "https://dl.example/d.tar.gz");
  EXPECT_EQ(server.requests().back().headers["x-channel"], "beta");

  // The running version is 0.1.3816, so 0.1.3000 counts as no update until downgrades are allowed.
  // An equal version is no update even then, as the last step shows.
  manifest["version"] = "0.1.3000";
  EXPECT_EQ(call("check").json_text, "null");
  r = call("check", {{"allowDowngrades", true}});
  ASSERT_EQ(r.kind, CommandReply::Kind::json) << failure(r);
  EXPECT_EQ(Json::parse(r.json_text)["version"], "0.1.3000");
  manifest["version"] = "0.1.3816";
  EXPECT_EQ(call("check", {{"allowDowngrades", true}}).json_text, "null");
  // The two records are the darwin one and the allowed downgrade. The two checks that answered
  // null added nothing.
  EXPECT_EQ(app_->webview_resources("main").size(), 2u);  // nothing kept for "no update"

  struct Case {
    Json body;
    const char* error;
  } cases[] = {
      {{{"timeout", "soon"}}, "invalid args `timeout` for command `check`: invalid type: string \"soon\""},
      {{{"headers", {{"X-Bad", "a\r\nInjected: 1"}}}}, "invalid args `headers` for command `check`: invalid HTTP"},
      {{{"headers", Json::array()}}, "invalid args `headers` for command `check`: invalid type: sequence"},
  };
  // rfind with position 0 matches only at the start, so each expected text is a prefix and the
  // rest of the message may vary. The header case matters because a line break in a value would
  // otherwise start a second header.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(call("check", c.body)).rfind(c.error, 0), 0u) << c.body.dump() << ": " << failure(call("check", c.body));
  }
  // Called without arguments, the command has no record to install. Only the failure is required
  // here, not its wording.
  EXPECT_NE(failure(call("download_and_install")), "");
}

TEST_F(UpdaterServiceTest, CheckFailuresReachThePageAsText) {
  Server missing([](const Request&) { return text_reply(404, "Not Found", "no"); });
  ASSERT_EQ(start(entry(missing.url("/update-manifest.json"))), "");
  EXPECT_EQ(failure(call("check")), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(app_->webview_resources("main").size(), 0u);
}

TEST_F(UpdaterServiceTest, InstallHandsTheAdministratorStepToTheMainThread) {
  ASSERT_EQ(start(entry("https://u.example/update-manifest.json")), "");
  auto updater = folian::updater::build_updater(*app_);
  ASSERT_TRUE(updater.ok()) << updater.error();
  AvailableUpdate record;
  record.install_location = updater->install_location();
  record.version = "0.2.0";
  // Each archive carries a different executable text, so reading the installed file tells which of
  // the two installations put it there.
  auto archive_of = [](const std::string& executable) {
    return make_tar_gz({{"Folian/folian-host", TarEntry::file, executable},
                        {"Folian/.folian-bundle", TarEntry::file, marker("0.2.0")}});
  };
  std::string archive = archive_of("new executable");
  ops_.temp_beside = EACCES;  // the home refuses new folders

  // From a worker: the step waits for the main thread's loop.
  auto outcome = std::async(std::launch::async, [&] {
    return folian::updater::install_update(*app_, record, as_bytes(archive));
  });
  while (outcome.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) platform_.drain();
  auto r = outcome.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // Exactly one administrator step ran, and the next check shows that it ran on this thread and
  // not on the worker that asked for it.
  ASSERT_EQ(runner_.threads.size(), 1u);
  EXPECT_EQ(runner_.threads[0], std::this_thread::get_id());
  EXPECT_EQ(read_file(bundle_.executable), "new executable");

  // On the main thread itself it runs in place (waiting would never end).
  archive = archive_of("newer executable");
  // Nothing drains the platform during this call, so it can return only if the step is run
  // directly. The runner's count going from 1 to 2 shows that the step was still needed and was
  // not skipped.
  r = folian::updater::install_update(*app_, record, as_bytes(archive));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(runner_.threads.size(), 2u);
  EXPECT_EQ(read_file(bundle_.executable), "newer executable");
}

}  // namespace
