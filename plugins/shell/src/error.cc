/*
 * Builds the two written forms of the Shell service's errors: a plain sentence, which is also the
 * JSON the page receives, and a structured debug form with quoted strings. An Error's kind selects
 * which payload is read, an I/O, scope or UTF-8 error or a text, and the matching payload formats
 * itself. A new kind therefore needs a case in both the plain and the debug switch.
 */
#include "plugins/shell/src/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plugins/shell/src/encoding.h"

namespace folian::shell {

namespace {

// Names the class of an errno value for the debug form only; the plain text shows the number
// instead. EACCES and EPERM share one name, and codes without a case of their own fall to the
// default.
std::string_view errno_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EPIPE: return "BrokenPipe";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOMEM: return "OutOfMemory";
    case ESRCH:
    default: return "Uncategorized";
  }
}

// Uses strerror_r because strerror may share one static buffer between threads.
std::string system_description(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // Inside the switch, continue moves on to the next turn of the while loop, so the tests
      // below see only bytes without a short escape.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Multi-byte: C1 controls and a few invisible format characters are escaped;
    // everything else is printed as it is.
    std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
    // Keeps the read inside the text when the last sequence is cut short.
    if (i + len > text.size()) len = text.size() - i;
    std::string_view seq = text.substr(i, len);
    char32_t cp = 0;
    if (len == 2) cp = ((c & 0x1F) << 6) | (seq[1] & 0x3F);
    else if (len == 3) cp = ((c & 0x0F) << 12) | ((seq[1] & 0x3F) << 6) | (seq[2] & 0x3F);
    else if (len == 4) cp = ((c & 0x07) << 18) | ((seq[1] & 0x3F) << 12) | ((seq[2] & 0x3F) << 6) | (seq[3] & 0x3F);
    // Besides the C1 controls, these are soft hyphen, zero-width and direction marks, line and
    // paragraph separators, and the byte-order mark, which could hide or reorder text in a log.
    bool escape = (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                  (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
    if (escape) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(seq);
    }
    i += len;
  }
  out += '"';
  return out;
}

// Takes the code as an argument, so the caller should save errno before another call can change
// it.
IoError IoError::from_errno(int err) { return IoError{err, system_description(err), std::nullopt}; }

// An os_error of 0 marks an error with a message of its own and no system code. ENOENT on Linux
// gives "No such file or directory (os error 2)".
std::string IoError::text() const {
  if (os_error == 0) return message;
  return message + " (os error " + std::to_string(os_error) + ")";
}

std::string IoError::debug() const {
  if (os_error == 0) return "Custom { error: " + debug_quote(message) + " }";
  return "Os { code: " + std::to_string(os_error) + ", kind: " + std::string(errno_kind(os_error)) +
         ", message: " + debug_quote(message) + " }";
}

// An error_len means bytes that no further input could repair; without one, the input ended inside
// a sequence. E2 82 41 gives "invalid utf-8 sequence of 2 bytes from index 0".
std::string Utf8Error::text() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string Utf8Error::debug() const {
  std::string len = error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None");
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " + len + " }";
}

// What text_ holds depends on the kind: a command in some cases, the validation pattern or a
// failure reason in others.
std::string ScopeError::text() const {
  switch (kind_) {
    case Kind::BadSidecarFlag: return "The scoped command was called with the improper sidecar flag set";
    case Kind::Sidecar:
      return "The scoped sidecar command was validated, but failed to create the path to the command: " + text_;
    case Kind::NotFound: return "Scoped command " + text_ + " not found";
    case Kind::MissingVar:
      return "Scoped command argument at position " + std::to_string(position_) + " must match regex validation " +
             text_ + " but it was not found";
    case Kind::Validation:
      return "Scoped command argument at position " + std::to_string(position_) +
             " was found, but failed regex validation " + text_;
    case Kind::InvalidInput: return "Scoped command " + text_ + " received arguments in an unexpected format";
    // io_ may be unset, in which case the prefix stands alone.
    case Kind::Io: return "Scoped shell IO error: " + (io_ ? io_->text() : std::string());
  }
  return {};
}

std::string ScopeError::debug() const {
  switch (kind_) {
    case Kind::BadSidecarFlag: return "BadSidecarFlag";
    case Kind::Sidecar: return "Sidecar(" + debug_quote(text_) + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(text_) + ")";
    case Kind::MissingVar: return "MissingVar(" + std::to_string(position_) + ", " + debug_quote(text_) + ")";
    case Kind::Validation:
      return "Validation { index: " + std::to_string(position_) + ", validation: " + debug_quote(text_) + " }";
    case Kind::InvalidInput: return "InvalidInput(" + debug_quote(text_) + ")";
    case Kind::Io: return "Io(" + (io_ ? io_->debug() : std::string()) + ")";
  }
  return {};
}

// The path may hold bytes that are not UTF-8, and the message later becomes a JSON string, so it
// is made well-formed here.
Error Error::sidecar_not_allowed(std::string_view path) {
  return Error(Kind::SidecarNotAllowed, utf8_lossy(path));
}

Error Error::program_not_allowed(std::string_view path) {
  return Error(Kind::ProgramNotAllowed, utf8_lossy(path));
}

// Stores the finished sentence, unlike the two factories above, which store just the path and
// leave the wording to format_shell_error.
Error Error::code_loading_variable(std::string_view name, std::string_view why) {
  return Error(Kind::CodeLoadingVariable, "environment variable " + utf8_lossy(name) + " may not be set: " + std::string(why));
}

std::string format_shell_error(const Error& e) {
  using Kind = Error::Kind;
  // Dereferenced only in the cases whose kind carries a text; the others read their own payload
  // and must not touch it.
  const std::string* s = e.text_value();
  switch (e.kind()) {
    case Kind::Io: return e.io()->text();
    case Kind::CurrentExeHasNoParent: return "current executable path has no parent";
    case Kind::UnknownProgramName: return "unknown program " + *s;
    case Kind::Scope: return e.scope()->text();
    case Kind::SidecarNotAllowed:
      return "sidecar not configured under `" + std::string(ConfigurationFileName) + " > bundle > externalBin`: " + *s;
    case Kind::ProgramNotAllowed: return "program not allowed on the configured shell scope: " + *s;
    case Kind::UnknownEncoding: return "unknown encoding " + *s;
    case Kind::Json: return *s;
    case Kind::Utf8: return e.utf8()->text();
    case Kind::CodeLoadingVariable: return *s;
  }
  return {};
}

std::string Error::text() const { return format_shell_error(*this); }

// The page gets just the sentence as a JSON string; the kind, the cause and the debug form are not
// part of it.
Json Error::to_json() const { return Json(format_shell_error(*this)); }

// Gives the underlying reason where one is recorded: an I/O error's own cause, or, for a scope
// error that wraps an I/O error, that error's text.
std::optional<std::string> Error::cause() const {
  switch (kind_) {
    case Kind::Io: return io()->cause;
    case Kind::Scope:
      // Both tests are needed, since the kind can be Io while no error is attached.
      if (scope()->kind() == ScopeError::Kind::Io && scope()->io_error()) return scope()->io_error()->text();
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Nests the payload's debug form inside the kind's name, for example Utf8(Utf8Error { valid_up_to:
// 1, error_len: None }).
std::string Error::debug() const {
  const std::string* s = text_value();
  switch (kind_) {
    case Kind::Io: return "Io(" + io()->debug() + ")";
    case Kind::CurrentExeHasNoParent: return "CurrentExeHasNoParent";
    case Kind::UnknownProgramName: return "UnknownProgramName(" + debug_quote(*s) + ")";
    case Kind::Scope: return "Scope(" + scope()->debug() + ")";
    case Kind::SidecarNotAllowed: return "SidecarNotAllowed(" + debug_quote(*s) + ")";
    case Kind::ProgramNotAllowed: return "ProgramNotAllowed(" + debug_quote(*s) + ")";
    case Kind::UnknownEncoding: return "UnknownEncoding(" + debug_quote(*s) + ")";
    case Kind::Json: return "Json(Error(" + debug_quote(*s) + "))";
    case Kind::Utf8: return "Utf8(" + utf8()->debug() + ")";
    case Kind::CodeLoadingVariable: return "CodeLoadingVariable(" + debug_quote(*s) + ")";
  }
  return {};
}

}  // namespace folian::shell
