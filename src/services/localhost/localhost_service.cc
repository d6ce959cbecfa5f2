#include "services/localhost/localhost_service.h"

#include "framework/app.h"

namespace folian {

LocalhostService::LocalhostService(std::uint16_t port, localhost::ServerOptions options)
    : port_(port), options_(std::move(options)) {}

Result<void> LocalhostService::setup(App& app, const Json& settings) {
  (void)settings;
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

std::unique_ptr<PageService> make_localhost_service(std::uint16_t port) {
  return std::make_unique<LocalhostService>(port);
}

}  // namespace folian
