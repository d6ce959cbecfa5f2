// The framing rules of the local server's replies, kept apart from the sockets.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "services/localhost/http_request.h"

namespace folian::localhost {

enum class Framing { length, chunked };

// Bodies from this size on go chunked to HTTP/1.1 clients.
inline constexpr std::size_t kChunkedThreshold = 32 * 1024;

// HTTP/1.0 always gets a length. For HTTP/1.1 a TE header naming "chunked" or
// "identity" with a quality above 0 decides (highest quality first); otherwise
// the body's size does.
Framing choose_framing(const RequestHead& request, std::size_t body_size);

// True when the connection ends after this request's reply: "close" or
// "upgrade" in Connection, or HTTP/1.0 without "keep-alive".
bool connection_ends_after(const RequestHead& request);

// An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t when);

inline constexpr std::string_view kServerToken = "folian-localhost";

// Status line and headers in their order: Server, Date, Content-Type (when
// given), then Content-Length or Transfer-Encoding, then Connection: close when
// asked; ends with the empty line.
std::string reply_head(int status, std::string_view date, std::optional<std::string_view> content_type,
                       Framing framing, std::size_t content_length, bool connection_close = false);

std::string_view reason_phrase(int status);

inline constexpr std::string_view kUnsupportedVersionText = "This server only supports HTTP versions 1.0 and 1.1";

}  // namespace folian::localhost
