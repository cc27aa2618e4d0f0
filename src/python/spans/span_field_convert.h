// Field conversions particular to the span records: the shared token list
// and the dmel tensor handle.
#pragma once

#include <string>
#include <vector>

#include "python/bind/convert.h"
#include "python/spans/span_records.h"

namespace wkz::py {

// Any sequence of ints in the u32 range, into a new list of the span's own.
template <>
struct Convert<spans::TokenIds> {
  static bool from_py(PyObject* object, spans::TokenIds& out) {
    std::vector<spans::TokenId> ids;
    if (!Convert<std::vector<spans::TokenId>>::from_py(object, ids)) return false;
    out = spans::TokenIds(std::move(ids));
    return true;
  }
  static PyObject* to_py(const spans::TokenIds& ids);
  static std::string argument_type() { return Convert<std::vector<spans::TokenId>>::argument_type(); }
  static std::string result_type() { return Convert<std::vector<spans::TokenId>>::result_type(); }
};

// A torch.Tensor or numpy.ndarray in, a torch.Tensor out (integer dtypes only).
template <>
struct Convert<spans::DmelTensorHandle> {
  static bool from_py(PyObject* object, spans::DmelTensorHandle& out);
  static PyObject* to_py(const spans::DmelTensorHandle& handle);
  static std::string argument_type() { return "torch.Tensor"; }
};

}  // namespace wkz::py
