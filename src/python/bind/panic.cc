/*
 * Turns a broken invariant into a diagnostic on standard error followed by a C++ throw, and turns
 * a caught failure into a Python exception. The two variants that deal with a pending Python
 * exception report it or fold it into the message first, then end in panic(). The exception class
 * is made on first request and kept in a global that the later functions share. When the Python
 * exception cannot be set, the process aborts instead of returning without an error.
 */
#include "python/bind/panic.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "python/bind/errors.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// Null until the class is first made; after that it holds one strong reference that is not
// released here.
PyObject* g_internal_failure_type = nullptr;

constexpr const char* kInternalFailureDoc =
    "A broken internal invariant of wkz_renderers.\n\n"
    "Derived from BaseException rather than Exception: it reports a bug in the\n"
    "library, not a problem with the input, and must not be swallowed by handlers\n"
    "for ordinary errors. The diagnostic was written to standard error.";

}  // namespace

// Written piece by piece under the stream's lock and allocating nothing: the
// entry wrapper calls it from a noexcept handler, where running out of memory
// would end the process, and a failure may come with memory exhausted.
void write_failure_diagnostic(std::string_view message, std::string_view where) noexcept {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::snprintf(name, sizeof name, "%s", "<unnamed>");
  }
  if (message.empty()) message = kInternalFailureFallbackText;
  // The views measure `name` at this point, so its text must be final before the array is built.
  const std::string_view pieces[] = {"wkz_renderers: internal failure in thread '", name, "' at ", where, ":\n",
                                     message, "\n"};
  // The unlocked writes below need this lock, and holding it across all pieces keeps another
  // thread's output from splitting the line.
  flockfile(stderr);
  for (std::string_view piece : pieces) fwrite_unlocked(piece.data(), 1, piece.size(), stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

void panic(std::string message, const std::source_location& where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line());
  // Has to come before the throw, which moves the message away.
  write_failure_diagnostic(message, location);
  throw Panic(std::move(message));
}

PyObject* internal_failure_type() {
  if (g_internal_failure_type) return g_internal_failure_type;
  PyObject* created = PyErr_NewExceptionWithDoc("wkz_renderers._wkz_renderers.InternalFailure", kInternalFailureDoc,
                                                PyExc_BaseException, nullptr);
  if (!created) return nullptr;
  // Making the class can run Python code; another thread may have won meanwhile.
  if (g_internal_failure_type) {
    // Only one class may survive, since continue_internal_failure_from_python matches exceptions
    // against the stored pointer.
    Py_DECREF(created);
  } else {
    g_internal_failure_type = created;
  }
  return g_internal_failure_type;
}

void abort_at_ffi_boundary() noexcept {
  static constexpr char kText[] = "uncaught panic at ffi boundary\n";
  std::fwrite(kText, 1, sizeof kText - 1, stderr);
  std::fflush(stderr);
  std::abort();
}

void raise_internal_failure(std::string_view message) noexcept {
  try {
    if (message.empty()) message = kInternalFailureFallbackText;
    // A half-set error would be chained as context; the failure replaces it.
    Ref pending = Ref::steal(take_exception());
    PyObject* type = internal_failure_type();
    if (!type) abort_at_ffi_boundary();
    // With "replace", malformed UTF-8 in the message becomes replacement characters instead of a
    // decoding error that would end in the abort below.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) abort_at_ffi_boundary();
    PyErr_SetObject(type, text.get());
  } catch (...) {
    abort_at_ffi_boundary();
  }
}

void continue_internal_failure_from_python(const std::source_location& where) {
  PyObject* type = g_internal_failure_type;
  // Reads the global directly: if the class was never made, no pending exception can be an
  // instance of it.
  if (!type || !PyErr_Occurred() || !PyErr_ExceptionMatches(type)) return;
  Ref exception = Ref::steal(take_exception());
  std::string text;
  // The result is ignored; if the text stays empty, the diagnostic uses the fallback text.
  append_object_text(text, exception.get());
  static constexpr char kMarker[] =
      "wkz_renderers: the internal-failure exception was raised by Python code called from native code\n"
      "Python stack trace below:\n";
  std::fwrite(kMarker, 1, sizeof kMarker - 1, stderr);
  std::fflush(stderr);
  Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
  PyErr_Display(nullptr, exception.get(), traceback.get());
  panic(std::move(text), where);
}

void panic_after_unraisable(std::string message, const std::source_location& where) {
  // Reporting also clears the exception, so the unwinding starts with none pending.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  panic(std::move(message), where);
}

void panic_with_pending(std::string message, const std::source_location& where) {
  // For example, "load failed" with a pending ValueError("bad") becomes "load failed: ValueError:
  // bad"; if the text cannot be obtained, the message ends after the type name.
  if (Ref error = Ref::steal(take_exception())) {
    message += ": ";
    message += type_name(Py_TYPE(error.get()));
    std::string text;
    if (append_object_text(text, error.get())) message += ": " + text;
  }
  panic(std::move(message), where);
}

}  // namespace wkz::py
