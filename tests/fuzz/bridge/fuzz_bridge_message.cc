// Decodes arbitrary text as a fallback message. A failure becomes the page's
// console error script; a decoded call's payload dumps and re-parses to the
// same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/bridge_codec.h"

using namespace folian;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = bridge::decode_message(text, "http://localhost:1420/");
  if (!call.ok()) {
    std::string script = bridge::console_error_script(call.error());
    if (script.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  for (const auto& [name, value] : call->headers)
    if (!bridge::is_header_text(value) || name.empty()) std::abort();
  const Json& payload = std::get<Json>(call->body);
  std::string dumped = bridge::dump_json(payload);
  auto again = bridge::parse_json(dumped);
  if (!again.ok() || bridge::dump_json(again.value()) != dumped) std::abort();
  (void)bridge::encode_fallback_reply(CommandReply::ok_text(dumped), call->success_callback, call->error_callback);
  return 0;
}
