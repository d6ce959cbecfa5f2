// A small program that the runner tests start as a child: it performs the
// operations named on its command line, in order, byte-exact.
//   out:<hex> err:<hex>        write bytes to stdout / stderr
//   sleep:<ms>                 pause
//   exit:<n>  signal:<n>       end with a status / by a signal
//   cat                        copy stdin to stdout until the end of input
//   closein                    close stdin
//   env:<NAME>                 print the variable's value (or <unset>) and LF
//   envcount                   print the number of variables and LF
//   pwd                        print the working folder and LF
//   bg:<ms>                    leave a process holding stdout that writes "late\n" after ms
//   holdin                     leave a process that holds stdin (never reading it) and
//                              nothing else, until it is killed; print its pid and LF
//   lines:<count>:<len>        write count lines of len bytes (LF included) in large writes
//   args ...                   print every following argument, hex-encoded, one per line
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) _exit(70);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

static std::string unhex(const char* h) {
  std::string out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
    char b[3] = {h[i], h[i + 1], 0};
    out += static_cast<char>(std::strtoul(b, nullptr, 16));
  }
  return out;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    auto val = [&](size_t skip) { return op.substr(skip); };
    if (op.rfind("out:", 0) == 0) {
      std::string b = unhex(op.c_str() + 4);
      write_all(1, b.data(), b.size());
    } else if (op.rfind("err:", 0) == 0) {
      std::string b = unhex(op.c_str() + 4);
      write_all(2, b.data(), b.size());
    } else if (op.rfind("sleep:", 0) == 0) {
      usleep(static_cast<useconds_t>(std::atoi(val(6).c_str())) * 1000);
    } else if (op.rfind("exit:", 0) == 0) {
      _exit(std::atoi(val(5).c_str()));
    } else if (op.rfind("signal:", 0) == 0) {
      int sig = std::atoi(val(7).c_str());
      signal(sig, SIG_DFL);
      raise(sig);
    } else if (op == "cat") {
      char buf[4096];
      ssize_t n;
      while ((n = read(0, buf, sizeof buf)) > 0) write_all(1, buf, static_cast<size_t>(n));
    } else if (op == "closein") {
      close(0);
    } else if (op.rfind("env:", 0) == 0) {
      const char* v = getenv(val(4).c_str());
      std::string s = v ? std::string(v) : std::string("<unset>");
      s += '\n';
      write_all(1, s.data(), s.size());
    } else if (op == "envcount") {
      int count = 0;
      for (char** e = environ; e && *e; ++e) ++count;
      std::string s = std::to_string(count) + "\n";
      write_all(1, s.data(), s.size());
    } else if (op == "pwd") {
      char buf[4096];
      if (!getcwd(buf, sizeof buf)) _exit(71);
      std::string s = std::string(buf) + "\n";
      write_all(1, s.data(), s.size());
    } else if (op.rfind("bg:", 0) == 0) {
      int ms = std::atoi(val(3).c_str());
      if (fork() == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        write_all(1, "late\n", 5);
        _exit(0);
      }
    } else if (op == "holdin") {
      pid_t holder = fork();
      if (holder == 0) {
        close(1);
        close(2);
        for (;;) pause();
      }
      std::string s = std::to_string(holder) + "\n";
      write_all(1, s.data(), s.size());
    } else if (op.rfind("lines:", 0) == 0) {
      size_t colon = op.find(':', 6);
      long count = std::atol(op.substr(6, colon - 6).c_str());
      long len = std::atol(op.substr(colon + 1).c_str());
      std::string line(static_cast<size_t>(len - 1), 'x');
      line += '\n';
      std::string block;
      long per_block = (1 << 16) / len + 1;
      for (long k = 0; k < per_block; ++k) block += line;
      long left = count;
      while (left > 0) {
        long now = left < per_block ? left : per_block;
        write_all(1, block.data(), static_cast<size_t>(now * len));
        left -= now;
      }
    } else if (op == "args") {
      for (int k = i + 1; k < argc; ++k) {
        std::string s;
        for (unsigned char c : std::string(argv[k])) {
          char b[3];
          std::snprintf(b, sizeof b, "%02x", c);
          s += b;
        }
        s += '\n';
        write_all(1, s.data(), s.size());
      }
      break;
    } else {
      std::fprintf(stderr, "unknown op %s\n", op.c_str());
      return 64;
    }
  }
  return 0;
}
