// The installed copy's desktop entry: written from the built-in configuration
// (the one source of the name, the identifier and the scheme), quoted the way
// the entry format wants, and naming the class that the host's windows get.
#include "services/deep_link/desktop_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "services/updater/updater.h"

namespace folian {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> keys_of(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::size_t start = text.find('\n') + 1;  // after the group header
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    EXPECT_TRUE(keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "repeated key: " << line;
    start = end + 1;
  }
  return keys;
}

TEST(DesktopEntry, ComesFromTheBuiltInConfiguration) {
  auto context = parse_application_context(read_file(FOLIAN_SOURCE_DIR "/config/host.json"));
  ASSERT_TRUE(context.ok()) << context.error();
  auto entry = desktop_entry_for(context.value(), "/opt/apps/lib/com.pagemoth.folian/folian");
  ASSERT_TRUE(entry.ok()) << entry.error();
  const std::string text = desktop_entry_text(entry.value());
  ASSERT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  const std::map<std::string, std::string> expected{
      {"Type", "Application"},
      {"Name", "Folian"},
      {"Comment", "Pagemoth Folian desktop app"},
      {"Exec", "/opt/apps/lib/com.pagemoth.folian/folian %u"},
      {"Icon", "com.pagemoth.folian"},
      {"Terminal", "false"},
      {"Categories", "Office;Viewer;"},
      {"MimeType", "x-scheme-handler/mothpage;"},
      {"StartupWMClass", "Folian"},
  };
  EXPECT_EQ(keys_of(text), expected);
}

TEST(DesktopEntry, QuotesWhatTheFormatReserves) {
  DesktopEntry entry;
  entry.name = "Fo\\lian\nnext";
  entry.executable = "/opt/my apps/50%/fo\"lian";
  entry.schemes = {"a", "b"};
  const auto keys = keys_of(desktop_entry_text(entry));
  EXPECT_EQ(keys.at("Name"), "Fo\\\\lian\\nnext");
  // reserved characters quote the program; "%" is not taken for a field code
  EXPECT_EQ(keys.at("Exec"), "\"/opt/my apps/50%%/fo\\\\\"lian\" %u");
  EXPECT_EQ(keys.at("MimeType"), "x-scheme-handler/a;x-scheme-handler/b;");
  // empty fields are left out rather than written empty
  EXPECT_EQ(keys.count("Comment") + keys.count("Icon") + keys.count("StartupWMClass"), 0u);
}

TEST(DesktopEntry, IsWrittenWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("folian-desktop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  DesktopEntry entry;
  entry.name = "Folian";
  entry.executable = "/opt/folian/folian";
  entry.schemes = {"mothpage"};
  auto path = (dir / "folian.desktop").string();
  ASSERT_TRUE(write_desktop_entry(path, entry).ok());
  EXPECT_EQ(read_file(path), desktop_entry_text(entry));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  EXPECT_FALSE(write_desktop_entry((dir / "missing" / "x.desktop").string(), entry).ok());
  std::filesystem::remove_all(dir);
}

TEST(DesktopEntry, WindowClassIsGtksDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/lib/com.pagemoth.folian/folian", "Folian"},
      {"folian_e2e_host", "Folian_e2e_host"},
      {"/x/Folian", "Folian"},
      {"/x/9lives", "9lives"},
  };
  for (auto [executable, window_class] : cases) EXPECT_EQ(default_window_class(executable), window_class);
}

// The install step lays the home out as the updater reads it: the marker and
// the lock under the updater's names, its copy under a copy name (which
// start-up removes once another copy is current).
TEST(DesktopEntry, InstallLayoutIsTheUpdatersLayout) {
  EXPECT_STREQ(updater::kBundleMarker, FOLIAN_INSTALL_BUNDLE_MARKER);
  EXPECT_STREQ(updater::kInstallLock, FOLIAN_INSTALL_LOCK);
  EXPECT_EQ(std::string(FOLIAN_INSTALLED_COPY).rfind(updater::kCopyPrefix, 0), 0u);
}

}  // namespace
}  // namespace folian
