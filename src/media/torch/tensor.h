// Tensor: the owning handle of one libtorch tensor, and the operations on it.
//
// Operations come in two forms. Result forms (returning std::expected) report
// a libtorch failure as a TorchError. Compatibility forms return the value and
// treat a TorchError as a broken invariant ("wkz_torch_stable::compat op failed
// (see stderr for the libtorch exception): <debug form>"); they take new-tensor
// options as (Dtype, Device) and accept only the CPU device. In both forms a
// call that failed for want of memory throws std::bad_alloc instead
// (libtorch_failure.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/torch/dtype.h"
#include "media/torch/stable_abi.h"
#include "media/torch/torch_error.h"

namespace wkz::torch_stable {

class Tensor {
 public:
  // Takes ownership of a handle libtorch returned.
  static Tensor adopt(AtenTensorHandle handle) { return Tensor(handle); }

  Tensor(Tensor&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  // Gives the handle back to libtorch (aoti_torch_delete_tensor_object; its
  // code is ignored).
  ~Tensor() { delete_object(); }

  AtenTensorHandle get() const { return handle_; }
  // Gives up ownership; the caller now owns the handle.
  AtenTensorHandle release() {
    AtenTensorHandle h = handle_;
    handle_ = nullptr;
    return h;
  }

  // ---- result forms on the dedicated entry points ----
  std::expected<Dtype, TorchError> dtype() const;
  std::expected<bool, TorchError> is_contiguous() const;
  std::expected<std::vector<int64_t>, TorchError> sizes() const;
  std::expected<void*, TorchError> data_ptr() const;
  std::expected<int64_t, TorchError> f_dim() const;
  std::expected<int64_t, TorchError> f_numel() const;
  std::expected<Tensor, TorchError> f_shallow_clone() const;

  // A new uninitialised row-major CPU tensor. A shape whose strides (a zero
  // size counted as 1) do not fit in 64 bits fails with Shape.
  static std::expected<Tensor, TorchError> empty_contiguous(std::span<const int64_t> sizes, Dtype dtype);
  // A new contiguous CPU tensor holding a copy of `bytes`. Fails with Shape when
  // the byte count does not match the sizes (negative sizes and products that
  // overflow are refused before anything is created).
  static std::expected<Tensor, TorchError> from_data_size(std::span<const uint8_t> bytes,
                                                          std::span<const int64_t> sizes, Dtype dtype);
  // The check from_data_size makes before it creates anything: that
  // `byte_count` bytes are what a contiguous tensor of `sizes` and `dtype`
  // holds.
  static std::expected<void, TorchError> check_data_size(uint64_t byte_count, std::span<const int64_t> sizes,
                                                         Dtype dtype);
  // As from_data_size, with the error as its text.
  static std::expected<Tensor, std::string> from_data_size_text(std::span<const uint8_t> bytes,
                                                                std::span<const int64_t> sizes, Dtype dtype);
  static std::expected<Tensor, TorchError> f_full(std::span<const int64_t> sizes, double value, Dtype dtype);
  // Constant padding with 0.0; amounts as aten::pad takes them.
  static std::expected<Tensor, TorchError> pad(const Tensor& tensor, std::span<const int64_t> amounts);
  // Copies the first numel elements as raw bytes into `dst`.
  static std::expected<void, std::string> f_copy_data_u8(const Tensor& tensor, std::span<uint8_t> dst,
                                                         size_t numel);

  // ---- result forms on the dispatcher ----
  std::expected<Tensor, TorchError> f_to_kind(Dtype dtype) const;
  static std::expected<Tensor, TorchError> f_cat(std::span<const Tensor* const> tensors, int64_t dim);
  std::expected<Tensor, TorchError> f_stft(int64_t n_fft, std::optional<int64_t> hop_length,
                                           std::optional<int64_t> win_length, const Tensor* window,
                                           bool normalized, std::optional<bool> onesided,
                                           std::optional<bool> return_complex,
                                           std::optional<bool> align_to_window) const;
  static std::expected<Tensor, TorchError> f_zeros(std::span<const int64_t> sizes, std::optional<Dtype> dtype);
  std::expected<Tensor, TorchError> f_reshape(std::span<const int64_t> sizes) const;
  std::expected<bool, TorchError> f_equal(const Tensor& other) const;

  // ---- compatibility forms ----
  Tensor shallow_clone() const;
  Tensor to_device(Device device) const;
  Dtype kind() const;
  std::vector<int64_t> size() const;
  int64_t dim() const;
  int64_t numel() const;
  Tensor contiguous() const;
  Tensor squeeze_dim(int64_t dim) const;
  Tensor index_select(int64_t dim, const Tensor& index) const;
  Tensor view_as_real() const;
  static Tensor hann_window(int64_t length, bool periodic, TensorOptions options);
  Tensor abs() const;
  Tensor sqrt() const;
  Tensor log10() const;
  Tensor square() const;
  Tensor argmin(int64_t dim, bool keepdim) const;
  Tensor matmul(const Tensor& other) const;
  Tensor select(int64_t dim, int64_t index) const;
  Tensor to_kind(Dtype dtype) const;
  Tensor clamp_max(double value) const;
  Tensor clamp_min(double value) const;
  Tensor transpose(int64_t dim0, int64_t dim1) const;
  Tensor unsqueeze(int64_t dim) const;
  static Tensor cat(std::span<const Tensor* const> tensors, int64_t dim);
  bool equal(const Tensor& other) const;
  // A zero-dimensional tensor holding `value` in this tensor's dtype.
  static Tensor scalar_like(const Tensor& tensor, double value);
  // a + b; consumes both operands.
  static Tensor add(Tensor a, Tensor b);
  // a - b; lends both.
  static Tensor sub(const Tensor& a, const Tensor& b);
  static Tensor full(std::span<const int64_t> sizes, int64_t value, TensorOptions options);
  static Tensor full(std::span<const int64_t> sizes, double value, TensorOptions options);
  static Tensor zeros(TensorOptions options);
  static Tensor zeros(std::span<const int64_t> sizes, TensorOptions options);
  // Copy numel elements into a typed buffer; the tensor must have the buffer's
  // dtype and be contiguous.
  static void copy_data(const Tensor& tensor, std::span<uint8_t> dst, size_t numel);
  static void copy_data(const Tensor& tensor, std::span<int8_t> dst, size_t numel);
  static void copy_data(const Tensor& tensor, std::span<int32_t> dst, size_t numel);
  static void copy_data(const Tensor& tensor, std::span<int64_t> dst, size_t numel);
  static void copy_data(const Tensor& tensor, std::span<float> dst, size_t numel);

  // Destroys the handle now; the Tensor is empty afterwards.
  void delete_object();

 private:
  explicit Tensor(AtenTensorHandle handle) : handle_(handle) {}
  AtenTensorHandle handle_ = nullptr;
};

// The broken invariant of a failed compatibility operation.
[[noreturn]] void compat_failure(const TorchError& error);

template <class T>
T compat_value(std::expected<T, TorchError> result) {
  if (!result) compat_failure(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace wkz::torch_stable
