#include "framework/bridge_codec.h"

#include "support/utf8.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "framework/args.h"
#include "framework/names.h"
#include "support/url.h"

namespace folian::bridge {

namespace {

// The token characters of HTTP, used for media types and header names. The unsigned parameter
// matters, since std::isalnum is undefined for negative values.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// type "/" subtype, then parameters; the essence ("type/subtype", lower case)
// or nothing when the text is not a media type.
std::optional<std::string> media_type_essence(std::string_view text) {
  // Works by consuming s from the front: each step checks a piece and removes it, so an empty s at
  // the end means that the whole text was valid. Parameters are checked for form and then
  // discarded, so "Text/HTML; charset=utf-8" gives "text/html".
  std::string_view s = trim_ows(text);
  auto token = [&](std::string_view& in) {
    std::size_t n = 0;
    while (n < in.size() && is_tchar(static_cast<unsigned char>(in[n]))) ++n;
    std::string_view t = in.substr(0, n);
    in.remove_prefix(n);
    return t;
  };
  std::string_view type = token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = token(s);
  if (subtype.empty()) return std::nullopt;
  s = trim_ows(s);
  while (!s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    s = trim_ows(s);
    // A trailing semicolon, as in "text/plain;", is accepted.
    if (s.empty()) break;
    // No space is allowed around "=": after the name's token the very next character must be the
    // sign.
    if (token(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        // A backslash takes the next character with it, so \" does not end the quoted value.
        if (c == '\\' && !s.empty()) {
          s.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else if (token(s).empty()) {
      return std::nullopt;
    }
    s = trim_ows(s);
  }
  return ascii_lower(type) + "/" + ascii_lower(subtype);
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_depth(std::string_view text) {
  // A single scan without recursion, so the depth can be measured before the text reaches the
  // parser. "[[1],{}]" gives 2, and brackets inside strings do not count.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not look like the end of the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// Keeps the part after the prefix: "[json.exception.parse_error.101] parse error" becomes "parse
// error". A text without such a prefix is returned whole.
std::string parser_message(const std::exception& e) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<n>] ".
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

const char* const kContentType = "content-type";

// Without the expose header a cross-origin script could not read the reply status header, and so
// could not tell a failure from a success.
void add_common_headers(HeaderList& headers) {
  headers.emplace_back("access-control-allow-origin", "*");
  headers.emplace_back("access-control-expose-headers", std::string(kReplyStatusHeader));
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A field of the fallback message decoded as T; the message says which field.
template <class T>
Result<T> message_field(const Json& object, std::string_view field) {
  auto it = object.find(std::string(field));
  // Only an absent field is refused here; whether null is acceptable is up to Decode<T>, and
  // Decode<Json> takes it.
  if (it == object.end()) return error("missing field `" + std::string(field) + "`");
  auto value = args::Decode<T>::from(*it);
  if (!value.ok()) return error(value.error() + " at field `" + std::string(field) + "`");
  return std::move(value).value();
}

}  // namespace

// Tab and printable ASCII pass; other control characters, DEL and bytes from 0x80 up do not. An
// empty value passes.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // One leading plus is allowed, so "+7" is 7, while "+" alone and "-7" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967295 is accepted and 4294967296 is not.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}


std::string percent_decode_lossy(std::string_view text) {
  std::string raw = percent_decode(text);
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return raw;
  return to_well_formed_utf8(raw);
}

Result<Json> parse_json(std::string_view text) {
  // The depth is checked before parsing, so a deeply nested text is refused without a tree being
  // built for it.
  if (json_depth(text) > kMaxJsonDepth) return error("recursion limit exceeded");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return error(parser_message(e));
  }
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An empty result means POST, and the caller goes on to decode; a value is the finished answer to
// any other method. The comparison is case sensitive.
std::optional<platform::SchemeResponse> method_response(std::string_view method) {
  if (method == "POST") return std::nullopt;
  platform::SchemeResponse r;
  if (method == "OPTIONS") {
    r.status = 200;
    r.headers.emplace_back("access-control-allow-headers", "*");
    add_common_headers(r.headers);
    return r;
  }
  return text_response(405, "only POST and OPTIONS are allowed");
}

namespace {

// The five headers that decoding reads, found in one pass over the request's
// headers; each is the first of its name, as find_header would give it.
struct DecodedHeaders {
  // These views point into the request's header list and are valid only while its strings stay in
  // place.
  std::optional<std::string_view> content_type, invoke_key, origin, success, error;
};

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because string views carry no terminator for strncasecmp to stop
  // at.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

DecodedHeaders scan_headers(const HeaderList& headers) {
  DecodedHeaders out;
  auto take = [](std::optional<std::string_view>& slot, std::string_view name, std::string_view wanted,
                 const std::string& value) {
    // A filled slot is not overwritten, so the first of several headers with the same name wins.
    if (!slot && same_name(name, wanted)) {
      slot = std::string_view(value);
      return true;
    }
    return false;
  };
  for (const auto& [name, value] : headers) {
    // The || chain stops at the first slot that takes the header; the combined result is not
    // needed.
    take(out.content_type, name, kContentType, value) || take(out.invoke_key, name, kInvokeKeyHeader, value) ||
        take(out.origin, name, "Origin", value) || take(out.success, name, kSuccessCallbackHeader, value) ||
        take(out.error, name, kErrorCallbackHeader, value);
  }
  return out;
}

// Presence and text of one required header; the messages are only built for
// a request that fails.
Result<std::string_view> required_text(std::optional<std::string_view> value, std::string_view name,
                                       std::string_view not_text_message) {
  if (!value) return error("missing " + std::string(name) + " header");
  if (!is_header_text(*value)) return error(std::string(not_text_message));
  return *value;
}

// Missing, unprintable and non-numeric values each get their own message, and the numeric rule is
// that of parse_u32.
Result<std::uint32_t> callback_value(std::optional<std::string_view> value, std::string_view name) {
  if (!value) return error("missing " + std::string(name) + " header");
  if (!is_header_text(*value)) return error(std::string(name) + " header value must be a string");
  auto id = parse_u32(*value);
  if (!id) return error(std::string(name) + " header value must be a numeric string");
  return *id;
}

template <class Request>
Result<CommandCall> decode_request_impl(Request&& request, OriginMemo* memo) {
  constexpr bool kMovable = !std::is_const_v<std::remove_reference_t<Request>>;
  CommandCall call;
  // The command name is the path after its leading "/"; a query or fragment is ignored.
  std::string_view url = request.url;
  std::string_view path;
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      auto slash = rest.find_first_of("/?#");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    auto end = rest.find_first_of("?#");
    path = rest.substr(0, end);
  }
  if (!path.empty()) path.remove_prefix(1);
  call.command = percent_decode_lossy(path);

  const DecodedHeaders found = scan_headers(request.headers);
  std::string_view content_type = "application/octet-stream";
  std::string essence;
  if (found.content_type && is_header_text(*found.content_type)) {
    // The two types that the page sends, as it writes them, need no parsing.
    if (*found.content_type == "application/json" || *found.content_type == "application/octet-stream") {
      content_type = *found.content_type;
    } else {
      auto parsed = media_type_essence(*found.content_type);
      if (!parsed) return error("unknown content type");
      essence = std::move(*parsed);
      content_type = essence;
    }
  }

  FOLIAN_TRY(std::string_view key, required_text(found.invoke_key, kInvokeKeyHeader,
                                                 std::string(kInvokeKeyHeader) + " header value must be a string"));
  call.invoke_key = std::string(key);

  FOLIAN_TRY(std::string_view origin, required_text(found.origin, "Origin", "Origin header value must be a string"));
  if (memo && memo->valid && memo->origin == origin) {
    call.page_url = memo->page_url;
  } else {
    auto parsed = Url::parse(origin);
    if (!parsed) return error("Origin header is not a valid URL");
    call.page_url = parsed->href();
    if (memo) {
      memo->origin = std::string(origin);
      memo->page_url = call.page_url;
      memo->valid = true;
    }
  }

  FOLIAN_TRY(call.success_callback, callback_value(found.success, kSuccessCallbackHeader));
  FOLIAN_TRY(call.error_callback, callback_value(found.error, kErrorCallbackHeader));

  if (content_type == "application/octet-stream") {
    if constexpr (kMovable) call.body = std::move(request.body);
    else call.body = request.body;
    call.body_rest = request.rest;
  } else if (content_type == "application/json") {
    // JSON is parsed whole: a rest still with the web view is read first.
    Bytes whole;
    const Bytes* json = &request.body;
    if (request.rest) {
      if constexpr (kMovable) whole = std::move(request.body);
      else whole = request.body;
      FOLIAN_TRY_VOID(platform::read_rest(whole, *request.rest));
      json = &whole;
    }
    std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
    if (text.empty() || text == "{}") {
      call.body = Json::object();
    } else {
      FOLIAN_TRY(Json body, parse_json(text));
      call.body = std::move(body);
    }
  } else {
    return error("content type " + std::string(content_type) + " is not implemented");
  }
  // Moving the list keeps its elements where they are, so nothing above is left dangling.
  if constexpr (kMovable) call.headers = std::move(request.headers);
  else call.headers = request.headers;
  return call;
}

}  // namespace

Result<CommandCall> decode_request(const platform::SchemeRequest& request, OriginMemo* memo) {
  return decode_request_impl(request, memo);
}

// The rvalue overload spares a copy of the body, which matters for large byte payloads; the
// request is left with its body and headers moved out.
Result<CommandCall> decode_request(platform::SchemeRequest&& request, OriginMemo* memo) {
  return decode_request_impl(std::move(request), memo);
}

// The message must be an object with all five fields of the right type, and the first bad one in
// the order below is reported. The page URL comes from the caller, not from the message text.
Result<CommandCall> decode_message(std::string_view text, std::string_view page_url) {
  FOLIAN_TRY(Json message, parse_json(text));
  if (!message.is_object()) return error("invalid type: " + args::describe(message) + ", expected a message object");
  CommandCall call;
  FOLIAN_TRY(call.command, message_field<std::string>(message, "cmd"));
  FOLIAN_TRY(call.success_callback, message_field<std::uint32_t>(message, "callback"));
  FOLIAN_TRY(call.error_callback, message_field<std::uint32_t>(message, "error"));
  // The payload may be any JSON value, null included, but the field itself must be there.
  FOLIAN_TRY(Json payload, message_field<Json>(message, "payload"));
  FOLIAN_TRY(call.invoke_key, message_field<std::string>(message, kInvokeKeyField));
  call.body = std::move(payload);

  if (auto it = message.find("options"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return error("invalid type: " + args::describe(*it) + ", expected options at field `options`");
    // Only the type of this flag is checked; its value has no effect on the call.
    if (auto blocked = it->find("customProtocolIpcBlocked"); blocked != it->end() && !blocked->is_null()) {
      if (!blocked->is_boolean())
        return error("invalid type: " + args::describe(*blocked) +
                     ", expected a boolean at field `customProtocolIpcBlocked`");
    }
    if (auto headers = it->find("headers"); headers != it->end() && !headers->is_null()) {
      if (!headers->is_object())
        return error("invalid type: " + args::describe(*headers) + ", expected a map at field `headers`");
      HeaderList list;
      bool valid = true;
      for (auto h = headers->begin(); h != headers->end(); ++h) {
        if (!h.value().is_string())
          return error("invalid type: " + args::describe(h.value()) + ", expected a string at field `headers`");
        std::string value = h.value().get<std::string>();
        // The loop goes on after a bad name or value, so a later entry that is not a string still
        // fails the whole message.
        if (!is_header_name(h.key()) || !is_header_text(value)) valid = false;
        list.emplace_back(h.key(), std::move(value));
      }
      // One bad header spoils the whole map: the call then carries none.
      if (valid) call.headers = std::move(list);
    }
  }
  call.page_url = std::string(page_url);
  return call;
}

platform::SchemeResponse text_response(int status, std::string body) {
  platform::SchemeResponse r;
  r.status = status;
  r.headers.reserve(3);
  r.headers.emplace_back(kContentType, "text/plain");
  add_common_headers(r.headers);
  r.body = to_bytes(body);
  return r;
}

// A failed command also travels with status 200; the reply status header carries "error" or "ok".
// HTTP error statuses are left to text_response.
platform::SchemeResponse encode_protocol_reply(CommandReply reply) {
  platform::SchemeResponse r;
  r.status = 200;
  bool failed = reply.kind == CommandReply::Kind::failure;
  r.headers.reserve(4);
  r.headers.emplace_back(std::string(kReplyStatusHeader), failed ? "error" : "ok");
  if (reply.kind == CommandReply::Kind::bytes) {
    r.headers.emplace_back(kContentType, "application/octet-stream");
    r.body = std::move(reply.bytes);
  } else {
    r.headers.emplace_back(kContentType, "application/json");
    r.body = to_bytes(reply.json_text);
  }
  add_common_headers(r.headers);
  return r;
}

std::string bytes_to_json_array(const Bytes& bytes) {
  std::string out;
  // A byte takes at most four characters, as in "255,", so the text never outgrows this
  // reservation. The bytes 1 and 255 give "[1,255]".
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

// Gives an expression for the reply's value. Small texts and scalars are pasted as they are;
// larger objects and arrays are wrapped in JSON.parse, which engines read faster than a big
// literal. An empty text returns on the size test, before front() is called.
std::string js_value_expression(const std::string& json_text) {
  constexpr std::size_t kMaxScript = (std::size_t{1} << 30) - 2;
  if (json_text.size() <= kJsonParseThreshold || (json_text.front() != '{' && json_text.front() != '[')) return json_text;
  std::string out = "JSON.parse('";
  out.reserve(json_text.size() + json_text.size() / 8 + 16);
  for (char c : json_text) {
    // Only the backslash and the single quote need escaping inside the literal: {"a":"it's"}
    // becomes JSON.parse('{"a":"it\'s"}').
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
    // Escaping can push the script past the limit, so the size is tested as it grows, with 2 for
    // the closing quote and parenthesis. The plain text is then returned instead.
    if (out.size() + 2 >= kMaxScript) return json_text;
  }
  out += "')";
  if (out.size() >= kMaxScript) return json_text;
  return out;
}

std::string encode_fallback_reply(const CommandReply& reply, std::uint32_t success_callback,
                                  std::uint32_t error_callback) {
  // The page registers two callbacks per call, and the kind of reply picks the one to run. Bytes
  // are sent as an array of numbers, because a script cannot carry them raw.
  std::uint32_t id = reply.kind == CommandReply::Kind::failure ? error_callback : success_callback;
  std::string value = reply.kind == CommandReply::Kind::bytes ? bytes_to_json_array(reply.bytes)
                                                               : js_value_expression(reply.json_text);
  std::string out = "window.";
  out.append(kPageBridge).append(".runCallback(").append(std::to_string(id)).append(", ");
  out += value;
  out += ")";
  return out;
}

std::string console_error_script(std::string_view message) { return "console.error(" + js_quote(message) + ")"; }

std::string wrong_key_line(std::string_view received_key, std::string_view run_key) {
  std::string escaped;
  for (std::size_t i = 0; i < received_key.size(); ++i) {
    // A received key may hold the run's key with something around it; the
    // line names where it stood, never the key itself.
    if (!run_key.empty() && received_key.substr(i, run_key.size()) == run_key) {
      escaped += "<the run's key>";
      i += run_key.size() - 1;
      continue;
    }
    auto c = static_cast<unsigned char>(received_key[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      static const char* digits = "0123456789abcdef";
      escaped += "\\x";
      escaped += digits[c >> 4];
      escaped += digits[c & 15];
    } else {
      escaped += received_key[i];
    }
  }
  return "dropped a call with a wrong " + std::string(kInvokeKeyField) + ": " + escaped;
}

// Differences are gathered over the whole of a with no early return, so the time does not depend
// on where the first mismatch lies. Unequal lengths set diff at the start, and positions past the
// end of b are compared with 0 to stay in bounds.
bool same_key(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace folian::bridge
