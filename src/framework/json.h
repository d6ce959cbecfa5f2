#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace folian {

// Key order of objects is observable by the page (rows, metadata), so the host
// uses the order-keeping flavour everywhere.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

}  // namespace folian
