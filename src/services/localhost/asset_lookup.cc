/*
 * Answers a request URL of the built-in asset scheme from the asset table. answer_builtin_scheme
 * cuts the URL down to a path, resolve_asset tries that path and then three fallbacks as keys, and
 * choose_content_type takes the type from the body's bytes or else from the requested name.
 * Nothing is kept between calls. When even the last fallback is absent, the error text becomes the
 * body of a 500 reply.
 */
#include "services/localhost/asset_lookup.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/url.h"
#include "support/utf8.h"

namespace folian::localhost {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

// A body too short for the signature is no match, and the size test keeps memcmp inside the body.
// Signatures with a zero byte must be sv literals: a plain literal ends at its first zero, so one
// starting with zero would become empty and match every body.
bool starts_with_bytes(ByteSpan body, std::size_t at, std::string_view bytes) {
  return body.size() >= at + bytes.size() && std::memcmp(body.data() + at, bytes.data(), bytes.size()) == 0;
}

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Both sides are folded, so `text` may be written in either case.
bool starts_with_nocase(ByteSpan body, std::size_t at, std::string_view text) {
  if (body.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (upper(static_cast<char>(body[at + i])) != upper(text[i])) return false;
  return true;
}

bool is_html_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t skip_space(ByteSpan body, std::size_t at) {
  while (at < body.size() && is_html_space(body[at])) ++at;
  return at;
}

using namespace std::string_view_literals;

// A tag counts only when a further byte follows it and that byte is '>' or a space. This keeps
// short tags from claiming longer ones: for "<br>", the row "<B" sees 'r' and is passed over, then
// "<BR" sees '>' and matches.
bool is_html(ByteSpan b) {
  static constexpr std::array tags = {
      "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
      "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};
  const std::size_t at = skip_space(b, 0);
  for (auto tag : tags) {
    if (!starts_with_nocase(b, at, tag) || b.size() <= at + tag.size()) continue;
    const std::uint8_t next = b[at + tag.size()];
    if (next == '>' || next == ' ') return true;
  }
  return false;
}

// White space may stand before the byte order mark, after it, or both.
bool is_xml(ByteSpan b) {
  std::size_t at = skip_space(b, 0);
  if (starts_with_bytes(b, at, "\xEF\xBB\xBF")) at = skip_space(b, at + 3);
  return starts_with_nocase(b, at, "<?xml");
}

// A plain function pointer is enough because the lambdas in the table capture nothing.
struct SignatureRow {
  std::string_view type;
  bool (*test)(ByteSpan);
};

// Tried in order; the first match decides. Executables and archives come
// before the text formats, whose tests are the loosest.
constexpr SignatureRow kContentSignatureTable[] = {
    {"application/wasm", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x00\x61\x73\x6D\x01\x00\x00\x00"sv); }},
    {"application/x-executable", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x7F" "ELF"); }},
    {"image/jpeg", [](ByteSpan b) { return starts_with_bytes(b, 0, "\xFF\xD8\xFF"); }},
    {"image/png", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x89PNG"); }},
    {"image/gif", [](ByteSpan b) { return starts_with_bytes(b, 0, "GIF87a") || starts_with_bytes(b, 0, "GIF89a"); }},
    {"image/webp", [](ByteSpan b) { return b.size() >= 12 && starts_with_bytes(b, 8, "WEBP"); }},
    {"image/tiff",
     [](ByteSpan b) { return starts_with_bytes(b, 0, "II*\x00"sv) || starts_with_bytes(b, 0, "MM\x00*"sv); }},
    {"image/vnd.microsoft.icon", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x00\x00\x01\x00"sv); }},
    {"image/vnd.adobe.photoshop", [](ByteSpan b) { return starts_with_bytes(b, 0, "8BPS"); }},
    {"audio/mpeg",
     [](ByteSpan b) { return starts_with_bytes(b, 0, "ID3") || starts_with_bytes(b, 0, "\xFF\xFB"); }},
    {"audio/ogg", [](ByteSpan b) { return starts_with_bytes(b, 0, "OggS"); }},
    {"audio/x-flac", [](ByteSpan b) { return starts_with_bytes(b, 0, "fLaC"); }},
    {"audio/x-wav", [](ByteSpan b) { return starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WAVE"); }},
    {"application/font-woff",
     [](ByteSpan b) {
       // Both parts must match: the container's mark in bytes 0 to 3 and the kind of font inside
       // it in bytes 4 to 7.
       return (starts_with_bytes(b, 0, "wOFF") || starts_with_bytes(b, 0, "wOF2")) &&
              starts_with_bytes(b, 4, "\x00\x01\x00\x00"sv);
     }},
    {"application/font-sfnt",
     [](ByteSpan b) {
       // The fifth byte is the high half of the font's big-endian table count, which is zero for
       // fewer than 256 tables.
       return starts_with_bytes(b, 0, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(b, 0, "OTTO\x00"sv);
     }},
    {"application/zip", [](ByteSpan b) { return starts_with_bytes(b, 0, "PK\x03\x04"); }},
    {"application/x-tar", [](ByteSpan b) { return starts_with_bytes(b, 257, "ustar"); }},
    {"application/gzip", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](ByteSpan b) { return starts_with_bytes(b, 0, "BZh"); }},
    {"application/x-7z-compressed", [](ByteSpan b) { return starts_with_bytes(b, 0, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](ByteSpan b) { return starts_with_bytes(b, 0, "\xFD" "7zXZ\x00"sv); }},
    {"application/pdf", [](ByteSpan b) { return starts_with_bytes(b, 0, "%PDF"); }},
    {"application/rtf", [](ByteSpan b) { return starts_with_bytes(b, 0, "{\\rtf"); }},
    {"application/x-sqlite3", [](ByteSpan b) { return starts_with_bytes(b, 0, "SQLite format 3\x00"sv); }},
    {"application/zstd", [](ByteSpan b) { return starts_with_bytes(b, 0, "\x28\xB5\x2F\xFD"); }},
    {"text/html", is_html},
    {"text/xml", is_xml},
    {"text/x-shellscript", [](ByteSpan b) { return starts_with_bytes(b, 0, "#!"); }},
};

// An empty callback is allowed and drops the message.
void emit(const Diagnostics& diagnostics, DiagnosticLevel level, const std::string& text) {
  if (diagnostics) diagnostics(level, text);
}

// Gives table keys their leading slash without doubling one already there: "a.js" and "/a.js" both
// become "/a.js".
std::string as_key(std::string_view name) {
  if (name.starts_with("/")) return std::string(name);
  return "/" + std::string(name);
}

}  // namespace

std::string utf8_lossy(std::string_view in) { return to_well_formed_utf8(in); }

// The repair must follow the decoding, since escapes can produce malformed UTF-8: "%FF" is plain
// ASCII before it and a lone 0xFF byte after it.
std::string percent_decode_lossy(std::string_view text) {
  return utf8_lossy(percent_decode(text));
}

// Looks at what follows the last dot, so "app.min.js" is judged as "js"; a name without a dot is
// compared whole. The comparison is case-sensitive, and anything not in the table counts as
// text/html.
std::string_view extension_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kExtensionContentTypes[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"},
      {"sass", "text/css"}, {"styl", "text/css"}, {"csv", "text/csv"},
      {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"}, {"rtf", "application/rtf"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& row : kExtensionContentTypes)
    if (row.ext == ext) return row.type;
  return "text/html";
}

// The view returned points at a literal in the table, so it stays valid after the body is gone.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> body) {
  for (const auto& row : kContentSignatureTable)
    if (row.test(body)) return row.type;
  return std::nullopt;
}

// Content wins over the name, so PNG bytes under "a.css" are served as image/png. Names ending in
// ".svg" skip the sniffing, because an SVG that opens with "<?xml" would otherwise come out as
// text/xml.
std::string choose_content_type(std::span<const std::uint8_t> body, std::string_view name) {
  if (!name.ends_with(".svg")) {
    auto sniffed = sniff_content_type(body);
    if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  return std::string(extension_content_type(name));
}

// For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html", in
// that order. served_key follows the key being tried, while `name` stays what was asked for.
Result<ServedAsset> resolve_asset(const assets::AssetTable& table, std::string_view path,
                                  const Diagnostics& diagnostics) {
  // One slash is removed before decoding, so an escaped "%2F" at the end is not stripped here.
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  std::string name;
  // Both an empty path and "/" arrive here empty and mean the root page.
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded.starts_with("/") ? decoded.substr(1) : std::move(decoded);
  }

  std::string served_key = as_key(name);
  auto body = table.get(served_key);
  if (!body) {
    emit(diagnostics, DiagnosticLevel::debug, "Asset `" + name + "` not found; fallback to " + name + ".html");
    served_key = as_key(name + ".html");
    body = table.get(served_key);
  }
  if (!body) {
    emit(diagnostics, DiagnosticLevel::debug,
         "Asset `" + name + "` not found; fallback to " + name + "/index.html");
    served_key = as_key(name + "/index.html");
    body = table.get(served_key);
  }
  // The root page answers for any path not found so far; the error below is reached only when that
  // page is absent too.
  if (!body) {
    emit(diagnostics, DiagnosticLevel::debug, "Asset `" + name + "` not found; fallback to index.html");
    served_key = "/index.html";
    body = table.get(served_key);
  }
  if (!body) {
    std::string message = "asset not found: " + name;
    emit(diagnostics, DiagnosticLevel::error, message);
    return error(std::move(message));
  }

  ServedAsset served;
  // The key decides, not the name: "docs" may have been served from "/docs.html".
  if (served_key.ends_with(".html")) {
    const std::string_view raw(reinterpret_cast<const char*>(body->data()), body->size());
    std::string text = utf8_lossy(raw);
    // The body is rewritten only if the repair changed something. `raw` views the old bytes and
    // must not be used after the assign.
    if (text != raw) body->assign(text.begin(), text.end());
  }
  served.body = std::move(*body);
  // Must read served.body, since *body has just been moved from. An extensionless name such as
  // "about" whose bytes match no signature still gets text/html.
  served.content_type = choose_content_type(served.body, name);
  return served;
}

// Cuts the query and fragment first, so "/a.js?v=2" after the origin gives "/a.js". A URL with
// another origin gives an empty path, which resolve_asset takes as index.html.
std::string builtin_scheme_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (!url.starts_with(BuiltInAssetOrigin)) return {};
  url.remove_prefix(BuiltInAssetOrigin.size());
  return std::string(url);
}

SchemeReply answer_builtin_scheme(const assets::AssetTable& table, std::string_view url,
                                  std::string_view webview_origin, const Diagnostics& diagnostics) {
  SchemeReply reply;
  auto served = resolve_asset(table, builtin_scheme_path(url), diagnostics);
  // Added before the outcome is known, so that the page can read an error reply as well.
  reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(webview_origin));
  if (served) {
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", served->content_type);
    reply.body = std::move(served->body);
  } else {
    // A missing asset is reported as 500 as well, with the message from resolve_asset as plain
    // text.
    reply.status = 500;
    reply.headers.emplace_back("Content-Type", "text/plain");
    reply.body.assign(served.error().begin(), served.error().end());
  }
  return reply;
}

}  // namespace folian::localhost
