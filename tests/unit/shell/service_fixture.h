// An application with the Shell service alone, scope entries delivered by an
// access authority built from tables of the test's own, a recording opener and
// a fresh folder for every test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "plugins/shell/src/shell_service.h"

namespace folian::shell {

// SetUp only prepares the folder and the grant. A test has to call build or build_with_scope
// before it uses service(), webview() or call(), because those rely on the application and the
// window made there.
class ShellServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart. The remove_all below clears what an earlier process with the same id may have
    // left.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("folian-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Has to equal the index used for tables.command_scopes in build_with_scope, or the calls
    // would not be granted those entries.
    grant_.scope_id = 1;
  }
  void TearDown() override {
    // The application goes before its folder, so it is gone by the time the files are deleted.
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  // The settings feed the open scope and the authority feeds the scope that execute reads. The two
  // are independent, so tests of open can leave the authority null.
  void build(Json settings = Json{{"open", true}}, ShellOptions options = {},
             std::shared_ptr<const access::AccessAuthority> authority = nullptr) {
    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = "test.folian.shell";
    ctx.config.plugin_settings["shell"] = std::move(settings);
    ctx.access = std::move(authority);
    Builder b;
    b.add_service(init(std::move(options)));
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
    platform::WindowSettings window;
    // webview() looks the window up by this label.
    window.label = "main";
    window.url = "http://localhost:4000/";
    ASSERT_TRUE(platform_.create_window(window).ok());
  }

  // The grant of every call names command scope 1: the entries below, then
  // `extra`; the global "shell" scope shadows nothing of them.
  void build_with_scope(ShellOptions options = {}, std::vector<Json> extra = {}) {
    const std::string child = SHELL_TEST_CHILD;
    const std::string child_name = std::filesystem::path(child).filename().string();
    // "missing" points at a path that is not created, to make the start itself fail after the
    // scope has agreed. The last entry needs no cmd because it is a sidecar.
    std::vector<Json> entries = {
        Json{{"name", "echo"}, {"cmd", "/bin/echo"}, {"args", true}},
        Json{{"name", "cat"}, {"cmd", "/bin/cat"}, {"args", false}},
        Json{{"name", "child"}, {"cmd", child}, {"args", true}},
        Json{{"name", "digits"}, {"cmd", "/bin/echo"}, {"args", Json::array({{{"validator", "[0-9]+"}}})}},
        Json{{"name", "missing"}, {"cmd", (root_ / "no-such-program").string()}},
        Json{{"name", "bin/" + child_name + ".exe"}, {"sidecar", true}, {"args", true}},
    };
    for (auto& e : extra) entries.push_back(std::move(e));
    // The global echo runs /bin/false, so output from echo shows that the command's own entry won.
    // pwd exists only here, so running it shows that global entries are read too.
    const std::vector<Json> global = {
        Json{{"name", "echo"}, {"cmd", "/bin/false"}, {"args", true}},
        Json{{"name", "pwd"}, {"cmd", "/bin/pwd"}},
    };
    access::ResolvedTables tables;
    for (const auto& e : entries) tables.command_scopes[1].allow.push_back(nlohmann::json::parse(e.dump()));
    for (const auto& e : global) tables.global_scopes["shell"].allow.push_back(nlohmann::json::parse(e.dump()));
    // A deny entry names nothing that can run.
    tables.global_scopes["shell"].deny.push_back(nlohmann::json::parse(R"({"name":"echo","cmd":"/bin/true"})"));
    build(Json{{"open", true}}, std::move(options),
          std::make_shared<access::AccessAuthority>(access::PermissionCatalogue{}, std::move(tables)));
  }

  PageService* service() { return app_->services().front().get(); }
  platform::HeadlessWebView& webview() { return *platform_.webview("main"); }

  Invocation invocation(const std::string& command, std::variant<Json, Bytes> body) {
    Invocation inv;
    inv.command = command;
    inv.key = "plugin:shell|" + command;
    inv.body = std::move(body);
    // The invocation holds a pointer to the fixture's own grant, which therefore has to outlive
    // the call.
    inv.grants = {&grant_};
    return inv;
  }

  // Calls a command and waits for its one reply.
  CommandReply call(const std::string& command, std::variant<Json, Bytes> body) {
    // Shared with the responder, because the reply may come from another thread, even after the
    // wait below has given up.
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto future = done->get_future();
    Invocation inv = invocation(command, std::move(body));
    inv.reply = Responder([done](CommandReply r) { done->set_value(std::move(r)); });
    // true says only that the name was recognised; refusals also arrive through the reply.
    EXPECT_TRUE(service()->handle(*app_, inv)) << command;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << command;
      return CommandReply::failure("no reply");
    }
    return future.get();
  }
  // A failure carries its message as a JSON string, so it is parsed to drop quotes and escapes. A
  // success is returned as raw JSON text.
  static std::string text(const CommandReply& r) {
    return r.kind == CommandReply::Kind::failure ? Json::parse(r.json_text).get<std::string>() : r.json_text;
  }
  // args may be null for none, a string for a single argument or an array for a list.
  static Json exec(const std::string& program, Json args, Json options = Json::object()) {
    return Json{{"program", program}, {"args", std::move(args)}, {"options", std::move(options)}};
  }

  // A stand-in for the system's opener that records its arguments.
  std::string opener_stub() {
    auto path = root_ / "opener";
    // Each argument is written with a closing NUL, so blanks and line feeds survive. The log is
    // filled under another name and then moved, so whoever polls for it does not see half a file.
    std::ofstream(path) << "#!/bin/sh\n"
                           "log=\"$(dirname \"$0\")/opened\"\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$log.tmp\"\n"
                           "mv \"$log.tmp\" \"$log\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::filesystem::path opener_log() const { return root_ / "opened"; }
  // The arguments of the opener's next run (waits for it; the log is removed).
  std::vector<std::string> opened() {
    // Waits up to 1000 times 10 ms, about ten seconds. If the opener has not run by then, the
    // result is empty.
    for (int i = 0; i < 1000 && !std::filesystem::exists(opener_log()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(opener_log(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(opener_log());
    std::vector<std::string> out;
    std::size_t start = 0;
    // Splits at each NUL: "a\0b\0" gives a and b, and an empty argument is kept as an empty
    // string.
    for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(all.substr(start, nul - start));
    return out;
  }

  // True once the process no longer exists (its waiter has reaped it).
  static bool wait_gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists.
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path root_;
  access::ResolvedGrant grant_;
  platform::HeadlessPlatform platform_;
  // Declared after platform_ and grant_, so it is destroyed before them.
  std::unique_ptr<App> app_;
};

}  // namespace folian::shell
