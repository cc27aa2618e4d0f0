// Tensor: the handle and the operations on libtorch's dedicated entry points.
#include "media/torch/tensor.h"

#include <algorithm>
#include <cstring>

#include "media/torch/broken_invariant.h"
#include "media/torch/libtorch_failure.h"

namespace wkz::torch_stable {
namespace {

// Turns a failure code into the error a result form returns. libtorch_failure throws
// std::bad_alloc when the cause was memory, so a caller must not rely on reaching the statement
// after this one to release something.
std::unexpected<TorchError> call_failed(const char* func, AOTITorchError code) {
  return std::unexpected(libtorch_failure(func, code));
}

// Formats a shape for error texts: sizes 2 and 3 give "[2, 3]", and a zero-dimensional shape gives
// "[]".
std::string bracketed(std::span<const int64_t> sizes) {
  std::string out = "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Compatibility forms have no error channel, so a failure ends here. The text points to stderr
// because libtorch_failure has already written the exception there.
void compat_failure(const TorchError& error) {
  broken_invariant("wkz_torch_stable::compat op failed (see stderr for the libtorch exception): " +
                   error.debug_string());
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  // In a self-move, delete_object would null the very handle about to be taken, and the tensor
  // would be lost.
  if (this != &other) {
    delete_object();
    handle_ = other.handle_;
    // The source must be emptied, or both destructors would give the same handle back to libtorch.
    other.handle_ = nullptr;
  }
  return *this;
}

void Tensor::delete_object() {
  // An empty Tensor returns before table() is asked for, so moved-from or released objects can be
  // destroyed even with no table bound. Since the handle is nulled below, a repeated call does
  // nothing.
  if (!handle_) return;
  table().delete_tensor_object(handle_);
  handle_ = nullptr;
}

std::expected<Dtype, TorchError> Tensor::dtype() const {
  int32_t constant = 0;
  if (AOTITorchError code = table().get_dtype(handle_, &constant)) return call_failed("aoti_torch_get_dtype", code);
  // libtorch answers with its own runtime constant, which has to be mapped back to a Dtype.
  return dtype_from_runtime(constant);
}

std::expected<bool, TorchError> Tensor::is_contiguous() const {
  bool contiguous = false;
  if (AOTITorchError code = table().is_contiguous(handle_, &contiguous)) {
    return call_failed("aoti_torch_is_contiguous", code);
  }
  return contiguous;
}

std::expected<std::vector<int64_t>, TorchError> Tensor::sizes() const {
  const StableAbiTable& t = table();
  int64_t dim = 0;
  if (AOTITorchError code = t.get_dim(handle_, &dim)) return call_failed("aoti_torch_get_dim", code);
  int64_t* sizes = nullptr;
  if (AOTITorchError code = t.get_sizes(handle_, &sizes)) return call_failed("aoti_torch_get_sizes", code);
  // A zero-dimensional tensor has no sizes to read, so the pointer is left alone and an empty
  // vector is returned.
  if (dim <= 0) return std::vector<int64_t>{};
  // The sizes are copied out, so the result does not depend on how long libtorch keeps its array.
  return std::vector<int64_t>(sizes, sizes + dim);
}

std::expected<void*, TorchError> Tensor::data_ptr() const {
  void* data = nullptr;
  if (AOTITorchError code = table().get_data_ptr(handle_, &data)) return call_failed("aoti_torch_get_data_ptr", code);
  return data;
}

std::expected<int64_t, TorchError> Tensor::f_dim() const {
  int64_t dim = 0;
  if (AOTITorchError code = table().get_dim(handle_, &dim)) return call_failed("aoti_torch_get_dim", code);
  return dim;
}

std::expected<int64_t, TorchError> Tensor::f_numel() const {
  int64_t numel = 0;
  if (AOTITorchError code = table().get_numel(handle_, &numel)) return call_failed("aoti_torch_get_numel", code);
  return numel;
}

std::expected<Tensor, TorchError> Tensor::f_shallow_clone() const {
  AtenTensorHandle out = nullptr;
  if (AOTITorchError code = table().new_tensor_handle(handle_, &out)) {
    return call_failed("aoti_torch_new_tensor_handle", code);
  }
  // The new handle refers to the same underlying tensor but is owned separately, so each of the
  // two must be deleted once.
  return Tensor(out);
}

std::expected<Tensor, TorchError> Tensor::empty_contiguous(std::span<const int64_t> sizes, Dtype dtype) {
  const StableAbiTable& t = table();
  std::vector<int64_t> strides(sizes.size());
  int64_t stride = 1;
  // libtorch refuses shapes whose strides, counting a zero size as 1, leave
  // the 64-bit range; checking the same bound here keeps a product from
  // wrapping and keeps empty tensors of such shapes from being made at all.
  int64_t bound = 1;
  // Runs from the last dimension to the first, each stride being the product of the sizes after
  // it: sizes {2, 3, 4} give strides {12, 4, 1}. With no sizes the loop is skipped.
  for (size_t i = sizes.size(); i-- > 0;) {
    strides[i] = stride;
    // The outermost size enters no stride, so it is left out of the overflow check too.
    if (i == 0) break;
    if (__builtin_mul_overflow(bound, std::max<int64_t>(sizes[i], 1), &bound)) {
      return std::unexpected(TorchError::shape("empty_contiguous: strides of shape " + bracketed(sizes) +
                                               " do not fit in 64 bits"));
    }
    stride *= sizes[i];  // |stride| <= bound
  }
  AtenTensorHandle out = nullptr;
  AOTITorchError code = t.empty_strided(static_cast<int64_t>(sizes.size()), sizes.data(), strides.data(),
                                        dtype_to_runtime(dtype), t.cpu_device_type, 0, &out);
  if (code) return call_failed("aoti_torch_empty_strided", code);
  return Tensor(out);
}

std::expected<void, TorchError> Tensor::check_data_size(uint64_t byte_count, std::span<const int64_t> sizes,
                                                        Dtype dtype) {
  uint64_t numel = 1;
  for (int64_t size : sizes) {
    // This must come before the cast below, which would turn a negative size into a huge unsigned
    // count.
    if (size < 0) {
      return std::unexpected(TorchError::shape("from_data_size: negative size in shape " + bracketed(sizes)));
    }
    // The order of sizes matters: {2^40, 2^40, 0} fails at the second size, while {0, 2^40, 2^40}
    // stays at 0 and passes this check, to be refused later by empty_contiguous. With no sizes
    // numel stays 1, the count of a scalar.
    if (__builtin_mul_overflow(numel, static_cast<uint64_t>(size), &numel)) {
      return std::unexpected(TorchError::shape("from_data_size: element count of shape " + bracketed(sizes) +
                                               " does not fit in 64 bits"));
    }
  }
  uint64_t expected = 0;
  if (__builtin_mul_overflow(numel, element_size(dtype), &expected)) {
    return std::unexpected(TorchError::shape("from_data_size: byte count of shape " + bracketed(sizes) + " dtype " +
                                             std::string(dtype_name(dtype)) + " does not fit in 64 bits"));
  }
  // The match is exact, so surplus bytes are refused as well as missing ones: shape {2, 3} of
  // Float32 takes 24 bytes and nothing else.
  if (byte_count != expected) {
    return std::unexpected(TorchError::shape("from_data_size: " + std::to_string(byte_count) + " bytes for shape " +
                                             bracketed(sizes) + " dtype " + std::string(dtype_name(dtype)) +
                                             " (expected " + std::to_string(expected) + ")"));
  }
  return {};
}

std::expected<Tensor, TorchError> Tensor::from_data_size(std::span<const uint8_t> bytes, std::span<const int64_t> sizes,
                                                         Dtype dtype) {
  // The memcpy below copies bytes.size() bytes without looking at the tensor; this check is what
  // makes that equal to the tensor's storage.
  if (auto checked = check_data_size(bytes.size(), sizes, dtype); !checked) return std::unexpected(checked.error());
  auto tensor = empty_contiguous(sizes, dtype);
  if (!tensor) return tensor;
  // An empty tensor may have a null data pointer, which must not reach memcpy.
  if (!bytes.empty()) {
    auto data = tensor->data_ptr();
    if (!data) return std::unexpected(std::move(data).error());  // the new tensor is destroyed on return
    std::memcpy(*data, bytes.data(), bytes.size());
  }
  return tensor;
}

// Only the error type changes; std::bad_alloc still leaves as an exception and not as text.
std::expected<Tensor, std::string> Tensor::from_data_size_text(std::span<const uint8_t> bytes,
                                                               std::span<const int64_t> sizes, Dtype dtype) {
  auto tensor = from_data_size(bytes, sizes, dtype);
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

std::expected<Tensor, TorchError> Tensor::f_full(std::span<const int64_t> sizes, double value, Dtype dtype) {
  const StableAbiTable& t = table();
  // aten_full takes its optional arguments by pointer, so dtype and device type need locals to
  // point at. The null layout and pin_memory leave those choices to libtorch.
  int32_t dtype_constant = dtype_to_runtime(dtype);
  int32_t device_type = t.cpu_device_type;
  AtenTensorHandle out = nullptr;
  AOTITorchError code = t.aten_full(sizes.data(), static_cast<int64_t>(sizes.size()), value, &dtype_constant, nullptr,
                                    &device_type, 0, nullptr, &out);
  if (code) return call_failed("aoti_torch_aten_full", code);
  return Tensor(out);
}

// Amounts are pairs starting from the last dimension: {1, 2} puts one zero before and two after,
// so a last size of 5 becomes 8.
std::expected<Tensor, TorchError> Tensor::pad(const Tensor& tensor, std::span<const int64_t> amounts) {
  double fill = 0.0;
  AtenTensorHandle out = nullptr;
  AOTITorchError code = table().aten_pad(tensor.handle_, amounts.data(), static_cast<int64_t>(amounts.size()),
                                         "constant", &fill, &out);
  if (code) return call_failed("aoti_torch_aten_pad", code);
  return Tensor(out);
}

// dst is measured in bytes but numel in elements, and numel must lie within the tensor's own
// element count. A dst larger than needed keeps its tail unchanged.
std::expected<void, std::string> Tensor::f_copy_data_u8(const Tensor& tensor, std::span<uint8_t> dst, size_t numel) {
  // Unlike the later failures, a dtype that cannot be read is a broken invariant here and not a
  // returned text.
  Dtype dtype = compat_value(tensor.dtype());
  size_t needed = 0;
  if (__builtin_mul_overflow(numel, element_size(dtype), &needed)) {
    return std::unexpected("f_copy_data_u8: byte count of " + std::to_string(numel) + " elements does not fit");
  }
  if (dst.size() < needed) {
    return std::unexpected("f_copy_data_u8: dst " + std::to_string(dst.size()) + " bytes < needed " +
                           std::to_string(needed));
  }
  auto contiguous = tensor.is_contiguous();
  if (!contiguous) return std::unexpected(contiguous.error().to_string());
  // One memcpy takes elements in storage order, which matches their logical order only when the
  // tensor is contiguous.
  if (!*contiguous) return std::unexpected(std::string("f_copy_data_u8 needs a contiguous tensor"));
  // Placed after the checks, so a non-contiguous tensor is refused even when no elements are asked
  // for.
  if (needed == 0) return {};
  auto data = tensor.data_ptr();
  if (!data) return std::unexpected(data.error().to_string());
  std::memcpy(dst.data(), *data, needed);
  return {};
}

}  // namespace wkz::torch_stable
