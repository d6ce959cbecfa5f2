/*
 * Checks how output bytes of a child process become text or raw bytes, and how both look as JSON.
 * output_encoding turns the caller's option into an OutputEncoding, and to_buffer applies it to
 * the bytes. The tests keep apart three behaviours: strict UTF-8, which fails on a fault; a
 * labelled encoding, which puts U+FFFD in its place; and raw, which keeps the bytes.
 */
#include <gtest/gtest.h>

#include "plugins/shell/src/encoding.h"

namespace folian::shell {
namespace {

// Folds both outcomes into one string so that a table needs a single expected column. It works
// only for encodings that yield text, since std::get throws when the buffer holds Bytes.
std::string text_of(std::string_view bytes, const OutputEncoding& enc) {
  auto r = to_buffer(bytes, enc);
  if (!r.ok()) return "error: " + r.error().text();
  return std::get<std::string>(r.value());
}

OutputEncoding label(const char* l) { return output_encoding(std::string(l)).value(); }

TEST(ShellEncoding, OptionSelectsEncoding) {
  // No option gives the strict kind, whereas the label "UTF-8" gives Labelled with UTF-8. The
  // difference matters for faulty input, which the first refuses and the second repairs.
  EXPECT_EQ(output_encoding(std::nullopt)->kind, OutputEncoding::Kind::Utf8);
  EXPECT_EQ(output_encoding(std::string("raw"))->kind, OutputEncoding::Kind::Raw);
  // Labels are matched without regard to case or surrounding ASCII whitespace, and several may
  // share one encoding, as latin1 does with windows-1252.
  const std::pair<const char*, const char*> labels[] = {
      {" UTF-8 ", "UTF-8"},         {"UTF8", "UTF-8"},         {"latin1", "windows-1252"},
      {"\tutf-16\n", "UTF-16LE"},   {"UTF-16BE", "UTF-16BE"},  {"sjis", "Shift_JIS"},
      {"gb2312", "GBK"},            {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
  };
  for (const auto& [l, name] : labels) {
    auto e = output_encoding(std::string(l));
    ASSERT_TRUE(e.ok()) << l;
    EXPECT_EQ(e->kind, OutputEncoding::Kind::Labelled);
    EXPECT_EQ(e->encoding->name, name) << l;
  }
  // "raw" is compared exactly: with other capitals or a leading space it counts as an unknown
  // label. The message repeats the input unchanged.
  for (const char* bad : {"RAW", "Raw", " raw", "utf-7", "", "utf\xC2\xA0" "8"}) {
    auto e = output_encoding(std::string(bad));
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().text(), std::string("unknown encoding ") + bad);
  }
}

TEST(ShellEncoding, StrictUtf8) {
  // "Incomplete" means the input ended inside a sequence that could still have been finished;
  // "invalid" means a byte broke it, and gives the length of the bad part. So E2 82 at the end is
  // incomplete, but E2 82 41 is invalid over 2 bytes. In the last row the index is 2 bytes for the
  // first character plus 16 ASCII bytes, 18.
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n", "abc\n"},
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},  // the mark stays, as U+FEFF
      {"abc\xFF", "error: invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xC3\x28", "error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"hello\xE2", "error: incomplete utf-8 byte sequence from index 5"},
      {"x\xE2\x82", "error: incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82\x41", "error: invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98\x41", "error: invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "error: invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\x80", "error: invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      // Long ASCII runs are checked a word at a time: faults inside, right
      // after and between whole words keep their exact index.
      {"0123456789abcdef\xE2\x82\xAC" "0123456789\n", "0123456789abcdef\xE2\x82\xAC" "0123456789\n"},
      {"01234567\xFF", "error: invalid utf-8 sequence of 1 bytes from index 8"},
      {"0123456789abcde\xFF" "0123456789", "error: invalid utf-8 sequence of 1 bytes from index 15"},
      {"\xC3\xA9" "0123456789abcdef\xC3", "error: incomplete utf-8 byte sequence from index 18"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text_of(in, OutputEncoding::utf8()), out);
}

TEST(ShellEncoding, LabelledDecodingAndMarks) {
  // The UTF-16 rows contain zero bytes, so those strings are built with an explicit length; a
  // plain literal would stop at the first zero.
  const struct {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "\xEF\xBB\xBF" "ab", "ab"},
      {"utf-8", "abc\xFF\n", "abc\xEF\xBF\xBD\n"},
      {"utf-8", "\xEF\xBB" "a", "\xEF\xBF\xBD" "a"},  // a partial mark stays and decodes to one U+FFFD
      {"utf-16le", std::string("\xFF\xFE" "a\0", 4), "a"},
      {"utf-16le", std::string("\xEF\xBB\xBF\0", 4), "\xEB\xAF\xAF\xC2\xBF"},  // not its mark: kept, decoded
      {"utf-16be", std::string("\xFE\xFF\0a", 4), "a"},
      {"utf-16be", std::string("\0a\xD8\x3D", 4), "a\xEF\xBF\xBD"},  // lone lead surrogate at the end
      {"latin1", "caf\xE9\x80", "caf\xC3\xA9\xE2\x82\xAC"},
      {"iso-8859-16", "\xA4\xAA", "\xE2\x82\xAC\xC8\x98"},
      {"koi8-r", "\xC1", "\xD0\xB0"},
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"iso-2022-kr", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.bytes, label(c.label)), c.text) << c.label;
  // A character outside the basic plane whose two UTF-16 units fall on either
  // side of the decoder's buffer turn is still one character.
  for (std::size_t pad : {4094u, 4095u, 4096u}) {
    const std::string ascii(pad, 'a');
    EXPECT_EQ(text_of(ascii + "\x94\x39\xFC\x36", label("gb18030")), ascii + "\xF0\x9F\x98\x80") << pad;
  }
}

TEST(ShellEncoding, RawAndJsonForms) {
  auto r = to_buffer("hi", OutputEncoding::raw());
  ASSERT_TRUE(r.ok());
  // Raw output serialises as an array of numbers and text as an escaped JSON string, which lets
  // the receiver tell them apart by type.
  EXPECT_EQ(buffer_to_json(r.value()).dump(), "[104,105]");
  EXPECT_EQ(buffer_to_json(Buffer(std::string("a\"b"))).dump(), "\"a\\\"b\"");
  EXPECT_EQ(buffer_bytes(Buffer(Bytes{0, 255})), std::string("\0\xFF", 2));
  // The cut-off sequence F0 9F becomes one U+FFFD, not one for each byte.
  EXPECT_EQ(utf8_lossy("a\xF0\x9F" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace folian::shell
