/*
 * Checks how a requested path becomes bytes and a content type, and how the built-in scheme wraps
 * the same lookup. A path is percent-decoded and sought in the asset table under a fixed series of
 * names that ends with index.html; the type then comes from the bytes found or from the requested
 * name. The helpers for extension, signature and text decoding are tested alone as well, so a
 * failing row of the big table can be traced to its step. Scheme replies add the origin of the
 * asking page and turn a failed lookup into status 500.
 */
#include "services/localhost/asset_lookup.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "services/localhost/builtin_scheme.h"
#include "services/localhost/http_request.h"

namespace folian::localhost {
namespace {

using folian::testing::fixture_bytes;
using folian::testing::fixture_table;

std::string text_of(const assets::AssetBytes& b) { return std::string(b.begin(), b.end()); }
// The span borrows the characters, so the text behind the view must outlive it. The literals
// passed in this file do, as they have static storage.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One row: a request-target as the server receives it, the fixture file whose
// bytes are served, and the content type.
struct LookupCase {
  const char* target;
  const char* served;
  const char* type;
};

TEST(ResolveAsset, MapsPathsFallsBackAndChoosesTypes) {
  // The type follows the bytes served where a signature matches, otherwise the extension of the
  // name asked for, with text/html as the default. So /missing.js, answered with the bytes of
  // index.html, is text/html, while /missing.svg stays image/svg+xml because that name bypasses
  // the signatures. The two .cur files differ in type for the same reason: only one of them
  // matches the icon signature.
  const LookupCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html?v=2#top", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      // a route of the page: name, name + ".html", name + "/index.html", then index.html
      {"/library/42", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/app.js/", "/app.js", "text/javascript"},
      {"/app.js//", "/index.html", "text/html"},  // only one "/" goes
      {"/missing.js", "/index.html", "text/html"},
      {"/missing.svg", "/index.html", "image/svg+xml"},
      {"/docs/read%20me.txt", "/docs/read me.txt", "text/plain"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"http://localhost:1234/app.js?x", "/app.js", "text/javascript"},
      // every kind of asset the bundle holds
      {"/app.js", "/app.js", "text/javascript"},
      {"/crlf.js", "/crlf.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/empty.css", "/empty.css", "text/css"},
      {"/app.js.map", "/app.js.map", "text/html"},
      {"/kit/viewer.aspx", "/kit/viewer.aspx", "text/html"},
      {"/images/dot.png", "/images/dot.png", "image/png"},
      {"/images/photo.webp", "/images/photo.webp", "image/webp"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/cursors/pointer.cur", "/cursors/pointer.cur", "image/vnd.microsoft.icon"},
      {"/cursors/grab.cur", "/cursors/grab.cur", "text/html"},
      {"/fonts/reader.woff2", "/fonts/reader.woff2", "application/font-woff"},
      {"/fonts/reader.ttf", "/fonts/reader.ttf", "application/font-sfnt"},
      {"/sql-wasm.wasm", "/sql-wasm.wasm", "application/wasm"},
      {"/pdfkit/lib/core.gz.wasm", "/pdfkit/lib/core.gz.wasm", "application/gzip"},
      {"/pdfkit/lib/core.gz.mem", "/pdfkit/lib/core.gz.mem", "application/gzip"},
      {"/pdfkit/lib/core.br.wasm", "/pdfkit/lib/core.br.wasm", "text/html"},
      {"/pdfkit/lib/core.br.mem", "/pdfkit/lib/core.br.mem", "text/html"},
      {"/pdfkit/lib/other.mem", "/pdfkit/lib/other.mem", "text/html"},
      {"/pdfkit/assets/mime-types/test.wasm", "/pdfkit/assets/mime-types/test.wasm", "text/html"},
      {"/pdfkit/assets/mime-types/test.mem", "/pdfkit/assets/mime-types/test.mem", "text/html"},
      {"/pdfkit/assets/mime-types/test.res", "/pdfkit/assets/mime-types/test.res", "text/html"},
      {"/pdfkit/assets/mime-types/test.xod", "/pdfkit/assets/mime-types/test.xod", "text/html"},
      {"/pdfkit/lib/pdfnet.res", "/pdfkit/lib/pdfnet.res", "application/pdf"},
      {"/audio/sample.mp3", "/audio/sample.mp3", "audio/mpeg"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = resolve_asset(fixture_table(), request_target_path(c.target));
    ASSERT_TRUE(served.ok()) << c.target;
    // The result does not have to name the file it came from; comparing bytes shows which table
    // entry was chosen.
    EXPECT_EQ(text_of(served->body), fixture_bytes(c.served)) << c.target;
    EXPECT_EQ(served->content_type, c.type) << c.target;
    EXPECT_FALSE(served->content_security_policy) << c.target;
  }
}

TEST(ResolveAsset, HtmlIsServedAsTextWithInvalidBytesReplaced) {
  auto served = resolve_asset(fixture_table(), "/legacy.html");
  ASSERT_TRUE(served.ok());
  // The replacement character stands where the stored bytes are not valid UTF-8, so this body
  // differs from the fixture's own bytes.
  EXPECT_EQ(text_of(served->body), "<!DOCTYPE html>\n<p>caf\uFFFD \uFFFD\uFFFD</p>\n");
  // Only assets served under an .html key are converted.
  auto raw = resolve_asset(fixture_table(), "/pdfkit/lib/core.gz.wasm");
  // Gzip data starts with 1F 8B, and 8B cannot begin a UTF-8 character, so a conversion would
  // change this body and the comparison below would fail.
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(text_of(raw->body), fixture_bytes("/pdfkit/lib/core.gz.wasm"));
}

TEST(ResolveAsset, WritesItsFallbackDiagnostics) {
  std::vector<std::pair<DiagnosticLevel, std::string>> seen;
  const Diagnostics record = [&](DiagnosticLevel level, std::string_view text) {
    // The text arrives as a view, so it is copied into a string that can be compared after the
    // call.
    seen.emplace_back(level, std::string(text));
  };
  ASSERT_TRUE(resolve_asset(fixture_table(), "/library/", record).ok());
  // The trailing slash is gone before the first lookup, so the messages say library. Each one is
  // written when the name before it was not found and tells which name is tried next.
  const std::vector<std::pair<DiagnosticLevel, std::string>> expected = {
      {DiagnosticLevel::debug, "Asset `library` not found; fallback to library.html"},
      {DiagnosticLevel::debug, "Asset `library` not found; fallback to library/index.html"},
      {DiagnosticLevel::debug, "Asset `library` not found; fallback to index.html"},
  };
  EXPECT_EQ(seen, expected);

  seen.clear();
  auto missing = resolve_asset(folian::testing::fixture_table_without_index(), "/na%20me", record);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "asset not found: na me");
  // Three fallback messages and then the error, which repeats the text of the returned error. Both
  // show the decoded name without its leading slash.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), std::make_pair(DiagnosticLevel::error, std::string("asset not found: na me")));
}

TEST(ContentTypes, ExtensionTableComparesTheLastExtensionByteForByte) {
  // Only what follows the last dot counts, and case matters: a.js.map and a.JS both end up at the
  // default text/html. In v1.2/app the last dot lies in the folder name, and the default applies
  // there too.
  const std::pair<const char*, const char*> cases[] = {
      {"a.bin", "application/octet-stream"}, {"a.css", "text/css"}, {"a.less", "text/css"},
      {"a.sass", "text/css"}, {"a.styl", "text/css"}, {"a.csv", "text/csv"},
      {"a.html", "text/html"}, {"a.ico", "image/vnd.microsoft.icon"}, {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"}, {"a.json", "application/json"}, {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"}, {"a.rtf", "application/rtf"}, {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"}, {"a.JS", "text/html"}, {"a.js.map", "text/html"},
      {"route", "text/html"}, {"v1.2/app", "text/html"}, {"a.webmanifest", "text/html"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(extension_content_type(name), type) << name;
}

TEST(ContentTypes, SignaturesDecideInTableOrder) {
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes inside the text; a view made from a plain literal would end at
  // the first one and leave the wasm row empty. Blanks or a byte order mark may stand before
  // markup, and tag names match in either case.
  const std::pair<std::string_view, const char*> cases[] = {
      {"\x00\x61\x73\x6D\x01\x00\x00\x00"sv, "application/wasm"},
      {"\x89PNG\r\n"sv, "image/png"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
      {"ID3\x03"sv, "audio/mpeg"},
      {"\xFF\xFB\x90"sv, "audio/mpeg"},
      {"wOF2\x00\x01\x00\x00"sv, "application/font-woff"},
      {"wOFF\x00\x01\x00\x00"sv, "application/font-woff"},
      {"\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
      {"OTTO\x00"sv, "application/font-sfnt"},
      {"\x1F\x8B\x08\x00"sv, "application/gzip"},
      {"%PDF-1.7"sv, "application/pdf"},
      {" \t\r\n\f<!doctype html>"sv, "text/html"},
      {"<html lang=en>"sv, "text/html"},
      {"<BODY>"sv, "text/html"},
      {"<!-- c -->"sv, "text/html"},
      {"\n<?XML version='1.0'?>"sv, "text/xml"},
      {"\xEF\xBB\xBF<?xml?>"sv, "text/xml"},
      {"#!/bin/sh\n"sv, "text/x-shellscript"},
  };
  for (auto [body, type] : cases) {
    auto sniffed = sniff_content_type(bytes_of(body));
    ASSERT_TRUE(sniffed) << type;
    EXPECT_EQ(*sniffed, type);
  }
  // Near misses match nothing.
  for (std::string_view body : {""sv, "RIFF\x10\x00\x00\x00WEB"sv, "<Bx>"sv, "<html"sv, "wOF2\x00\x02\x00\x00"sv,
                                "\x00\x00\x02\x00"sv, "\x1F\x8B\x07"sv, "//<html>"sv, "body {}"sv}) {
    // Each of these fails by a detail: RIFF data cut short before the full WEBP mark, a tag name
    // without a blank or ">" after it, a different version or method byte, or text other than
    // blanks before the tag.
    EXPECT_FALSE(sniff_content_type(bytes_of(body))) << body;
  }
  // Names ending in ".svg" are never sniffed.
  EXPECT_EQ(choose_content_type(bytes_of("<?xml version='1.0'?><svg/>"), "a.svg"), "image/svg+xml");
  // The same bytes as in the line above: under a name other than .svg the XML signature decides. A
  // signature also outranks a known extension, as the PDF named x.js shows.
  EXPECT_EQ(choose_content_type(bytes_of("<?xml version='1.0'?><svg/>"), "a.xml"), "text/xml");
  EXPECT_EQ(choose_content_type(bytes_of("%PDF"), "x.js"), "application/pdf");
}

TEST(TextCoding, PercentDecodingAndInvalidUtf8) {
  // An escape that is cut short or not hexadecimal stays as written. UTF-8 is checked after
  // decoding: %C3%A9 forms one character, whereas %e9 leaves a lone byte that becomes a
  // replacement character.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"a%20b", "a b"}, {"%zz", "%zz"}, {"%2", "%2"}, {"100%", "100%"},
      {"caf%C3%A9", "caf\u00e9"}, {"%e9", "\uFFFD"}, {"%2F", "/"},
  };
  for (auto [in, out] : decoded) EXPECT_EQ(percent_decode_lossy(in), out) << in;
  // A valid beginning that breaks off gives one replacement, but a byte that cannot continue the
  // sequence starts a new one. After ED only 80 to 9F may follow, so ED A0 80 yields three
  // replacements, one for each byte.
  const std::pair<std::string_view, std::string_view> lossy[] = {
      {"plain", "plain"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82", "\uFFFD"},            // a sequence cut short is one replacement
      {"\xE2\x82x", "\uFFFDx"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates are no UTF-8
      {"\xC0\xAF", "\uFFFD\uFFFD"},      // nor are overlong forms
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (auto [in, out] : lossy) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(BuiltInScheme, AnswersFromTheSameLookupWithTheAskingOrigin) {
  const std::string origin = "http://localhost:4321";
  const std::string base(BuiltInAssetOrigin);
  struct Case {
    std::string url;
    const char* served;
    const char* type;
  } cases[] = {
      {base, "/index.html", "text/html"},
      {base + "/", "/index.html", "text/html"},
      {base + "/app.js?x=1#y", "/app.js", "text/javascript"},
      {base + "/library/42", "/index.html", "text/html"},
      {base + "/docs/read%20me.txt", "/docs/read me.txt", "text/plain"},
      {"http://elsewhere/app.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const SchemeReply reply = answer_builtin_scheme(fixture_table(), c.url, origin);
    EXPECT_EQ(reply.status, 200) << c.url;
    // Comparing the whole header collection also proves that no further header is sent.
    const decltype(reply.headers) expected = {{"Access-Control-Allow-Origin", origin}, {"Content-Type", c.type}};
    EXPECT_EQ(reply.headers, expected) << c.url;
    EXPECT_EQ(text_of(reply.body), fixture_bytes(c.served)) << c.url;
  }

  const SchemeReply missing =
      answer_builtin_scheme(folian::testing::fixture_table_without_index(), base + "/gone?q", origin);
  // The allowed origin is present on a failure too; without it a page of another origin could not
  // read the message in the body. The query is cut off before the name is reported.
  EXPECT_EQ(missing.status, 500);
  const decltype(missing.headers) expected = {{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(missing.headers, expected);
  EXPECT_EQ(text_of(missing.body), "asset not found: gone");
}

TEST(BuiltInScheme, HandlerAnswersWithTheOriginOfTheAskingWebView) {
  // An origin is scheme, host and any port that is not the default. URLs without a host, and text
  // that is no URL, give the word null.
  const std::pair<std::string_view, std::string_view> origins[] = {
      {"http://localhost:4321", "http://localhost:4321"},
      {"http://localhost:4321/index.html?x#y", "http://localhost:4321"},
      {"http://localhost:80/", "http://localhost"},  // the scheme's default port is no port
      {"https://example.com:8443/a", "https://example.com:8443"},
      {"folian://localhost/index.html", "folian://localhost"},
      {"data:text/html,<p>hi</p>", "null"},
      {"about:blank", "null"},
      {"not a url", "null"},
  };
  for (auto [url, origin] : origins) EXPECT_EQ(webview_origin(url), origin) << url;

  std::vector<std::string> asked;
  auto handler = builtin_scheme_handler(folian::testing::shared_fixture_table(), [&](const std::string& label) {
    asked.push_back(label);
    return webview_origin("http://localhost:4321/library/42");
  });
  for (const char* path : {"/app.js", "/nowhere"}) {
    platform::SchemeRequest request;
    request.method = "GET";
    request.url = std::string(BuiltInAssetOrigin) + path;
    request.webview_label = "main";
    // The check follows directly after the handler returns, so the reply has to be delivered
    // during the call. The callback writes to this local by reference.
    std::optional<platform::SchemeResponse> response;
    handler(std::move(request), [&](platform::SchemeResponse r) { response = std::move(r); });
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
    ASSERT_FALSE(response->headers.empty());
    EXPECT_EQ(response->headers.front(), std::make_pair(std::string("Access-Control-Allow-Origin"),
                                                        std::string("http://localhost:4321")));
  }
  // One entry for each request: the origin is asked for anew every time, so a web view that has
  // moved to another page is answered with its current origin.
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "main"}));
}

}  // namespace
}  // namespace folian::localhost
