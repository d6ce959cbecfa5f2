// The generated page scripts run in node, in a fake window: see page_harness.mjs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "framework/bridge_codec.h"
#include "framework/json.h"
#include "framework/names.h"
#include "framework/page_scripts.h"

namespace folian {
namespace {

// Writes the generated page scripts, sample deliveries and the bridge's names to a JSON file and
// lets a node harness run them. run() starts a shell command, returns what it printed and sets
// status; the test uses it first to find out whether node exists, then for the harness. The
// harness passes only if it ends with status zero and prints no "FAIL".
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // This is the raw wait status, not the exit code; zero still means a normal exit with code 0.
  status = ::pclose(pipe);
  return out;
}

TEST(PageScripts, RunInAFakeWindow) {
  int status = 0;
  run("node --version > /dev/null 2>&1", status);
  if (status != 0) GTEST_SKIP() << "node is not installed";

  const std::uint32_t placeholder = 4294967295u;
  PageScriptOptions options;
  options.invoke_key = "k$BRIDGE$'\"x";  // a key with the characters that could break the generation
  options.service_scripts = {"window.__service_ran = true;"};
  Json input;
  input["key"] = options.invoke_key;
  input["scripts"] = build_page_scripts(options);
  input["listen"] = listen_script("deep-link://new-url", 3, R"({"kind":"Any"})", placeholder);
  // Id 3 is the one registered by the listen script above. The next delivery uses the same id
  // under an event name that nobody listens to.
  input["deliver"] = event_delivery_script("deep-link://new-url", "[1]", {3});
  input["deliverUnknownEvent"] = event_delivery_script("other", "null", {3});
  // The channel steps cover indexes 0 to 3 in order: an inline message, one to be fetched, a
  // binary one and the end mark.
  input["channel"] = Json::array({
      run_callback_script(placeholder, "{ message: \"small\", index: 0 }"),
      channel_fetch_script(placeholder, 5, 1),
      run_callback_script(placeholder, "{ message: new Uint8Array([1,2]).buffer, index: 2 }"),
      run_callback_script(placeholder, "{ end: true, index: 3 }"),
  });
  input["names"] = {
      {"bridge", kPageBridge},          {"presence", kHostPresenceFlag},   {"helpers", kPageEventHelpers},
      {"pattern", kPatternMember},      {"keyField", kInvokeKeyField},     {"hook", kSerializeHookKey},
      {"statusHeader", kReplyStatusHeader}, {"successHeader", kSuccessCallbackHeader},
      {"errorHeader", kErrorCallbackHeader}, {"keyHeader", kInvokeKeyHeader},
      {"fetchCommand", kChannelFetchCommand}, {"channelIdHeader", kChannelIdHeader},
  };
  // The process id keeps test runs at the same time from sharing a file.
  std::string path = ::testing::TempDir() + "/folian-page-scripts-" + std::to_string(::getpid()) + ".json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // node opens it.
  std::ofstream(path) << input.dump();
  std::string output =
      run("timeout 60 node " FOLIAN_SOURCE_DIR "/tests/unit/bridge/page_harness.mjs '" + path + "' 2>&1", status);
  if (!std::getenv("FOLIAN_KEEP_HARNESS_INPUT")) std::remove(path.c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

}  // namespace
}  // namespace folian
