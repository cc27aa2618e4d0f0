// Exception classes made once per process on first use (the v0 ParseError).
//
//   ExceptionClassCell& parse_error_cell() {
//     static ExceptionClassCell cell("wkz_renderers.v0.ParseError", PyExc_ValueError);
//     return cell;
//   }
//   PyErr_SetString(parse_error_cell().get(), text);
#pragma once

#include <atomic>
#include <mutex>

#include "python/bind/compat.h"

namespace wkz::py {

class ExceptionClassCell {
 public:
  // `full_name` is "module.Name"; the class has no documentation and no
  // attributes of its own.
  ExceptionClassCell(const char* full_name, PyObject* base) : full_name_(full_name), base_(base) {}
  ExceptionClassCell(const ExceptionClassCell&) = delete;
  ExceptionClassCell& operator=(const ExceptionClassCell&) = delete;

  // The class (borrowed). Every call briefly releases the interpreter lock; a
  // thread that finds another thread making the class waits without it. A
  // class that cannot be made is a broken invariant ("Failed to initialize new
  // exception type." followed by the error).
  PyObject* get();

 private:
  const char* full_name_;
  PyObject* base_;
  std::atomic<PyObject*> type_{nullptr};
  std::mutex making_;
};

}  // namespace wkz::py
