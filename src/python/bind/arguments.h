// Binding a call's arguments to a function's parameters, with the TypeError
// texts the interpreter's own functions use. Binding only places arguments;
// conversion follows, parameter by parameter, through the typed parameter
// that declared it (Arg in convert.h), which also gives the parameter's type
// for the stubs.
//
//   static constexpr Arg<std::string> kText{"text"};
//   static constexpr Parameter kParams[] = {kText};
//   static constexpr Signature kSignature{"Text", "__new__", kParams};
//   PyObject* slots[1];
//   if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
//   // slots[i]: borrowed argument, or null when an optional one was not given
//   if (!kText.convert(slots[0], record.text)) return nullptr;
#pragma once

#include <span>
#include <string>

#include "python/bind/compat.h"
#include "python/bind/load_time_list.h"

namespace wkz::py {

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

// The Python type of a value as stub annotation text ("str | None",
// "Sequence[Message]"), made by the conversion that reads or builds it.
using TypeText = std::string (*)();

struct Parameter {
  const char* name;
  bool required;
  TypeText type = nullptr;  // what the parameter's conversion accepts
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

// The type-stub description of the module: every signature that binds a
// call's arguments (and every slot signature declared with describe_slot) is
// recorded by a load-time initialiser, before the module's initialisation
// runs. Nothing in the module's own operations reads the record; the stub
// generator does, through the module's private _stub_descriptions().
class SignatureRecord : public LoadTimeList<SignatureRecord> {
 public:
  explicit SignatureRecord(const Signature& signature) : signature_(signature) {}
  const Signature& signature() const { return signature_; }

 private:
  const Signature& signature_;
};

template <const Signature& S>
inline const SignatureRecord kSignatureRecord{S};

// The binding forms above for a signature known at compile time, which is
// recorded for the stubs.
template <const Signature& S>
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  (void)kSignatureRecord<S>;
  return bind_arguments(S, args, nargs, kwnames, slots);
}
template <const Signature& S>
bool bind_arguments(PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  (void)kSignatureRecord<S>;
  return bind_arguments(S, args, kwargs, slots);
}

// Records the parameters of a type slot (__getitem__, __contains__), whose
// one argument the interpreter passes without binding.
template <const Signature& S>
void describe_slot() {
  (void)kSignatureRecord<S>;
}

}  // namespace wkz::py
