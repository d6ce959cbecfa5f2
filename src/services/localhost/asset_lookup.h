// The lookup that both ways of reaching the page's files share (the loopback
// server and the built-in scheme): path mapping, fallbacks and content type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets/asset_table.h"
#include "framework/names.h"
#include "support/result.h"

namespace folian::localhost {

// The origin of the web view's built-in scheme for the page's files.
inline constexpr std::string_view BuiltInAssetOrigin = kBuiltInAssetOrigin;

enum class DiagnosticLevel { debug, error };
// Where the lookup's diagnostics go; no logger is installed in the host, so by
// default they are dropped. Tests look at them.
using Diagnostics = std::function<void(DiagnosticLevel, std::string_view)>;

struct ServedAsset {
  assets::AssetBytes body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // never set: no policy is configured
};

// The asset for a request path (still percent-encoded, with or without a
// leading "/"), after the fallbacks name, name + ".html", name + "/index.html",
// "index.html"; or the text "asset not found: " + name.
Result<ServedAsset> resolve_asset(const assets::AssetTable& table, std::string_view path,
                                  const Diagnostics& diagnostics = {});

// The content type by the text after the last "." of name (byte for byte).
std::string_view extension_content_type(std::string_view name);
// The type that the leading bytes of body show, if any.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> body);
// The type a reply carries: sniffed unless the name ends in ".svg", falling back
// to the extension when sniffing finds nothing (or only plain text).
std::string choose_content_type(std::span<const std::uint8_t> body, std::string_view name);

// Percent-decoding; "%" not followed by two hex digits stays as it is, and the
// result's invalid UTF-8 becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Replaces each maximal invalid UTF-8 subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One reply of the built-in scheme.
struct SchemeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  assets::AssetBytes body;
};

// The path the built-in scheme looks up for a request URL: the URL cut at its
// first "?" or "#", less BuiltInAssetOrigin; the empty text for any other URL.
std::string builtin_scheme_path(std::string_view url);

// Answers a built-in scheme request for url from the web view whose origin is
// webview_origin: the asset with status 200, or status 500 with the lookup's
// error text; both carry access-control-allow-origin, without which the page
// would never see the reply.
SchemeReply answer_builtin_scheme(const assets::AssetTable& table, std::string_view url,
                                  std::string_view webview_origin, const Diagnostics& diagnostics = {});

}  // namespace folian::localhost
