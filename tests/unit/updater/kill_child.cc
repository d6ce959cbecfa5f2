// The installing process of the kill-at-each-step test: downloads an archive,
// verifies it and installs it over a copy, and kills itself with SIGKILL just
// before the installation's n-th change on disk (n = 0: never), the way a crash
// or a power cut would stop the host there. It prints the number of changes
// an installation that ran to its end made.
//
// kill_child <n> <install location> <archive URL> <signature> <key> <CA file>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/updater/file_ops.h"
#include "services/updater/install.h"
#include "services/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using folian::updater::FileOps;

// Every call that changes something on disk is a step.
class StoppingOps : public FileOps {
 public:
  long stop_at = 0;
  long steps = 0;

  void step() {
    if (++steps == stop_at) ::kill(::getpid(), SIGKILL);
  }
  int make_temp_dir(const fs::path& parent, const std::string& prefix, fs::path& created) override {
    step();
    return FileOps::make_temp_dir(parent, prefix, created);
  }
  int mkdir_at(int dirfd, const char* name, mode_t mode) override {
    step();
    return FileOps::mkdir_at(dirfd, name, mode);
  }
  int create_file_at(int dirfd, const char* name, int& fd) override {
    step();
    return FileOps::create_file_at(dirfd, name, fd);
  }
  int write_at(int fd, const void* data, std::size_t size, off_t offset) override {
    step();
    return FileOps::write_at(fd, data, size, offset);
  }
  int set_size(int fd, off_t size) override {
    step();
    return FileOps::set_size(fd, size);
  }
  int symlink_at(const char* target, int dirfd, const char* name) override {
    step();
    return FileOps::symlink_at(target, dirfd, name);
  }
  int link_at(int from_dirfd, const char* from, int to_dirfd, const char* to) override {
    step();
    return FileOps::link_at(from_dirfd, from, to_dirfd, to);
  }
  int unlink_at(int dirfd, const char* name, int flags) override {
    step();
    return FileOps::unlink_at(dirfd, name, flags);
  }
  int set_mode(int fd, mode_t mode) override {
    step();
    return FileOps::set_mode(fd, mode);
  }
  int set_times(int fd, const struct timespec times[2]) override {
    step();
    return FileOps::set_times(fd, times);
  }
  int rename_path(const fs::path& from, const fs::path& to) override {
    step();
    return FileOps::rename_path(from, to);
  }
  int make_symlink(const std::string& target, const fs::path& link) override {
    step();
    return FileOps::make_symlink(target, link);
  }
  int remove_all(const fs::path& path) override {
    step();
    return FileOps::remove_all(path);
  }
  int touch(const fs::path& path) override {
    step();
    return FileOps::touch(path);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  folian::updater::AvailableUpdate update;
  update.version = "2.0.0";
  update.install_location = argv[2];
  update.download_url = argv[3];
  update.signature = argv[4];
  update.settings.pubkey = argv[5];
  update.http.ca_file = argv[6];

  auto bytes = folian::updater::download_update(update);
  if (!bytes.ok()) {
    std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
    return 3;
  }
  StoppingOps ops;
  ops.stop_at = std::strtol(argv[1], nullptr, 10);
  folian::updater::InstallEnvironment env;
  env.file_ops = &ops;
  auto installed = folian::updater::install_update(update, *bytes, env);
  if (!installed.ok()) {
    std::fprintf(stderr, "install: %s\n", installed.error().c_str());
    return 4;
  }
  std::printf("%ld\n", ops.steps);
  return 0;
}
