// A value or the message of a failure. Failures that reach the page are one
// message string, so this is the one fallible return type of the project.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace folian {

// The failure side of a Result: a plain message.
struct Error {
  std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

// The text of a failed system call: the system's message for the error number,
// then " (os error <n>)".
std::string os_error_text(int err);
inline Error os_error(int err) { return Error{os_error_text(err)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace folian

// Propagates a failure: FOLIAN_TRY(auto x, fallible()); or FOLIAN_TRY_VOID(fallible());
#define FOLIAN_CONCAT_INNER(a, b) a##b
#define FOLIAN_CONCAT(a, b) FOLIAN_CONCAT_INNER(a, b)
#define FOLIAN_TRY_VOID(expr)                                    \
  do {                                                           \
    auto folian_try_r = (expr);                                  \
    if (!folian_try_r.ok()) return std::move(folian_try_r).take_error(); \
  } while (0)
#define FOLIAN_TRY_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return std::move(tmp).take_error();     \
  decl = std::move(tmp).value()
#define FOLIAN_TRY(decl, expr) FOLIAN_TRY_IMPL(FOLIAN_CONCAT(folian_try_, __LINE__), decl, expr)
