// Binding a call's arguments to a function's parameters, with the TypeError
// texts the interpreter's own functions use. Binding only places arguments;
// conversion follows, parameter by parameter (convert_arg in convert.h).
//
//   static constexpr Parameter kParams[] = {{"text", kRequired}};
//   static constexpr Signature kSignature{"Text", "__new__", kParams};
//   PyObject* slots[1];
//   if (!bind_arguments(kSignature, args, nargs, kwnames, slots)) return nullptr;
//   // slots[i]: borrowed argument, or null when an optional one was not given
#pragma once

#include <span>

#include "python/bind/compat.h"

namespace wkz::py {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

struct Parameter {
  const char* name;
  bool required;
};

struct Signature {
  const char* class_name;  // null for a module function
  const char* function;    // "__new__" for a constructor
  std::span<const Parameter> positional = {};  // may also be given by keyword...
  size_t positional_only = 0;                   // ...except the first this many
  std::span<const Parameter> keyword_only = {};

  size_t size() const { return positional.size() + keyword_only.size(); }
};

// Fast-call form (vector of positional arguments, tuple of keyword names whose
// values follow the positional ones). `slots` has signature.size() entries.
// False with TypeError set on a surplus, unknown, repeated or missing argument.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

// Constructor form (argument tuple, keyword dict or null).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

}  // namespace wkz::py
