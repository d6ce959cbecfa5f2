// The updater's HTTP client: GET requests over HTTPS (plain HTTP only when the
// insecure-transport setting allows it), for the transfer and for every redirect,
// with TLS verification always on, a bound on redirects and one on the body.
//
// A transfer has no time limit of its own: a slow download of any size runs
// as long as it keeps moving. What ends it is a peer that goes silent: a
// connection that is not set up in time, or a transfer that stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.h"
#include "support/result.h"

namespace folian::platform {
class Clock;
}

namespace folian::updater {

struct Header {
  std::string name;
  std::string value;
};

// A transfer stalls when fewer than `bytes_per_second` times `window` bytes
// (headers and body alike, at least one) arrive within `window`.
struct StallBound {
  std::uint64_t bytes_per_second = 1;
  std::chrono::milliseconds window = std::chrono::seconds(60);
};

struct HttpOptions {
  // Certificate authorities to trust, as a PEM file; empty: the system's store.
  // Verification of the peer and of its name is never turned off.
  std::string ca_file;
  std::optional<std::string> proxy;
  std::optional<std::chrono::milliseconds> timeout;  // whole transfer; none: no limit
  // Name resolution, TCP and TLS of each connection; none: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(30);
  std::optional<StallBound> stall = StallBound{};  // none: a silent peer is waited for
  platform::Clock* clock = nullptr;  // the stall bound's time; nullptr: the machine's
  bool allow_insecure_http = false;
  long max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  Bytes body;
};

// Called for each received chunk with its size and the declared total size.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Sees each chunk's bytes before they are appended (for example to hash them).
using ChunkObserver = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct GetRequest {
  std::string url;
  std::vector<Header> headers;
  std::uint64_t max_body = 16u << 20;
  ChunkCallback on_chunk;
  ChunkObserver observer;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(long status);

// The User-Agent of every request to the update service.
extern const char* const kUpdaterUserAgent;

// Sends one GET. A response outside 200 to 299 is returned with its status and
// no body (the body is not read). A failed transfer returns the client's
// message, which names the URL.
Result<HttpResponse> http_get(const HttpOptions& options, const GetRequest& request);

}  // namespace folian::updater
