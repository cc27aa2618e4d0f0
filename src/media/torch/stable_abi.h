// Attaching to the libtorch that the `torch` package already loaded, and the
// table of its stable C entry points. The module never links libtorch: the
// entry points are looked up by name in the resident libtorch_cpu.so once and
// kept for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "media/torch/torch_error.h"

namespace wkz::torch_stable {

// libtorch's opaque handles and error code.
struct AtenTensorOpaque;
using AtenTensorHandle = AtenTensorOpaque*;
struct StableListOpaque;
using StableListHandle = StableListOpaque*;
using AOTITorchError = int32_t;
using StableIValue = uint64_t;

// libtorch 2.11.0 packed as major << 56 | minor << 48: the interface version
// the dispatcher calls are written against.
inline constexpr uint64_t kExtensionBuildVersion = 0x020B000000000000ULL;

inline constexpr const char* kLibtorchCpu = "libtorch_cpu.so";

struct StableAbiTable {
  AOTITorchError (*empty_strided)(int64_t ndim, const int64_t* sizes, const int64_t* strides, int32_t dtype,
                                  int32_t device_type, int32_t device_index, AtenTensorHandle* out);
  AOTITorchError (*delete_tensor_object)(AtenTensorHandle tensor);
  AOTITorchError (*new_tensor_handle)(AtenTensorHandle tensor, AtenTensorHandle* out);
  void* copy_;  // required, never called
  AOTITorchError (*get_data_ptr)(AtenTensorHandle tensor, void** out);
  AOTITorchError (*get_dim)(AtenTensorHandle tensor, int64_t* out);
  AOTITorchError (*get_numel)(AtenTensorHandle tensor, int64_t* out);
  AOTITorchError (*get_sizes)(AtenTensorHandle tensor, int64_t** out);
  void* get_strides;      // required, never called
  AOTITorchError (*get_dtype)(AtenTensorHandle tensor, int32_t* out);
  void* get_device_type;  // required, never called
  AOTITorchError (*is_contiguous)(AtenTensorHandle tensor, bool* out);
  AOTITorchError (*scalar_to_tensor_float32)(float value, AtenTensorHandle* out);
  AOTITorchError (*scalar_to_tensor_float64)(double value, AtenTensorHandle* out);
  void* item_float64;  // required, never called
  void* item_int64;    // required, never called
  AOTITorchError (*call_dispatcher)(const char* op_name, const char* overload_name, StableIValue* stack,
                                    uint64_t extension_build_version);
  AOTITorchError (*new_list_reserve_size)(size_t capacity, StableListHandle* out);
  AOTITorchError (*list_push_back)(StableListHandle list, StableIValue value);
  AOTITorchError (*delete_list)(StableListHandle list);
  AOTITorchError (*aten_subtract_tensor)(AtenTensorHandle self, AtenTensorHandle other, double alpha,
                                         AtenTensorHandle* out);
  AOTITorchError (*aten_full)(const int64_t* sizes, int64_t count, double fill_value, int32_t* dtype,
                              int32_t* layout, int32_t* device_type, int32_t device_index, int32_t* pin_memory,
                              AtenTensorHandle* out);
  AOTITorchError (*aten_pad)(AtenTensorHandle self, const int64_t* pad, int64_t count, const char* mode,
                             double* value, AtenTensorHandle* out);
  // Runtime dtype constants, in Dtype order (Uint8 .. Complex64).
  int32_t (*dtype_constant[11])();
  int32_t (*device_type_cpu)();
  int32_t (*memory_format_contiguous_format)();
  int32_t (*memory_format_preserve_format)();  // required; no operator passes it
  // Optional (kExceptionTextSymbol), null when libtorch does not export it: the
  // text of the exception behind the calling thread's last failed call.
  const char* (*exception_text)();

  // Not looked up in libtorch_cpu.so:
  // allocation of the 8-byte cells whose ownership passes to libtorch with a
  // dispatcher call (libtorch frees them with its operator delete), and the
  // matching release for cells that never reach libtorch.
  void* (*allocate)(size_t size);
  void (*deallocate)(void* cell);
  // What device_type_cpu returned at binding.
  int32_t cpu_device_type;
};

// The 37 names, in lookup order.
inline constexpr std::string_view kStableAbiSymbolNames[] = {
    "aoti_torch_empty_strided",
    "aoti_torch_delete_tensor_object",
    "aoti_torch_new_tensor_handle",
    "aoti_torch_copy_",
    "aoti_torch_get_data_ptr",
    "aoti_torch_get_dim",
    "aoti_torch_get_numel",
    "aoti_torch_get_sizes",
    "aoti_torch_get_strides",
    "aoti_torch_get_dtype",
    "aoti_torch_get_device_type",
    "aoti_torch_is_contiguous",
    "aoti_torch_scalar_to_tensor_float32",
    "aoti_torch_scalar_to_tensor_float64",
    "aoti_torch_item_float64",
    "aoti_torch_item_int64",
    "torch_call_dispatcher",
    "torch_new_list_reserve_size",
    "torch_list_push_back",
    "torch_delete_list",
    "aoti_torch_aten_subtract_Tensor",
    "aoti_torch_aten_full",
    "aoti_torch_aten_pad",
    "aoti_torch_dtype_uint8",
    "aoti_torch_dtype_int8",
    "aoti_torch_dtype_int16",
    "aoti_torch_dtype_int32",
    "aoti_torch_dtype_int64",
    "aoti_torch_dtype_float16",
    "aoti_torch_dtype_float32",
    "aoti_torch_dtype_float64",
    "aoti_torch_dtype_bool",
    "aoti_torch_dtype_bfloat16",
    "aoti_torch_dtype_complex64",
    "aoti_torch_device_type_cpu",
    "aoti_torch_memory_format_contiguous_format",
    "aoti_torch_memory_format_preserve_format",
};

// Looked up after the 37 and optional (libtorch 2.13 on): the text of the
// exception behind the calling thread's last failed call, which libtorch keeps
// and does not write anywhere.
inline constexpr const char* kExceptionTextSymbol = "torch_exception_get_what_without_backtrace";

// Finds one entry point by name; null when absent.
using SymbolLookup = std::function<void*(const char* name)>;

// Looks the 37 names up in table order; the first missing one fails with
// Load "missing stable-ABI symbol <name> (torch too old?)" and later names are
// not looked up. Then looks up kExceptionTextSymbol, which may be missing, and
// asks libtorch for the CPU device type once.
std::expected<StableAbiTable, TorchError> bind_stable_abi_symbols(const SymbolLookup& lookup);
// The same over a dlopen handle.
std::expected<StableAbiTable, TorchError> bind_stable_abi_symbols(void* library);

// Binds once per process from the resident libtorch_cpu.so (never loading it)
// and publishes the table; answers at once when already bound. A failure leaves
// the table unbound, so a later call tries again.
std::expected<std::reference_wrapper<const StableAbiTable>, TorchError> init();

// The bound table. Calling it before init succeeded is a broken invariant.
const StableAbiTable& table();
bool is_bound();

// Test support: installs `table` as the process table for the lifetime of the
// guard and restores the previous one (bound or not) afterwards. Production
// code never replaces a bound table.
class ScopedStableAbiTable {
 public:
  explicit ScopedStableAbiTable(const StableAbiTable& table);
  ~ScopedStableAbiTable();
  ScopedStableAbiTable(const ScopedStableAbiTable&) = delete;
  ScopedStableAbiTable& operator=(const ScopedStableAbiTable&) = delete;

 private:
  const StableAbiTable* previous_;
};

}  // namespace wkz::torch_stable
