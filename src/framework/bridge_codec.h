// The command bridge's wire formats: decoding a command-protocol request and a
// fallback message into one call, and encoding replies for either transport.
// Everything here is pure (no application, no threads), so the decoders can be
// fed arbitrary input by tests and fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/invocation.h"
#include "framework/json.h"
#include "platform/platform.h"
#include "support/js_quote.h"
#include "support/result.h"

namespace folian::bridge {

// One decoded call, whichever transport brought it.
struct CommandCall {
  std::string command;  // a command key or a bare host command name
  std::uint32_t success_callback = 0;
  std::uint32_t error_callback = 0;
  std::string page_url;
  std::variant<Json, Bytes> body = Json::object();
  // A raw body's rest that the web view still holds (see platform::BodyRest).
  std::shared_ptr<platform::BodyRest> body_rest;
  HeaderList headers;
  std::string invoke_key;
};

// JSON nested deeper than this is refused by the decoders: every later step
// (dumping, freeing) walks values recursively.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Replies to the fallback channel switch to JSON.parse above this size.
inline constexpr std::size_t kJsonParseThreshold = 10240;

// Tab or visible ASCII (space to "~") only.
bool is_header_text(std::string_view value);
// A decimal unsigned 32-bit number with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Parses JSON text with the depth limit; the error is the parser's message.
Result<Json> parse_json(std::string_view text);
// Dumps JSON; strings that are not UTF-8 are repaired, never thrown on.
std::string dump_json(const Json& value);

// Steps 1 and 3-9 of decoding a command-protocol request, without the web-view
// lookup. An OPTIONS or a method other than POST is answered by method_response.
std::optional<platform::SchemeResponse> method_response(std::string_view method);
// The last Origin text that parsed and the serialized URL it gave. A page sends
// the same Origin with every call, so the URL parser runs once per page rather
// than once per call; the memo belongs to its caller (one per web view).
struct OriginMemo {
  std::string origin;
  std::string page_url;
  bool valid = false;
};

// The error is the 500 body. The rvalue form moves the request's headers and
// body into the call instead of copying them.
Result<CommandCall> decode_request(const platform::SchemeRequest& request, OriginMemo* memo = nullptr);
Result<CommandCall> decode_request(platform::SchemeRequest&& request, OriginMemo* memo = nullptr);

// Decodes a posted fallback message; the error is the parser's message, which
// the page logs.
Result<CommandCall> decode_message(std::string_view text, std::string_view page_url);

// A text/plain reply with the common headers (405 and 500 answers).
platform::SchemeResponse text_response(int status, std::string body);
// A command reply on the command protocol.
platform::SchemeResponse encode_protocol_reply(CommandReply reply);
// The script that hands a reply to the page over the fallback channel.
std::string encode_fallback_reply(const CommandReply& reply, std::uint32_t success_callback,
                                  std::uint32_t error_callback);
// A JSON value text as a script expression: the JSON.parse form for large
// objects and arrays, the literal otherwise.
std::string js_value_expression(const std::string& json_text);
// "console.error(<message as a JSON string>)".
std::string console_error_script(std::string_view message);
// The text as a double-quoted script string literal (the project's one quoting).
using folian::js_quote;
// Bytes as a JSON array of decimal values.
std::string bytes_to_json_array(const Bytes& bytes);

// The one stderr line for a call whose invoke key is wrong: names the field
// and the received key with control characters escaped, never the run's key
// (where the received text holds it, a marker stands in its place).
std::string wrong_key_line(std::string_view received_key, std::string_view run_key = {});

// Whether two keys are the same text, in time independent of where they differ.
bool same_key(std::string_view a, std::string_view b);

}  // namespace folian::bridge
