// Prints the command keys that the built-in tables grant, one JSON object per
// line ({"key": ..., "local": bool, "remote": bool}), resolved exactly as the
// host resolves them at start-up. The hostile-calls test drives its table
// from this list, so a command added to the tables is called by itself.
#include <iostream>

#include <nlohmann/json.hpp>

#include "config/access/authority.h"

int main() {
  auto authority = folian::access::build_access_authority();
  if (!authority.ok()) {
    std::cerr << authority.error() << "\n";
    return 1;
  }
  for (const auto& [key, grants] : authority.value().tables().allow) {
    bool local = false, remote = false;
    for (const auto& g : grants) (g.origin == folian::access::ResolvedGrant::Origin::local ? local : remote) = true;
    std::cout << nlohmann::json{{"key", key}, {"local", local}, {"remote", remote}}.dump() << "\n";
  }
  return 0;
}
