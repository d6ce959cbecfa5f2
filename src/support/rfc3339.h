// Dates and times with a UTC offset in the RFC 3339 form
// ("2024-05-01T10:00:00Z", "2024-05-01T12:30:00.25+02:00").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::rfc3339 {

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" may be
// lower case. The day must exist in its month. A leap second (":60") is read as
// the last nanosecond of its minute. Digits of the fraction past nine are
// dropped.
Result<DateTime> parse(std::string_view text);

// Writes the form back: "Z" for a zero offset, a fraction only when it is not
// zero, without trailing zeros. Fails when a field is out of the range that the
// form can express (a year outside 0 to 9999, an offset not in whole minutes or
// of a day or more).
Result<std::string> format(const DateTime& value);

}  // namespace folian::rfc3339
