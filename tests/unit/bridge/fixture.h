// An application on the headless platform with the real access tables, a
// window "main" shown from the local server's address, a fake page service
// named "sql" and a host dispatcher; calls go in as raw scheme requests or
// posted messages, replies and evaluated scripts come out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge.h"
#include "framework/builder.h"
#include "framework/names.h"
#include "platform/headless/headless.h"

namespace folian::testing_bridge {

// Builds a fresh app on the headless platform for each test and gives helpers that push calls in
// and read answers out. SetUp passes two page services and a host dispatcher to the Builder, keeps
// its invoke key and opens the window. request() and message() put that key into a call; send()
// and post() feed it to the platform and drain it, and the answer comes back as a scheme response
// or as an evaluated script. Tests look into the fake service through sql_, a borrowed pointer
// that is valid only while the app lives.
inline const std::string kPage = "http://localhost:1420";

// Answers a few commands of the "sql" namespace the way the tests need:
// load (no arguments), execute (a required "db"), select (a reply chosen by
// "kind"), close (answered later from another thread).
class FakeSql final : public PageService {
 public:
  std::string_view name() const override { return "sql"; }
  bool handle(App& app, Invocation& call) override {
    calls.push_back(call.command);
    origins.push_back(call.origin);
    headers.push_back(call.headers);
    if (call.command == "load") {
      call.reply.ok("loaded");
      return true;
    }
    if (call.command == "execute") {
      auto db = args::get<std::string>(call, "db");
      if (!db.ok()) return call.reply.fail(db.error()), true;
      call.reply.ok(db.value());
      return true;
    }
    if (call.command == "select") {
      auto kind = args::get<std::string>(call, "kind");
      if (!kind.ok()) return call.reply.fail(kind.error()), true;
      if (failing(app, call, kind.value())) return true;
      if (kind.value() == "bytes") call.reply.ok_bytes({0, 1, 255});
      else if (kind.value() == "fail") call.reply.fail("no \"such\" table");
      else call.reply.reply(CommandReply::ok_text(kind.value()));
      return true;
    }
    if (call.command == "close") {
      pending.push_back(std::move(call.reply));
      return true;
    }
    (void)app;
    return false;
  }
  // Handlers and tasks that fail in the ways real ones can: a JSON type
  // error, an exhausted heap, a handle let go of without an answer.
  static bool failing(App& app, Invocation& call, const std::string& kind) {
    auto held = [&] { return std::make_shared<Responder>(std::move(call.reply)); };
    if (kind == "throw-now") return (void)Json("x").get<bool>(), true;
    if (kind == "throw-in-task") {
      app.runtime().spawn([r = held()] { (void)Json(1).get<std::string>(); });
      return true;
    }
    if (kind == "bad-alloc-in-blocking-task") {
      app.runtime().spawn_blocking([r = held()] { throw std::bad_alloc(); });
      return true;
    }
    if (kind == "throw-on-main") {
      app.run_on_main([r = held()] { throw std::runtime_error("main broke"); });
      return true;
    }
    if (kind == "dropped-in-task") {
      app.runtime().spawn([r = held()] {});
      return true;
    }
    return false;
  }
  std::vector<std::string> calls;
  std::vector<OriginKind> origins;
  std::vector<HeaderList> headers;
  std::vector<Responder> pending;
};

// Two commands of "fs" that tell what body they were handed: write_file
// takes its body as it comes, read_file whole.
class FsStub final : public PageService {
 public:
  std::string_view name() const override { return "fs"; }
  const CommandTable* commands() const override { return &commands_; }

 private:
  static void tell(Invocation& call) {
    Json seen = {{"start", call.has_bytes() ? std::get<Bytes>(call.body).size() : 0}, {"rest", nullptr}};
    if (call.body_rest) {
      std::string rest;
      std::uint8_t buf[3];
      for (;;) {
        auto n = call.body_rest->read(buf, sizeof buf);
        if (!n.ok()) return call.reply.fail(n.error());
        if (n.value() == 0) break;
        rest.append(reinterpret_cast<char*>(buf), n.value());
      }
      seen["rest"] = rest;
    }
    call.reply.ok(seen);
  }
  CommandTable commands_{
      CommandSpec{"write_file", CommandThread::main, [](App&, Invocation& call) { tell(call); }, true},
      CommandSpec{"read_file", CommandThread::main, [](App&, Invocation& call) { tell(call); }},
  };
};

// A body's rest as the web view would hand it over: in pieces, then the end,
// or a failure after the pieces.
class PiecesRest final : public platform::BodyRest {
 public:
  explicit PiecesRest(std::vector<std::string> pieces, bool fails = false) : pieces_(std::move(pieces)), fails_(fails) {}
  Result<std::size_t> read(std::uint8_t* into, std::size_t size) override {
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) ++next_, at_ = 0;
    if (next_ == pieces_.size()) {
      if (fails_) return error("the page went away");
      return std::size_t{0};
    }
    std::size_t n = std::min(size, pieces_[next_].size() - at_);
    std::memcpy(into, pieces_[next_].data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  bool fails_;
  std::size_t next_ = 0, at_ = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns a forgotten reply into a test failure. It is set before the app exists, so it covers
    // every call of the test.
    Responder::set_dropped_reply_hook([] { ADD_FAILURE() << "a reply was dropped unanswered"; });
    platform_.adopt_current_thread();
    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = "test.folian.bridge";
    auto authority = access::build_access_authority();
    ASSERT_TRUE(authority.ok()) << authority.error();
    ctx.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
    Builder b;
    auto sql = std::make_unique<FakeSql>();
    // The pointer is taken before the move, which hands ownership to the builder.
    sql_ = sql.get();
    b.add_service(std::move(sql));
    b.add_service(std::make_unique<FsStub>());
    b.dispatcher([this](App&, Invocation& call) {
      // Logs each command offered to the host, also the ones it then declines by returning false.
      host_calls_.push_back(call.command);
      if (call.command != "download_desktop_update") return false;
      call.reply.ok(nullptr);
      return true;
    });
    b.allow_page_origin(kPage);
    key_ = b.invoke_key();
    auto built = b.build(std::move(ctx), platform_);
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(built).value();
    platform::WindowSettings w;
    w.label = "main";
    w.url = kPage + "/";
    ASSERT_TRUE(platform_.create_window(w).ok());
  }
  // The order matters: held responders go first, while the app and the hook still exist, then
  // queued work runs, then the app is destroyed and the work left over is run. The hook is removed
  // last, so a reply dropped in one of these steps is still reported. sql_ is null if SetUp
  // stopped before the service was made.
  void TearDown() override {
    if (sql_) sql_->pending.clear();
    platform_.drain();
    app_.reset();
    platform_.drain();
    Responder::set_dropped_reply_hook(nullptr);
  }

  // A request that decodes: POST, JSON, the right key, the page's origin.
  platform::SchemeRequest request(const std::string& command, std::string body = "{}") {
    platform::SchemeRequest r;
    r.method = "POST";
    // Encoding keeps the command one path segment: "plugin:sql|load" becomes
    // "plugin%3Asql%7Cload".
    r.url = "ipc://localhost/" + encode_component(command);
    r.webview_label = "main";
    r.headers = {{"Content-Type", "application/json"},
                 {std::string(kSuccessCallbackHeader), "11"},
                 {std::string(kErrorCallbackHeader), "12"},
                 {std::string(kInvokeKeyHeader), key_},
                 {"Origin", kPage}};
    r.body.assign(body.begin(), body.end());
    return r;
  }
  // Removes every header of that exact spelling, then adds the value if there is one; nullopt
  // leaves the header out. A test can so spoil one part of a valid request.
  static void set_header(platform::SchemeRequest& r, const std::string& name, std::optional<std::string> value) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    if (value) r.headers.emplace_back(name, *value);
  }
  static std::string encode_component(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two hex digits and the closing zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // Sends the request; the response if one came by the time posted work ran.
  std::optional<platform::SchemeResponse> send(platform::SchemeRequest r) {
    // The callback shares ownership of the slot, so a response that comes after send has returned
    // still writes to live memory. An empty result means the call is not answered yet.
    auto got = std::make_shared<std::optional<platform::SchemeResponse>>();
    platform_.feed_scheme_request("ipc", std::move(r), [got](platform::SchemeResponse resp) { *got = std::move(resp); });
    platform_.drain();
    return *got;
  }
  static std::string body_text(const platform::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }
  static std::vector<std::string> header_names(const platform::SchemeResponse& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.first);
    return out;
  }
  static std::optional<std::string> header(const platform::SchemeResponse& r, const std::string& name) {
    auto v = find_header(r.headers, name);
    if (!v) return std::nullopt;
    return std::string(*v);
  }

  // A fallback message text with the right key.
  std::string message(const std::string& cmd, Json payload = Json::object(), Json options = nullptr) {
    Json m = {{"cmd", cmd}, {"callback", 21}, {"error", 22}, {"payload", std::move(payload)}};
    // A null leaves the "options" field out altogether instead of sending it as null.
    if (!options.is_null()) m["options"] = std::move(options);
    m[std::string(kInvokeKeyField)] = key_;
    return m.dump();
  }
  void post(std::string text, std::string page_url = kPage + "/") {
    platform_.feed_message(platform::ScriptMessage{std::move(text), std::move(page_url), "main"});
    platform_.drain();
  }
  platform::HeadlessWebView& view() { return *platform_.webview("main"); }
  std::vector<std::string> evaluated() {
    platform_.drain();
    return view().evaluated();
  }

  // Declared before app_ and so destroyed after it, since the app was built on this platform.
  platform::HeadlessPlatform platform_;
  std::unique_ptr<App> app_;
  FakeSql* sql_ = nullptr;
  std::vector<std::string> host_calls_;
  std::string key_;
};

}  // namespace folian::testing_bridge
