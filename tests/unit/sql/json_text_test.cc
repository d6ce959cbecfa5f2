// The answers are written as JSON text directly. Strings must come out byte
// for byte as the JSON library prints them; numbers may be spelled otherwise
// (shortest round-trip digits) but must read back as the same values, floats
// as floats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "services/sql/json_text.h"
#include "sql_test_util.h"

namespace folian::sql {
namespace {

std::string real_text(double v) {
  JsonWriter w;
  w.real(v);
  return w.take();
}

std::string string_text(const std::string& s) {
  JsonWriter w;
  w.string(s);
  return w.take();
}

std::string result_text(const std::string& s) {
  JsonWriter w;
  w.text_or_null(s);
  return w.take();
}

// The same JSON value, kinds included (a float is not an integer), floats bit
// for bit (-0.0 is not 0.0).
::testing::AssertionResult same_value(const Json& got, const Json& want) {
  if (got.is_number_integer() && want.is_number_integer()) {  // signed or not, as the reader picked
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.dump() << " != " << want.dump();
  }
  if (got.type() != want.type()) {
    return ::testing::AssertionFailure() << got.dump() << " is a " << got.type_name() << ", " << want.dump() << " a "
                                         << want.type_name();
  }
  if (got.is_number_float()) {
    if (std::bit_cast<std::uint64_t>(got.get<double>()) == std::bit_cast<std::uint64_t>(want.get<double>()))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.dump() << " != " << want.dump();
  }
  if (got.is_structured()) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      if (got.is_object() && g.key() != w.key()) return ::testing::AssertionFailure() << g.key() << " != " << w.key();
      auto r = same_value(*g, *w);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.dump() << " != " << want.dump();
}

// Our text read back against the library's own text of the value.
::testing::AssertionResult reads_as_library(const std::string& ours, const Json& value) {
  Json got;
  try {
    got = Json::parse(ours);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "unparsable " << ours << ": " << e.what();
  }
  return same_value(got, Json::parse(value.dump()));
}

TEST(JsonText, RealsReadBackAsTheSameFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.0, -0.0, 1.0, -1.0, 5.0, 0.5, -3.5, 0.1, 1.0 / 3, 123456.789, 1e-5, 1e-4, 0.001, 2.5e-4, 1e14,
                   999999999999999.0, -999999999999999.0, 1e15, -1e15, 1e15 + 2, 4.5e15, 9007199254740992.0,
                   9007199254740993.0, 1e21, 1e22, 1.5e300, 1e300, -1e300, 5e-324, 2.2250738585072014e-308,
                   std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                   static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                   static_cast<double>(std::numeric_limits<std::int64_t>::max()), 18446744073709551616.0}) {
    EXPECT_TRUE(reads_as_library(real_text(v), Json(v))) << real_text(v);
  }
  // Whole numbers below 10^15 keep the form the page has always had.
  EXPECT_EQ(real_text(-0.0), "-0.0");
  EXPECT_EQ(real_text(5.0), "5.0");
  EXPECT_EQ(real_text(999999999999999.0), "999999999999999.0");
  // Digits alone would read as an integer.
  EXPECT_EQ(real_text(1e15 + 2), "1000000000000002.0");
  // Not finite: null, as the library prints it.
  for (double v : {inf, -inf, std::nan(""), -std::nan("")}) {
    EXPECT_EQ(real_text(v), "null");
    EXPECT_EQ(Json(v).dump(), "null");
  }

  // Whole numbers (printed without the general printer) and any bit pattern.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double whole = static_cast<double>(static_cast<std::int64_t>(random() % 2000000000000000ULL) - 1000000000000000LL);
    ASSERT_EQ(real_text(whole), Json(whole).dump()) << whole;
    double any = std::bit_cast<double>(random());
    if (std::isfinite(any)) {
      ASSERT_TRUE(reads_as_library(real_text(any), Json(any)));
    }
  }
}

TEST(JsonText, IntegersPrintAsTheLibraryPrintsThem) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 53, (std::int64_t{1} << 53) + 1,
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    JsonWriter w;
    w.integer(v);
    EXPECT_EQ(w.take(), Json(v).dump());
  }
  JsonWriter w;
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.take(), Json(std::numeric_limits<std::uint64_t>::max()).dump());
}

TEST(JsonText, StringsEscapeAsTheLibraryEscapesThem) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "", "plain", every_ascii, "tëxt ☃ 😀", "\x7f", "ends with a quote\"", "\\\\\"\"\n\n\t\x01\x1f",
      // Escapes and multi-byte characters on and around the 16-byte steps of the scan.
      "123456789abcdef\"", "123456789abcdef0\"", "123456789abcdef0\x02" "abcdefg\\",
      std::string(15, 'a') + '\n' + std::string(17, 'b'), std::string(15, 'a') + "é" + std::string(16, 'b') + "😀",
      std::string(31, 'c') + "\"\"" + std::string(14, 'd'), "\"" + std::string(40, 'e') + "\x1f",
  };
  for (const auto& s : cases) {
    EXPECT_EQ(string_text(s), Json(s).dump()) << s;
    EXPECT_EQ(result_text(s), Json(s).dump()) << s;
  }

  // Longer than the step the buffer grows by, and escapes that outgrow the
  // room first set aside.
  const std::string quotes(JsonWriter::step + 3, '"');
  EXPECT_EQ(string_text(quotes), Json(quotes).dump());
  std::string mixed;
  for (std::size_t i = 0; i < 3 * JsonWriter::step; ++i) mixed += i % 97 == 0 ? "\x03" : i % 89 == 5 ? "é" : "x";
  EXPECT_EQ(result_text(mixed), Json(mixed).dump());

  // Names that are not UTF-8 are repaired as the library repairs them.
  const std::string broken = "a\xff" "b\xc3";
  EXPECT_EQ(json_string_text(broken), Json(broken).dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(json_string_text("k\"\n"), Json("k\"\n").dump());
}

// A result's text that is not UTF-8 is null, wherever the fault lies, and
// nothing of the part written before it stays.
TEST(JsonText, ResultTextThatIsNotUtf8IsNull) {
  const std::string faults[] = {
      "\xff", "\x80", "\xc3", "\xc3(", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xe2\x82",  // cut short at the end
  };
  for (const auto& fault : faults) {
    for (std::size_t at : {0, 1, 15, 16, 17, 40}) {
      std::string text = std::string(at, 'q') + "\"" + fault + std::string(at % 3, 'r');
      JsonWriter w;
      w.raw('[');
      w.text_or_null(text);
      w.raw(',');
      w.text_or_null("ok\n");
      w.raw(']');
      EXPECT_EQ(w.take(), "[null,\"ok\\n\"]") << at;
    }
  }
  // Checked the same as the library's own check.
  EXPECT_FALSE(valid_utf8(reinterpret_cast<const unsigned char*>("\xed\xa0\x80"), 3));
  EXPECT_TRUE(valid_utf8(reinterpret_cast<const unsigned char*>("\xf4\x8f\xbf\xbf"), 4));
  EXPECT_EQ(result_text("\xf4\x8f\xbf\xbf"), Json("\xf4\x8f\xbf\xbf").dump());
}

TEST(JsonText, AWriterKeepsItsBufferAcrossTexts) {
  JsonWriter w;
  const std::string big(JsonWriter::step * 5 / 2, 'z');
  for (int round = 0; round < 3; ++round) {
    w.raw('[');
    w.string(big);
    w.raw(',');
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.raw(',');
    w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
    w.raw(',');
    const unsigned char bytes[] = {0, 9, 10, 99, 100, 255};
    w.bytes(bytes, sizeof bytes);
    w.raw(']');
    std::string expected = "[\"";
    expected.append(big).append("\",-9223372036854775808,18446744073709551615,[0,9,10,99,100,255]]");
    EXPECT_EQ(w.take(), expected);
    // A small text after a large one, and a reserve that moves what is written.
    w.raw("[1,");
    w.reserve(4 * JsonWriter::step);
    w.string("x");
    w.raw(']');
    EXPECT_EQ(w.take(), "[1,\"x\"]");
  }
  w.raw('x');
  w.clear();
  EXPECT_EQ(w.take(), "");
  // A text that is cleared instead of taken leaves no large buffer behind.
  w.string(std::string(4 << 20, 'y'));
  EXPECT_GT(w.capacity(), 4u << 20);
  w.clear();
  EXPECT_LE(w.capacity(), JsonWriter::kept_capacity);
  w.raw("[]");
  EXPECT_EQ(w.take(), "[]");
}

// A result far larger than the first rows' reserve, with every control
// character, quotes, backslashes, reals and integers, reads the same as the
// tree of the same rows.
TEST(JsonText, ALargeResultMatchesTheTreeOfItsRows) {
  testing::TempFolder temp;
  SqlService service(temp.path);
  testing::Sync sql(service);
  const std::string db = "sqlite:big.sqlite";
  ASSERT_TRUE(sql.load(db).ok());
  const int rows = 4000;
  auto r = sql.select(db,
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
                      "SELECT i, char(i % 128) || substr(printf('%.300c', 'x'), 1, i % 300) || '\"\\' AS t, i * 0.1 AS r, "
                      "-i AS i FROM n");
  ASSERT_TRUE(r.ok()) << r.error();
  Json expected = Json::array();
  for (int i = 0; i < rows; ++i) {
    Json row = Json::object();
    row["i"] = -i;
    std::string t(1, static_cast<char>(i % 128));
    t.append(static_cast<std::size_t>(i % 300), 'x').append("\"\\");
    row["t"] = std::move(t);
    row["r"] = i * 0.1;
    expected.push_back(std::move(row));
  }
  EXPECT_GT(r.value().text.size(), 4 * JsonWriter::step);
  EXPECT_TRUE(same_value(Json::parse(r.value().text), expected));
}

}  // namespace
}  // namespace folian::sql
