// Reads arbitrary bytes as the window-state file. A table that reads back is
// written and read again to the same table, and its text is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/window_state/window_state_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = folian::parse_window_states(text);
  if (!table.ok()) return 0;
  std::string written = folian::serialize_window_states(table.value());
  auto again = folian::parse_window_states(written);
  if (!again.ok() || again.value() != table.value()) std::abort();
  if (folian::serialize_window_states(again.value()) != written) std::abort();
  return 0;
}
