// The built-in scheme as the service registers it with the web view: there
// before any window exists, answered from the asset table off the thread that
// delivers the request, with the asking web view's origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/names.h"
#include "platform/headless/headless.h"
#include "services/localhost/localhost_service.h"
#include "fixture.h"

namespace folian {
namespace {

// Pairs a response with the thread that delivered it, so the test can check both what was answered
// and where.
struct Answer {
  platform::SchemeResponse response;
  std::thread::id thread;
};

// Names are matched exactly, including case, and the first match wins. A missing header gives a
// visible marker, so it cannot pass for one with an empty value.
std::string header(const platform::SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "(absent)";
}

TEST(LocalhostServiceScheme, IsRegisteredAtSetUpAndAnsweredOffTheDeliveringThread) {
  platform::HeadlessPlatform platform;
  ApplicationContext context;
  context.assets = folian::testing::shared_fixture_table();
  Builder builder;
  // The origin depends on the label of the asking web view: main gets the page's origin and any
  // other label gets "null". The cases below use both branches.
  builder.add_service(make_localhost_service(0, [](const std::string& label) {
    return label == "main" ? std::string("http://localhost:4321") : std::string("null");
  }));
  auto app = builder.build(std::move(context), platform);
  ASSERT_TRUE(app.ok()) << app.error();
  // Registered during the build: before the set-up hook makes the first window.
  EXPECT_TRUE(platform.has_scheme(std::string(kBuiltInAssetScheme)));
  EXPECT_TRUE(platform.windows().empty());

  auto ask = [&](const std::string& path, const std::string& label) {
    // The promise is shared because it cannot be copied, while a callback stored in a
    // std::function must be copyable; sharing also keeps it alive until the answer arrives.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::SchemeRequest request;
    request.method = "GET";
    request.url = std::string(kBuiltInAssetOrigin) + path;
    request.webview_label = label;
    platform.feed_scheme_request(std::string(kBuiltInAssetScheme), std::move(request),
                                 [promise](platform::SchemeResponse r) {
                                   // The thread id is taken inside the callback, so it names the
                                   // thread that answers and not the one that asked.
                                   promise->set_value(Answer{std::move(r), std::this_thread::get_id()});
                                 });
    return future.get();
  };

  const std::string index = folian::testing::fixture_bytes("/index.html");
  struct Case {
    const char* path;
    const char* label;
    int status;
    const char* content_type;
    const char* allow_origin;
  };
  // The first path matches no asset and carries a query and a fragment, yet gets the index. An
  // empty path leaves the bare origin as the URL and gets the index too.
  const Case cases[] = {
      {"/some/route?x=1#y", "main", 200, "text/html", "http://localhost:4321"},  // index fallback
      {"", "main", 200, "text/html", "http://localhost:4321"},
      {"/big/8mib.js", "main", 200, "text/javascript", "http://localhost:4321"},
      {"/app.js", "sign-in", 200, "text/javascript", "null"},
  };
  for (const auto& c : cases) {
    Answer a = ask(c.path, c.label);
    EXPECT_EQ(a.response.status, c.status) << c.path;
    EXPECT_EQ(header(a.response, "Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(header(a.response, "Access-Control-Allow-Origin"), c.allow_origin) << c.path;
    // A large asset is decoded where it does not hold up the window.
    EXPECT_NE(a.thread, std::this_thread::get_id()) << c.path;
  }
  Answer route = ask("/some/route?x=1#y", "main");
  // The case table checks status and headers only; this shows that the fallback body really is the
  // index.
  EXPECT_EQ(std::string(route.response.body.begin(), route.response.body.end()), index);
  EXPECT_EQ(ask("/big/8mib.js", "main").response.body.size(), std::size_t{8} << 20);
}

TEST(LocalhostServiceScheme, IsAnsweredWhileEveryRuntimeThreadWaits) {
  // Calls stuck on the network, a child or a FIFO, and tasks that wait: the
  // page's assets still come.
  platform::HeadlessPlatform platform;
  ApplicationContext context;
  context.assets = folian::testing::shared_fixture_table();
  Builder builder;
  builder.add_service(make_localhost_service(0));
  auto app = builder.build(std::move(context), platform);
  ASSERT_TRUE(app.ok()) << app.error();
  TaskRuntime& runtime = app.value()->runtime();

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<unsigned> waiting{0};
  std::promise<void> all_waiting;
  // hardware_concurrency may return 0 when the count is unknown, so at least two workers are
  // assumed. On a machine with eight threads the total is 64 + 8 = 72 tasks.
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  const unsigned total = 64 + workers;
  // Each task counts itself and then blocks, so the total is reached only when all of them hold a
  // thread at the same time. The atomic increment gives every task a different number, so exactly
  // one fulfils the promise; a second set_value would throw.
  auto wait_at_gate = [&, gate] {
    if (++waiting == total) all_waiting.set_value();
    gate.wait();
  };
  for (int i = 0; i < 64; ++i) runtime.spawn_blocking(wait_at_gate);
  for (unsigned i = 0; i < workers; ++i) runtime.spawn(wait_at_gate);
  // Without this check the request could be served by a thread that was still free, and the test
  // would prove nothing.
  ASSERT_EQ(all_waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  auto answered = std::make_shared<std::promise<int>>();
  platform::SchemeRequest request;
  request.method = "GET";
  request.url = std::string(kBuiltInAssetOrigin) + "/app.js";
  // Fed while the gate is still shut, so an answer that needed one of the occupied threads could
  // not arrive.
  platform.feed_scheme_request(std::string(kBuiltInAssetScheme), std::move(request),
                               [answered](platform::SchemeResponse r) { answered->set_value(r.status); });
  auto status = answered->get_future();
  const bool in_time = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The gate opens before the assertion because ASSERT_TRUE returns from the test on failure; the
  // blocked tasks are thus released on either outcome.
  open.set_value();
  ASSERT_TRUE(in_time) << "the asset waited for the runtime's threads";
  EXPECT_EQ(status.get(), 200);
}

}  // namespace
}  // namespace folian
