// An application on the headless platform with the real access authority, a
// fresh home folder for the process and the four services under test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

#include "config/access/authority.h"
#include "framework/builder.h"
#include "platform/headless/headless.h"
#include "tests/unit/common/service_call.h"

namespace folian::testing {

namespace fs = std::filesystem;

// GLib reads the folders once per process, so the whole binary shares one root.
inline const fs::path& test_root() {
  static const fs::path root = [] {
    auto r = fs::temp_directory_path() / ("folian-system-services-" + std::to_string(::getpid()));
    fs::create_directories(r);
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    return r;
  }();
  return root;
}

struct RemoveTestRoot : ::testing::Environment {
  void TearDown() override { fs::remove_all(test_root()); }
};
inline const auto* const remove_test_root = ::testing::AddGlobalTestEnvironment(new RemoveTestRoot);

inline ApplicationContext test_context(const std::string& opener_program = FOLIAN_OPENER_STUB) {
  (void)test_root();
  ApplicationContext ctx;
  ctx.config.product_name = "Folian";
  ctx.config.identifier = "test.folian.system";
  ctx.config.opener_program = opener_program;
  auto authority = access::build_access_authority();
  EXPECT_TRUE(authority.ok()) << authority.error();
  if (authority.ok()) ctx.access = std::make_shared<access::AccessAuthority>(std::move(authority).value());
  return ctx;
}

}  // namespace folian::testing
