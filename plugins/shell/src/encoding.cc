/*
 * Turns the bytes a child process writes into text or a byte array for the page. An option string
 * is first resolved through a label table and a table of canonical encodings into an output mode,
 * which then accompanies each unit of output to be converted. Strict UTF-8 can fail with a
 * position, raw bytes are copied, and labelled encodings put U+FFFD in place of malformed input,
 * decoded by code here or by an ICU converter. No decoder state survives a call, so a unit should
 * hold whole characters. The tables are constant, so pointers into them stay valid.
 */
#include "plugins/shell/src/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/utf8.h"

namespace folian::shell {

namespace {

// Does not check the code point: callers must have paired or replaced surrogates and stayed within
// U+10FFFF. For U+20AC the third branch gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// U+FFFD already encoded as UTF-8, so it can be appended without going through append_utf8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Continuation bytes have the top bits 10, which is the range 0x80 to 0xBF.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at i (>0), or the error: error_len (1..3), or 0
// when the input ends inside the sequence.
struct Step {
  bool ok;
  std::size_t len;  // ok: sequence length; error: invalid length, 0 = incomplete
};

// Requires i < s.size(). The input end is tested before each further byte is read, so a cut
// sequence reports 0 while a wrong byte reports how many bytes before it belong to the bad
// sequence. E2 82 at the end gives 0; E2 82 41 gives 2, and the 41 is left to be read as a
// character of its own.
Step utf8_step(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: 0xC3 would otherwise be negative and pass the test for
  // ASCII.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {true, 1};
  std::size_t n = s.size();
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (i + 1 >= n) return {false, 0};
    return is_cont(at(i + 1)) ? Step{true, 2} : Step{false, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (i + 1 >= n) return {false, 0};
    unsigned char b1 = at(i + 1);
    // The second byte carries the extra limits: after E0, values below A0 would be overlong, and
    // after ED, values above 9F would encode the surrogates D800 to DFFF.
    bool second_ok = (b0 == 0xE0) ? (b1 >= 0xA0 && b1 <= 0xBF)
                     : (b0 == 0xED) ? (b1 >= 0x80 && b1 <= 0x9F)
                                    : is_cont(b1);
    if (!second_ok) return {false, 1};
    if (i + 2 >= n) return {false, 0};
    return is_cont(at(i + 2)) ? Step{true, 3} : Step{false, 2};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (i + 1 >= n) return {false, 0};
    unsigned char b1 = at(i + 1);
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would go past
    // U+10FFFF.
    bool second_ok = (b0 == 0xF0) ? (b1 >= 0x90 && b1 <= 0xBF)
                     : (b0 == 0xF4) ? (b1 >= 0x80 && b1 <= 0x8F)
                                    : is_cont(b1);
    if (!second_ok) return {false, 1};
    if (i + 2 >= n) return {false, 0};
    if (!is_cont(at(i + 2))) return {false, 2};
    if (i + 3 >= n) return {false, 0};
    return is_cont(at(i + 3)) ? Step{true, 4} : Step{false, 3};
  }
  // Reached by a stray continuation byte, C0, C1, and F5 to FF; none can start a sequence, so just
  // that one byte is invalid.
  return {false, 1};
}

// ---- labels ---------------------------------------------------------------

struct LabelEntry {
  // Must be lower case, since the lookup lowers its input and then compares exactly.
  std::string_view label;
  // Must equal a name in kEncodings, letter case included; otherwise the label resolves to
  // nothing.
  std::string_view encoding;
};

// Every label of the WHATWG Encoding Standard, sorted by label.
constexpr LabelEntry kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Canonical encodings, with the ICU converter that decodes each one (empty:
// decoded here).
struct EncodingEntry {
  // encoding_for_label hands out the address of this member, so it must live as long as any
  // OutputEncoding that holds it.
  Encoding encoding;
  // Used only for encodings that decode_with has no branch of its own for.
  const char* icu;
};

// Several encodings may share a converter: ISO-8859-8 and ISO-8859-8-I map bytes to the same
// characters and differ in text direction, which decoding does not touch.
const EncodingEntry kEncodings[] = {
    {{"UTF-8"}, ""},
    {{"IBM866"}, "ibm-866"},
    {{"ISO-8859-2"}, "ISO-8859-2"},
    {{"ISO-8859-3"}, "ISO-8859-3"},
    {{"ISO-8859-4"}, "ISO-8859-4"},
    {{"ISO-8859-5"}, "ISO-8859-5"},
    {{"ISO-8859-6"}, "ISO-8859-6"},
    {{"ISO-8859-7"}, "ISO-8859-7"},
    {{"ISO-8859-8"}, "ISO-8859-8"},
    {{"ISO-8859-8-I"}, "ISO-8859-8"},
    {{"ISO-8859-10"}, "ISO-8859-10"},
    {{"ISO-8859-13"}, "ISO-8859-13"},
    {{"ISO-8859-14"}, "ISO-8859-14"},
    {{"ISO-8859-15"}, "ISO-8859-15"},
    {{"ISO-8859-16"}, ""},
    {{"KOI8-R"}, "KOI8-R"},
    {{"KOI8-U"}, "KOI8-U"},
    {{"macintosh"}, "macintosh"},
    {{"windows-874"}, "windows-874-2000"},
    {{"windows-1250"}, "windows-1250"},
    {{"windows-1251"}, "windows-1251"},
    {{"windows-1252"}, "windows-1252"},
    {{"windows-1253"}, "windows-1253"},
    {{"windows-1254"}, "windows-1254"},
    {{"windows-1255"}, "windows-1255"},
    {{"windows-1256"}, "windows-1256"},
    {{"windows-1257"}, "windows-1257"},
    {{"windows-1258"}, "windows-1258"},
    {{"x-mac-cyrillic"}, "x-mac-cyrillic"},
    {{"GBK"}, "gb18030"},  // the standard decodes GBK with the gb18030 decoder
    {{"gb18030"}, "gb18030"},
    {{"Big5"}, "Big5-HKSCS"},
    {{"EUC-JP"}, "EUC-JP"},
    {{"ISO-2022-JP"}, "ISO-2022-JP"},
    {{"Shift_JIS"}, "windows-31j"},
    {{"EUC-KR"}, "windows-949"},
    {{"replacement"}, ""},
    {{"UTF-16BE"}, ""},
    {{"UTF-16LE"}, ""},
    {{"x-user-defined"}, ""},
};

// The comparison is exact, so callers pass a canonical name and not a label. The result points
// into the static table, or is null for an unknown name.
const EncodingEntry* entry_named(std::string_view name) {
  for (const auto& e : kEncodings)
    if (e.encoding.name == name) return &e;
  return nullptr;
}

// ISO-8859-16 is missing from the ICU data on this platform: its upper half.
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Joins byte pairs into units and holds a lead surrogate back until the next unit shows whether it
// is paired. In little endian, 3D D8 00 DE gives D83D and DE00, hence 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty input. With an odd length,
  // i stops on the last byte, which the check after the loop relies on.
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(*lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The waiting lead had no trail. Only the lead is replaced; the current unit still goes
      // through the tests below, so D800 0041 gives U+FFFD and then "A".
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail surrogate with no lead before it.
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  // A lead still waiting, an odd last byte, or both together end the input as one incomplete
  // sequence, so one replacement is written and not two.
  if (lead || i < bytes.size()) out += kReplacement;
  return out;
}

// ICU calls this for input it cannot map or finds malformed. Clearing the error tells the
// converter to carry on after the bad sequence; left set, it would end the conversion there.
void to_u_replace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                  UErrorCode* err) {
  // Reasons up to UCNV_IRREGULAR concern input; the later ones are notices about the converter
  // itself and must not write output.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  static const UChar fffd = 0xFFFD;
  // Writing through the callback helper lets ICU keep the unit for the next turn if the target
  // buffer is already full.
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

// Opens a converter for this one call, so shift states of encodings such as ISO-2022-JP start
// afresh each time. The converter writes UTF-16 in turns of at most 4096 units, and each turn is
// re-encoded as UTF-8 before the buffer is used again.
std::string decode_icu(const char* name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  // The deleter closes the converter on each way out of the function.
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(name, &status), ucnv_close);
  // If ICU has no converter of this name, the bytes are read as UTF-8 with replacement, so the
  // caller still gets well-formed text.
  if (U_FAILURE(status) || !conv) return utf8_lossy(bytes);
  // ICU's default substitution can write U+001A for some converters; this callback gives U+FFFD
  // for all of them.
  ucnv_setToUCallBack(conv.get(), to_u_replace, nullptr, nullptr, nullptr, &status);
  std::string out;
  // Only a starting capacity, since one byte may need three: 0x80 in windows-1252 is the euro
  // sign.
  out.reserve(bytes.size() * 2);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  UChar buf[4096];
  // A surrogate pair can straddle two turns of the buffer: a lead unit at the
  // end of one turn waits for the first unit of the next.
  char32_t lead = 0;
  // The converter advances src and target itself, so another turn resumes where the last one
  // stopped.
  for (;;) {
    UChar* target = buf;
    // ICU functions return at once when handed a failed status, so an overflow left from the
    // previous turn would stop all further conversion.
    status = U_ZERO_ERROR;
    // Flush is true on each turn because the whole input is present from the start; a sequence cut
    // off at the end is then reported to the callback and not held for more bytes.
    ucnv_toUnicode(conv.get(), &target, buf + 4096, &src, src_end, nullptr, /*flush=*/true, &status);
    // UTF-16 to UTF-8, pairing surrogates.
    for (UChar* p = buf; p < target; ++p) {
      char32_t cp = *p;
      // Zero can mean "none waiting" because a stored lead lies in D800 to DBFF.
      if (lead) {
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (cp - 0xDC00));
          lead = 0;
          continue;
        }
        // The lead was not followed by a trail: it is replaced, and the current unit is then
        // handled on its own.
        append_utf8(out, 0xFFFD);
        lead = 0;
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        lead = cp;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) cp = 0xFFFD;
      append_utf8(out, cp);
    }
    // Overflow means only that the buffer filled before the output ended. Any other status,
    // success or failure, ends the loop with the text gathered so far.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  // A lead at the very end has no later unit to pair with.
  if (lead) append_utf8(out, 0xFFFD);
  return out;
}

}  // namespace

// Which alternative the variant holds decides the JSON type, so empty text gives an empty string
// and empty bytes an empty array.
Json buffer_to_json(const Buffer& b) {
  if (const auto* s = std::get_if<std::string>(&b)) return Json(*s);
  Json arr = Json::array();
  for (auto byte : std::get<Bytes>(b)) arr.push_back(byte);
  return arr;
}

// The view borrows from the buffer: it must not outlive it or be used after the buffer changes, so
// do not pass a temporary and keep the result.
std::string_view buffer_bytes(const Buffer& b) {
  if (const auto* s = std::get_if<std::string>(&b)) return *s;
  const auto& v = std::get<Bytes>(b);
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// At the top of the loop i stands at the start of a sequence, and everything before it is valid.
// For 61 C3 the scan stops at i = 1 with an incomplete sequence: valid_up_to is 1 and error_len
// stays unset.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  // Output is mostly ASCII: runs of it are passed eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* data = bytes.data();
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint64_t word;
    while (i + sizeof word <= bytes.size()) {
      // memcpy allows a read at any alignment. Byte order does not matter, since the mask tests
      // the top bit of all eight bytes alike.
      std::memcpy(&word, data + i, sizeof word);
      // Some byte in the word is not ASCII, but not necessarily the first; the code below moves on
      // one character and the word scan is then tried again.
      if (word & kHighBits) break;
      i += sizeof word;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Step st = utf8_step(bytes, i);
    if (!st.ok) {
      Utf8Error e;
      e.valid_up_to = i;
      // Left unset for length 0, which is how Utf8Error tells input that ended too early from
      // input that is wrong.
      if (st.len) e.error_len = st.len;
      return e;
    }
    i += st.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) { return to_well_formed_utf8(bytes); }

// Trims, lowers and scans the table, so " Latin1 " becomes "latin1" and yields the windows-1252
// entry. The scan is linear and does not depend on the table's order.
const Encoding* encoding_for_label(std::string_view label) {
  auto is_ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!label.empty() && is_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ws(label.back())) label.remove_suffix(1);
  // The labels in the table are all shorter than this limit, so longer text is refused before it
  // is copied.
  if (label.empty() || label.size() > 32) return nullptr;
  std::string lower(label);
  // Lowered by hand for ASCII only, so the result does not depend on the process locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& l : kLabels) {
    if (l.label == lower) {
      const EncodingEntry* e = entry_named(l.encoding);
      return e ? &e->encoding : nullptr;
    }
  }
  return nullptr;
}

// Looks the encoding up again by name, so an Encoding built elsewhere works if its name is
// canonical; an unknown name falls back to UTF-8 with replacement.
std::string decode_with(const Encoding& enc, std::string_view bytes) {
  const EncodingEntry* entry = entry_named(enc.name);
  if (!entry) return utf8_lossy(bytes);
  if (enc.name == "UTF-8") return utf8_lossy(bytes);
  if (enc.name == "UTF-16LE") return decode_utf16(bytes, false);
  if (enc.name == "UTF-16BE") return decode_utf16(bytes, true);
  // This encoding decodes nothing: any input that is not empty becomes a single U+FFFD, whatever
  // its length. Labels such as "hz-gb-2312" lead here.
  if (enc.name == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (enc.name == "x-user-defined") {
    std::string out;
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // The upper half goes to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
      append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
  }
  if (enc.name == "ISO-8859-16") {
    std::string out;
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // Bytes below A0 equal their code points, C1 controls included. A4 reads index 4, U+20AC.
      append_utf8(out, b < 0xA0 ? b : kIso8859_16High[b - 0xA0]);
    }
    return out;
  }
  return decode_icu(entry->icu, bytes);
}

// Leaving the option out and passing "utf-8" differ: the first fails on malformed output, the
// second replaces it and drops a leading mark.
Result<OutputEncoding, Error> output_encoding(const std::optional<std::string>& option) {
  if (!option) return OutputEncoding::utf8();
  // Tested before the labels and with exact case; "RAW" goes on to the label lookup and is refused
  // there.
  if (*option == "raw") return OutputEncoding::raw();
  const Encoding* e = encoding_for_label(*option);
  if (!e) return Error::unknown_encoding(*option);
  return OutputEncoding::labelled(e);
}

// The mode alone decides whether this can fail: only the strict UTF-8 case returns an error. The
// result owns a copy, so the input may be reused afterwards.
Result<Buffer, Utf8Error> to_buffer(std::string_view bytes, const OutputEncoding& enc) {
  switch (enc.kind) {
    case OutputEncoding::Kind::Raw:
      return Buffer(Bytes(bytes.begin(), bytes.end()));
    case OutputEncoding::Kind::Utf8:
      if (auto err = validate_utf8(bytes)) return *err;
      return Buffer(std::string(bytes));
    case OutputEncoding::Kind::Labelled: {
      std::string_view name = enc.encoding->name;
      std::string_view bom;
      if (name == "UTF-8") bom = "\xEF\xBB\xBF";
      else if (name == "UTF-16LE") bom = "\xFF\xFE";
      else if (name == "UTF-16BE") bom = "\xFE\xFF";
      // Only the mark of the named encoding is dropped: FF FE in front of UTF-16BE text stays and
      // is decoded like other input. It is removed at most once per call.
      if (!bom.empty() && bytes.substr(0, bom.size()) == bom) bytes.remove_prefix(bom.size());
      return Buffer(decode_with(*enc.encoding, bytes));
    }
  }
  // Not reached for the three declared kinds; it gives the function a value on the path after the
  // switch.
  return Buffer(std::string());
}

}  // namespace folian::shell
