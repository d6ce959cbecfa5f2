// The installing process of the kill-at-each-step test: downloads an archive,
// verifies it and installs it over a bundle, and kills itself with SIGKILL at
// the step named by its first argument, the way a crash or a power cut would
// stop the host there.
//
// kill_child <step> <install location> <archive URL> <signature> <key> <CA file> <exchange: 1|0>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "services/updater/file_ops.h"
#include "services/updater/install.h"
#include "services/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using folian::updater::FileOps;

std::string g_step;

void stop_at(const char* step) {
  if (g_step == step) ::kill(::getpid(), SIGKILL);
}

// Stops the process at the installation's steps on disk; without the exchange
// it answers as a file system that cannot swap folders.
class StoppingOps : public FileOps {
 public:
  fs::path install;
  bool exchange = true;
  int files = 0;

  int create_file_at(int dirfd, const char* name, int& fd) override {
    if (++files == 2) stop_at("mid-extraction");
    return FileOps::create_file_at(dirfd, name, fd);
  }
  int exchange_paths(const fs::path& a, const fs::path& b) override {
    if (!exchange) return EINVAL;
    int rc = FileOps::exchange_paths(a, b);
    if (rc == 0 && b == install) stop_at("between the moves");
    return rc;
  }
  int rename_path(const fs::path& from, const fs::path& to) override {
    int rc = FileOps::rename_path(from, to);
    if (rc != 0) return rc;
    if (from == install) stop_at("between the moves");  // the installed copy went aside first
    // with the exchange, the last move takes the old copy into the backup place
    if (to == install || (exchange && to.filename() == "current_app")) stop_at("after the move");
    return rc;
  }
  int touch(const fs::path& path) override {
    stop_at("before the touch");
    return FileOps::touch(path);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  g_step = argv[1];
  folian::updater::AvailableUpdate update;
  update.version = "2.0.0";
  update.install_location = argv[2];
  update.download_url = argv[3];
  update.signature = argv[4];
  update.settings.pubkey = argv[5];
  update.http.ca_file = argv[6];

  auto bytes = folian::updater::download_update(update, {}, [] { stop_at("after download"); });
  if (!bytes.ok()) {
    std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
    return 3;
  }
  stop_at("after verification");

  StoppingOps ops;
  ops.install = update.install_location;
  ops.exchange = std::string(argv[7]) == "1";
  folian::updater::InstallEnvironment env;
  env.file_ops = &ops;
  auto installed = folian::updater::install_update(update, *bytes, env);
  if (!installed.ok()) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 4;
  }
  return 0;
}
