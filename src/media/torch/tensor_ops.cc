// Tensor operations: ATen operators through the dispatcher, and the
// compatibility forms of every operation.
#include <cstring>
#include <string>

#include "media/torch/broken_invariant.h"
#include "media/torch/dispatcher.h"
#include "media/torch/libtorch_failure.h"
#include "media/torch/tensor.h"

namespace wkz::torch_stable {
namespace {

using Arg = DispatchArg;

// Common path of the compatibility forms that yield one tensor: dispatches by operator and
// overload name and ends in compat_failure on error. The span points into the caller's braced
// list, which lives until the calling expression ends, so it must not be kept beyond this call.
Tensor op(std::string_view name, std::string_view overload, std::initializer_list<DispatchArg> args) {
  return compat_value(call_dispatcher_tensor(name, overload, std::span<const DispatchArg>(args.begin(), args.size())));
}

// Left is the value found and right the value required; callers must keep that order for the
// message to read correctly.
[[noreturn]] void assert_eq_failed(const std::string& text, std::string_view left, std::string_view right) {
  broken_invariant("assertion `left == right` failed: " + text + "\n  left: " + std::string(left) +
                   "\n right: " + std::string(right));
}

// Callers run this before they create a tensor, so a refused device leaves nothing behind to
// release.
void require_cpu(Device device) {
  if (!device.is_cpu()) assert_eq_failed("only CPU tensors are supported", device.debug_string(), "Cpu");
}

template <class T>
void copy_typed(const Tensor& tensor, std::span<T> dst, size_t numel, Dtype want) {
  // Both sides count elements of T here, unlike f_copy_data_u8, whose dst is counted in bytes.
  if (dst.size() < numel) broken_invariant("copy_data dst too small");
  Dtype have = tensor.kind();
  // Equal dtypes make sizeof(T) the tensor's element size. Without this test, copying 10 floats
  // from a Float64 tensor would take 40 bytes, the raw halves of its first 5 values.
  if (have != want) assert_eq_failed("copy_data dtype mismatch", dtype_name(have), dtype_name(want));
  if (!compat_value(tensor.is_contiguous())) broken_invariant("copy_data needs a contiguous tensor");
  // The checks above apply even to an empty copy; only the data pointer, which may be null for an
  // empty tensor, is not asked for.
  if (numel == 0) return;
  void* data = compat_value(tensor.data_ptr());
  std::memcpy(dst.data(), data, numel * sizeof(T));
}

}  // namespace

// ---- result forms ----

std::expected<Tensor, TorchError> Tensor::f_to_kind(Dtype dtype) const {
  // Arguments follow the operator's schema, defaults written out: non_blocking and copy are false
  // and no memory format is given. With copy false, a tensor that already has the dtype may come
  // back sharing its storage.
  const DispatchArg args[] = {Arg::of_tensor(*this), Arg::of_scalar_type(dtype), Arg::of_bool(false),
                              Arg::of_bool(false), Arg::none()};
  return call_dispatcher_tensor("aten::to", "dtype", args);
}

std::expected<Tensor, TorchError> Tensor::f_cat(std::span<const Tensor* const> tensors, int64_t dim) {
  // The list carries pointers only, so the tensors must stay alive until the call returns.
  const DispatchArg args[] = {Arg::of_tensor_list({tensors.begin(), tensors.end()}), Arg::of_int(dim)};
  return call_dispatcher_tensor("aten::cat", "", args);
}

std::expected<Tensor, TorchError> Tensor::f_stft(int64_t n_fft, std::optional<int64_t> hop_length,
                                                 std::optional<int64_t> win_length, const Tensor* window,
                                                 bool normalized, std::optional<bool> onesided,
                                                 std::optional<bool> return_complex,
                                                 std::optional<bool> align_to_window) const {
  // The order is that of the aten::stft schema without a center argument, so the signal is framed
  // as it stands and any centre padding is up to the caller. For example, 1000 samples with n_fft
  // 400 and hop 160 give 1 + 600 / 160 = 4 frames.
  const DispatchArg args[] = {Arg::of_tensor(*this),
                              Arg::of_int(n_fft),
                              Arg::of_optional_int(hop_length),
                              Arg::of_optional_int(win_length),
                              Arg::of_optional_tensor(window),
                              Arg::of_bool(normalized),
                              Arg::of_optional_bool(onesided),
                              Arg::of_optional_bool(return_complex),
                              Arg::of_optional_bool(align_to_window)};
  return call_dispatcher_tensor("aten::stft", "", args);
}

std::expected<Tensor, TorchError> Tensor::f_zeros(std::span<const int64_t> sizes, std::optional<Dtype> dtype) {
  // The three empty arguments are layout, device and pin_memory, left to libtorch's defaults. An
  // absent dtype likewise means libtorch's default dtype.
  const DispatchArg args[] = {Arg::of_int_list({sizes.begin(), sizes.end()}), Arg::of_optional_scalar_type(dtype),
                              Arg::none(), Arg::none(), Arg::none()};
  return call_dispatcher_tensor("aten::zeros", "", args);
}

// One size may be -1 and is then inferred: 12 elements reshaped to {3, -1} become {3, 4}. The
// result may share storage with this tensor.
std::expected<Tensor, TorchError> Tensor::f_reshape(std::span<const int64_t> sizes) const {
  const DispatchArg args[] = {Arg::of_tensor(*this), Arg::of_int_list({sizes.begin(), sizes.end()})};
  return call_dispatcher_tensor("aten::reshape", "", args);
}

std::expected<bool, TorchError> Tensor::f_equal(const Tensor& other) const {
  // A stack cell is a plain 64-bit value without a type, so the kind of the result has to be
  // stated. The tensor helper used by the other operators does not fit, as this one yields a bool.
  static constexpr DispatchValueKind kExpected[] = {DispatchValueKind::Bool};
  const DispatchArg args[] = {Arg::of_tensor(*this), Arg::of_tensor(other)};
  auto results = call_dispatcher("aten::equal", "", args, kExpected);
  if (!results) return std::unexpected(std::move(results).error());
  if (results->empty() || !std::holds_alternative<bool>(results->back())) {
    results->clear();  // a tensor in the result slot is destroyed first
    broken_invariant("dispatcher result is not a bool");
  }
  return std::get<bool>(results->back());
}

// ---- compatibility forms ----

Tensor Tensor::shallow_clone() const { return compat_value(f_shallow_clone()); }

Tensor Tensor::to_device(Device device) const {
  require_cpu(device);
  // With the CPU as the only device nothing has to move. The result is a second handle on the same
  // data, so a write through one is seen through the other.
  return shallow_clone();
}

Dtype Tensor::kind() const { return compat_value(dtype()); }
std::vector<int64_t> Tensor::size() const { return compat_value(sizes()); }
int64_t Tensor::dim() const { return compat_value(f_dim()); }
int64_t Tensor::numel() const { return compat_value(f_numel()); }

// Gives a tensor that meets the contiguity demand of copy_data. One that is already contiguous is
// not copied, so the result may share storage.
Tensor Tensor::contiguous() const {
  return op("aten::contiguous", "", {Arg::of_tensor(*this), Arg::of_memory_format(Arg::MemoryFormat::Contiguous)});
}
// Removes the dimension only if its size is 1: {1, 5} becomes {5} for dim 0 and stays {1, 5} for
// dim 1.
Tensor Tensor::squeeze_dim(int64_t dim) const {
  return op("aten::squeeze", "dim", {Arg::of_tensor(*this), Arg::of_int(dim)});
}
Tensor Tensor::index_select(int64_t dim, const Tensor& index) const {
  return op("aten::index_select", "", {Arg::of_tensor(*this), Arg::of_int(dim), Arg::of_tensor(index)});
}
// Complex values become a trailing dimension of real and imaginary parts, so {5} turns into {5,
// 2}. It is a view on the same storage.
Tensor Tensor::view_as_real() const { return op("aten::view_as_real", "", {Arg::of_tensor(*this)}); }

Tensor Tensor::hann_window(int64_t length, bool periodic, TensorOptions options) {
  // The options are checked and not converted: any dtype but Float32 is a broken invariant.
  if (options.dtype != Dtype::Float32) {
    assert_eq_failed("only float32 hann windows are supported", dtype_compat_name(options.dtype),
                     dtype_compat_name(Dtype::Float32));
  }
  require_cpu(options.device);
  // A periodic window of length 4 is 0, 0.5, 1, 0.5; the symmetric one is 0, 0.75, 0.75, 0. The
  // dtype is passed explicitly so that libtorch's default dtype has no say.
  return op("aten::hann_window", "periodic",
            {Arg::of_int(length), Arg::of_bool(periodic), Arg::of_optional_scalar_type(Dtype::Float32), Arg::none(),
             Arg::none(), Arg::none()});
}

Tensor Tensor::abs() const { return op("aten::abs", "", {Arg::of_tensor(*this)}); }
Tensor Tensor::sqrt() const { return op("aten::sqrt", "", {Arg::of_tensor(*this)}); }
Tensor Tensor::log10() const { return op("aten::log10", "", {Arg::of_tensor(*this)}); }
Tensor Tensor::square() const { return op("aten::square", "", {Arg::of_tensor(*this)}); }

Tensor Tensor::argmin(int64_t dim, bool keepdim) const {
  // The schema's dim is optional, hence the optional form although a value is always given here.
  // For {3, 4} and dim 1 the result is {3}, or {3, 1} with keepdim.
  return op("aten::argmin", "", {Arg::of_tensor(*this), Arg::of_optional_int(dim), Arg::of_bool(keepdim)});
}
Tensor Tensor::matmul(const Tensor& other) const {
  return op("aten::matmul", "", {Arg::of_tensor(*this), Arg::of_tensor(other)});
}
// Drops the chosen dimension, so index 1 of dim 0 in {3, 4} gives a {4} view on the same storage.
Tensor Tensor::select(int64_t dim, int64_t index) const {
  return op("aten::select", "int", {Arg::of_tensor(*this), Arg::of_int(dim), Arg::of_int(index)});
}
Tensor Tensor::to_kind(Dtype dtype) const { return compat_value(f_to_kind(dtype)); }

Tensor Tensor::clamp_max(double value) const {
  // The Tensor overload needs its limit as a tensor. Making it in this tensor's dtype keeps type
  // promotion from changing the result's dtype, but an integer tensor gets a truncated limit: 2.7
  // clamps at 2.
  Tensor operand = scalar_like(*this, value);
  return op("aten::clamp_max", "Tensor", {Arg::of_tensor(*this), Arg::of_tensor(operand)});
}
Tensor Tensor::clamp_min(double value) const {
  Tensor operand = scalar_like(*this, value);
  return op("aten::clamp_min", "Tensor", {Arg::of_tensor(*this), Arg::of_tensor(operand)});
}

// Swaps sizes and strides without moving data: {2, 3} with strides {3, 1} becomes {3, 2} with
// strides {1, 3}. That is no longer contiguous, so contiguous() is needed before copy_data.
Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  return op("aten::transpose", "int", {Arg::of_tensor(*this), Arg::of_int(dim0), Arg::of_int(dim1)});
}
// A negative dim counts from the end of the result: {3, 4} becomes {1, 3, 4} for 0 and {3, 4, 1}
// for -1.
Tensor Tensor::unsqueeze(int64_t dim) const {
  return op("aten::unsqueeze", "", {Arg::of_tensor(*this), Arg::of_int(dim)});
}

Tensor Tensor::cat(std::span<const Tensor* const> tensors, int64_t dim) { return compat_value(f_cat(tensors, dim)); }
bool Tensor::equal(const Tensor& other) const { return compat_value(f_equal(other)); }

Tensor Tensor::scalar_like(const Tensor& tensor, double value) {
  const StableAbiTable& t = table();
  Dtype dtype = tensor.kind();
  AtenTensorHandle out = nullptr;
  // Float32 has its own entry point; other dtypes start as a float64 scalar and are converted
  // below if needed.
  if (dtype == Dtype::Float32) {
    if (AOTITorchError code = t.scalar_to_tensor_float32(static_cast<float>(value), &out)) {
      compat_failure(libtorch_failure("aoti_torch_scalar_to_tensor_float32", code));
    }
    return adopt(out);
  }
  if (AOTITorchError code = t.scalar_to_tensor_float64(value, &out)) {
    compat_failure(libtorch_failure("aoti_torch_scalar_to_tensor_float64", code));
  }
  Tensor scalar = adopt(out);
  if (dtype == Dtype::Float64) return scalar;
  return scalar.to_kind(dtype);  // the float64 scalar is destroyed on every path
}

Tensor Tensor::add(Tensor a, Tensor b) {
  AtenTensorHandle out = nullptr;
  // Addition is a subtraction with alpha -1, since the entry point computes a - alpha * b: 5 - (-1
  // * 3) = 8.
  AOTITorchError code = table().aten_subtract_tensor(a.get(), b.get(), -1.0, &out);
  // Both operands are given back before the code is looked at, because libtorch_failure expects
  // the call's resources to be released and compat_failure does not return. The destructors then
  // find empty handles.
  b.delete_object();
  a.delete_object();
  if (code) compat_failure(libtorch_failure("aoti_torch_aten_subtract_Tensor", code));
  return adopt(out);
}

Tensor Tensor::sub(const Tensor& a, const Tensor& b) {
  AtenTensorHandle out = nullptr;
  if (AOTITorchError code = table().aten_subtract_tensor(a.get(), b.get(), 1.0, &out)) {
    compat_failure(libtorch_failure("aoti_torch_aten_subtract_Tensor", code));
  }
  return adopt(out);
}

Tensor Tensor::full(std::span<const int64_t> sizes, int64_t value, TensorOptions options) {
  // The value travels as a double, which holds integers exactly up to 2^53; 2^53 + 1 would be
  // filled in as 2^53.
  return full(sizes, static_cast<double>(value), options);
}

Tensor Tensor::full(std::span<const int64_t> sizes, double value, TensorOptions options) {
  // f_full takes no device, so this is where a device other than the CPU is refused.
  require_cpu(options.device);
  return compat_value(f_full(sizes, value, options.dtype));
}

// An empty shape means a zero-dimensional tensor with one element, not a tensor without elements.
Tensor Tensor::zeros(TensorOptions options) { return zeros(std::span<const int64_t>(), options); }

Tensor Tensor::zeros(std::span<const int64_t> sizes, TensorOptions options) {
  require_cpu(options.device);
  return compat_value(f_zeros(sizes, options.dtype));
}

void Tensor::copy_data(const Tensor& tensor, std::span<uint8_t> dst, size_t numel) {
  // The dtype has to be Uint8 itself; a Bool tensor is refused although its elements are also one
  // byte wide.
  copy_typed(tensor, dst, numel, Dtype::Uint8);
}
void Tensor::copy_data(const Tensor& tensor, std::span<int8_t> dst, size_t numel) {
  copy_typed(tensor, dst, numel, Dtype::Int8);
}
void Tensor::copy_data(const Tensor& tensor, std::span<int32_t> dst, size_t numel) {
  copy_typed(tensor, dst, numel, Dtype::Int32);
}
void Tensor::copy_data(const Tensor& tensor, std::span<int64_t> dst, size_t numel) {
  copy_typed(tensor, dst, numel, Dtype::Int64);
}
void Tensor::copy_data(const Tensor& tensor, std::span<float> dst, size_t numel) {
  // No conversion takes place, so a Float64 tensor has to go through to_kind first.
  copy_typed(tensor, dst, numel, Dtype::Float32);
}

}  // namespace wkz::torch_stable
