// Decodes arbitrary bytes as a command-protocol request: the input is split at
// NUL bytes into method, URL, header lines ("name: value") and the body. A
// decoded call must re-encode: its reply forms are built for both transports.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/bridge_codec.h"
#include "support/utf8.h"

using namespace folian;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto next = [&input]() {
    auto end = input.find('\0');
    std::string_view part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return part;
  };
  platform::SchemeRequest request;
  request.method = std::string(next());
  request.url = std::string(next());
  for (std::string_view headers = next(); !headers.empty();) {
    auto line_end = headers.find('\n');
    std::string_view line = headers.substr(0, line_end);
    headers = line_end == std::string_view::npos ? std::string_view() : headers.substr(line_end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  request.body.assign(input.begin(), input.end());

  if (auto early = bridge::method_response(request.method)) {
    if (early->status != 200 && early->status != 405) std::abort();
  }
  auto call = bridge::decode_request(request);
  if (!call.ok()) {
    (void)bridge::text_response(500, call.error());
    return 0;
  }
  // A decoded name is valid UTF-8 and every reply form can be made from it.
  if (to_well_formed_utf8(call->command) != call->command) std::abort();
  auto failure = CommandReply::failure("Command " + call->command + " not found");
  (void)bridge::encode_protocol_reply(failure);
  (void)bridge::encode_fallback_reply(failure, call->success_callback, call->error_callback);
  if (const auto* json = std::get_if<Json>(&call->body)) {
    std::string text = bridge::dump_json(*json);
    (void)bridge::js_value_expression(text);
  }
  return 0;
}
