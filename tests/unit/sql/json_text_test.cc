// The answers are written as JSON text directly; they must read exactly as
// the JSON library prints the same values, whatever the bytes and numbers.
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

TEST(JsonText, RealsPrintAsTheLibraryPrintsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {0.0, -0.0, 1.0, -1.0, 5.0, 0.5, -3.5, 0.1, 1.0 / 3, 123456.789, 1e-5, 2.5e-4, 999999999999999.0,
                   -999999999999999.0, 1e15, -1e15, 1e15 + 2, 9007199254740992.0, 9007199254740993.0, 1e21, 1e300,
                   -1e300, 5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(),
                   static_cast<double>(std::numeric_limits<std::int64_t>::min())}) {
    EXPECT_EQ(real_text(v), Json(v).dump()) << v;
  }
  EXPECT_EQ(real_text(-0.0), "-0.0");
  EXPECT_EQ(real_text(5.0), "5.0");
  EXPECT_EQ(real_text(inf), "null");
  EXPECT_EQ(real_text(-inf), "null");
  EXPECT_EQ(real_text(std::nan("")), "null");

  // Whole numbers (printed without the general printer) and any bit pattern.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double whole = static_cast<double>(static_cast<std::int64_t>(random() % 2000000000000000ULL) - 1000000000000000LL);
    ASSERT_EQ(real_text(whole), Json(whole).dump()) << whole;
    double any = std::bit_cast<double>(random());
    if (std::isfinite(any)) {
      ASSERT_EQ(real_text(any), Json(any).dump()) << any;
    }
  }
}

TEST(JsonText, StringsEscapeAsTheLibraryEscapesThem) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "", "plain", every_ascii, "tëxt ☃ 😀", "\x7f", "ends with a quote\"", "\\\\\"\"\n\n\t\x01\x1f",
      // Escapes on and around the eight-byte steps of the scan.
      "1234567\"", "12345678\"", "123456789\x02" "abcdefg\\", std::string(15, 'a') + '\n' + std::string(9, 'b'),
  };
  for (const auto& s : cases) EXPECT_EQ(string_text(s), Json(s).dump()) << s;

  // Longer than a buffer, and escapes that outgrow the room first set aside.
  const std::string quotes(JsonWriter::chunk_size + 3, '"');
  EXPECT_EQ(string_text(quotes), Json(quotes).dump());
  std::string mixed;
  for (std::size_t i = 0; i < 3 * JsonWriter::chunk_size; ++i) mixed.push_back(i % 97 == 0 ? '\x03' : 'x');
  EXPECT_EQ(string_text(mixed), Json(mixed).dump());

  // Names that are not UTF-8 are repaired as the library repairs them.
  const std::string broken = "a\xff" "b\xc3";
  EXPECT_EQ(json_string_text(broken), Json(broken).dump(-1, ' ', false, Json::error_handler_t::replace));
  EXPECT_EQ(json_string_text("k\"\n"), Json("k\"\n").dump());
}

TEST(JsonText, AWriterKeepsItsBuffersAcrossTexts) {
  JsonWriter w;
  const std::string big(JsonWriter::chunk_size * 5 / 2, 'z');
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
  }
  w.raw('x');
  w.clear();
  EXPECT_EQ(w.take(), "");
}

// A result far larger than one buffer, with every control character, quotes,
// backslashes, reals and integers, reads the same as the tree of the same rows.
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
  EXPECT_GT(r.value().text.size(), 2 * JsonWriter::chunk_size);
  EXPECT_EQ(r.value().text, expected.dump());
}

}  // namespace
}  // namespace folian::sql
