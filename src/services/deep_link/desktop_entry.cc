/*
 * Builds the text of a desktop entry from the application's configuration and writes it to disk.
 * desktop_entry_for gathers the values, desktop_entry_text escapes and lays them out, and
 * write_desktop_entry stores the result. The schemes come from the same deep_link_schemes that the
 * running service uses, so the declared links and the accepted ones agree.
 */
#include "services/deep_link/desktop_entry.h"

#include <stdio.h>
#include <unistd.h>


#include "services/deep_link/deep_link_service.h"
#include "support/file_write.h"

namespace folian {

namespace {

// One Exec argument: quoted when it holds a reserved character, with the
// quoting's own escapes, then the file format's escape of "\" on top; "%"
// becomes "%%" so that it is not taken for a field code.
std::string exec_argument(const std::string& arg) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool quote = arg.empty();
  for (char c : arg)
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
  std::string quoted;
  if (quote) quoted.push_back('"');
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  // The second pass runs over the finished quoting, so its backslashes are doubled as well: a$b
  // becomes "a\$b" and then "a\\$b", and one backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Keeps a value on its own line: a raw line break would end the key and let the rest be read as
// another one.
std::string single_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string default_window_class(std::string_view executable) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is taken.
  // "/usr/bin/demo" gives "Demo".
  std::string name(executable.substr(executable.find_last_of('/') + 1));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Result<DesktopEntry> desktop_entry_for(const ApplicationContext& context, const std::string& executable) {
  DesktopEntry entry;
  entry.name = context.config.product_name;
  entry.comment = context.package.description;
  entry.executable = executable;
  FOLIAN_TRY(entry.schemes, deep_link_schemes(context.config.plugin_setting("deep-link")));
  entry.icon = context.config.identifier;
  entry.window_class = default_window_class(executable);
  return entry;
}

std::string desktop_entry_text(const DesktopEntry& entry) {
  std::string mime;
  // Each scheme is closed by a semicolon, the last included: "a" and "b" give
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& s : entry.schemes) mime += "x-scheme-handler/" + s + ";";
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + single_line(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + single_line(entry.comment) + "\n";
  // The field code is added outside exec_argument, which would double its percent sign and turn it
  // into plain text.
  text += "Exec=" + exec_argument(entry.executable) + " %u\n";
  if (!entry.icon.empty()) text += "Icon=" + single_line(entry.icon) + "\n";
  text += "Terminal=false\n";
  if (!entry.categories.empty()) text += "Categories=" + single_line(entry.categories) + "\n";
  if (!mime.empty()) text += "MimeType=" + mime + "\n";
  if (!entry.window_class.empty()) text += "StartupWMClass=" + single_line(entry.window_class) + "\n";
  return text;
}

Result<void> write_desktop_entry(const std::string& path, const DesktopEntry& entry) {
  // Starts at the earlier step, so the message blames the replacement only when that step was
  // reported.
  WriteStep failed = WriteStep::write_temporary;
  if (write_file_atomically(path, path + ".tmp-", desktop_entry_text(entry), &failed).ok()) return success();
  return error(failed == WriteStep::replace ? "failed to replace " + path : "failed to write a temporary beside " + path);
}

}  // namespace folian
