#include "services/os/os_service.h"

#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include "framework/json.h"
#include "framework/names.h"

namespace folian {

std::string os_facts_script(const platform::OsFacts& facts) {
  Json value = Json::object();
  value["eol"] = "\n";
  value["os_type"] = facts.os_type;
  value["platform"] = facts.platform;
  value["family"] = facts.family;
  value["version"] = facts.version;
  value["arch"] = facts.arch;
  value["exe_extension"] = "";
  // dump() escapes every value, so no fact can break out of the literal.
  return "Object.defineProperty(window, " + Json(std::string(kPageOsFacts)).dump() + ", { value: " + value.dump() +
         " });";
}

std::optional<std::string> language_tag_from_locale(std::string_view locale) {
  // Cutting comes before the comparison, so "C.UTF-8" shrinks to "C" and gives no tag, while
  // "pt_BR.UTF-8" goes on as "pt_BR".
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is held back from the call, so a name cut to fit
  // still ends in NUL.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  gchar* valid = g_utf8_make_valid(buffer, -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

std::optional<std::string> preferred_locale() {
  // The first name is the most specific form of the most preferred language.
  const gchar* const* names = g_get_language_names();
  if (names == nullptr || names[0] == nullptr) return std::nullopt;
  return language_tag_from_locale(names[0]);
}

OsService::OsService(const platform::OsFacts& facts) : script_(os_facts_script(facts)) {}

// The other facts are in the page script; these two are asked for each time.
const CommandTable OsService::kCommands = {
    {"hostname", CommandThread::main, [](App&, Invocation& call) { call.reply.ok(host_name()); }},
    {"locale", CommandThread::main,
     [](App&, Invocation& call) {
       auto tag = preferred_locale();
       call.reply.ok(tag ? Json(*tag) : Json(nullptr));
     }},
};

std::unique_ptr<PageService> make_os_service() { return std::make_unique<OsService>(); }

}  // namespace folian
