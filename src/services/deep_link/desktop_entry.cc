// The install step's desktop entry that names the program as the handler of
// the application's URL schemes.
#include <stdio.h>
#include <unistd.h>

#include <fstream>

#include "services/deep_link/deep_link_service.h"

namespace folian {

namespace {

// One Exec argument: quoted when it holds a reserved character, with the
// quoting's own escapes, then the file format's escape of "\" on top; "%"
// becomes "%%" so that it is not taken for a field code.
std::string exec_argument(const std::string& arg) {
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
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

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

std::string desktop_entry_text(const std::string& product_name, const std::string& executable,
                               const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + single_line(product_name) + "\n";
  text += "Exec=" + exec_argument(executable) + " %u\n";
  text += "Terminal=false\n";
  text += "NoDisplay=false\n";
  if (!mime.empty()) text += "MimeType=" + mime + "\n";
  return text;
}

Result<void> write_desktop_entry(const std::string& path, const std::string& product_name,
                                 const std::string& executable, const std::vector<std::string>& schemes) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << desktop_entry_text(product_name, executable, schemes);
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      return error("failed to write " + tmp);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return error("failed to replace " + path);
  }
  return success();
}

}  // namespace folian
