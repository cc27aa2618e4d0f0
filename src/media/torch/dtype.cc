/*
 * Maps each Dtype to its size, its names and libtorch's runtime constant. Sizes and names come
 * from a static table, constants from functions in the stable ABI table that are called on every
 * lookup; both are indexed by the enum value.
 */
#include "media/torch/dtype.h"

#include "media/torch/stable_abi.h"

namespace wkz::torch_stable {
namespace {

struct DtypeInfo {
  size_t size;
  std::string_view name;
  std::string_view compat_name;
  std::string_view python_name;  // empty: does not cross to Python
};

// Rows must follow Dtype order: Int32 is 3, so it takes the fourth row, 4 bytes and "Int".
constexpr DtypeInfo kInfo[kDtypeCount] = {
    {1, "Uint8", "Uint8", "uint8"},       {1, "Int8", "Int8", "int8"},
    {2, "Int16", "Int16", ""},            {4, "Int32", "Int", "int32"},
    {8, "Int64", "Int64", "int64"},       {2, "Float16", "Half", ""},
    {4, "Float32", "Float", "float32"},          {8, "Float64", "Double", ""},
    {1, "Bool", "Bool", ""},              {2, "BFloat16", "BFloat16", ""},
    {8, "Complex64", "ComplexFloat", ""},
};

// The index is not range-checked, so kNoDtype must be filtered out before a cast to Dtype.
const DtypeInfo& info(Dtype dtype) { return kInfo[static_cast<uint8_t>(dtype)]; }

}  // namespace

size_t element_size(Dtype dtype) { return info(dtype).size; }
std::string_view dtype_name(Dtype dtype) { return info(dtype).name; }
std::string_view dtype_compat_name(Dtype dtype) { return info(dtype).compat_name; }

std::optional<std::string_view> dtype_python_name(Dtype dtype) {
  if (info(dtype).python_name.empty()) return std::nullopt;
  return info(dtype).python_name;
}

std::expected<Dtype, TorchError> dtype_from_runtime(int32_t constant) {
  const StableAbiTable& t = table();
  for (int code = 0; code < kDtypeCount; ++code) {
    // The first match wins; a constant that matches none becomes an unknown_dtype error.
    if (t.dtype_constant[code]() == constant) return static_cast<Dtype>(code);
  }
  return std::unexpected(TorchError::unknown_dtype(constant));
}

int32_t dtype_to_runtime(Dtype dtype) { return table().dtype_constant[static_cast<uint8_t>(dtype)](); }

std::string Device::debug_string() const {
  if (cpu_) return "Cpu";
  return "Other(" + std::to_string(other_) + ")";
}

}  // namespace wkz::torch_stable
