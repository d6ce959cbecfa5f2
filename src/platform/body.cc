#include <vector>

#include "platform/platform.h"

namespace folian::platform {

Result<void> read_rest(Bytes& body, BodyRest& rest) {
  // Pieces first, since the length is not told: growing one buffer would hold
  // the old one and its double at once. Each piece is let go of as soon as it
  // is moved into the whole.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::vector<Bytes> pieces;
  std::size_t total = body.size();
  for (;;) {
    Bytes piece(kPiece);
    std::size_t filled = 0;
    while (filled < kPiece) {
      FOLIAN_TRY(std::size_t n, rest.read(piece.data() + filled, kPiece - filled));
      if (n == 0) break;
      filled += n;
    }
    piece.resize(filled);
    total += filled;
    if (filled > 0) pieces.push_back(std::move(piece));
    if (filled < kPiece) break;
  }
  body.reserve(total);
  for (Bytes& piece : pieces) {
    body.insert(body.end(), piece.begin(), piece.end());
    Bytes().swap(piece);
  }
  return success();
}

}  // namespace folian::platform
