// The loopback HTTP server that hands out the page's files. One accepting
// thread; connection threads from a pool that starts with four and grows by one
// for each connection that arrives while all are busy, up to a bound beyond
// which connections wait in the listen queue; one serving thread that answers
// the queued requests one at a time, in arrival order. The serving thread
// never waits for a peer: it writes what the socket takes at once and hands
// the rest of a reply to that connection's thread. Destroying the server stops
// and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "config/assets/asset_table.h"
#include "platform/clock.h"
#include "services/localhost/asset_lookup.h"
#include "services/localhost/http_request.h"

namespace folian::localhost {

// What one local peer may hold of the server. Any local program can connect,
// so none of them may keep a thread or the serving thread for long.
// A reply the peer takes no byte of for this long is dropped with its connection.
inline constexpr std::chrono::milliseconds kStallTimeout{5'000};
// A request must be complete (head and body) this long after its first byte.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// A connection that waits for its next request this long is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout{60'000};
// After a closing reply, what the peer still sends is read and dropped for the
// stall time at most, and no longer once the peer sends nothing for this long.
inline constexpr std::chrono::milliseconds kDrainQuietTime{200};
// Connection threads at most; further connections wait in the listen queue.
inline constexpr std::size_t kMaxConnectionThreads = 256;

struct ServerOptions {
  RequestLimits limits;
  Diagnostics diagnostics;  // lookup and write diagnostics, one at a time; dropped when empty
  std::size_t initial_connection_threads = 4;
  std::size_t max_connection_threads = kMaxConnectionThreads;
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // What every connection deadline is measured and waited with; never null.
  platform::Clock* clock = &platform::system_clock();
  // Called on the serving thread around the answer to each request (tests).
  std::function<void(std::string_view target)> on_serve_begin;
  std::function<void(std::string_view target)> on_serve_end;
  // Called on the serving thread when the socket did not take a reply whole
  // and its connection thread is left to write the rest (tests).
  std::function<void(std::string_view target)> on_rest_handed_over;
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
