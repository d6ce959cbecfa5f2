// The command bridge's cost against a bare custom-scheme round trip of the
// same web view, in one run. Three kinds of round trip are answered in this
// one program and timed by its page (page.html):
//   bare     a scheme registered with WebKit directly, answered at once by a
//            trivial handler (the reference)
//   backend  a scheme registered through the GTK backend, trivial handler
//            (separates the backend's share from the bridge's)
//   protocol a raw fetch of the command protocol's URL with the bridge's
//            headers, answered by the bridge (the host's and the web view's
//            share without the page script's)
//   status   the same, and reading the reply's status header as the page
//            script does (the cost of a cross-origin response's headers)
//   bridge   PageBridge.invoke of the bench service over the command protocol
// Each answers a no-op (JSON null) and a 16 MiB byte reply made afresh per
// call. Two more shapes, each against its nearest bare reference:
//   events   10,000 events emitted from the host to a page listener, against
//            10,000 evaluations of the very script text that delivers them
//   channel  64 MiB streamed over a channel in 64 KiB messages, against 1,024
//            bare scheme fetches of 64 KiB, all in flight at once
// The page reports its rates through the bridge; the program prints the
// medians and the ratios to the bare references, then ends.
//
// bridge_bench --page PATH [--rounds N] [--window-ms MS] [--big-calls N] [--kinds K,...] [--shapes S,...]
//   --kinds and --shapes run only some kinds (bare, backend, bridge) or shapes
//   (sequential, in_flight_32, bytes_16mib, events, channel), for a profiler.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/access/authority.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/bridge.h"
#include "framework/builder.h"
#include "framework/channel.h"
#include "framework/events.h"
#include "framework/event_registry.h"
#include "framework/names.h"
#include "framework/page_scripts.h"
#include "platform/gtk/gtk_platform.h"
#include "support/glob.h"

using namespace folian;

namespace {

constexpr std::size_t kBig = 16u << 20;
constexpr std::uint8_t kFill = 0xab;
constexpr std::size_t kChunk = 64u << 10;
constexpr const char* kBenchEvent = "bench-tick";

const char* const kBareScheme = "bare";
const char* const kBackendScheme = "plain";

// Time spent inside each kind's no-op scheme handler on the main thread (for the
// bridge: decoding, the key check, the access check, routing, the command and
// the encoded reply handed to WebKit), to tell the host's share from the web
// view's.
struct HandlerClock {
  // Plain integers without a lock, which holds only while handlers and print_results run on the
  // one main thread.
  std::uint64_t nanos = 0;
  std::uint64_t calls = 0;
  template <class F>
  void time(bool counted, F&& f) {
    // Uncounted requests still run, just untimed, so the large byte replies do not blur the
    // average of the no-op.
    if (!counted) return f();
    auto start = std::chrono::steady_clock::now();
    f();
    // The clock stops when f returns, so only work done synchronously inside the handler is
    // counted; anything WebKit does with the reply afterwards is not.
    nanos += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    ++calls;
  }
  // For example, 45,000 ns over 3 calls gives 15.0 us. With no counted call it gives 0 rather than
  // dividing by zero.
  double micros_per_call() const { return calls ? static_cast<double>(nanos) / 1000.0 / static_cast<double>(calls) : 0; }
};
HandlerClock bare_clock, backend_clock, bridge_clock;

// Takes a copy because it sorts, and the caller's values are in round order. An even count
// averages the middle two: {3, 1, 2, 10} sorts to {1, 2, 3, 10} and gives 2.5. An empty list gives
// 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Divides round by round, so index i must mean the same round in both arrays; surplus entries of
// the longer one are dropped. A reference rate of 0 yields a ratio of 0, which still takes part in
// the median: {90, 80} to {100, 0} gives {0.9, 0}.
std::vector<double> ratios(const Json& of, const Json& to) {
  std::vector<double> out;
  for (std::size_t i = 0; i < of.size() && i < to.size(); ++i)
    out.push_back(to[i].get<double>() > 0 ? of[i].get<double>() / to[i].get<double>() : 0);
  return out;
}

void print_results(const Json& results) {
  struct Row {
    const char* key;
    const char* label;
  };
  const Row rows[] = {{"sequential", "sequential no-op (calls/s)"},
                      {"in_flight_32", "32 in flight no-op (calls/s)"},
                      {"bytes_16mib", "16 MiB byte reply (MiB/s)"}};
  std::size_t rounds = results["rounds"].get<std::size_t>();
  std::printf("bridge bench: %zu rounds, each measuring the three kinds one after the other.\n"
              "Rates are medians; a ratio is the median of the rounds' rate / bare rate (goal: bridge >= 0.90).\n",
              rounds);
  std::printf("%-30s %9s %9s %9s %9s %9s %13s %13s %13s %13s\n", "", "bare", "backend", "protocol", "status",
              "bridge", "backend/bare", "protocol/bare", "status/bare", "bridge/bare");
  auto median_of = [](const Json& v) { return v.empty() ? 0.0 : median(v.get<std::vector<double>>()); };
  for (const auto& row : rows) {
    if (!results.contains(row.key)) continue;
    const Json& r = results[row.key];
    if (r["bare"].empty()) {  // a kind run alone
      std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9.1f\n", row.label, 0.0, median_of(r["backend"]),
                  median_of(r["protocol"]), median_of(r["status"]), median_of(r["bridge"]));
      continue;
    }
    auto ratio_to_bare = [&](const char* kind) { return r[kind].empty() ? 0.0 : median(ratios(r[kind], r["bare"])); };
    double ratio = ratio_to_bare("bridge");
    std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %9.1f %13.3f %13.3f %13.3f %13.3f %s\n", row.label,
                median_of(r["bare"]), median_of(r["backend"]), median_of(r["protocol"]), median_of(r["status"]),
                median_of(r["bridge"]), ratio_to_bare("backend"), ratio_to_bare("protocol"), ratio_to_bare("status"),
                ratio, ratio >= 0.9 ? "ok" : "MISSES GOAL");
  }
  struct Extra {
    const char* key;
    const char* label;
    const char* reference;
  };
  const Extra extras[] = {{"events", "10,000 events to a listener (events/s)", "evaluate"},
                          {"channel", "64 MiB channel, 64 KiB messages (MiB/s)", "bare"}};
  for (const auto& row : extras) {
    if (!results.contains(row.key)) continue;
    const Json& r = results[row.key];
    double reference = median(r[row.reference].get<std::vector<double>>());
    double bridge = median(r["bridge"].get<std::vector<double>>());
    double ratio = median(ratios(r["bridge"], r[row.reference]));
    std::printf("%-42s %s %10.1f  bridge %10.1f  bridge/%s %6.3f %s\n", row.label, row.reference, reference, bridge,
                row.reference, ratio, ratio >= 0.9 ? "ok" : "MISSES GOAL");
    std::printf("  by round:");
    for (double x : ratios(r["bridge"], r[row.reference])) std::printf(" %.2f", x);
    std::printf("\n");
  }
  std::printf("main-thread time inside the scheme handler, per call (us): bare %.1f, backend %.1f, bridge %.1f"
              " (protocol, status and bridge calls alike)\n",
              bare_clock.micros_per_call(), backend_clock.micros_per_call(), bridge_clock.micros_per_call());
  if (results.contains("page_js_us"))
    std::printf("page-side script time per call without the web view's round trip (us): fetch %.1f, invoke %.1f\n",
                results["page_js_us"]["fetch"].get<double>(), results["page_js_us"]["invoke"].get<double>());
  std::printf("bridge/bare by round:\n");
  for (const auto& row : rows) {
    if (!results.contains(row.key) || results[row.key]["bare"].empty()) continue;
    std::printf("  %-14s", row.key);
    for (double ratio : ratios(results[row.key]["bridge"], results[row.key]["bare"])) std::printf(" %.2f", ratio);
    std::printf("\n");
  }
  std::fflush(stdout);
}

class BenchService final : public PageService {
 public:
  std::string_view name() const override { return "bench"; }
  bool handle(App& app, Invocation& call) override {
    if (call.command == "noop") {
      call.reply.ok(nullptr);
    } else if (call.command == "bytes") {
      call.reply.ok_bytes(Bytes(kBig, kFill));
    } else if (call.command == "emit" || call.command == "evaluate") {
      // The same events either way: through the event registry, or the text
      // that the registry would evaluate for them, evaluated directly.
      auto count = args::get<std::uint32_t>(call, "count");
      if (!count.ok()) return call.reply.fail(count.error()), true;
      auto ids = app.event_registry().page_listeners(call.webview_label, kBenchEvent);
      for (std::uint32_t i = 0; i < count.value(); ++i) {
        if (call.command == "emit") {
          (void)app.events().emit(kBenchEvent, Json(i));
        } else {
          (void)app.evaluate_in(call.webview_label, event_delivery_script(kBenchEvent, std::to_string(i), ids));
        }
      }
      call.reply.ok(nullptr);
    } else if (call.command == "stream") {
      auto total = args::get<std::uint64_t>(call, "total");
      auto value = args::get<Json>(call, "channel");
      if (!total.ok() || !value.ok()) return call.reply.fail("stream takes total and channel"), true;
      auto channel = Channel::from_arg(app, call, "channel", value.value());
      if (!channel.ok()) return call.reply.fail(channel.error()), true;
      for (std::uint64_t sent = 0; sent < total.value(); sent += kChunk) (void)channel.value()->send_bytes(Bytes(kChunk, kFill));
      call.reply.ok(nullptr);  // the channel's end follows once it is let go
    } else if (call.command == "report") {
      auto error = args::optional<std::string>(call, "error");
      auto results = args::optional<Json>(call, "results");
      if (error.ok() && error.value()) {
        std::fprintf(stderr, "bridge_bench: the page failed: %s\n", error.value()->c_str());
        exit_code_ = 1;
      } else if (results.ok() && results.value()) {
        try {
          print_results(*results.value());
        } catch (const std::exception& e) {  // a rate the page could not measure is null
          std::fprintf(stderr, "bridge_bench: unusable results: %s\n", e.what());
          exit_code_ = 1;
        }
      } else {
        exit_code_ = 1;
      }
      call.reply.ok(nullptr);
      app.exit(exit_code_);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Set to 1 for a failed or unusable report only. A ratio below the goal is printed but leaves it
  // at 0.
  int exit_code_ = 0;
};

std::shared_ptr<const access::AccessAuthority> bench_authority() {
  auto labels = std::make_shared<const std::vector<LabelGlob>>(std::vector<LabelGlob>{LabelGlob::compile("main").value()});
  access::ResolvedTables tables;
  for (const char* key : {"plugin:bench|noop", "plugin:bench|bytes", "plugin:bench|report", "plugin:bench|emit",
                          "plugin:bench|evaluate", "plugin:bench|stream", "plugin:event|listen"}) {
    access::ResolvedGrant grant;
    grant.origin = access::ResolvedGrant::Origin::local;
    grant.windows = labels;
    grant.webviews = labels;
    tables.allow[key].push_back(grant);
  }
  return std::make_shared<access::AccessAuthority>(access::PermissionCatalogue{}, std::move(tables));
}

// The reference: WebKit's own scheme callback, answered on the spot.
void bare_answer(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  bool chunk = path && std::strcmp(path, "/chunk") == 0;
  bool big = chunk || (path && std::strcmp(path, "/bytes") == 0);
  gsize size = chunk ? kChunk : big ? kBig : 4;
  auto* data = static_cast<guint8*>(g_malloc(size));
  if (big) std::memset(data, kFill, size);
  else std::memcpy(data, "null", 4);
  GBytes* bytes = g_bytes_new_take(data, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const char* type = big ? "application/octet-stream" : "application/json";
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "access-control-allow-origin", "*");
  soup_message_headers_append(headers, "access-control-allow-headers", "*");
  soup_message_headers_append(headers, "content-type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void bare_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  bare_clock.time(path && std::strcmp(path, "/noop") == 0, [&] { bare_answer(request); });
}

// The search resumes after the inserted text, so a replacement containing the marker is not
// expanded again. Replacing "@R@" by "9" in "a@R@b" matches at 1, gives "a9b" and goes on from 2.
// The marker must not be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  std::string page_path, rounds = "9", window_ms = "300", big_calls = "3";
  std::string kinds = "bare,backend,protocol,status,bridge", shapes = "sequential,in_flight_32,bytes_16mib,events,channel";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--page") page_path = argv[i + 1];
    else if (key == "--kinds") kinds = argv[i + 1];
    else if (key == "--shapes") shapes = argv[i + 1];
    else if (key == "--rounds") rounds = argv[i + 1];
    else if (key == "--window-ms") window_ms = argv[i + 1];
    else if (key == "--big-calls") big_calls = argv[i + 1];
  }
  for (const std::string* count : {&rounds, &window_ms, &big_calls}) {
    if (count->empty() || count->find_first_not_of("0123456789") != std::string::npos || std::stoul(*count) == 0) {
      std::fprintf(stderr, "bridge_bench: --rounds, --window-ms and --big-calls take a positive number\n");
      return 2;
    }
  }
  std::ifstream in(page_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bridge_bench: cannot read the page %s\n", page_path.c_str());
    return 2;
  }
  std::string page(std::istreambuf_iterator<char>(in), {});
  replace_all(page, "@PAGE_BRIDGE@", kPageBridge);
  replace_all(page, "@SUCCESS_HEADER@", kSuccessCallbackHeader);
  replace_all(page, "@ERROR_HEADER@", kErrorCallbackHeader);
  replace_all(page, "@KEY_HEADER@", kInvokeKeyHeader);
  replace_all(page, "@STATUS_HEADER@", kReplyStatusHeader);
  replace_all(page, "@ROUNDS@", rounds);
  replace_all(page, "@WINDOW_MS@", window_ms);
  replace_all(page, "@BIG_CALLS@", big_calls);
  auto js_list = [](const std::string& list) {
    std::string out = "['";
    for (char c : list) {
      if (c == ',') out += "','";
      else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
    }
    return out + "']";
  };
  replace_all(page, "@KINDS@", js_list(kinds));
  replace_all(page, "@SHAPES@", js_list(shapes));
  replace_all(page, "@BENCH_EVENT@", kBenchEvent);
  replace_all(page, "@CHANNEL_PREFIX@", kChannelPrefix);

  auto platform = platform::make_gtk_platform();
  if (!platform) {
    std::fprintf(stderr, "bridge_bench: cannot open the display\n");
    return 2;
  }
  ApplicationContext ctx;
  ctx.config.product_name = "Bridge Bench";
  ctx.config.identifier = "test.folian.bridge-bench";
  ctx.access = bench_authority();
  Builder builder;
  builder.add_service(std::make_unique<BenchService>());
  auto built = builder.build(std::move(ctx), *platform);
  if (!built.ok()) {
    std::fprintf(stderr, "bridge_bench: %s\n", built.error().c_str());
    return 1;
  }
  std::unique_ptr<App> app = std::move(built).value();
  // The raw fetch of the command protocol (kind "protocol") carries the real key.
  replace_all(page, "@INVOKE_KEY@", app->invoke_key());

  platform->register_scheme(std::string(kBuiltInAssetScheme),
                            [page](platform::SchemeRequest, platform::SchemeResponder respond) {
                              respond(platform::SchemeResponse{
                                  200, {{"content-type", "text/html"}}, Bytes(page.begin(), page.end())});
                            });
  platform->register_scheme(kBackendScheme, [](platform::SchemeRequest req, platform::SchemeResponder respond) {
    backend_clock.time(req.url.ends_with("/noop"), [&] {
      bool big = req.url.ends_with("/bytes");
      platform::HeaderList headers = {{"access-control-allow-origin", "*"},
                                      {"access-control-allow-headers", "*"},
                                      {"content-type", big ? "application/octet-stream" : "application/json"}};
      respond(platform::SchemeResponse{200, std::move(headers), big ? Bytes(kBig, kFill) : Bytes{'n', 'u', 'l', 'l'}});
    });
  });
  // The bridge's handler, timed the same way.
  platform->register_scheme(std::string(kCommandProtocolScheme),
                            [raw = app.get()](platform::SchemeRequest req, platform::SchemeResponder respond) {
                              bool noop = req.method == "POST" && req.url.ends_with("%7Cnoop");
                              bridge_clock.time(
                                  noop, [&] { raw->bridge().on_scheme_request(std::move(req), std::move(respond)); });
                            });
  // The backend shares WebKit's default context; the bare scheme sits beside
  // its own, with the same security settings.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kBareScheme, bare_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBareScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBareScheme);

  platform::WindowSettings s;
  s.label = "main";
  s.url = std::string(kBuiltInAssetOrigin) + "/index.html";
  s.title = "Bridge Bench";
  s.inner_size = {800, 600};
  auto window = platform->create_window(s);
  if (!window.ok()) {
    std::fprintf(stderr, "bridge_bench: %s\n", window.error().c_str());
    return 1;
  }
  return app->run([](App&, const RunEvent&) {});
}
