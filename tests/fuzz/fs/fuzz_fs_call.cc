// Calls of the file service with arbitrary path arguments, base folders and
// options, as the page sends them: the first byte picks the command, the rest
// splits at NUL bytes into the body (JSON text; raw bytes for the two write
// commands), the "path" header and the "options" header.
//
// The scope allows only a folder inside a folder that does not exist (the
// scope's pattern matches its folder itself too), so a call that passes the
// check still fails at the system call and nothing is made or changed;
// commands that make folders or change what exists (mkdir, create, remove,
// rename, truncate) are left out. A call outside the scope must be refused.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "services/fs/fs_service.h"
#include "support/utf8.h"
#include "tests/unit/common/service_call.h"

using namespace folian;

namespace {

constexpr const char* kMissing = "/nonexistent-folian-fuzz";
constexpr const char* kRoot = "/nonexistent-folian-fuzz/scope";

struct Harness {
  platform::HeadlessPlatform platform;
  std::unique_ptr<App> app;
  FsService* fs = nullptr;

  Harness() {
    struct stat st;
    if (::lstat(kMissing, &st) == 0) std::abort();  // the scope's parent folder must not exist
    // Base folders lead into a private folder, never into the user's own.
    static char home[] = "/tmp/folian-fuzz-fs-XXXXXX";
    if (!::mkdtemp(home)) std::abort();
    std::atexit([] { ::rmdir(home); });  // nothing is made inside it
    ::setenv("HOME", home, 1);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      ::setenv(var, (std::string(home) + "/" + var).c_str(), 1);
    ApplicationContext ctx;
    ctx.config.product_name = "Folian";
    ctx.config.identifier = "test.folian.fuzz";
    auto service = std::make_unique<FsService>([](App&, const Invocation&) -> Result<FsScope> {
      FsScope scope;
      scope.allow.push_back(FsScopeEntry{PathGlob(std::string(kRoot) + "/**")});
      return scope;
    });
    fs = service.get();
    Builder b;
    b.add_service(std::move(service));
    auto built = b.build(std::move(ctx), platform);
    if (!built.ok()) std::abort();
    app = std::move(built).value();
  }
};

CommandReply call(Harness& h, const std::string& command, std::variant<Json, Bytes> body, HeaderList headers) {
  Invocation inv = testing::invocation(command, std::move(body));
  inv.headers = std::move(headers);
  auto pending = testing::start_call(*h.app, *h.fs, std::move(inv));
  if (!pending.handled) std::abort();
  return pending.future.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  static const char* const kCommands[] = {"write_file", "write_text_file", "open", "read_file", "read_text_file",
                                          "read_text_file_lines", "exists", "stat", "lstat", "size", "copy_file",
                                          "read_dir"};
  if (size == 0) return 0;
  const std::string command = kCommands[data[0] % std::size(kCommands)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts;
  for (;;) {
    auto nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos || parts.size() == 3) break;
    rest.remove_prefix(nul + 1);
  }

  std::variant<Json, Bytes> body;
  HeaderList headers;
  if (command.starts_with("write_")) {
    body = Bytes(parts[0].begin(), parts[0].end());
    if (parts.size() > 1) headers.emplace_back("path", parts[1]);
    if (parts.size() > 2) headers.emplace_back("options", parts[2]);
  } else {
    // The page's arguments are JSON, so their strings are valid UTF-8.
    Json parsed = Json::parse(parts[0], nullptr, false);
    if (parsed.is_discarded()) {
      parsed = Json{{"path", to_well_formed_utf8(parts[0])}};
      if (parts.size() > 1) {
        Json options = Json::parse(parts[1], nullptr, false);
        if (!options.is_discarded()) parsed["options"] = options;
      }
    }
    body = std::move(parsed);
  }

  CommandReply reply = call(harness, command, std::move(body), std::move(headers));
  struct stat st;
  if (::lstat(kMissing, &st) == 0) std::abort();
  // Everything the scope allows fails for want of the folder; the rest is refused.
  if (command != "exists" && reply.kind != CommandReply::Kind::failure) std::abort();
  if (command == "exists" && reply.kind == CommandReply::Kind::json && reply.json_text == "true") std::abort();
  return 0;
}
