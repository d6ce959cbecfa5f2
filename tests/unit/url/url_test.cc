/*
 * Compares the URL parser with recorded answers from Node over a large corpus, then pins down host
 * kinds, ports and ill-formed bytes with small tables. In the corpus test, a list of known faults
 * first corrects the recorded answer, and only then is the parser's result compared with it.
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace folian {
namespace {

// An unreadable file leaves the text empty, and parsing empty text throws, so a missing corpus
// fails the test instead of passing with no cases.
nlohmann::json load(const char* name) {
  std::ifstream in(std::string(FOLIAN_SOURCE_DIR "/tests/unit/url/") + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Every input of the corpus, with and without a base, must give what Node's URL
// gives: the same failure, or the same href and accessors. A few inputs where
// Node's URL departs from the URL Standard are listed in oracle_faults.json with
// the standard's answer and the reason; for those the standard wins.
TEST(Url, AgreesWithNodeOnCorpus) {
  auto corpus = load("corpus.json");
  // Guards against a cut-down corpus, which would pass with little tested.
  ASSERT_GE(corpus.size(), 2000u);
  // The base is keyed by its JSON text, so a missing base (null) stays apart from a base that is
  // the string "null", which keeps its quotes.
  std::map<std::pair<std::string, std::string>, nlohmann::json> faults;
  for (const auto& f : load("oracle_faults.json"))
    faults[{f["input"].get<std::string>(), f["base"].dump()}] = f;
  int mismatches = 0;
  std::size_t faults_seen = 0;
  // Taken by value because the expected result may be rewritten below.
  for (auto e : corpus) {
    if (auto f = faults.find({e["input"].get<std::string>(), e["base"].dump()}); f != faults.end()) {
      ++faults_seen;
      EXPECT_EQ(e["result"]["href"], f->second["node"]) << "oracle fault list out of date for " << e["input"];
      if (f->second["href"].is_null()) {
        e["result"] = nullptr;
      } else {
        e["result"]["href"] = f->second["href"];
        // Only href and pathname are corrected; the other accessors keep Node's values. A fault
        // entry with an href must therefore have the path "/".
        e["result"]["pathname"] = "/";
      }
    }
    std::string input = e["input"];
    std::optional<Url> got;
    if (e["base"].is_null()) {
      got = Url::parse(input);
    } else {
      got = Url::parse(input, std::string_view(e["base"].get<std::string>()));
    }
    const auto& want = e["result"];
    std::string where = nlohmann::json(input).dump() + " base " + e["base"].dump();
    if (want.is_null()) {
      if (got) {
        ADD_FAILURE() << where << ": node fails, we give " << got->href();
        ++mismatches;
      }
    } else if (!got) {
      ADD_FAILURE() << where << ": we fail, node gives " << want["href"];
      ++mismatches;
    } else {
      nlohmann::json mine = {{"href", got->href()},         {"origin", got->origin()},
                             {"protocol", got->protocol()}, {"username", got->username()},
                             {"password", got->password()}, {"host", got->host()},
                             {"hostname", got->hostname()}, {"port", got->port_text()},
                             {"pathname", got->pathname()}, {"search", got->search()},
                             {"hash", got->hash()}};
      // Whole objects are compared, so a recorded result needs exactly these eleven members; their
      // order does not matter.
      if (mine != want) {
        ADD_FAILURE() << where << ":\n   ours " << mine.dump() << "\n   node " << want.dump();
        ++mismatches;
      }
    }
    // Stops at the 41st mismatch, so a broad break does not flood the log.
    if (mismatches > 40) FAIL() << "too many mismatches";
  }
  EXPECT_EQ(faults_seen, faults.size()) << "oracle fault list names inputs that are not in the corpus";
}

TEST(Url, HostKindsAndPorts) {
  struct Case {
    const char* input;
    Url::HostKind kind;
    const char* hostname;
    std::optional<std::uint16_t> port;
  };
  // A default port reads as no port, so :80 on http gives nullopt. 0x7f.1 is read as an IPv4
  // number and becomes 127.0.0.1. The same name "localhost" is a domain under http but opaque
  // under a scheme the URL Standard does not treat as special.
  const Case cases[] = {
      {"http://localhost:1420/", Url::HostKind::domain, "localhost", 1420},
      {"http://0x7f.1:80/", Url::HostKind::ipv4, "127.0.0.1", std::nullopt},
      {"http://[0:0::1]/", Url::HostKind::ipv6, "[::1]", std::nullopt},
      {"folian://localhost/index.html", Url::HostKind::opaque, "localhost", std::nullopt},
      {"file:///etc/x", Url::HostKind::empty, "", std::nullopt},
      {"mailto:a@b", Url::HostKind::none, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->hostname(), c.hostname) << c.input;
    EXPECT_EQ(u->port(), c.port) << c.input;
  }
}

// Bytes that are not UTF-8 are taken as U+FFFD, never passed through raw.
TEST(Url, IllFormedUtf8BecomesReplacementCharacter) {
  // 0xFF is invalid alone and 0xC3 lacks its second byte, so each becomes one U+FFFD, written
  // %EF%BF%BD. The "(" after them is not swallowed. In a host the same replacement makes the parse
  // fail.
  auto u = Url::parse("http://a/\xff\xc3(");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/%EF%BF%BD%EF%BF%BD(");
  EXPECT_FALSE(Url::parse("http://\xff/"));
}

}  // namespace
}  // namespace folian
