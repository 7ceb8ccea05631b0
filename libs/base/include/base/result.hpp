#pragma once

#include <tl/expected.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

/// What kind of failure an error is, for the few callers that answer one kind in its own way. Callers
/// branch on this, never on the message, which stays free text for people.
enum class ErrorKind {
  other,
  cancelled,    // the job was ended before it finished: its consumer went, or its executor shut down
  not_found,    // the file or directory named does not exist
  unsupported,  // well-formed input naming something the program does not know (an unknown variant)
};

/// The error value of every fallible operation: a message, with context added by the callers, and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;

  /// Prefixes the message with `context` and ": " ("scene 1: cycle detected; path: ...").
  [[nodiscard]] Error wrap(std::string_view context) && {
    message = std::string(context) + ": " + message;
    return std::move(*this);
  }
  [[nodiscard]] Error wrap(std::string_view context) const& { return Error(*this).wrap(context); }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

/// Unit success value for `Result<void>`-like functions.
using Status = tl::expected<void, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::make_unexpected(Error{std::move(message)});
}
[[nodiscard]] inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::make_unexpected(Error{std::move(message), kind});
}
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::make_unexpected(std::move(error));
}

/// The text of the exception in flight, for reports at job boundaries. Call only inside a catch block.
[[nodiscard]] std::string current_exception_text();

/// The message the exception in flight carries (std::exception, a thrown string), or nothing for other
/// thrown values. Call only inside a catch block.
[[nodiscard]] std::optional<std::string> current_exception_message();

}  // namespace base

/// Early return of the error of a Result expression; evaluates to nothing. Keeps the happy path flat.
#define TV_TRY_STATUS(expr)                                            \
  do {                                                                 \
    if (auto tv_try_result_ = (expr); !tv_try_result_)                 \
      return ::tl::make_unexpected(std::move(tv_try_result_).error()); \
  } while (false)

#define TV_TRY_CONCAT_INNER_(a, b) a##b
#define TV_TRY_CONCAT_(a, b) TV_TRY_CONCAT_INNER_(a, b)

/// Declares `var` holding the value of a Result expression, or returns its error early. For a chain of
/// fallible steps whose values the following steps use. At most one per line.
#define TV_TRY_ASSIGN(var, expr) TV_TRY_ASSIGN_IMPL_(var, expr, TV_TRY_CONCAT_(tv_try_value_, __LINE__))
#define TV_TRY_ASSIGN_IMPL_(var, expr, tmp)                       \
  auto tmp = (expr);                                              \
  if (!tmp) return ::tl::make_unexpected(std::move(tmp).error()); \
  auto var = std::move(*tmp)
