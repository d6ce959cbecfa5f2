// Feeds arbitrary bytes to the request parser as a connection would, then
// through the path mapping, the framing choice and the body skipper.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/localhost/asset_lookup.h"
#include "services/localhost/http_reply.h"
#include "services/localhost/http_request.h"

using namespace folian::localhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestLimits limits;
  limits.max_request_line = 256;
  limits.max_head = 1024;
  limits.max_headers = 16;
  static const folian::assets::AssetTable empty_table;

  // Requests one after another, as a keep-alive connection carries them.
  for (int round = 0; round < 8 && !input.empty(); ++round) {
    const ParsedHead parsed = parse_request_head(input, limits);
    if (parsed.status != ParseStatus::complete) {
      // Whatever is still incomplete must not have grown past the limit.
      if (parsed.status == ParseStatus::incomplete) check(input.size() <= limits.max_head + 2);
      break;
    }
    check(parsed.consumed > 0 && parsed.consumed <= input.size());
    input.remove_prefix(parsed.consumed);

    const std::string path = request_target_path(parsed.head.target);
    (void)choose_framing(parsed.head, input.size());
    (void)connection_ends_after(parsed.head);
    auto served = resolve_asset(empty_table, path);
    check(!served.ok() && served.error().starts_with("asset not found: "));
    const std::string decoded = percent_decode_lossy(path);
    check(utf8_lossy(decoded) == decoded);  // the result is valid UTF-8

    if (parsed.body == BodyFraming::length) {
      input.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(parsed.content_length, input.size())));
    } else if (parsed.body == BodyFraming::chunked) {
      ChunkedBodySkipper skipper;
      // Fed in uneven pieces, as reads deliver them.
      std::size_t piece = 1;
      while (!input.empty()) {
        auto [status, used] = skipper.feed(input.substr(0, piece));
        check(used <= piece);
        input.remove_prefix(used);
        if (status != ChunkedBodySkipper::Status::need_more) break;
        piece = piece * 3 % 17 + 1;
      }
    }
  }
  (void)sniff_content_type({data, size});
  (void)builtin_scheme_path(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
