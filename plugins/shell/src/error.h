// The Shell service's two failure types: the service's own `Error`, whose display
// text is what a failed command replies to the page, and the scope check's error
// (`ScopeError`, also reachable as `scope::Error`), which the service wraps as
// `Scope` with its text unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "framework/json.h"
#include "support/result.h"

namespace folian::shell {

// Name of the framework's configuration file, as the sidecar refusal names it.
inline constexpr std::string_view ConfigurationFileName = "folian.conf.json";

// An input/output failure: an operating-system error (errno != 0), whose text is
// the system's description followed by " (os error N)", or one of our own with a
// fixed text (errno == 0).
struct IoError {
  int os_error = 0;
  std::string message;  // description (os error) or the whole text (own error)
  std::optional<std::string> cause;

  static IoError from_errno(int err);
  static IoError custom(std::string text) { return IoError{0, std::move(text), std::nullopt}; }
  // The error for a NUL byte in a program, argument, folder or variable.
  static IoError nul_byte() { return custom("nul byte found in provided data"); }

  std::string text() const;
  std::string debug() const;
};

// Bytes that are not valid UTF-8: `valid_up_to` valid bytes, then either an
// invalid sequence of `error_len` bytes or (no length) the end inside a character.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  std::string text() const;
  std::string debug() const;
};

// Failure of the scope check and of the open scope. Kinds in their fixed order.
class ScopeError {
 public:
  enum class Kind { BadSidecarFlag, Sidecar, NotFound, MissingVar, Validation, InvalidInput, Io };

  static ScopeError bad_sidecar_flag() { return ScopeError(Kind::BadSidecarFlag); }
  static ScopeError sidecar(std::string text) { return ScopeError(Kind::Sidecar, std::move(text)); }
  static ScopeError not_found(std::string name) { return ScopeError(Kind::NotFound, std::move(name)); }
  static ScopeError missing_var(std::size_t position, std::string pattern) {
    return ScopeError(Kind::MissingVar, std::move(pattern), position);
  }
  static ScopeError validation(std::size_t index, std::string pattern) {
    return ScopeError(Kind::Validation, std::move(pattern), index);
  }
  static ScopeError invalid_input(std::string name) { return ScopeError(Kind::InvalidInput, std::move(name)); }
  static ScopeError io(IoError e) {
    ScopeError s(Kind::Io);
    s.io_ = std::move(e);
    return s;
  }

  Kind kind() const { return kind_; }
  // Sidecar: the failure text; NotFound, InvalidInput: the program name;
  // MissingVar, Validation: the pattern as compiled.
  const std::string& text_value() const { return text_; }
  std::size_t position() const { return position_; }
  const std::optional<IoError>& io_error() const { return io_; }

  std::string text() const;
  std::string debug() const;

 private:
  explicit ScopeError(Kind k, std::string text = {}, std::size_t position = 0)
      : kind_(k), text_(std::move(text)), position_(position) {}

  Kind kind_;
  std::string text_;
  std::size_t position_ = 0;
  std::optional<IoError> io_;
};

namespace scope {
using Error = ScopeError;
}

// The Shell service's failure type. Variants in their fixed order.
class Error {
 public:
  enum class Kind {
    Io,
    CurrentExeHasNoParent,
    UnknownProgramName,
    Scope,
    SidecarNotAllowed,
    ProgramNotAllowed,
    UnknownEncoding,
    Json,
    Utf8,
    // The page asked to set a variable that would choose code for a
    // permitted program to load or run.
    CodeLoadingVariable,
  };

  Error(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}            // NOLINT(google-explicit-constructor)
  Error(ScopeError e) : kind_(Kind::Scope), payload_(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  Error(Utf8Error e) : kind_(Kind::Utf8), payload_(std::move(e)) {}        // NOLINT(google-explicit-constructor)

  static Error current_exe_has_no_parent() { return Error(Kind::CurrentExeHasNoParent, std::string()); }
  static Error unknown_program_name(std::string name) { return Error(Kind::UnknownProgramName, std::move(name)); }
  // The path is shown as text; bytes that are not UTF-8 become U+FFFD.
  static Error sidecar_not_allowed(std::string_view path);
  static Error program_not_allowed(std::string_view path);
  static Error unknown_encoding(std::string label) { return Error(Kind::UnknownEncoding, std::move(label)); }
  static Error json(std::string message) { return Error(Kind::Json, std::move(message)); }
  // The name, and why the variable chooses code (the end of the text).
  static Error code_loading_variable(std::string_view name, std::string_view why);

  Kind kind() const { return kind_; }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const ScopeError* scope() const { return std::get_if<ScopeError>(&payload_); }
  const Utf8Error* utf8() const { return std::get_if<Utf8Error>(&payload_); }
  // UnknownProgramName, SidecarNotAllowed, ProgramNotAllowed, UnknownEncoding, Json,
  // CodeLoadingVariable (the whole text).
  const std::string* text_value() const { return std::get_if<std::string>(&payload_); }

  // The display text, format_shell_error's; the generic conversion of a typed
  // Result into its message reads it under this name.
  std::string text() const;
  // What caused it: the wrapped I/O error's own cause, or the I/O error inside a
  // wrapped scope `Io`; nothing otherwise.
  std::optional<std::string> cause() const;
  std::string debug() const;
  // The serialised form: one JSON string holding the display text.
  Json to_json() const;

 private:
  Error(Kind k, std::string s) : kind_(k), payload_(std::move(s)) {}

  Kind kind_;
  std::variant<std::string, IoError, ScopeError, Utf8Error> payload_;
};

// The display text of a Shell service failure: what a failed command replies
// to the page, exactly.
std::string format_shell_error(const Error& e);

// Debug form of a text: between double quotes, with \" \\ \t \n \r \0 and \u{..}
// for other characters that do not print.
std::string debug_quote(std::string_view text);

}  // namespace folian::shell
