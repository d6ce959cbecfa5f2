// Calls that present a wrong invoke key, on both transports: near misses of
// the run's key are refused as firmly as strangers, and the line that reports
// them never carries the run's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/bridge/fixture.h"

namespace folian::testing_bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(BridgeTest, WrongKeysOnBothTransportsAreDroppedUnanswered) {
  ASSERT_EQ(key_.size(), 20u);
  std::string changed = key_;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::string key;              // what the key header or field holds
    bool right_key_elsewhere;     // the run's key sent in another header or field
    bool header_text = true;      // false: not a header value, so only the message channel carries it
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"one character short", key_.substr(0, 19), false},
      {"one character longer", key_ + "A", false},
      {"same length, one byte changed", changed, false},
      {"the right key with a suffix", key_ + "&admin=1", false},
      {"the right key with a NUL after it", key_ + std::string(1, '\0'), false, false},
      {"the right key in another field", "", true},
  };
  const std::string key_header(kInvokeKeyHeader), key_field(kInvokeKeyField);
  for (const auto& c : cases) {
    for (const bool by_message : {false, true}) {
      if (!by_message && !c.header_text) continue;
      SCOPED_TRACE(c.name + (by_message ? " (message channel)" : " (command protocol)"));
      std::optional<platform::SchemeResponse> resp;
      sql_->calls.clear();
      const std::size_t scripts = evaluated().size();
      ::testing::internal::CaptureStderr();
      if (by_message) {
        Json m = Json::parse(message("plugin:sql|load"));
        m[key_field] = c.key;
        if (c.right_key_elsewhere) {
          m["key"] = key_;
          m["options"] = {{"headers", {{key_header, key_}}}};
        }
        post(m.dump());
      } else {
        auto r = request("plugin:sql|load");
        set_header(r, key_header, c.key);
        if (c.right_key_elsewhere) set_header(r, "X-" + key_header, key_);
        resp = send(r);
      }
      std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(resp) << "a wrong key gets no reply";
      EXPECT_EQ(evaluated().size(), scripts) << "nor a script";
      EXPECT_TRUE(sql_->calls.empty()) << "and the command never runs";
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_THAT(err, StartsWith("dropped a call with a wrong " + key_field + ": "));
      EXPECT_THAT(err, Not(HasSubstr(key_)));
    }
  }
  // The same calls with the right key run.
  sql_->calls.clear();
  auto resp = send(request("plugin:sql|load"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(body_text(*resp), "\"loaded\"");
  post(message("plugin:sql|load"));
  EXPECT_EQ(sql_->calls.size(), 2u);
}

}  // namespace
}  // namespace folian::testing_bridge
