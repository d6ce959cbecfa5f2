// A value or the message of a failure. Failures that reach the page are one
// message string, so this is the one fallible return type of the project.
#pragma once

#include <cassert>
#include <optional>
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

// A value or a failure. The failure is the plain message (Error) everywhere but
// where a caller must tell failures apart: the Shell service keeps its failure's
// kind (Result<T, shell::Error>) and turns it into the message with to_result()
// only where it reaches the page.
template <class T, class E = Error>
class [[nodiscard]] Result {
  static constexpr bool plain = std::is_same_v<E, Error>;

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT(google-explicit-constructor)
  // A typed failure converts from whatever makes one (a plain message never
  // does: text must stay a value).
  template <class F>
    requires(!plain && !std::is_same_v<F, E> && !std::is_same_v<F, T> && std::is_constructible_v<E, F>)
  Result(F f) : v_(std::in_place_index<1>, E(std::move(f))) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The message (plain), or the typed failure.
  decltype(auto) error() const {
    assert(!ok());
    if constexpr (plain)
      return (std::get<1>(v_).message);
    else
      return (std::get<1>(v_));
  }
  E take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // A typed failure becomes its display text.
  Result<T> to_result() &&
    requires(!plain)
  {
    if (ok()) return std::move(*this).value();
    return Error{std::get<1>(v_).text()};
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  static constexpr bool plain = std::is_same_v<E, Error>;

 public:
  Result() = default;
  Result(E e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <class F>
    requires(!plain && !std::is_same_v<F, E> && std::is_constructible_v<E, F>)
  Result(F f) : e_(E(std::move(f))) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    assert(!ok());
    if constexpr (plain)
      return (e_->message);
    else
      return (*e_);
  }
  E take_error() && { return std::move(*e_); }

  Result<void> to_result() &&
    requires(!plain)
  {
    if (ok()) return {};
    return Error{e_->text()};
  }

 private:
  std::optional<E> e_;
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
