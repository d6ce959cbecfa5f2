// The page scripts of the dialog service, the link opener and the OS-facts
// service, wrapped as the bridge injects them and run under Node against a
// fake page (page_scripts_harness.mjs holds the cases).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "framework/names.h"
#include "services/dialog/dialog_service.h"
#include "services/opener/opener_service.h"
#include "services/os/os_service.h"
#include "test_app.h"

namespace folian {
namespace {

// Wraps the script in a function called at once, as the bridge does, so its own declarations stay
// out of the global scope. Returns the path of the file it wrote under the shared test root.
std::string write_wrapped(const std::string& name, const std::string& script) {
  auto p = testing::test_root() / name;
  // The stream is a temporary that closes at the semicolon, so the whole script is on disk before
  // Node opens the path.
  std::ofstream(p) << "(function () { " << script << " })();";
  return p.string();
}

TEST(PageScripts, BehaveOnAFakePage) {
  std::string node = FOLIAN_NODE;
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  platform::OsFacts facts{"linux", "linux", "12.0.0", "x86_64", "unix"};
  // The arguments go by position: harness, the two global names, then the os, dialog and opener
  // scripts. The closing redirect folds Node's error output into the pipe, so a failing case
  // prints its reason.
  std::string command = node + " " + FOLIAN_SCRIPT_HARNESS + " " + std::string(kPageOsFacts) + " " +
                        std::string(kPageBridge) + " " + write_wrapped("os.js", OsService(facts).page_script()) +
                        " " + write_wrapped("dialog.js", DialogService().page_script()) + " " +
                        write_wrapped("opener.js", OpenerService().page_script()) + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  // The status is a wait status, not an exit code, so a Node killed by a signal fails too.
  int status = ::pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

TEST(PageScripts, OsFactsAreTheHostsAndEscaped) {
  platform::OsFacts facts{"linux", "linux", "1.2.3", "x86_64", "unix"};
  EXPECT_EQ(os_facts_script(facts),
            "Object.defineProperty(window, \"" + std::string(kPageOsFacts) +
                "\", { value: {\"eol\":\"\\n\",\"os_type\":\"linux\",\"platform\":\"linux\",\"family\":\"unix\","
                "\"version\":\"1.2.3\",\"arch\":\"x86_64\",\"exe_extension\":\"\"} });");
  // This version would close the string and the call, then run its own statement. The expected
  // text keeps a backslash before the quote, so it stays inside the string.
  facts.version = "\"});alert(1);//";
  EXPECT_NE(os_facts_script(facts).find(R"(\"});alert(1);//)"), std::string::npos);
}

}  // namespace
}  // namespace folian
