// Parsing of HTTP/1.0 and 1.1 requests as the local asset server reads them.
// Everything here is a pure function over bytes (or a small state machine fed
// bytes), so the fuzz target can drive it without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folian::localhost {

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;     // the request-target exactly as sent
  int version_minor = 1;  // HTTP/1.<minor>: 0 or 1
  RequestHeaders headers;  // in their order

  // The first header of that name (compared case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class BodyFraming { none, length, chunked };

enum class ParseStatus {
  incomplete,           // the head has not ended yet: read more
  complete,             // head parsed; consumed bytes belong to it
  bad_request,          // 400
  unsupported_version,  // 505
  uri_too_long,         // 414: the request line exceeds the limit
  head_too_large,       // 431: the header block exceeds the limit
};

struct RequestLimits {
  std::size_t max_request_line = 8 * 1024;
  std::size_t max_head = 64 * 1024;  // request line and header block together
  std::size_t max_headers = 128;
};

struct ParsedHead {
  ParseStatus status = ParseStatus::incomplete;
  std::size_t consumed = 0;  // bytes of the head, including its closing empty line
  RequestHead head;
  BodyFraming body = BodyFraming::none;
  std::uint64_t content_length = 0;
};

// Parses the request head at the start of buffer. Empty lines before the
// request line are skipped; lines may end in CR LF or a bare LF.
ParsedHead parse_request_head(std::string_view buffer, const RequestLimits& limits = {});

// Reads past a chunked request body without keeping it, bounded in the size of
// any one line it has to hold.
class ChunkedBodySkipper {
 public:
  enum class Status { need_more, done, bad };
  // Consumes a prefix of data and says how far it got.
  std::pair<Status, std::size_t> feed(std::string_view data);

 private:
  enum class State { size_line, data, data_end, trailer_line };
  State state_ = State::size_line;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool saw_cr_ = false;
};

// The path the server looks up for a request-target: the path part of a URI
// (query and fragment dropped, "/" when an absolute URI has an empty path, the
// empty text for an authority alone), or the whole target when it is no URI.
std::string request_target_path(std::string_view target);

// True when a header of that name lists token among its comma-separated
// values; both compared case-insensitively.
bool header_has_token(const RequestHead& head, std::string_view name, std::string_view token);

}  // namespace folian::localhost
