/*
 * Converts between RFC 3339 text and DateTime in both directions. parse() moves one Reader over
 * the text from left to right, and the first failing step returns its message through the
 * FOLIAN_TRY macros. The calendar and clock ranges are checked only after the whole text has been
 * read, so a syntax error is reported ahead of a day or hour out of range. format() repeats the
 * range checks because a caller can fill a DateTime by hand.
 */
#include "support/rfc3339.h"

#include <cstdio>

namespace folian::rfc3339 {
namespace {

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so callers must have checked that it is 1 to 12 first.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return days[month - 1];
}

// A cursor over the text. pos_ moves only past accepted characters, so the offsets in messages are
// zero-based byte positions of the offending character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly count digits, so "5" is not accepted for a two-digit field. The callers ask for
  // at most four, which cannot overflow an int.
  Result<int> digits(std::size_t count, const char* what) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return error(std::string("unexpected end of input while reading the ") + what);
      char c = text_[pos_];
      if (c < '0' || c > '9') return error(std::string("expected a digit in the ") + what + " at offset " + std::to_string(pos_));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> literal(char expected, const char* after) {
    if (pos_ >= text_.size()) return error(std::string("unexpected end of input after the ") + after);
    if (text_[pos_] != expected) {
      return error(std::string("expected '") + expected + "' after the " + after + " at offset " + std::to_string(pos_));
    }
    ++pos_;
    return success();
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false, because it indexes without a check.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<DateTime> parse(std::string_view text) {
  Reader r(text);
  DateTime t;
  FOLIAN_TRY(t.year, r.digits(4, "year"));
  FOLIAN_TRY_VOID(r.literal('-', "year"));
  FOLIAN_TRY(t.month, r.digits(2, "month"));
  FOLIAN_TRY_VOID(r.literal('-', "month"));
  FOLIAN_TRY(t.day, r.digits(2, "day"));
  if (r.at_end()) return error("unexpected end of input after the date: a time is required");
  if (r.peek() != 'T' && r.peek() != 't') {
    return error("expected 'T' between the date and the time at offset " + std::to_string(r.pos()));
  }
  r.skip();
  FOLIAN_TRY(t.hour, r.digits(2, "hour"));
  FOLIAN_TRY_VOID(r.literal(':', "hour"));
  FOLIAN_TRY(t.minute, r.digits(2, "minute"));
  FOLIAN_TRY_VOID(r.literal(':', "minute"));
  FOLIAN_TRY(t.second, r.digits(2, "second"));
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    std::size_t count = 0;
    std::uint32_t nanos = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Nine digits reach at most 999,999,999, which fits 32 bits. Later digits are still consumed
      // and counted, but cut off without rounding.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return error("expected a digit in the fraction of a second at offset " + std::to_string(r.pos()));
    // Scales short fractions to nanoseconds: ".25" gives 25 with count 2, then seven
    // multiplications by ten make 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    t.nanosecond = nanos;
  }
  if (r.at_end()) return error("unexpected end of input: a UTC offset is required");
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
    t.offset_seconds = 0;
  } else if (r.peek() == '+' || r.peek() == '-') {
    int sign = r.peek() == '-' ? -1 : 1;
    r.skip();
    FOLIAN_TRY(int oh, r.digits(2, "offset hour"));
    FOLIAN_TRY_VOID(r.literal(':', "offset hour"));
    FOLIAN_TRY(int om, r.digits(2, "offset minute"));
    if (oh > 23) return error("the offset hour is out of range");
    if (om > 59) return error("the offset minute is out of range");
    // The sign applies to hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800.
    t.offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return error("expected 'Z' or a UTC offset at offset " + std::to_string(r.pos()));
  }
  if (!r.at_end()) return error("unexpected trailing characters at offset " + std::to_string(r.pos()));

  if (t.month < 1 || t.month > 12) return error("the month is out of range");
  // Relies on the month check above, since days_in_month() would otherwise index outside its
  // table.
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return error("the day is out of range");
  if (t.hour > 23) return error("the hour is out of range");
  if (t.minute > 59) return error("the minute is out of range");
  if (t.second > 60) return error("the second is out of range");
  // DateTime has no second 60 that format() would accept, so the value is clamped and any fraction
  // that was read is replaced.
  if (t.second == 60) {
    t.second = 59;
    t.nanosecond = 999'999'999;
  }
  return t;
}

Result<std::string> format(const DateTime& t) {
  // The month is tested before days_in_month() uses it, and the short-circuit keeps that order.
  if (t.year < 0 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.nanosecond > 999'999'999) {
    return error("the date and time are out of the range of the form");
  }
  if (t.offset_seconds % 60 != 0 || t.offset_seconds <= -86400 || t.offset_seconds >= 86400) {
    return error("the UTC offset cannot be written in whole minutes of less than a day");
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // 250,000,000 prints as "250000000" and is trimmed to ".25". Padding to nine digits keeps
  // leading zeros, so 5,000,000 becomes ".005".
  if (t.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(t.nanosecond));
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    // The sign is written separately from the magnitude, so -1800 becomes "-00:30". Dividing the
    // negative value would lose the sign in the zero hour.
    int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace folian::rfc3339
