// Semantic versions and RFC 3339 dates, as the update check reads them; the
// whole-file writes of the staged archive (and of every file the host writes
// atomically); the version a copy's marker records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include "bundle.h"
#include "services/updater/layout.h"
#include "support/file_lock.h"
#include "support/file_write.h"
#include "support/rfc3339.h"
#include "support/semver.h"

namespace {

using folian::semver::Version;

// An accepted text must come back from to_string character for character, so build metadata such
// as 001 keeps its zeros. A refused one must fail with a message that contains error_part. The
// largest 64-bit number passes as a major version and the next one up is refused.
TEST(Semver, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    // Looked up as a substring of the error, so a row may give only a piece of the message. Every
    // row with a null canonical needs it, since find must not be handed a null pointer.
    const char* error_part;
  } cases[] = {
      {"0.1.3816", "0.1.3816", nullptr},
      {"1.2.3-beta.1+exp.sha.5114f85", "1.2.3-beta.1+exp.sha.5114f85", nullptr},
      {"1.0.0+001", "1.0.0+001", nullptr},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--", nullptr},
      {"18446744073709551615.0.0", "18446744073709551615.0.0", nullptr},
      {"", nullptr, "empty string"},
      {"1.2", nullptr, "unexpected end of input while parsing patch version number"},
      {"01.2.3", nullptr, "invalid leading zero in major version number"},
      {"1.2.3-01", nullptr, "invalid leading zero in pre-release identifier"},
      {"1.2.3-", nullptr, "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", nullptr, "empty identifier segment"},
      {"1.2.3+", nullptr, "empty identifier segment in build metadata"},
      {"1.2.3-a_b", nullptr, "unexpected character '_' while parsing pre-release identifier"},
      {"v1.2.3", nullptr, "unexpected character 'v' while parsing major version number"},
      {"1.2.3 ", nullptr, "unexpected character ' ' after patch version number"},
      {"18446744073709551616.0.0", nullptr, "exceeds"},
  };
  for (const auto& c : cases) {
    auto v = folian::semver::parse(c.text);
    if (c.canonical) {
      // The assertion leaves the test on a failed parse, so the next line reads a value that is
      // there.
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
      EXPECT_EQ(v->to_string(), c.canonical);
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text << ": " << v.error();
    }
  }
}

// Numeric identifiers compare by value (beta.2 before beta.11), a pre-release comes before its
// release, and build metadata decides only between versions that are otherwise equal: +1, +01, +2,
// +10.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // Each list is in strictly increasing order.
  const char* order[] = {
      "0.1.3816-alpha",   "0.1.3816-alpha.1", "0.1.3816-alpha.beta", "0.1.3816-beta",  "0.1.3816-beta.2",
      "0.1.3816-beta.11", "0.1.3816-rc.1",    "0.1.3816",            "0.1.3816+1",     "0.1.3816+01",
      "0.1.3816+2",       "0.1.3816+10",      "0.1.3816+10.a",       "0.1.3816+a",     "0.1.3817-0",
      "0.1.3817",         "0.2.0",            "1.0.0",               "10.0.0",
  };
  // Only neighbours are compared, so the 19 entries give 18 pairs, and a new entry has to go in at
  // its sorted place.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = folian::semver::parse(order[i]);
    auto b = folian::semver::parse(order[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
    EXPECT_GT(*b, *a);
    EXPECT_EQ(*a, *a);
  }
}

// Writing normalises: lower-case t and z become capitals, a zero offset becomes Z, trailing zeros
// of the fraction go (.500 becomes .5) and digits past the ninth are cut. A leap second, :60, is
// written as the last nanosecond of :59.
TEST(Rfc3339, ReadsAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:30:00.500+02:00", "2024-05-01T12:30:00.5+02:00"},
      {"2024-05-01T12:30:00.000-05:30", "2024-05-01T12:30:00-05:30"},
      {"2024-05-01T12:30:00.1234567891Z", "2024-05-01T12:30:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-13-01T00:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:00:00", nullptr},
      {"2024-05-01 10:00:00Z", nullptr},
      {"2024-05-01", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00+2:00", nullptr},
      {"2024-05-01T10:00:00Zjunk", nullptr},
      {"not a date", nullptr},
  };
  for (const auto& c : cases) {
    auto t = folian::rfc3339::parse(c.text);
    if (!c.written) {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    auto w = folian::rfc3339::format(*t);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, c.written);
  }
}

// The struct can hold values that the text has no room for: a year has four digits and an offset
// is given in whole minutes.
TEST(Rfc3339, RefusesToWriteWhatTheFormCannotHold) {
  folian::rfc3339::DateTime t;
  t.year = 10000;
  EXPECT_FALSE(folian::rfc3339::format(t).ok());
  // Back to a year that fits, so the second refusal is not owed to the first fault.
  t.year = 2024;
  t.offset_seconds = 30;
  EXPECT_FALSE(folian::rfc3339::format(t).ok());
}

// The temporary of a whole-file write is always a file the write created:
// whatever stands at a candidate name is skipped, never written through (a
// link to a file elsewhere) or waited on (a FIFO).
TEST(FileWrite, TheTemporaryIsCreatedFreshAndNothingPlantedIsUsed) {
  // Link targets live in a folder of their own, so a write that went through a link would show up
  // there.
  updater_test::TempDir dir;
  updater_test::TempDir elsewhere;
  const std::string stem = (dir.path() / "archive.partial-").string();
  updater_test::write_file(elsewhere.path() / "precious", "precious");
  std::filesystem::create_symlink(elsewhere.path() / "precious", stem + "link00");
  // A dangling link looks free to a check that follows links, and a plain creating open would make
  // the missing file at its far end.
  std::filesystem::create_symlink(elsewhere.path() / "missing", stem + "dangle");
  // Opening a FIFO for writing normally blocks until a reader comes, so using this name would hang
  // the test.
  ASSERT_EQ(::mkfifo((stem + "fifo00").c_str(), 0600), 0);
  std::filesystem::create_directory(stem + "folder");
  updater_test::write_file(stem + "file00", "someone's");
  // The one free name comes last, so all five taken ones are tried first.
  std::deque<std::string> names = {"link00", "dangle", "fifo00", "folder", "file00", "fresh0"};
  std::string created;
  // The callback gives the next suffix to put after the stem. It pops a name per call, so the
  // search has to stop at fresh0, before the queue runs empty.
  auto fd = folian::create_fresh_file(stem, created, [&] {
    std::string n = names.front();
    names.pop_front();
    return n;
  });
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(created, stem + "fresh0");
  ASSERT_EQ(::write(fd.value(), "x", 1), 1);
  ::close(fd.value());
  EXPECT_EQ(updater_test::read_file(elsewhere.path() / "precious"), "precious");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "missing"));
  EXPECT_EQ(updater_test::read_file(stem + "file00"), "someone's");

  // Only taken names: a failure in the end, with the system's text.
  auto none = folian::create_fresh_file(stem, created, [] { return std::string("file00"); });
  // The callback repeats one taken name for ever, so this line is reached only because the number
  // of tries is bounded.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "File exists (os error 17)");

  // The whole write: the target replaced, no temporary left, 0666 less the mask.
  const std::string target = (dir.path() / "archive").string();
  std::filesystem::create_symlink(elsewhere.path() / "precious", target);  // replaced, not followed
  ASSERT_TRUE(folian::write_file_atomically(target, stem, "content").ok());
  EXPECT_EQ(updater_test::read_file(target), "content");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(updater_test::read_file(elsewhere.path() / "precious"), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, the file must have mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  // Counting entries finds a leftover temporary whatever its random suffix is.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++count;
  EXPECT_EQ(count, 7u);  // the six planted or made above and the target
}

// A lock file lies where others may write (the cache folder is the page's
// too): what stands at its name is never followed or waited on.
TEST(FileLock, ReplacesWhatIsNoFileAndLocks) {
  updater_test::TempDir dir;
  updater_test::TempDir elsewhere;
  const auto path = dir.path() / "x.lock";
  updater_test::write_file(elsewhere.path() / "precious", "precious");
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a link to a file elsewhere", [&] { std::filesystem::create_symlink(elsewhere.path() / "precious", path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { updater_test::write_file(path / "inside", "x"); }},
      {"a lock file", [&] { updater_test::write_file(path, ""); }},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left. A link is removed itself, not its target, so "precious"
    // outlives the link row.
    std::filesystem::remove_all(path);
    c.plant();
    // Only looking opens a lock file and leaves anything else as it stands.
    const auto planted = std::filesystem::symlink_status(path).type();
    auto look = folian::FileLock::open(path.string(), false);
    // Only the "a lock file" row plants a regular file. With the link, the type is that of the
    // link, so looking must fail there too.
    EXPECT_EQ(look.ok(), planted == std::filesystem::file_type::regular) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), planted) << c.name;
    // Drops the handle from the look before the path is opened again.
    look = folian::FileLock();
    // Without the false argument, opening may create the file and replace what is in the way, even
    // a folder with a file inside.
    auto lock = folian::FileLock::open(path.string());
    ASSERT_TRUE(lock.ok()) << c.name << ": " << lock.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.name;
    EXPECT_EQ(updater_test::read_file(elsewhere.path() / "precious"), "precious") << c.name;
    ASSERT_TRUE(lock.value().try_lock(folian::FileLock::Mode::shared)) << c.name;
    // A second open in the same process must count as another holder: two shared locks coexist,
    // but an exclusive one is refused while the first lock is held.
    auto other = folian::FileLock::open(path.string());
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other.value().try_lock(folian::FileLock::Mode::shared)) << c.name;
    EXPECT_FALSE(other.value().try_lock(folian::FileLock::Mode::exclusive)) << c.name;
  }
  // The last row left a lock file, which has to go so that the look finds nothing.
  std::filesystem::remove_all(path);
  auto missing = folian::FileLock::open(path.string(), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Either line ending is accepted and the carriage return stays out of the version. The key must
// start its line, so not-version=1.0.0 yields nothing, as does an empty marker.
TEST(BundleMarker, RecordsTheVersionOnALineOfItsOwn) {
  using folian::updater::bundle_marker_version;
  EXPECT_EQ(bundle_marker_version("com.pagemoth.folian\nversion=0.2.0\n"), "0.2.0");
  EXPECT_EQ(bundle_marker_version("com.pagemoth.folian\r\nversion=0.2.0\r\n"), "0.2.0");
  EXPECT_EQ(bundle_marker_version("com.pagemoth.folian\n"), std::nullopt);  // written before versions were
  EXPECT_EQ(bundle_marker_version(""), std::nullopt);
  EXPECT_EQ(bundle_marker_version("x\nnot-version=1.0.0\n"), std::nullopt);
}

}  // namespace
