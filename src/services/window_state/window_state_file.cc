// The window-state file's format.
#include <limits>
#include <set>
#include <vector>

#include "services/window_state/window_state_service.h"

namespace folian {

namespace {

// A repeat of one of these fails the file. A field that read_entry needs but this list lacks could
// be repeated unnoticed.
constexpr const char* kKeys[] = {"width", "height", "x", "y", "prev_x", "prev_y",
                                 "maximized", "visible", "decorated", "fullscreen"};

bool is_entry_key(const std::string& key) {
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

// The pointer leads into `entry`, so it holds only while that document lives unchanged. A missing
// key is an error, not a default.
Result<const nlohmann::json*> field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return error(std::string("missing field `") + key + "`");
  return &*it;
}

// The parser stores whole numbers from zero up as unsigned, so -1 and 800.0 both fail the type
// test. 4294967296 passes it and fails the range test, which has to come before the narrowing
// cast.
Result<std::uint32_t> read_u32(const nlohmann::json& entry, const char* key) {
  FOLIAN_TRY(const nlohmann::json* v, field(entry, key));
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return error(std::string("invalid value for `") + key + "`: expected u32");
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

Result<std::int32_t> read_i32(const nlohmann::json& entry, const char* key) {
  FOLIAN_TRY(const nlohmann::json* v, field(entry, key));
  if (!v->is_number_integer()) return error(std::string("invalid value for `") + key + "`: expected i32");
  // Both signed and unsigned storage count as integers. Parsed values from zero up are unsigned
  // and are compared as such: 2147483648 is refused here, and a value too large for int64 cannot
  // wrap to a negative one. Negative values take the signed path below.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return error(std::string("invalid value for `") + key + "`: expected i32");
    return static_cast<std::int32_t>(v->get<std::uint64_t>());
  }
  auto n = v->get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return error(std::string("invalid value for `") + key + "`: expected i32");
  return static_cast<std::int32_t>(n);
}

Result<bool> read_bool(const nlohmann::json& entry, const char* key) {
  FOLIAN_TRY(const nlohmann::json* v, field(entry, key));
  if (!v->is_boolean()) return error(std::string("invalid value for `") + key + "`: expected a boolean");
  return v->get<bool>();
}

// Stops at the first field that is missing or wrong, so the error names the earliest one in this
// order and no half-filled entry gets out.
Result<SavedWindowState> read_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return error("invalid window state entry: expected an object");
  SavedWindowState s;
  FOLIAN_TRY(s.width, read_u32(entry, "width"));
  FOLIAN_TRY(s.height, read_u32(entry, "height"));
  FOLIAN_TRY(s.x, read_i32(entry, "x"));
  FOLIAN_TRY(s.y, read_i32(entry, "y"));
  FOLIAN_TRY(s.prev_x, read_i32(entry, "prev_x"));
  FOLIAN_TRY(s.prev_y, read_i32(entry, "prev_y"));
  FOLIAN_TRY(s.maximized, read_bool(entry, "maximized"));
  FOLIAN_TRY(s.visible, read_bool(entry, "visible"));
  FOLIAN_TRY(s.decorated, read_bool(entry, "decorated"));
  FOLIAN_TRY(s.fullscreen, read_bool(entry, "fullscreen"));
  return s;
}

}  // namespace

std::string serialize_window_states(const std::map<std::string, SavedWindowState>& entries) {
  // Starting from an object and not a null value is what makes an empty map come out as "{}".
  Json table = Json::object();
  for (const auto& [label, s] : entries) {
    Json e = Json::object();
    e["width"] = s.width;
    e["height"] = s.height;
    e["x"] = s.x;
    e["y"] = s.y;
    e["prev_x"] = s.prev_x;
    e["prev_y"] = s.prev_y;
    e["maximized"] = s.maximized;
    e["visible"] = s.visible;
    e["decorated"] = s.decorated;
    e["fullscreen"] = s.fullscreen;
    table[label] = std::move(e);
  }
  // Labels are the application's own, but a label that is not UTF-8 must not
  // make the whole save fail.
  return table.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::map<std::string, SavedWindowState>> parse_window_states(std::string_view text) {
  // The parser keeps the last of repeated keys silently; a repeated field of an
  // entry must fail the whole file instead.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // One set per open object, so the stack's size tells where a key sits: two open objects means
    // inside an entry. In {"main":{"width":1,"width":2}} the label "main" comes at size one and is
    // passed over, the first "width" is inserted, and the second insert fails and sets `repeated`.
    if (event == E::object_start) open_objects.emplace_back();
    else if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
    else if (event == E::key && open_objects.size() == 2) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_entry_key(key) && !open_objects.back().insert(key).second) repeated = true;
    }
    // True keeps the value; false would drop it from the document.
    return true;
  };
  // The last argument turns exceptions off: malformed text, empty text included, gives a discarded
  // value instead.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded()) return error("the window-state file is not valid JSON");
  if (repeated) return error("duplicate field in a window state entry");
  if (!doc.is_object()) return error("the window-state file must hold one object");
  std::map<std::string, SavedWindowState> out;
  // One bad entry fails the whole parse; no partial map is returned.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    FOLIAN_TRY(auto entry, read_entry(it.value()));
    out[it.key()] = entry;
  }
  return out;
}

bool touches_a_monitor(const SavedWindowState& s, const std::vector<platform::Monitor>& monitors) {
  // Sums are made in 64 bits because x = 2147483647 plus a width of 800 does not fit in 32. Right
  // and bottom monitor edges are exclusive: on a 1920 wide monitor at 0, a corner at 1919 is
  // inside and one at 1920 is not. An 800 wide window at x = -700 still counts through its right
  // corners at 100, if their height fits too.
  const std::int64_t x = s.x, y = s.y, w = s.width, h = s.height;
  const std::int64_t corners[4][2] = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}};
  for (const auto& m : monitors) {
    const std::int64_t left = m.position.x, top = m.position.y;
    for (const auto& c : corners)
      if (left <= c[0] && c[0] < left + m.size.width && top <= c[1] && c[1] < top + m.size.height) return true;
  }
  return false;
}

}  // namespace folian
