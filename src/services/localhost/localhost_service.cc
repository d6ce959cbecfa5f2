#include "services/localhost/localhost_service.h"

#include "framework/app.h"
#include "framework/names.h"
#include "framework/runtime.h"

namespace folian {

LocalhostService::LocalhostService(std::uint16_t port, localhost::ServerOptions options,
                                   localhost::WebViewOrigin origin_of)
    : port_(port), options_(std::move(options)), origin_of_(std::move(origin_of)) {}

Result<void> LocalhostService::setup(App& app, const Json& settings) {
  (void)settings;
  // The scheme's requests arrive on the main thread; the lookup (decoding a
  // large asset included) runs on a lane of its own, and the reply goes back
  // through the platform's responder, so the window never waits for it. The
  // lookups are work for a core, and a page's assets must come however many
  // calls wait on the network, a child or a FIFO: they share no thread with
  // those. The handler holds the lane, so a request delivered late still finds it.
  auto lookups = std::make_shared<Lane>(Lane::Options{.name = "asset-lookup", .cap = kLookupThreads});
  app.platform().register_scheme(
      std::string(kBuiltInAssetScheme),
      localhost::builtin_scheme_handler(app.context().assets, origin_of_,
                                        [lookups](std::function<void()> lookup) { lookups->spawn(std::move(lookup)); }));
  // The connections' deadlines follow the platform's clock, as the SQL pool's
  // time-outs do, so that a test that drives that clock drives them too.
  options_.clock = &app.platform().clock();
  // Waiting for the bind (a moment) means the window, created later, never
  // loads from a port that is not listening yet.
  (void)start(app.context().assets);
  return success();
}

std::optional<std::uint16_t> LocalhostService::start(std::shared_ptr<const assets::AssetTable> table) {
  if (server_) return std::nullopt;
  server_ = std::make_unique<localhost::AssetServer>(std::move(table), port_, options_);
  server_->start();
  bound_port_ = server_->wait_until_listening();
  return bound_port_;
}

std::unique_ptr<PageService> make_localhost_service(std::uint16_t port, localhost::WebViewOrigin origin_of) {
  return std::make_unique<LocalhostService>(port, localhost::ServerOptions{}, std::move(origin_of));
}

}  // namespace folian
