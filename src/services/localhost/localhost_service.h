// The page service "localhost": serves the asset table on the loopback port,
// and answers the web view's built-in application scheme from the same table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "config/assets/asset_table.h"
#include "framework/service.h"
#include "services/localhost/builtin_scheme.h"
#include "services/localhost/http_server.h"

namespace folian {

class LocalhostService final : public PageService {
 public:
  // The port is the run's loopback port, handed over by value: the service never
  // reads the port cell. Port 0 lets the system choose (tests).
  explicit LocalhostService(std::uint16_t port, localhost::ServerOptions options = {},
                            localhost::WebViewOrigin origin_of = {});

  std::string_view name() const override { return "localhost"; }

  // Threads that answer the built-in scheme's lookups at most; they end when idle.
  static constexpr unsigned kLookupThreads = 4;

  // Registers the built-in scheme with the web view (before any window loads)
  // and starts the server on the context's asset table, with the platform's
  // clock in place of the options' one. Failing to listen does not fail the
  // set-up: the server says so on standard error and the application goes on
  // without it.
  Result<void> setup(App& app, const Json& settings) override;

  // What setup does, without an application. Returns the bound port once
  // listening, or nothing when the server could not start. A second call does
  // nothing and returns nothing.
  std::optional<std::uint16_t> start(std::shared_ptr<const assets::AssetTable> table);

  // The bound port while the server listens.
  std::optional<std::uint16_t> bound_port() const { return bound_port_; }

 private:
  std::uint16_t port_;
  localhost::ServerOptions options_;
  localhost::WebViewOrigin origin_of_;
  std::unique_ptr<localhost::AssetServer> server_;
  std::optional<std::uint16_t> bound_port_;
};

// The service as the host registers it, second in order. origin_of tells the
// built-in scheme the origin of the asking web view (by its label); without it
// each web view has the origin of the URL it was created on.
std::unique_ptr<PageService> make_localhost_service(std::uint16_t port, localhost::WebViewOrigin origin_of = {});

}  // namespace folian
