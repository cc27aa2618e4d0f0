// Status: the error value of all native code. An operation that can fail
// returns StatusOr<T> (std::expected<T, Status>); callers add context lines on
// the way out and the binding layer alone turns the value into an exception.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wkz {

enum class CanonicalCode : uint16_t {
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "INVALID_ARGUMENT" etc.; the diagnostic name is "InvalidArgument" etc.
std::string_view canonical_code_text(CanonicalCode code);
std::string_view canonical_code_diagnostic_name(CanonicalCode code);

struct StatusCode {
  CanonicalCode canonical = CanonicalCode::kUnknown;
  uint16_t user_code = 0;

  // "INVALID_ARGUMENT", or "INVALID_ARGUMENT(7)" with a user code.
  std::string to_string() const;
  bool operator==(const StatusCode&) const = default;
};

struct ContextEntry {
  std::string message;
  std::string location;  // "path:line"
  bool operator==(const ContextEntry&) const = default;
};

// Kinds of I/O failure that carry no operating-system error number.
enum class IoErrorKind {
  kNotFound,
  kPermissionDenied,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kNotConnected,
  kAlreadyExists,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kUnexpectedEof,
  kOther,
};

// An I/O failure: either an errno value or a kind with a text of its own.
struct IoError {
  int os_error = 0;  // 0: none, use kind and text
  IoErrorKind kind = IoErrorKind::kOther;
  std::string text;

  static IoError from_errno(int err) { return IoError{err, IoErrorKind::kOther, {}}; }
  static IoError of_kind(IoErrorKind kind, std::string text) { return IoError{0, kind, std::move(text)}; }
  // The failure's own text: for an errno, "<strerror> (os error N)".
  std::string to_string() const;
};

class Status {
 public:
  Status(CanonicalCode canonical, std::string message, uint16_t user_code = 0)
      : code_{canonical, user_code}, message_(std::move(message)) {}
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  // Copies are explicit: a Status is normally moved along its way out.
  Status clone() const;

  const StatusCode& code() const { return code_; }
  CanonicalCode canonical() const { return code_.canonical; }
  uint16_t user_code() const { return code_.user_code; }
  const std::string& message() const { return message_; }
  // Context lines, oldest (nearest to the failure) first.
  std::span<const ContextEntry> contexts() const;

  Status& add_context(std::string message, std::string location);
  Status& add_context(std::string message, const std::source_location& loc = std::source_location::current());

  // "CODE: message" then "\n  at <location>: <context>" per entry.
  std::string to_string() const;
  // "Status { code: StatusCode { canonical: X, user_code: N }, message: \"...\" [, contexts: [...]] }"
  std::string debug_string() const;

  static Status from_io_error(const IoError& error);

  bool operator==(const Status& other) const;

 private:
  StatusCode code_;
  std::string message_;
  // Null while there is no context, so a plain Status costs only its message.
  std::unique_ptr<std::vector<ContextEntry>> contexts_;
};

std::string location_text(const std::source_location& loc);

template <class T>
using StatusOr = std::expected<T, Status>;
// For operations with no value.
using StatusOrVoid = std::expected<void, Status>;

inline std::unexpected<Status> status_error(CanonicalCode code, std::string message, uint16_t user_code = 0) {
  return std::unexpected<Status>(Status(code, std::move(message), user_code));
}
inline std::unexpected<Status> invalid_argument(std::string message) {
  return status_error(CanonicalCode::kInvalidArgument, std::move(message));
}
inline std::unexpected<Status> internal_error(std::string message) {
  return status_error(CanonicalCode::kInternal, std::move(message));
}

// A failure gets one context line; a success passes through untouched.
template <class T>
std::expected<T, Status> with_context(std::expected<T, Status> result, std::string_view message,
                                      const std::source_location& loc = std::source_location::current()) {
  if (!result) result.error().add_context(std::string(message), location_text(loc));
  return result;
}

// As with_context, but the message is built only on failure.
template <class T, class MakeMessage>
std::expected<T, Status> with_context_fmt(std::expected<T, Status> result, MakeMessage&& make_message,
                                          const std::source_location& loc = std::source_location::current()) {
  if (!result) result.error().add_context(std::string(make_message()), location_text(loc));
  return result;
}

template <class T>
std::expected<T, Status> io_error_context(std::expected<T, IoError> result, std::string_view message,
                                          const std::source_location& loc = std::source_location::current()) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  Status status = Status::from_io_error(result.error());
  status.add_context(std::string(message), location_text(loc));
  return std::unexpected<Status>(std::move(status));
}

// Errors from a reader or a pattern compiler become a Status with no context
// whose message is the error's text: the error itself when it is a string, else
// its to_string().
template <class T, class E>
std::expected<T, Status> error_text_status(std::expected<T, E> result, CanonicalCode canonical,
                                           uint16_t user_code = 0) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  if constexpr (std::is_same_v<E, std::string>) {
    return std::unexpected<Status>(Status(canonical, std::move(result.error()), user_code));
  } else {
    return std::unexpected<Status>(Status(canonical, result.error().to_string(), user_code));
  }
}
template <class T>
std::expected<T, Status> json_error_status(std::expected<T, std::string> result, CanonicalCode canonical,
                                           uint16_t user_code = 0) {
  return error_text_status(std::move(result), canonical, user_code);
}
template <class T>
std::expected<T, Status> regex_error_status(std::expected<T, std::string> result, CanonicalCode canonical,
                                            uint16_t user_code = 0) {
  return error_text_status(std::move(result), canonical, user_code);
}

}  // namespace wkz

// Propagates a failed StatusOr out of the current function.
#define WKZ_TRY_CONCAT_(a, b) a##b
#define WKZ_TRY_CONCAT(a, b) WKZ_TRY_CONCAT_(a, b)
#define WKZ_ASSIGN_OR_RETURN(lhs, expr) WKZ_ASSIGN_OR_RETURN_IMPL_(WKZ_TRY_CONCAT(wkz_result_, __LINE__), lhs, expr)
#define WKZ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define WKZ_RETURN_IF_ERROR(expr)                                         \
  do {                                                                    \
    auto wkz_status_result_ = (expr);                                     \
    if (!wkz_status_result_) return std::unexpected(std::move(wkz_status_result_).error()); \
  } while (0)
