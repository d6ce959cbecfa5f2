// Input: a validator pattern, a NUL, then page arguments separated by NULs.
// The pattern goes through translation and both compilations; the arguments
// through an entry that mixes a fixed text with the validator, and through the
// JSON reading of a scope value built from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/shell/src/scope.h"

namespace {

class NoFolders : public folian::shell::FolderResolver {
 public:
  std::optional<std::filesystem::path> folder(folian::shell::BaseFolder) const override {
    return std::filesystem::path("/base");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace folian::shell;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const std::string pattern = parts[0];
  std::vector<std::string> items(parts.begin() + 1, parts.end());
  for (auto& item : items) item = utf8_lossy(item);  // page strings are valid UTF-8

  (void)translate_pattern(pattern);
  (void)compile_regex(pattern, pattern);

  NoFolders folders;
  // JSON scope values as the input spells them (most are refused).
  auto parsed = folian::Json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) (void)build_scope_allowed_command(folders, parsed);

  if (!folian::shell::validate_utf8(pattern)) {
    for (bool raw : {false, true}) {
      folian::Json entry = {{"name", "p"},
                            {"cmd", "$HOME/../bin/p"},
                            {"args", folian::Json::array({"fixed", {{"validator", pattern}, {"raw", raw}}})}};
      auto built = build_scope_allowed_command(folders, entry);
      if (!built.ok()) continue;
      ShellScope scope({built.value()});
      (void)scope.prepare("p", ExecuteArgs::of(items));
      (void)scope.prepare("p", ExecuteArgs::single(items.empty() ? std::string() : items[0]));
      (void)scope.prepare("p", ExecuteArgs::none());
      (void)scope.prepare_sidecar("p", "x/y", ExecuteArgs::of(items));
    }
  }
  return 0;
}
