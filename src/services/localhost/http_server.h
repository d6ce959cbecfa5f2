// The loopback HTTP server that hands out the page's files. One accepting
// thread; connection threads from a pool that starts with four and grows by one
// for each connection that arrives while all are busy; one serving thread that
// answers the queued requests one at a time, in arrival order. Destroying the
// server stops and joins every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "config/assets/asset_table.h"
#include "services/localhost/asset_lookup.h"
#include "services/localhost/http_request.h"

namespace folian::localhost {

struct ServerOptions {
  RequestLimits limits;
  Diagnostics diagnostics;  // lookup and write diagnostics; dropped when empty
  std::size_t initial_connection_threads = 4;
  // Called on the serving thread around the answer to each request (tests).
  std::function<void(std::string_view target)> on_serve_begin;
  std::function<void(std::string_view target)> on_serve_end;
};

class AssetServer {
 public:
  // port 0 binds a port of the system's choosing (tests). A null table is the
  // empty one: every request then gets the 500 of a bundle without index.html.
  AssetServer(std::shared_ptr<const assets::AssetTable> table, std::uint16_t port, ServerOptions options = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Starts the serving thread, which resolves "localhost", binds the first
  // address it can and starts the other threads. A failure is written to
  // standard error as "Unable to spawn server: " + the error, and the server
  // stays down. Calling it again does nothing.
  void start();

  // Blocks until the server listens or has failed; the bound port, or nothing.
  std::optional<std::uint16_t> wait_until_listening();

  // Connection threads that exist now.
  std::size_t connection_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace folian::localhost
