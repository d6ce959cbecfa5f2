// Each page service's command table against the permission catalogue: the
// names a table serves are the commands the catalogue grants for the service's
// namespace, so a command is named once in the host and the catalogue cannot
// drift from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/access/permissions.h"
#include "framework/builder.h"
#include "framework/event_registry.h"
#include "main/services.h"
#include "services/framework_ns/namespaces.h"
#include "services/framework_ns/window_ns.h"
#include "services/single_instance/single_instance_service.h"

namespace folian {
namespace {

// Commands the catalogue grants that no table serves.
const std::map<std::string, std::set<std::string>> kCatalogueOnly = {
    // The page library's permission sets name them; a call gets "Command X not found".
    {"fs", {"watch", "unwatch"}},
    // The page script answers these from the facts taken at start-up.
    {"os", {"arch", "exe_extension", "family", "os_type", "platform", "version"}},
};

// The catalogue's commands of a namespace: every command X has the entry
// "deny-X'" (X' = X with "_" turned into "-") that denies X alone.
std::set<std::string> catalogue_commands(const access::NamespaceManifest& manifest) {
  std::set<std::string> out;
  for (const auto& [name, entry] : manifest.entries) {
    if (!name.starts_with("deny-") || entry.denied_commands.size() != 1) continue;
    std::string command = entry.denied_commands.front();
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (name == "deny-" + dashed) out.insert(command);
  }
  return out;
}

TEST(CommandTables, EachServiceServesTheCatalogueCommandsOfItsNamespace) {
  auto catalogue = access::builtin_catalogue();
  ASSERT_TRUE(catalogue.ok()) << catalogue.error();
  Builder builder;
  register_page_services(builder, 1420, make_single_instance_service([](App&, const std::vector<std::string>&, const std::string&) {}));
  int tables = 0;
  for (const auto& service : builder.services()) {
    const CommandTable* table = service->commands();
    if (!table) continue;  // still routes in handle()
    ++tables;
    std::string ns(service->name());
    SCOPED_TRACE(ns);
    auto manifest = catalogue.value().find(ns);
    ASSERT_NE(manifest, catalogue.value().end()) << "no catalogue namespace for the service";
    std::set<std::string> served;
    for (std::string_view name : table->names())
      EXPECT_TRUE(served.insert(std::string(name)).second) << "named twice in the table: " << name;
    std::set<std::string> expected = catalogue_commands(manifest->second);
    if (auto only = kCatalogueOnly.find(ns); only != kCatalogueOnly.end()) {
      for (const auto& name : only->second) EXPECT_EQ(expected.erase(name), 1u) << name << " left the catalogue";
    }
    EXPECT_EQ(served, expected);
  }
  EXPECT_GT(tables, 0);
}

// The framework's own namespaces serve a part of what the catalogue names
// under "core:<name>", and nothing outside it.
TEST(CommandTables, TheFrameworkNamespacesServeOnlyCatalogueCommands) {
  auto catalogue = access::builtin_catalogue();
  ASSERT_TRUE(catalogue.ok()) << catalogue.error();
  Builder builder;
  add_framework_namespaces(builder);
  builder.add_builtin(std::make_unique<EventNamespace>());
  // These answer every command of theirs, if only to say it is not available.
  const std::set<std::string> whole = {"resources", "menu", "webview", "image"};
  std::set<std::string> seen;
  for (const auto& service : builder.builtins()) {
    std::string ns = "core:" + std::string(service->name());
    SCOPED_TRACE(ns);
    seen.insert(std::string(service->name()));
    auto manifest = catalogue.value().find(ns);
    ASSERT_NE(manifest, catalogue.value().end());
    ASSERT_NE(service->commands(), nullptr);
    std::set<std::string> known = catalogue_commands(manifest->second);
    std::set<std::string> served;
    for (std::string_view name : service->commands()->names()) {
      EXPECT_TRUE(known.count(std::string(name))) << name << " is not in the catalogue";
      served.insert(std::string(name));
    }
    if (whole.count(std::string(service->name()))) {
      EXPECT_EQ(served, known);
    }
  }
  for (const auto& ns : whole) EXPECT_TRUE(seen.count(ns)) << ns << " is not added";
}

}  // namespace
}  // namespace folian
