// Writes <count> lines of <len> bytes (the line feed included) to stdout in
// large writes, so the reader, not the writer, is what gets measured.
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  long count = std::atol(argv[1]);
  long len = std::atol(argv[2]);
  std::string line(static_cast<size_t>(len - 1), 'x');
  line += '\n';
  long per_block = (1 << 17) / len + 1;
  std::string block;
  for (long k = 0; k < per_block; ++k) block += line;
  while (count > 0) {
    long now = count < per_block ? count : per_block;
    const char* p = block.data();
    size_t left = static_cast<size_t>(now * len);
    while (left > 0) {
      ssize_t w = write(1, p, left);
      if (w <= 0) return 70;
      p += w;
      left -= static_cast<size_t>(w);
    }
    count -= now;
  }
  return 0;
}
