// Calling ATen operators by name through torch_call_dispatcher: arguments are
// boxed into a stack of 64-bit values, results read back from the same stack.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "media/torch/dtype.h"
#include "media/torch/tensor.h"
#include "media/torch/torch_error.h"

namespace wkz::torch_stable {

// One argument. Tensors are lent: the call makes its own new handles.
struct DispatchArg {
  enum class Kind : uint8_t {
    Tensor = 0,
    Int = 1,
    Double = 2,
    Bool = 3,
    ScalarType = 4,
    MemoryFormat = 5,
    IntList = 6,
    TensorList = 7,
    None = 8,
    OptionalInt = 9,
    OptionalBool = 10,
    OptionalTensor = 11,
    OptionalScalarType = 12,
  };
  enum class MemoryFormat : uint8_t { Contiguous = 0, Preserve = 1 };

  static DispatchArg of_tensor(const Tensor& t) { return make(Kind::Tensor, [&](DispatchArg& a) { a.tensor = &t; }); }
  static DispatchArg of_int(int64_t v) { return make(Kind::Int, [&](DispatchArg& a) { a.integer = v; }); }
  static DispatchArg of_double(double v) { return make(Kind::Double, [&](DispatchArg& a) { a.real = v; }); }
  static DispatchArg of_bool(bool v) { return make(Kind::Bool, [&](DispatchArg& a) { a.flag = v; }); }
  static DispatchArg of_scalar_type(Dtype d) { return make(Kind::ScalarType, [&](DispatchArg& a) { a.dtype = d; }); }
  static DispatchArg of_memory_format(MemoryFormat f) {
    return make(Kind::MemoryFormat, [&](DispatchArg& a) { a.format = f; });
  }
  static DispatchArg of_int_list(std::vector<int64_t> v) {
    return make(Kind::IntList, [&](DispatchArg& a) { a.ints = std::move(v); });
  }
  static DispatchArg of_tensor_list(std::vector<const Tensor*> v) {
    return make(Kind::TensorList, [&](DispatchArg& a) { a.tensors = std::move(v); });
  }
  static DispatchArg none() { return make(Kind::None, [](DispatchArg&) {}); }
  static DispatchArg of_optional_int(std::optional<int64_t> v) {
    return make(Kind::OptionalInt, [&](DispatchArg& a) {
      a.integer = v.value_or(0);
      a.present = v.has_value();
    });
  }
  static DispatchArg of_optional_bool(std::optional<bool> v) {
    return make(Kind::OptionalBool, [&](DispatchArg& a) {
      a.flag = v.value_or(false);
      a.present = v.has_value();
    });
  }
  static DispatchArg of_optional_tensor(const Tensor* t) {
    return make(Kind::OptionalTensor, [&](DispatchArg& a) {
      a.tensor = t;
      a.present = t != nullptr;
    });
  }
  static DispatchArg of_optional_scalar_type(std::optional<Dtype> d) {
    return make(Kind::OptionalScalarType, [&](DispatchArg& a) {
      a.dtype = d.value_or(Dtype::Uint8);
      a.present = d.has_value();
    });
  }

  Kind kind = Kind::None;
  const Tensor* tensor = nullptr;
  int64_t integer = 0;
  double real = 0.0;
  bool flag = false;
  Dtype dtype = Dtype::Uint8;
  MemoryFormat format = MemoryFormat::Contiguous;
  std::vector<int64_t> ints;
  std::vector<const Tensor*> tensors;
  bool present = false;

 private:
  template <class Fill>
  static DispatchArg make(Kind kind, Fill&& fill) {
    DispatchArg a;
    a.kind = kind;
    fill(a);
    return a;
  }
};

enum class DispatchValueKind : uint8_t { Tensor = 0, Int = 1, Double = 2, Bool = 3 };
// One result; a Tensor result owns its handle.
using DispatchValue = std::variant<Tensor, int64_t, double, bool>;

// Boxes the arguments, calls the operator and reads `expected` results. When
// an argument cannot be converted, every handle, list and cell already made
// for the call is released before the error is returned; once the dispatcher
// has been called, they are libtorch's whatever its answer.
std::expected<std::vector<DispatchValue>, TorchError> call_dispatcher(std::string_view op_name,
                                                                      std::string_view overload_name,
                                                                      std::span<const DispatchArg> args,
                                                                      std::span<const DispatchValueKind> expected);

// The operator's last result, which must be a tensor.
std::expected<Tensor, TorchError> call_dispatcher_tensor(std::string_view op_name, std::string_view overload_name,
                                                         std::span<const DispatchArg> args);

}  // namespace wkz::torch_stable
