// Well-formed UTF-8 from arbitrary bytes.
#pragma once

#include <string>
#include <string_view>

namespace folian {

// Replaces ill-formed UTF-8 by U+FFFD, one per maximal invalid subpart (as the
// Encoding Standard's decoder does, and as a page's string would hold it).
std::string to_well_formed_utf8(std::string_view bytes);

bool is_well_formed_utf8(std::string_view bytes);

}  // namespace folian
