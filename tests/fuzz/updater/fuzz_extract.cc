// Unpacking of update archives: nothing may be written outside the extraction
// folder. Inputs that are not gzip streams are compressed first, so that the
// fuzzer works on the tar layer too.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/updater/extract.h"

namespace fs = std::filesystem;

namespace {

la_ssize_t append(archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string gzip(const std::uint8_t* data, std::size_t size) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  archive_write_data(a, data, size);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const fs::path& sandbox() {
  static fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "fuzz-extract-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    return fs::path(templ);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = size >= 2 && data[0] == 0x1f && data[1] == 0x8b
                          ? std::string(reinterpret_cast<const char*>(data), size)
                          : gzip(data, size);
  fs::path box = sandbox() / "box";
  fs::path into = box / "into";
  fs::remove_all(box);
  fs::create_directories(into);
  (void)folian::updater::extract_update_archive(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, into, folian::updater::system_file_ops());
  // Only the extraction folder may be in the box.
  for (const auto& e : fs::directory_iterator(box)) {
    if (e.path() != into) std::abort();
  }
  fs::permissions(into, fs::perms::owner_all, fs::perm_options::add);
  fs::remove_all(box);
  return 0;
}
