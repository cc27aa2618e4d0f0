// Broken invariants in the binding layer. Errors are values everywhere; a
// broken invariant is the one thing that unwinds, and only as far as the entry
// wrapper of the Python-visible operation (entry.h), which raises it as the
// internal-failure exception: a direct BaseException subclass, so that
// `except Exception` in user code does not swallow a bug of ours.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "python/bind/compat.h"

namespace wkz::py {

// What a broken invariant unwinds with. Thrown by panic() after the diagnostic
// has been written; caught only by the entry wrappers.
class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The text the internal-failure exception carries when the failure has none.
inline constexpr std::string_view kInternalFailureFallbackText = "internal failure (no message available)";

// Writes the diagnostic (thread name, source location, text) to standard error
// and unwinds to the nearest entry wrapper.
[[noreturn]] void panic(std::string message, const std::source_location& where = std::source_location::current());

// The diagnostic line alone, for failures caught at an entry wrapper that did
// not come through panic().
void write_failure_diagnostic(std::string_view message, std::string_view where) noexcept;

// The internal-failure exception class, made once per process. Borrowed; null
// with the Python error set when it cannot be made.
PyObject* internal_failure_type();

// Sets the internal-failure exception with `message` (the fallback text when
// empty) as the current exception. If that cannot be done the process aborts
// with "uncaught panic at ffi boundary".
void raise_internal_failure(std::string_view message) noexcept;

// Writes "uncaught panic at ffi boundary" and aborts.
[[noreturn]] void abort_at_ffi_boundary() noexcept;

// After a Python call made by native code failed: when the pending exception is
// the internal-failure exception, writes a marker, the Python traceback and
// continues the broken invariant with the exception's text (panics). Any other
// pending exception is left as it is and the call returns.
void continue_internal_failure_from_python(const std::source_location& where = std::source_location::current());

// Reports the current Python exception through the unraisable-exception hook
// with no associated object, then panics with `message`.
[[noreturn]] void panic_after_unraisable(std::string message,
                                         const std::source_location& where = std::source_location::current());

// Panics with `message` followed by the pending Python exception, which it
// takes: "{message}: {type}: {text}" (just "{message}" when nothing is pending).
[[noreturn]] void panic_with_pending(std::string message,
                                     const std::source_location& where = std::source_location::current());

}  // namespace wkz::py
