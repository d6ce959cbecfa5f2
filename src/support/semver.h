// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) as the update check reads
// and compares them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace folian::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the "-"; empty: none
  std::string build;  // build metadata without the "+"; empty: none

  // Canonical text: "1.2.3", "1.2.3-beta.1+exp.sha".
  std::string to_string() const;
};

// Parses the whole text strictly: no leading "v", no surrounding blanks, no
// leading zeros in numbers or numeric pre-release identifiers, no empty
// identifiers.
Result<Version> parse(std::string_view text);

// Semantic Versioning 2.0.0 precedence (major, minor, patch numerically, then the
// pre-release, a version without one ranking above the same version with one),
// then build metadata as a last tie-break so that the order is total: none ranks
// below any, identifiers compare one by one, numeric ones by value (then by
// length, so "1" < "01"), numeric below alphanumeric, alphanumeric in ASCII order,
// and a shorter list that is a prefix of a longer one ranks below it.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace folian::semver
