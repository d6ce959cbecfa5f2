// The check against a real HTTPS server on loopback: manifests, statuses,
// request headers, transport rules and the page's metadata.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bundle.h"

namespace {

using folian::Json;
using folian::updater::AvailableUpdate;
using folian::updater::Updater;
using namespace updater_test;

// A loopback port with nobody listening.
std::string refused_url() {
  // The port stays zero in the address, so bind picks a free one and getsockname reads it back.
  // Closing the socket without listening leaves a port where a connection is refused at once
  // instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/update-manifest.json";
}

Reply json_reply(const Json& j) { return text_reply(200, "OK", j.dump(), {{"Content-Type", "application/json"}}); }

// A check flattened for comparison, with three outcomes: error set and the rest empty; everything
// empty when there is nothing newer; or version, url and update filled with no error.
struct CheckOutcome {
  std::string error;    // empty: no error
  std::string version;  // empty: no update
  std::string url;
  std::optional<AvailableUpdate> update;
};

// Builds an updater and runs one check. The key is new on each call and signs nothing: a check
// passes the manifest's signature along without verifying it, which is why placeholder signatures
// such as "s" are enough in these tests.
CheckOutcome run_check(const Bundle& bundle, const std::vector<std::string>& endpoints,
                       const std::string& target = "linux") {
  Key key;
  auto updater = Updater::build(settings_for(endpoints, key), bundle.env(target));
  // Build and check failures share the error field, so a case states only the text it expects, not
  // the step that produced it.
  if (!updater.ok()) return {updater.error(), "", "", {}};
  auto r = updater->check();
  if (!r.ok()) return {r.error(), "", "", {}};
  // A successful check without a value means that no newer version is offered, which is not an
  // error.
  if (!r->has_value()) return {};
  return {"", (*r)->version, (*r)->download_url, **r};
}

TEST(UpdateCheck, ReadsManifestsInTheirForms) {
  // Three different URLs, so the URL that comes back shows which entry was chosen: U from the top
  // level, L for linux, D for darwin.
  const std::string U = "https://dl.example/update.tar.gz";
  const std::string L = "https://dl.example/linux.tar.gz";
  const std::string D = "https://dl.example/darwin.tar.gz";
  // Entries are keyed by target and architecture joined with a hyphen. The target comes from the
  // case and the architecture from the bundle's environment.
  Json platforms = {{"linux-x86_64", {{"url", L}, {"signature", "sl"}}},
                    {"darwin-x86_64", {{"url", D}, {"signature", "sd"}}}};
  // Versions are compared with the bundle's 0.1.3816. So 0.1.3816-beta is older and gives nothing,
  // while 0.1.3817-alpha.1 is newer. Build metadata counts here: 0.1.3816+1 is offered as an
  // update. An unlisted platform is an error only when the version is newer; at 0.1.3816 the same
  // manifest just means no update. Every leading v is dropped, so "vv1.2.0" becomes 1.2.0.
  struct Case {
    const char* name;
    Json manifest;
    std::string target;
    std::string version;  // expected newer version; empty: none
    std::string url;
    std::string error;  // expected text (prefix); empty: none
  } cases[] = {
      {"static", {{"version", "0.2.0"}, {"url", U}, {"signature", "s"}}, "linux", "0.2.0", U, ""},
      {"leading v removed", {{"version", "vv1.2.0"}, {"url", U}, {"signature", "s"}}, "linux", "1.2.0", U, ""},
      {"name alias", {{"name", "1.0.0"}, {"url", U}, {"signature", "s"}}, "linux", "1.0.0", U, ""},
      {"per platform wins over top level",
       {{"version", "0.2.0"}, {"url", U}, {"signature", "s"}, {"platforms", platforms}}, "linux", "0.2.0", L, ""},
      {"other target", {{"version", "0.2.0"}, {"platforms", platforms}}, "darwin", "0.2.0", D, ""},
      {"platform not listed",
       {{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", {{"url", U}, {"signature", "s"}}}}}}, "linux", "", "",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {"platform not listed, not newer",
       {{"version", "0.1.3816"}, {"platforms", {{"windows-x86_64", {{"url", U}, {"signature", "s"}}}}}}, "linux", "",
       "", ""},
      {"equal", {{"version", "0.1.3816"}, {"url", U}, {"signature", "s"}}, "linux", "", "", ""},
      {"older", {{"version", "0.1.3815"}, {"url", U}, {"signature", "s"}}, "linux", "", "", ""},
      {"pre-release of the same", {{"version", "0.1.3816-beta"}, {"url", U}, {"signature", "s"}}, "linux", "", "", ""},
      {"pre-release of the next", {{"version", "0.1.3817-alpha.1"}, {"url", U}, {"signature", "s"}}, "linux",
       "0.1.3817-alpha.1", U, ""},
      {"build metadata", {{"version", "0.1.3816+1"}, {"url", U}, {"signature", "s"}}, "linux", "0.1.3816+1", U, ""},
      {"missing version", {{"url", U}, {"signature", "s"}}, "linux", "", "", "missing field `version`"},
      {"both version and name", {{"version", "1.0.0"}, {"name", "1.0.0"}, {"url", U}, {"signature", "s"}}, "linux",
       "", "", "duplicate field `version`"},
      {"bad version", {{"version", "1.2"}, {"url", U}, {"signature", "s"}}, "linux", "", "",
       "unexpected end of input while parsing patch version number"},
      {"version of the wrong type", {{"version", 5}, {"url", U}, {"signature", "s"}}, "linux", "", "",
       "invalid type: integer `5`"},
      {"no url", {{"version", "0.2.0"}, {"signature", "s"}}, "linux", "", "",
       "the `url` field was not set on the updater response"},
      {"no signature", {{"version", "0.2.0"}, {"url", U}}, "linux", "", "",
       "the `signature` field was not set on the updater response"},
      {"platform entry without url", {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}},
       "linux", "", "", "missing field `url`"},
      {"platform entry without signature", {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", U}}}}}},
       "linux", "", "", "missing field `signature`"},
      {"bad date", {{"version", "0.2.0"}, {"url", U}, {"signature", "s"}, {"pub_date", "2024-05-01 10:00"}}, "linux",
       "", "", "invalid value for `pub_date`: "},
      {"top-level url must still be a URL", {{"version", "0.2.0"}, {"url", "::"}, {"platforms", platforms}}, "linux",
       "", "", "invalid URL"},
      {"notes of the wrong type", {{"version", "0.2.0"}, {"url", U}, {"signature", "s"}, {"notes", {1}}}, "linux", "",
       "", "invalid type: sequence"},
      {"not an object", Json::array({1, 2}), "linux", "", "", "invalid type: sequence"},
  };
  Bundle bundle;
  // The server's handler reads this pointer when a request arrives, so one server can serve every
  // case. It has to be set before run_check, as it is null until the loop starts.
  const Case* current = nullptr;
  Server server([&](const Request&) { return json_reply(current->manifest); });
  for (const Case& c : cases) {
    current = &c;
    CheckOutcome out = run_check(bundle, {server.url("/update-manifest.json")}, c.target);
    if (!c.error.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It leaves the rest of a message open, such as the parser detail that follows the
      // `pub_date` text.
      EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << c.name << ": " << out.error;
      continue;
    }
    EXPECT_EQ(out.error, "") << c.name;
    EXPECT_EQ(out.version, c.version) << c.name;
    EXPECT_EQ(out.url, c.url) << c.name;
  }
}

TEST(UpdateCheck, FollowsTheStatusRulesAcrossEndpoints) {
  Json manifest = {{"version", "0.2.0"}, {"url", "https://dl.example/a.tar.gz"}, {"signature", "s"}};
  // One server for each kind of answer. They outlive the whole table, so the request count of this
  // one adds up over all the cases.
  Server ok([&](const Request&) { return json_reply(manifest); });
  Server no_content([](const Request&) { return text_reply(204, "No Content", ""); });
  Server not_found([](const Request&) { return text_reply(404, "Not Found", "nothing"); });
  Server failing([](const Request&) { return text_reply(500, "Internal Server Error", "oops"); });
  // Valid JSON without a version. Unlike a body that is not JSON, this failure lets the check go
  // on to the next endpoint.
  Server broken([](const Request&) { return json_reply(Json{{"url", "https://dl.example/x"}}); });
  Server garbage([](const Request&) { return text_reply(200, "OK", "<html>"); });
  std::string M = "/update-manifest.json";
  // Endpoints are tried in order. A usable manifest, a 204 or a body that is not JSON ends the
  // check; a 404, a 500, a failed connection or a malformed manifest moves on. When the list runs
  // out, a recorded request or manifest error is reported in preference to the general "Could not
  // fetch" text, so a refused connection followed by a 404 still reports the connection.
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string version;
    std::string error;
  } cases[] = {
      {"204 ends at once", {no_content.url(M), ok.url(M)}, "", ""},
      {"single 404", {not_found.url(M)}, "", "Could not fetch a valid release JSON from the remote"},
      {"single 500", {failing.url(M)}, "", "Could not fetch a valid release JSON from the remote"},
      {"500 then success", {failing.url(M), ok.url(M)}, "0.2.0", ""},
      {"refused connection then success", {refused_url(), ok.url(M)}, "0.2.0", ""},
      {"refused connection alone", {refused_url()}, "", "error sending request for url (https://127.0.0.1:"},
      {"request error survives a later status", {refused_url(), not_found.url(M)}, "", "error sending request"},
      {"bad manifest survives a later status", {broken.url(M), failing.url(M)}, "", "missing field `version`"},
      {"body not JSON ends at once", {garbage.url(M), ok.url(M)}, "", "error decoding response body: "},
  };
  Bundle bundle;
  for (const Case& c : cases) {
    CheckOutcome out = run_check(bundle, c.endpoints);
    EXPECT_EQ(out.version, c.version) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(out.error, "") << c.name;
    } else {
      EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << c.name << ": " << out.error;
    }
  }
  // Four cases list this server, but only the two that come after a 500 and a refused connection
  // reach it.
  EXPECT_EQ(ok.requests().size(), 2u);  // not asked after the 204 nor after the garbage
}

TEST(UpdateCheck, SendsItsHeadersToTheExpandedEndpoint) {
  Server server([](const Request&) { return text_reply(204, "No Content", ""); });
  Bundle bundle;
  Key key;
  auto env = bundle.env();
  // The plus sign has to be percent-encoded when the version goes into the path, so build.7
  // arrives as 0.1.3816%2Bbuild.7.
  env.current_version = "0.1.3816+build.7";
  auto updater = Updater::build(
      settings_for({server.url("/{{target}}/{{arch}}/{{current_version}}/update-manifest.json")}, key), env);
  ASSERT_TRUE(updater.ok()) << updater.error();
  auto r = updater->check();
  ASSERT_TRUE(r.ok()) << r.error();
  // The 204 gives a successful result with no update in it.
  EXPECT_FALSE(r->has_value());
  auto env2 = bundle.env();
  // A configured accept header replaces the default application/json, and a header the updater
  // does not set itself is added.
  env2.headers = {{"accept", "application/vnd.folian+json"}, {"X-Channel", "beta"}};
  ASSERT_TRUE(Updater::build(settings_for({server.url("/m")}, key), env2)->check().ok());

  // Requests are recorded in order of arrival: index 0 is the check with default headers, index 1
  // the one with configured headers. Names are looked up in lower case, so X-Channel is found as
  // x-channel.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/linux/x86_64/0.1.3816%2Bbuild.7/update-manifest.json");
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["user-agent"], folian::updater::kUpdaterUserAgent);
  EXPECT_EQ(reqs[1].headers["accept"], "application/vnd.folian+json");
  EXPECT_EQ(reqs[1].headers["x-channel"], "beta");
}

TEST(UpdateCheck, TrustsOnlyTheConfiguredAuthorityAndOnlyHttps) {
  Json manifest = {{"version", "0.2.0"}, {"url", "https://dl.example/a.tar.gz"}, {"signature", "s"}};
  Bundle bundle;
  Key key;

  // A certificate that the trusted authority did not sign.
  Server rogue([&](const Request&) { return json_reply(manifest); }, test_pki().rogue_cert, test_pki().rogue_key);
  // The certificate is rejected during the TLS handshake, before any HTTP request is sent, so the
  // server must have recorded none.
  CheckOutcome out = run_check(bundle, {rogue.url("/update-manifest.json")});
  EXPECT_NE(out.error.find("certificate"), std::string::npos) << out.error;
  EXPECT_TRUE(rogue.requests().empty());

  // A redirect to plain HTTP is not followed: the plain server hears nothing.
  Server plain([&](const Request&) { return json_reply(manifest); }, "", "");
  // The handler refers to the plain server, which is declared first so that it is destroyed last.
  Server redirect([&](const Request&) {
    return text_reply(302, "Found", "", {{"Location", plain.url("/update-manifest.json")}});
  });
  out = run_check(bundle, {redirect.url("/update-manifest.json")});
  EXPECT_NE(out.error.find("error sending request"), std::string::npos) << out.error;
  EXPECT_TRUE(plain.requests().empty());

  // Redirects between HTTPS URLs are followed, up to a bound.
  Server hop([&](const Request& r) {
    // The Location value is a bare path, so the client has to resolve it against the server's own
    // HTTPS address before it can fetch the manifest.
    if (r.target == "/final") return json_reply(manifest);
    return text_reply(301, "Moved Permanently", "", {{"Location", "/final"}});
  });
  EXPECT_EQ(run_check(bundle, {hop.url("/start")}).version, "0.2.0");
  // Each answer makes the path longer, /l then /lx then /lxx, so no URL repeats. Only a limit on
  // the number of redirects can end this chain, not the detection of a repeated address.
  Server loop([&](const Request& r) { return text_reply(302, "Found", "", {{"Location", r.target + "x"}}); });
  out = run_check(bundle, {loop.url("/l")});
  EXPECT_NE(out.error.find("redirect"), std::string::npos) << out.error;
  // A loose ceiling that counts the first request as well as the redirects followed, so the exact
  // limit can change a little without failing the test.
  EXPECT_LE(loop.requests().size(), 12u);

  // Plain HTTP works only when the insecure setting is on.
  auto settings = settings_for({plain.url("/update-manifest.json")}, key);
  // The same plain server that the redirect could not reach now answers, so the earlier refusal
  // came from the transport rule and not from the server.
  settings.dangerous_insecure_transport_protocol = true;
  auto updater = Updater::build(settings, bundle.env());
  ASSERT_TRUE(updater.ok());
  auto r = updater->check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->version, "0.2.0");
  // Only the flag changes between the two runs. The build result is used directly, so the refusal
  // is expected from the check itself.
  settings.dangerous_insecure_transport_protocol = false;
  r = Updater::build(settings, bundle.env())->check();
  ASSERT_FALSE(r.ok());
}

TEST(UpdateMetadata, WritesThePagesRecordInOrder) {
  // The leading v and the unknown "extra" key are there to tell the parsed values from the raw
  // manifest: the record's version loses the v, while rawJson keeps both untouched.
  Json manifest = Json::parse(R"({"version":"v1.2.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",
      "url":"https://dl.example/a.tar.gz","signature":"s","extra":[1]})");
  Server server([&](const Request&) { return json_reply(manifest); });
  Bundle bundle;
  CheckOutcome out = run_check(bundle, {server.url("/update-manifest.json")});
  ASSERT_TRUE(out.update.has_value()) << out.error;
  auto meta = folian::updater::update_metadata(*out.update, 7);
  ASSERT_TRUE(meta.ok());
  // Comparing the dumped text also fixes the key order, both of the record and of the manifest
  // inside it. Comparing parsed objects could miss a change of order.
  EXPECT_EQ(meta->dump(),
            R"({"rid":7,"currentVersion":"0.1.3816","version":"1.2.0","date":"2024-05-01T10:00:00Z","body":"Fixes",)"
            R"("rawJson":{"version":"v1.2.0","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)"
            R"("url":"https://dl.example/a.tar.gz","signature":"s","extra":[1]}})");
  // The environment names only the executable, app/folian-host; the install location is the bundle
  // folder that holds it.
  EXPECT_EQ(out.update->install_location, bundle.app);
  EXPECT_EQ(out.update->target, "linux");

  // A copy, so the fields can be changed while the checked update stays as received.
  AvailableUpdate u = *out.update;
  u.date.reset();
  u.body.reset();
  // A manifest may leave out the date and the notes, and both then read as null in the record
  // instead of as empty strings.
  EXPECT_EQ((*folian::updater::update_metadata(u, 1))["date"], nullptr);
  EXPECT_EQ((*folian::updater::update_metadata(u, 1))["body"], nullptr);
  // RFC 3339 writes a year with exactly four digits, so 12000 has no valid form. The metadata call
  // has to return an error here, not a malformed date.
  u.date = folian::rfc3339::DateTime{};
  u.date->year = 12000;
  auto bad = folian::updater::update_metadata(u, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Failed to format date");
}

}  // namespace
