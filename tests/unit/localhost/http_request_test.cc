/*
 * Checks, without a socket, how request bytes turn into a parsed head and how that head decides
 * the form of the reply. A head is parsed first, and its consumed count marks where a body or the
 * next request begins; a chunked body is then passed over by a skipper that keeps its state
 * between feeds. Further tests reduce a target to the path that is looked up and derive framing
 * and connection end from version and fields.
 */
#include "services/localhost/http_request.h"

#include <gtest/gtest.h>

#include "services/localhost/http_reply.h"

namespace folian::localhost {
namespace {

TEST(RequestHead, ParsesOrRefusesAsATableOfCases) {
  // A complete input here is a head alone, so rows that announce a body carry none of its bytes
  // and consumed must equal the whole input, leading blank lines included. Content-Length: 0
  // counts as no body, the default. The row with a zero byte gives its length of 26 (16 for the
  // request line, 6 for the field, 4 for the line ends), because a string built from the bare
  // literal would stop at the zero.
  struct Case {
    std::string input;
    ParseStatus status;
    BodyFraming body = BodyFraming::none;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::complete},
      {"GET / HTTP/1.0\n\n", ParseStatus::complete},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::complete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::incomplete},
      {"GET / HTTP/1.1", ParseStatus::incomplete},
      {"", ParseStatus::incomplete},
      {"GET / HTTP/2.0\r\n\r\n", ParseStatus::unsupported_version},
      {"GET / HTTP/1.2\r\n\r\n", ParseStatus::unsupported_version},
      {"GET / HTTP/0.9\r\n\r\n", ParseStatus::unsupported_version},
      {"GET / HTTX/1.1\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1\r\n\r\n", ParseStatus::bad_request},
      {"GET /\r\n\r\n", ParseStatus::bad_request},
      {"GET  / HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"G(T / HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", ParseStatus::bad_request},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", ParseStatus::bad_request},
      {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", ParseStatus::complete, BodyFraming::length},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ParseStatus::complete},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", ParseStatus::complete, BodyFraming::length},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::complete, BodyFraming::chunked},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStatus::bad_request},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", ParseStatus::bad_request},
  };
  for (const auto& c : cases) {
    const ParsedHead parsed = parse_request_head(c.input);
    EXPECT_EQ(parsed.status, c.status) << c.input;
    if (c.status == ParseStatus::complete) {
      EXPECT_EQ(parsed.consumed, c.input.size()) << c.input;
      EXPECT_EQ(parsed.body, c.body) << c.input;
    }
  }
}

TEST(RequestHead, KeepsFieldsAndStopsAtTheEndOfTheHead) {
  // The blanks and the tab around the value are dropped while the space inside it stays. The
  // target keeps %20 and the query, since splitting and decoding come later, in the lookup.
  const std::string wire = "HEAD /a%20b?q HTTP/1.0\r\nHost: localhost\r\nX-Thing:  spaced value \t\r\n\r\nGET /next";
  const ParsedHead parsed = parse_request_head(wire);
  ASSERT_EQ(parsed.status, ParseStatus::complete);
  EXPECT_EQ(wire.substr(parsed.consumed), "GET /next");
  EXPECT_EQ(parsed.head.method, "HEAD");
  EXPECT_EQ(parsed.head.target, "/a%20b?q");
  EXPECT_EQ(parsed.head.version_minor, 0);
  EXPECT_EQ(parsed.head.header("x-thing"), "spaced value");
  EXPECT_EQ(parsed.head.headers.size(), 2u);
}

TEST(RequestHead, RefusesOversizedHeadsWhetherOrNotTheyEnd) {
  const RequestLimits limits;
  // Five bytes over the limit with no line end yet. Answering incomplete here would let a line
  // that never ends be buffered on and on.
  const std::string long_line = "GET /" + std::string(limits.max_request_line, 'a');
  EXPECT_EQ(parse_request_head(long_line).status, ParseStatus::uri_too_long);
  EXPECT_EQ(parse_request_head(long_line + " HTTP/1.1\r\n\r\n").status, ParseStatus::uri_too_long);
  // Each filler line is 112 bytes and the loop stops at the first total above max_head, so the
  // head is refused both while its closing blank line is awaited and once it has come.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= limits.max_head) many += "X-Filler: " + std::string(100, 'b') + "\r\n";
  EXPECT_EQ(parse_request_head(many).status, ParseStatus::head_too_large);
  EXPECT_EQ(parse_request_head(many + "\r\n").status, ParseStatus::head_too_large);
  std::string counted = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= limits.max_headers; ++i) counted += "A: b\r\n";
  EXPECT_EQ(parse_request_head(counted + "\r\n").status, ParseStatus::head_too_large);
  // Blank lines before a request line are skipped, yet they count toward the head limit.
  EXPECT_EQ(parse_request_head(std::string(limits.max_head + 2, '\n')).status, ParseStatus::head_too_large);
}

TEST(ChunkedBody, IsSkippedWholeWhetherFedAtOnceOrByteByByte) {
  // These 48 bytes are a chunk of 5, a chunk of hexadecimal A, that is 10, with an extension, the
  // zero chunk, a trailer field and the closing blank line.
  const std::string body = "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  {
    ChunkedBodySkipper skipper;
    auto [status, used] = skipper.feed(body + "GET /next");
    EXPECT_EQ(status, ChunkedBodySkipper::Status::done);
    EXPECT_EQ(used, body.size());
  }
  {
    ChunkedBodySkipper skipper;
    // The state must survive a split at any point, even inside a CRLF, and done comes with the
    // last byte, at i = 47, not earlier.
    for (std::size_t i = 0; i < body.size(); ++i) {
      auto [status, used] = skipper.feed(body.substr(i, 1));
      EXPECT_EQ(used, 1u);
      EXPECT_EQ(status, i + 1 == body.size() ? ChunkedBodySkipper::Status::done : ChunkedBodySkipper::Status::need_more);
    }
  }
  // In turn: a size that is not hexadecimal, data not followed by CRLF, 17 digits, more than 64
  // bits can hold, and a size line of 5000 digits without an end.
  for (const std::string& bad : std::vector<std::string>{"zz\r\n", "5\r\nhelloXX", "1234567890abcdef0\r\n", std::string(5000, '1')}) {
    ChunkedBodySkipper skipper;
    EXPECT_EQ(skipper.feed(bad).first, ChunkedBodySkipper::Status::bad) << bad.substr(0, 20);
  }
}

TEST(RequestTarget, GivesThePathThatIsLookedUp) {
  // An absolute URI loses its scheme and authority, and a missing path becomes "/". In contrast,
  // localhost:8080 yields an empty path, which the lookup answers with index.html as well.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b?x=1#y", "/a/b"},
      {"/", "/"},
      {"/?q", "/"},
      {"http://localhost:8080/x/y?q", "/x/y"},
      {"http://localhost:8080", "/"},
      {"http://localhost:8080?q", "/"},
      {"localhost:8080", ""},
      {"*", "*"},
      {"/caf\xC3\xA9?x", "/caf\xC3\xA9?x"},  // no URI: taken unchanged
      {"/a|b?x", "/a|b?x"},
      {"relative/path?x", "relative/path?x"},
  };
  for (auto [target, path] : cases) EXPECT_EQ(request_target_path(target), path) << target;
}

RequestHead head_of(int minor, std::vector<std::pair<std::string, std::string>> headers) {
  RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.version_minor = minor;
  head.headers = std::move(headers);
  return head;
}

TEST(ReplyFraming, LengthOrChunkedByVersionSizeAndTE) {
  // A null te means no TE field. HTTP/1.0 gets a length whatever TE says. On 1.1 the larger q
  // wins, so identity at 0.8 beats chunked at 0.5; where TE names neither, size decides, and 32768
  // is the first size that is chunked. An entry with q=0 is not chosen: chunked;q=0 at 10 bytes
  // gets a length.
  struct Case {
    int minor;
    const char* te;
    std::size_t size;
    Framing framing;
  } cases[] = {
      {0, nullptr, 40000, Framing::length},
      {0, "chunked", 10, Framing::length},
      {1, nullptr, 32767, Framing::length},
      {1, nullptr, 32768, Framing::chunked},
      {1, "chunked", 10, Framing::chunked},
      {1, "identity", 40000, Framing::length},
      {1, "chunked;q=0.5, identity;q=0.8", 10, Framing::length},
      {1, "identity;q=0.2, chunked;q=0.9", 40000, Framing::chunked},
      {1, "identity;q=0, trailers", 40000, Framing::chunked},
      {1, "chunked;q=0", 10, Framing::length},
      {1, "gzip, deflate", 10, Framing::length},
      {1, "CHUNKED", 10, Framing::chunked},
  };
  for (const auto& c : cases) {
    RequestHead head = head_of(c.minor, {});
    if (c.te) head.headers.emplace_back("TE", c.te);
    EXPECT_EQ(choose_framing(head, c.size), c.framing) << c.minor << " " << (c.te ? c.te : "-") << " " << c.size;
  }
}

TEST(ReplyFraming, ConnectionEndsOnCloseUpgradeOrPlainHttp10) {
  // Version 1.1 stays open unless told otherwise, 1.0 ends unless keep-alive is asked for. List
  // entries are compared whole and without regard to case: closed is not close, and Upgrade ends
  // the connection even beside Keep-Alive.
  struct Case {
    int minor;
    const char* connection;
    bool ends;
  } cases[] = {
      {1, nullptr, false}, {1, "close", true}, {1, "Keep-Alive, Upgrade", true}, {1, "closed", false},
      {0, nullptr, true},  {0, "keep-alive", false}, {0, "Keep-Alive", false}, {0, "close", true},
  };
  for (const auto& c : cases) {
    RequestHead head = head_of(c.minor, {});
    if (c.connection) head.headers.emplace_back("Connection", c.connection);
    EXPECT_EQ(connection_ends_after(head), c.ends) << c.minor << " " << (c.connection ? c.connection : "-");
  }
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace folian::localhost
