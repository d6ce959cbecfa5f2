// The download and the minisign check of its bytes.
#include <gtest/gtest.h>

#include "bundle.h"
#include "services/updater/minisign.h"

namespace {

using folian::Json;
using folian::updater::verify_signature;
using namespace updater_test;

// The tests check signatures first on bytes in memory and then at the end of a real download from
// a local test server. Faulty keys and signatures are made by taking a good minisign file,
// exchanging one of its lines and encoding the whole text in Base64 again, the form the settings
// and the manifest use. The download tests build their update record by hand, except the last,
// which gets it from a manifest check.
std::string replace_line(const std::string& file, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Expects each line, the last one included, to end in a newline. After the last line start then
  // equals file.size() and the loop ends.
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  // The index counts from 0 and has to exist. In a signature file, 1 is the signature, 2 the
  // trusted comment and 3 the signature over both; in a key file, 1 is the key.
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Builds the Base64 line of a signature or key: two algorithm letters, eight key id bytes, then
// filler. A signature has 2 + 8 + 64 = 74 bytes and a public key 2 + 8 + 32 = 42, so lengths 73
// and 41 are each one byte short. The length must be at least 10 to hold the letters and the id.
// The filler is no real signature, so these lines serve cases that are refused before any
// signature is computed.
std::string sig_line(const std::string& alg, const std::uint8_t* id, std::size_t length = 74) {
  std::vector<std::uint8_t> bin(length, 0x11);
  bin[0] = static_cast<std::uint8_t>(alg[0]);
  bin[1] = static_cast<std::uint8_t>(alg[1]);
  std::copy(id, id + 8, bin.begin() + 2);
  return base64(std::span<const std::uint8_t>(bin.data(), bin.size()));
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryFault) {
  Key key;
  Key other;
  const std::string data = "archive bytes \x01\x02\x03";
  const auto bytes = as_bytes(data);
  std::string changed = data;
  // Flips the lowest bit of one byte, turning "h" into "i". The length stays the same, so only the
  // signature can reveal the change.
  changed[3] ^= 1;
  // "ED" marks the prehashed form, where the signature covers a hash of the data, and "Ed" the
  // legacy form, where it covers the data itself.
  const std::string good = key.signature_file(bytes, "ED");
  const std::string pub = key.public_key_file();

  // Each case spoils one thing and keeps the rest valid, so the expected error belongs to that
  // fault. The three-line case cuts after the newline before the last line: the search starts at
  // size - 2 to pass over the final newline. Changing the trusted comment leaves the archive's own
  // signature intact, but the second signature covers the comment and no longer matches.
  struct Case {
    const char* name;
    std::string pubkey;  // Base64 settings text
    std::string signature;
    std::string payload;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", base64(pub), base64(good), data, ""},
      {"legacy", base64(pub), base64(key.signature_file(bytes, "Ed")), data, ""},
      {"another key", base64(pub), base64(other.signature_file(bytes)), data, "UnexpectedKeyId"},
      {"changed byte, prehashed", base64(pub), base64(good), changed, "InvalidSignature"},
      {"changed byte, legacy", base64(pub), base64(key.signature_file(bytes, "Ed")), changed, "InvalidSignature"},
      {"changed trusted comment", base64(pub),
       base64(replace_line(good, 2, "trusted comment: timestamp:1700000000\tfile:other.tar.gz")), data,
       "InvalidSignature"},
      {"trusted comment without its prefix", base64(pub), base64(replace_line(good, 2, "comment: x")), data,
       "InvalidEncoding"},
      {"signature with three lines", base64(pub), base64(good.substr(0, good.rfind('\n', good.size() - 2) + 1)),
       data, "InvalidEncoding"},
      {"signature of the wrong length", base64(pub), base64(replace_line(good, 1, sig_line("ED", key.id, 73))), data,
       "InvalidEncoding"},
      {"signature line not Base64", base64(pub), base64(replace_line(good, 1, "!!!!")), data, "InvalidEncoding"},
      {"unknown signature algorithm", base64(pub), base64(replace_line(good, 1, sig_line("EX", key.id))), data,
       "UnsupportedAlgorithm"},
      {"key with one line", base64(pub.substr(0, pub.find('\n') + 1)), base64(good), data, "InvalidEncoding"},
      {"key of the wrong length", base64(replace_line(pub, 1, sig_line("Ed", key.id, 41))), base64(good), data,
       "InvalidEncoding"},
      {"unknown key algorithm", base64(replace_line(pub, 1, sig_line("ED", key.id, 42))), base64(good), data,
       "UnsupportedAlgorithm"},
      {"key not Base64", "not*base64", base64(good), data, "Invalid symbol 42, offset 3."},
      {"key without padding", base64(pub).substr(0, base64(pub).size() - 1), base64(good), data,
       "Invalid input length."},
      {"signature with bad padding", base64(pub), "QQ=A", data, "Invalid padding at offset 3."},
      {"signature not UTF-8", base64(pub), base64(std::string("\xff\xfe\n")), data, "failed to decode base64 text `"},
  };
  // The expected text is matched as a prefix, because the UTF-8 case continues with details of the
  // text that failed to decode. An empty text means the signature has to verify.
  for (const Case& c : cases) {
    auto r = verify_signature(as_bytes(c.payload), c.pubkey, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
}

TEST(Minisign, AcceptsWhatTheMinisignToolSigns) {
  TempDir dir;
  std::string d = dir.path().string();
  write_file(dir.path() / "update.tar.gz", make_tar_gz({{"Folian/a", TarEntry::file, "x"}}));
  // Needs the minisign program on the path. -W makes a key without a password, so nothing waits
  // for input. The first signature goes to the default name, update.tar.gz.minisig, and -l with -x
  // writes the legacy form beside it.
  ASSERT_EQ(shell("cd '" + d + "' && minisign -G -W -p k.pub -s k.sec >/dev/null && "
                  "minisign -S -s k.sec -m update.tar.gz -t 'release 1' >/dev/null && "
                  "minisign -S -l -s k.sec -m update.tar.gz -x legacy.sig -t 'release 1' >/dev/null"),
            0);
  std::string archive = read_file(dir.path() / "update.tar.gz");
  const std::string pub_file = read_file(dir.path() / "k.pub");
  std::string pub = base64(pub_file);
  // The tool's comment line names the key id in hex without leading zeros, so
  // its length varies with the key; the key line is always 56 Base64 characters.
  EXPECT_EQ(pub_file.size() - pub_file.find('\n') - 1, 57u);
  for (const char* sig : {"update.tar.gz.minisig", "legacy.sig"}) {
    EXPECT_TRUE(verify_signature(as_bytes(archive), pub, base64(read_file(dir.path() / sig))).ok()) << sig;
  }
  // Only the copy in memory is changed, and the signature file still describes the original. This
  // shows that the acceptance above depended on the archive's content.
  archive.back() ^= 1;
  EXPECT_EQ(verify_signature(as_bytes(archive), pub, base64(read_file(dir.path() / "update.tar.gz.minisig"))).error(),
            "InvalidSignature");
}

// Makes the record a check would have left, so that a test can choose any URL and signature
// without serving a manifest. The key's public half goes into the settings, where the download
// looks for it.
folian::updater::AvailableUpdate record_for(const Bundle& bundle, const Key& key, std::string url,
                                            std::string signature) {
  folian::updater::AvailableUpdate u;
  u.current_version = "0.1.3816";
  u.version = "0.2.0";
  u.download_url = std::move(url);
  u.signature = std::move(signature);
  u.install_location = bundle.app;
  u.settings = settings_for({"https://u.example/m"}, key);
  // The client needs the test authority's certificate to accept the local server's connection.
  u.http.ca_file = test_pki().ca;
  return u;
}

TEST(UpdateDownload, ReturnsOnlyVerifiedBytes) {
  Key key;
  Key other;
  Bundle bundle;
  const std::string archive = make_tar_gz({{"Folian/a", TarEntry::file, std::string(300000, 'a')}});
  // Only the three named paths are special. Any other path, such as "/a" or "/a.tar.gz", gets the
  // archive, so those names may be used freely. The chunked reply carries the same bytes without
  // announcing their total length.
  Server server([&](const Request& r) {
    if (r.target == "/missing") return text_reply(404, "Not Found", "no");
    if (r.target == "/plain") return text_reply(302, "Found", "", {{"Location", "http://127.0.0.1:9/x"}});
    Reply reply = text_reply(200, "OK", archive);
    reply.chunked = r.target == "/chunked";
    return reply;
  });

  std::size_t chunks = 0;
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  int ends = 0;
  auto good = record_for(bundle, key, server.url("/a.tar.gz"), key.signature_base64(as_bytes(archive)));
  // The first callback gets the size of each piece and the total if known, the second is called at
  // the end. The sizes must add up to the archive, so they are increments and not running totals,
  // and the end must be reported exactly once.
  auto bytes = folian::updater::download_update(
      good,
      [&](std::size_t n, std::optional<std::uint64_t> t) {
        ++chunks;
        received += n;
        total = t;
      },
      [&] { ++ends; });
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), archive);
  EXPECT_GT(chunks, 0u);
  EXPECT_EQ(received, archive.size());
  EXPECT_EQ(total, archive.size());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server.requests().back().headers["accept"], "application/octet-stream");

  // Covers the legacy signature and the chunked transfer in one download, and also shows that both
  // callbacks may be left out.
  auto legacy = record_for(bundle, key, server.url("/chunked"), key.signature_base64(as_bytes(archive), "Ed"));
  auto legacy_bytes = folian::updater::download_update(legacy);
  EXPECT_TRUE(legacy_bytes.ok()) << legacy_bytes.error();

  struct Case {
    const char* name;
    folian::updater::AvailableUpdate record;
    std::string error;
  } cases[] = {
      {"404", record_for(bundle, key, server.url("/missing"), good.signature),
       "`Download request failed with status: 404 Not Found`"},
      {"another key", record_for(bundle, key, server.url("/a"), other.signature_base64(as_bytes(archive))),
       "UnexpectedKeyId"},
      {"signature of other bytes", record_for(bundle, key, server.url("/a"), key.signature_base64(as_bytes("x"))),
       "InvalidSignature"},
      {"malformed signature", record_for(bundle, key, server.url("/a"), base64("one line\n")), "InvalidEncoding"},
      {"local file", record_for(bundle, key, "file:///etc/hostname", good.signature), "error sending request"},
      {"redirect to http", record_for(bundle, key, server.url("/plain"), good.signature), "error sending request"},
  };
  // The 404, local file and redirect cases carry a signature that is valid for the archive, so
  // they fail on the transfer and not on the check. In the other cases the transfer works and the
  // bytes must still be withheld.
  for (const Case& c : cases) {
    auto r = folian::updater::download_update(c.record);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
  }

  // The limit is one byte below the archive's size, the closest value that has to be refused. It
  // is tried on both paths because a plain reply can announce its length beforehand, while with a
  // chunked one the excess shows only as data arrives.
  auto small = good;
  small.max_archive_size = archive.size() - 1;
  for (const char* path : {"/a.tar.gz", "/chunked"}) {
    small.download_url = server.url(path);
    auto r = folian::updater::download_update(small);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.error().find("larger than the limit"), std::string::npos) << r.error();
  }
}

TEST(UpdateDownload, AManifestPointingAtALocalFileReadsNothing) {
  Key key;
  Bundle bundle;
  Json manifest = {{"version", "0.2.0"}, {"url", "file:///etc/hostname"}, {"signature", "s"}};
  Server server([&](const Request&) { return text_reply(200, "OK", manifest.dump()); });
  auto updater = folian::updater::Updater::build(settings_for({server.url("/m")}, key), bundle.env());
  // The check itself accepts the manifest and reports an update, since it does not open the URL.
  // The refusal is therefore the download's task, and this test fails if that step ever reads
  // local files.
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && found->has_value());
  // Any piece delivered to the callback would raise this count, so 0 at the end shows that no
  // content was handed over before the error.
  std::size_t received = 0;
  auto r = folian::updater::download_update(**found, [&](std::size_t n, auto) { received += n; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("file"), std::string::npos) << r.error();
  EXPECT_EQ(received, 0u);
}

}  // namespace
