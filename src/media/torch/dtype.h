// The element types and the device of the tensor layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "media/torch/torch_error.h"

namespace wkz::torch_stable {

// The code is the position, and the index of the dtype's constant function in
// the entry-point table.
enum class Dtype : uint8_t {
  Uint8 = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  Float16 = 5,
  Float32 = 6,
  Float64 = 7,
  Bool = 8,
  BFloat16 = 9,
  Complex64 = 10,
};
inline constexpr int kDtypeCount = 11;
// An optional dtype stored in one byte.
inline constexpr uint8_t kNoDtype = 11;

size_t element_size(Dtype dtype);
// "Uint8", "Float32", ...
std::string_view dtype_name(Dtype dtype);
// The compatibility name: "Uint8", "Int", "Int64", "Half", "Float", "Double", ...
std::string_view dtype_compat_name(Dtype dtype);
// "uint8", "int8", "int32", "int64" and "float32" for the types a tensor can
// be read back to Python as.
std::optional<std::string_view> dtype_python_name(Dtype dtype);

// Compares with each dtype constant function anew, in Dtype order.
std::expected<Dtype, TorchError> dtype_from_runtime(int32_t constant);
int32_t dtype_to_runtime(Dtype dtype);

class Device {
 public:
  static Device cpu() { return Device(true, 0); }
  static Device other(int32_t type) { return Device(false, type); }
  bool is_cpu() const { return cpu_; }
  int32_t other_type() const { return other_; }
  // "Cpu" or "Other(N)".
  std::string debug_string() const;
  bool operator==(const Device&) const = default;

 private:
  Device(bool cpu, int32_t other) : cpu_(cpu), other_(other) {}
  bool cpu_;
  int32_t other_;
};

// Options of a new tensor in the compatibility operations.
struct TensorOptions {
  Dtype dtype;
  Device device;
};

}  // namespace wkz::torch_stable
