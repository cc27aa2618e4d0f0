/*
 * Spreads a Python call's arguments over the caller's slot array, one slot per parameter, and
 * raises a TypeError naming the function when they do not fit. Both bind_arguments forms clear the
 * slots, copy the positional arguments, pass each keyword to place_keyword and end in
 * check_complete. Positional arguments must go in first, because an occupied slot is how a
 * repeated argument is noticed. Slots hold borrowed references and may be partly filled after a
 * failure.
 */
#include "python/bind/arguments.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/errors.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

std::string display_name(const Signature& signature) {
  std::string name;
  if (signature.class_name) {
    name += signature.class_name;
    name += '.';
  }
  name += signature.function;
  name += "()";
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names are joined without a comma. With three, i = 1 adds ", " and i = 2, the last,
      // adds ", and ".
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Returns false whatever happens, so a caller can report and fail in one return statement.
bool raise_type_error(const std::string& text) {
  if (Ref message = Ref::steal(new_str(text))) PyErr_SetObject(PyExc_TypeError, message.get());
  return false;
}

// Reached only when given exceeds the positional parameters. With three of them, one required, and
// four arguments, the text reads "takes from 1 to 3 positional arguments but 4 were given".
bool surplus_positional(const Signature& signature, size_t given) {
  size_t count = signature.positional.size();
  size_t required = 0;
  for (const Parameter& p : signature.positional) required += p.required ? 1 : 0;
  std::string text = display_name(signature) + " takes ";
  if (required == count) {
    text += std::to_string(count);
  } else {
    text += "from " + std::to_string(required) + " to " + std::to_string(count);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return raise_type_error(text);
}

bool missing(const Signature& signature, const std::vector<const char*>& names, const char* kind) {
  std::string text = display_name(signature) + " missing " + std::to_string(names.size()) + " required " + kind +
                     (names.size() == 1 ? " argument: " : " arguments: ") + name_list(names);
  return raise_type_error(text);
}

// A name without a UTF-8 form counts as unequal. Its error is cleared so that the search can go on
// and end in a TypeError instead.
bool name_equals(PyObject* name, const char* expected) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<size_t>(size)) == expected;
}

// Places one keyword argument; false with TypeError set when it has no place.
bool place_keyword(const Signature& signature, PyObject* name, PyObject* value, std::span<PyObject*> slots,
                   std::vector<const char*>& positional_only_given) {
  for (size_t i = 0; i < signature.positional.size(); ++i) {
    if (!name_equals(name, signature.positional[i].name)) continue;
    if (i < signature.positional_only) {
      // Noted rather than refused here, so that check_complete can name several such parameters in
      // one message. The slot stays empty.
      positional_only_given.push_back(signature.positional[i].name);
      return true;
    }
    if (slots[i]) {
      return raise_type_error(display_name(signature) + " got multiple values for argument '" +
                              signature.positional[i].name + "'");
    }
    slots[i] = value;
    return true;
  }
  for (size_t k = 0; k < signature.keyword_only.size(); ++k) {
    if (!name_equals(name, signature.keyword_only[k].name)) continue;
    // Keyword-only slots follow the positional ones: with two positional parameters, k = 1 means
    // slot 3.
    size_t index = signature.positional.size() + k;
    if (slots[index]) {
      return raise_type_error(display_name(signature) + " got multiple values for argument '" +
                              signature.keyword_only[k].name + "'");
    }
    slots[index] = value;
    return true;
  }
  Py_ssize_t size = 0;
  // No parameter matched. A name that has no UTF-8 form, such as one with a lone surrogate, is
  // shown as '?'.
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    utf8 = "?";
    size = 1;
  }
  return raise_type_error(display_name(signature) + " got an unexpected keyword argument '" +
                          std::string(utf8, static_cast<size_t>(size)) + "'");
}

bool check_complete(const Signature& signature, std::span<PyObject*> slots,
                    const std::vector<const char*>& positional_only_given) {
  // Must come before the search for missing arguments: a required positional-only parameter passed
  // by keyword has an empty slot and would be reported as missing.
  if (!positional_only_given.empty()) {
    std::string text = display_name(signature) +
                       " got some positional-only arguments passed as keyword arguments: " +
                       name_list(positional_only_given);
    return raise_type_error(text);
  }
  std::vector<const char*> names;
  for (size_t i = 0; i < signature.positional.size(); ++i)
    if (signature.positional[i].required && !slots[i]) names.push_back(signature.positional[i].name);
  // Missing positional parameters hide missing keyword-only ones, so names is still empty when the
  // next loop starts.
  if (!names.empty()) return missing(signature, names, "positional");
  for (size_t k = 0; k < signature.keyword_only.size(); ++k)
    if (signature.keyword_only[k].required && !slots[signature.positional.size() + k])
      names.push_back(signature.keyword_only[k].name);
  if (!names.empty()) return missing(signature, names, "keyword");
  return true;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  std::fill(slots.begin(), slots.end(), nullptr);
  auto given = static_cast<size_t>(nargs);
  // Has to precede the copy, which would otherwise run on into the keyword-only slots or past the
  // end of the span.
  if (given > signature.positional.size()) return surplus_positional(signature, given);
  for (size_t i = 0; i < given; ++i) slots[i] = args[i];
  std::vector<const char*> positional_only_given;
  if (kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values sit in args right after the positional ones: with nargs = 2, the first
      // keyword's value is args[2].
      if (!place_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots, positional_only_given))
        return false;
    }
  }
  return check_complete(signature, slots, positional_only_given);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  std::fill(slots.begin(), slots.end(), nullptr);
  auto given = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (given > signature.positional.size()) return surplus_positional(signature, given);
  for (size_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  std::vector<const char*> positional_only_given;
  if (kwargs) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!place_keyword(signature, name, value, slots, positional_only_given)) return false;
    }
  }
  return check_complete(signature, slots, positional_only_given);
}

}  // namespace wkz::py
