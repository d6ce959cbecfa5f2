// The command bridge in the real web view: an application on the GTK backend
// with a fixture page service ("fixture") and access tables of its own that
// allow only the fixture's commands and the event commands. It serves the
// fixture page on the built-in scheme itself (with the role-named literals
// written into it), and prints what the test needs to see on standard output
// as JSON lines: the literals, every command-protocol request and the calls of
// the fixture's "count" command.
//
// A command-protocol request that carries the header x-fixture-break reaches
// the bridge as usual, but its answer is thrown away, so the page's request
// fails after the command has run: the page then sends the same call again
// over the message channel.
//
// bridge_e2e --page-dir DIR --report-port PORT
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge.h"
#include "framework/builder.h"
#include "framework/channel.h"
#include "framework/names.h"
#include "platform/gtk/gtk_platform.h"
#include "support/glob.h"

using namespace folian;
using nlohmann::ordered_json;

namespace {

std::mutex out_mutex;
void print(const ordered_json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
}

// Byte i of a fixture byte reply; the page checks the same sum.
std::uint8_t fixture_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + 7) & 0xff); }

Bytes fixture_bytes(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = fixture_byte(i);
  return out;
}

// A JSON string whose JSON text is exactly `size` bytes: the quotes and
// size - 2 copies of c.
std::string json_text_of_size(std::size_t size, char c) { return "\"" + std::string(size - 2, c) + "\""; }

class FixtureService final : public PageService {
 public:
  std::string_view name() const override { return "fixture"; }

  bool handle(App& app, Invocation& call) override {
    const std::string& c = call.command;
    if (c == "noop") {
      call.reply.ok(nullptr);
    } else if (c == "echo") {
      if (call.has_bytes()) call.reply.ok_bytes(std::get<Bytes>(call.body));
      else call.reply.ok(*call.json());
    } else if (c == "transport") {
      // Only the command protocol carries the callback ids as headers.
      bool protocol = find_header(call.headers, kSuccessCallbackHeader).has_value();
      call.reply.ok(protocol ? "protocol" : "fallback");
    } else if (c == "count") {
      int n = ++count_;
      print({{"event", "count"}, {"n", n}});
      call.reply.ok(n);
    } else if (c == "bytes") {
      auto size = args::get<std::uint32_t>(call, "size");
      if (!size.ok()) return call.reply.fail(size.error()), true;
      call.reply.ok_bytes(fixture_bytes(size.value()));
    } else if (c == "emit") {
      auto event = args::get<std::string>(call, "event");
      auto payload = args::optional<Json>(call, "payload");
      if (!event.ok() || !payload.ok()) return call.reply.fail("bad fixture arguments"), true;
      call.reply.from(app.events().emit(event.value(), payload.value().value_or(Json(nullptr))));
    } else if (c == "stream") {
      // Four messages on the edges of the direct forms, sent from another
      // thread as a streaming command would; the end message follows when
      // the thread lets go of the channel.
      auto arg = args::get<Json>(call, "channel");
      if (!arg.ok()) return call.reply.fail(arg.error()), true;
      auto channel = Channel::from_arg(app, call, "channel", arg.value());
      if (!channel.ok()) return call.reply.fail(channel.error()), true;
      std::thread([channel = std::move(channel).value()]() mutable {
        (void)channel->send_json_text(json_text_of_size(kChannelDirectJsonLimit - 1, 'a'));
        (void)channel->send_json_text(json_text_of_size(kChannelDirectJsonLimit, 'b'));
        (void)channel->send_bytes(fixture_bytes(kChannelDirectBytesLimit - 1));
        (void)channel->send_bytes(fixture_bytes(kChannelDirectBytesLimit));
        channel.reset();
      }).detach();
      call.reply.ok(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::atomic<int> count_{0};
};

// Commands the page may call: the fixture's (but "secret", which stays
// refused; "missing_command" is granted but not handled) and the event
// commands, from the built-in origin in "main".
std::shared_ptr<const access::AccessAuthority> fixture_authority() {
  auto main_label = LabelGlob::compile("main");
  auto labels = std::make_shared<const std::vector<LabelGlob>>(std::vector<LabelGlob>{main_label.value()});
  access::ResolvedTables tables;
  for (const char* key : {"plugin:fixture|noop", "plugin:fixture|echo", "plugin:fixture|transport",
                          "plugin:fixture|count", "plugin:fixture|bytes", "plugin:fixture|emit",
                          "plugin:fixture|stream", "plugin:fixture|missing_command", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:event|emit", "plugin:event|emit_to"}) {
    access::ResolvedGrant grant;
    grant.origin = access::ResolvedGrant::Origin::local;
    grant.windows = labels;
    grant.webviews = labels;
    tables.allow[key].push_back(grant);
  }
  return std::make_shared<access::AccessAuthority>(access::PermissionCatalogue{}, std::move(tables));
}

std::string read_file(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Serves the fixture page's files with @NAME@ placeholders filled in.
platform::SchemeHandler page_handler(std::string dir, int report_port) {
  return [dir = std::move(dir), report_port](platform::SchemeRequest req, platform::SchemeResponder respond) {
    std::string origin = std::string(kBuiltInAssetOrigin) + "/";
    std::string path = req.url.rfind(origin, 0) == 0 ? req.url.substr(origin.size()) : std::string();
    path = path.substr(0, path.find_first_of("?#"));
    platform::HeaderList headers = {{"access-control-allow-origin", "*"}};
    bool found = false;
    std::string body;
    if (!path.empty() && path.find("..") == std::string::npos && path.find('/') == std::string::npos)
      body = read_file(dir + "/" + path, found);
    if (!found) {
      respond(platform::SchemeResponse{404, headers, {}});
      return;
    }
    replace_all(body, "@PAGE_BRIDGE@", kPageBridge);
    replace_all(body, "@HOST_PRESENCE_FLAG@", kHostPresenceFlag);
    replace_all(body, "@REPORT_URL@", "http://127.0.0.1:" + std::to_string(report_port) + "/report");
    headers.emplace_back("content-type", path.ends_with(".js") ? "text/javascript" : "text/html");
    respond(platform::SchemeResponse{200, headers, Bytes(body.begin(), body.end())});
  };
}

// The command name of a command-protocol URL: the path after "/", decoded.
std::string command_of(const std::string& url) {
  std::string prefix = std::string(kCommandProtocolOrigin) + "/";
  std::string path = url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : url;
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page_dir;
  int report_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--page-dir") page_dir = argv[i + 1];
    else if (key == "--report-port") report_port = std::stoi(argv[i + 1]);
  }
  Responder::set_dropped_reply_hook([] { print({{"event", "dropped_reply"}}); });

  auto platform = platform::make_gtk_platform();
  if (!platform) {
    std::fprintf(stderr, "bridge_e2e: cannot open the display\n");
    return 2;
  }
  ApplicationContext ctx;
  ctx.config.product_name = "Bridge E2E";
  ctx.config.identifier = "test.folian.bridge-e2e";
  ctx.access = fixture_authority();
  Builder builder;
  builder.add_service(std::make_unique<FixtureService>());
  auto built = builder.build(std::move(ctx), *platform);
  if (!built.ok()) {
    std::fprintf(stderr, "bridge_e2e: %s\n", built.error().c_str());
    return 1;
  }
  std::unique_ptr<App> app = std::move(built).value();
  App* raw = app.get();

  platform->register_scheme(std::string(kBuiltInAssetScheme), page_handler(page_dir, report_port));
  // Stands in front of the bridge's own handler of the command protocol.
  platform->register_scheme(std::string(kCommandProtocolScheme),
                            [raw](platform::SchemeRequest req, platform::SchemeResponder respond) {
                              bool sabotage = find_header(req.headers, "x-fixture-break").has_value();
                              if (req.method == "POST")
                                print({{"event", "ipc"}, {"cmd", command_of(req.url)}, {"break", sabotage}});
                              if (sabotage) {
                                // Dropping the web view's responder fails the request.
                                raw->bridge().on_scheme_request(
                                    std::move(req), [dropped = std::move(respond)](platform::SchemeResponse) {});
                                return;
                              }
                              if (command_of(req.url) == kChannelFetchCommand) {
                                // Which messages went by fetch: the size of each one the page fetched.
                                respond = [inner = std::move(respond)](platform::SchemeResponse r) {
                                  print({{"event", "fetched"}, {"size", r.body.size()}});
                                  inner(std::move(r));
                                };
                              }
                              raw->bridge().on_scheme_request(std::move(req), std::move(respond));
                            });
  print({{"event", "names"},
         {"channel_fetch", kChannelFetchCommand},
         {"page_bridge", kPageBridge},
         {"presence_flag", kHostPresenceFlag}});

  platform::WindowSettings s;
  s.label = "main";
  s.url = std::string(kBuiltInAssetOrigin) + "/index.html";
  s.title = "Bridge E2E";
  s.inner_size = {800, 600};
  auto window = platform->create_window(s);
  if (!window.ok()) {
    std::fprintf(stderr, "bridge_e2e: %s\n", window.error().c_str());
    return 1;
  }
  int code = app->run([](App&, const RunEvent&) {});
  print({{"event", "loop_ended"}});
  return code;
}
