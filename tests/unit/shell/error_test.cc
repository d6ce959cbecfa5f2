/*
 * Compares the shell plugin's errors with exact strings: display text, debug form, cause and JSON.
 * Two tables pair an error value with its text, one through format_shell_error and one through
 * ScopeError::text(); the other tests look at single values. No test depends on state left by
 * another.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "plugins/shell/src/error.h"

namespace folian::shell {
namespace {

struct TextCase {
  const char* label;
  // IoError, ScopeError and Utf8Error values are written straight into this member, so the table
  // also needs their implicit conversions to Error.
  Error error;
  std::string text;
};

// A path byte that isn't UTF-8, here 0xFF, is shown as U+FFFD (EF BF BD). Utf8Error's second
// member picks the wording: a length gives "invalid ... of 1 bytes", nullopt gives "incomplete".
TEST(ShellError, DisplayTexts) {
  const TextCase cases[] = {
      {"io os", IoError::from_errno(ENOENT), "No such file or directory (os error 2)"},
      {"io own", IoError::nul_byte(), "nul byte found in provided data"},
      {"no parent", Error::current_exe_has_no_parent(), "current executable path has no parent"},
      {"program", Error::unknown_program_name("Opera"), "unknown program Opera"},
      {"scope", ScopeError::not_found("x"), "Scoped command x not found"},
      {"sidecar", Error::sidecar_not_allowed("bin/tool"),
       "sidecar not configured under `folian.conf.json > bundle > externalBin`: bin/tool"},
      {"sidecar lossy path", Error::sidecar_not_allowed("a\xFF"),
       "sidecar not configured under `folian.conf.json > bundle > externalBin`: a\xEF\xBF\xBD"},
      {"program not allowed", Error::program_not_allowed("ls"),
       "program not allowed on the configured shell scope: ls"},
      {"encoding", Error::unknown_encoding("RAW"), "unknown encoding RAW"},
      {"json", Error::json("missing field `name`"), "missing field `name`"},
      {"utf8 invalid", Utf8Error{3, 1}, "invalid utf-8 sequence of 1 bytes from index 3"},
      {"utf8 incomplete", Utf8Error{5, std::nullopt}, "incomplete utf-8 byte sequence from index 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shell_error(c.error), c.text) << c.label;
}

// Positions are printed exactly as passed, without adding one: missing_var(1, ...) says "position
// 1".
TEST(ShellError, ScopeErrorTexts) {
  const std::pair<ScopeError, std::string> cases[] = {
      {ScopeError::bad_sidecar_flag(), "The scoped command was called with the improper sidecar flag set"},
      {ScopeError::sidecar("current executable path has no parent"),
       "The scoped sidecar command was validated, but failed to create the path to the command: current "
       "executable path has no parent"},
      {ScopeError::not_found("node"), "Scoped command node not found"},
      {ScopeError::missing_var(1, "^[0-9]+$"),
       "Scoped command argument at position 1 must match regex validation ^[0-9]+$ but it was not found"},
      {ScopeError::validation(2, "^[0-9]+$"),
       "Scoped command argument at position 2 was found, but failed regex validation ^[0-9]+$"},
      {ScopeError::invalid_input("node"), "Scoped command node received arguments in an unexpected format"},
      {ScopeError::io(IoError::from_errno(ENOENT)), "Scoped shell IO error: No such file or directory (os error 2)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

TEST(ShellError, DebugFormsCausesAndJson) {
  // The debug form quotes the payload and escapes quotes inside it, so x"y prints as "x\"y".
  EXPECT_EQ(Error::unknown_encoding("x\"y").debug(), "UnknownEncoding(\"x\\\"y\")");
  EXPECT_EQ(Error::current_exe_has_no_parent().debug(), "CurrentExeHasNoParent");
  EXPECT_EQ(Error(ScopeError::not_found("x")).debug(), "Scope(NotFound(\"x\"))");

  // A scope Not-found serialises as one JSON string holding its text.
  EXPECT_EQ(Error(ScopeError::not_found("x")).to_json().dump(), "\"Scoped command x not found\"");

  // The cause is the inner IoError's text alone, without the "Scoped shell IO error: " prefix that
  // text() adds.
  EXPECT_EQ(Error(ScopeError::io(IoError::from_errno(EACCES))).cause(), "Permission denied (os error 13)");
  EXPECT_EQ(Error(ScopeError::not_found("x")).cause(), std::nullopt);
  EXPECT_EQ(Error::unknown_program_name("x").cause(), std::nullopt);
}

TEST(ShellError, TypedResultCarriesTheKind) {
  Result<int, Error> failed = Error::unknown_encoding("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::UnknownEncoding);
  // The conversion consumes the typed result and keeps only the display text, so the kind has to
  // be checked first.
  Result<int> as_result = std::move(failed).to_result();
  EXPECT_EQ(as_result.error(), "unknown encoding x");
}

}  // namespace
}  // namespace folian::shell
