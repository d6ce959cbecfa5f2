// Started by the starter tests: writes what it finds about itself after its
// exec into the named FIFO, then ends. Every fact is read from its own process,
// so nothing in between (a shell) can change them. Before it ends it writes
// the line "probe: done" to its standard error.
//   SigBlk, SigIgn   the lines of /proc/self/status
//   session          "own" when it leads a session of its own, else "shared"
//   group            its process group
//   parent           its parent's pid
//   fd0 fd1 fd2      what its standard streams are
//   fds              how many other descriptors it has open
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::ostringstream out;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << "\n";
  }
  out << "session: " << (getsid(0) == getpid() ? "own" : "shared") << "\n";
  out << "group: " << getpgrp() << "\n";
  out << "parent: " << getppid() << "\n";
  for (int fd = 0; fd < 3; ++fd) {
    char target[4096] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out << "fd" << fd << ": " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed") << "\n";
  }
  // The FIFO is opened last, so it is not among the descriptors counted.
  int others = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) ++others;
    }
    closedir(d);
  }
  out << "fds: " << others << "\n";
  int fifo = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (fifo < 0) return 65;
  std::string text = out.str();
  if (write(fifo, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 66;
  close(fifo);
  const char line[] = "probe: done\n";
  if (write(2, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return 67;
  return 0;
}
