/*
 * Copies host floats and doubles into new tensors of a given shape and builds evenly spaced
 * values. Both tensor_from_values overloads share from_values, which requires the shape to account
 * for exactly the values given; tensor_linspace computes in double and converts last.
 */
#include "media/audio/host_tensors.h"

#include <cstring>
#include <string>

namespace wkz::media {
namespace {

using torch_stable::Dtype;
using torch_stable::Tensor;
using torch_stable::TorchError;

std::string bracketed(std::span<const int64_t> sizes) {
  std::string out = "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  return out + "]";
}

template <class T>
Tensor from_values(std::span<const T> values, std::span<const int64_t> sizes, Dtype dtype) {
  // Starts at 1, so an empty shape stands for a scalar and needs exactly one value.
  int64_t product = 1;
  for (int64_t size : sizes) product *= size;
  if (product < 0 || static_cast<uint64_t>(product) != values.size()) {
    torch_stable::compat_failure(TorchError::shape("shape " + bracketed(sizes) + " (numel " +
                                                   std::to_string(product) + ") != data len " +
                                                   std::to_string(values.size())));
  }
  Tensor tensor = torch_stable::compat_value(Tensor::empty_contiguous(sizes, dtype));
  // An empty span may have a null pointer, which memcpy must not be given.
  if (!values.empty()) {
    void* data = torch_stable::compat_value(tensor.data_ptr());
    std::memcpy(data, values.data(), values.size() * sizeof(T));
  }
  return tensor;
}

}  // namespace

std::vector<double> linspace(int64_t n, double a, double b) {
  if (n <= 0) return {};
  // A single point is `a`; the step below would divide by zero.
  if (n == 1) return {a};
  std::vector<double> out(static_cast<size_t>(n));
  double step = (b - a) / static_cast<double>(n - 1);
  int64_t half = n / 2;
  for (int64_t i = 0; i < n; ++i) {
    // Counts up from `a` in the first half and down from `b` in the second, so both ends are
    // exact. For 16 values from -7 to 2, index 8 is 2 - 7 * 0.6 = -2.2.
    out[static_cast<size_t>(i)] =
        i < half ? a + static_cast<double>(i) * step : b - static_cast<double>(n - 1 - i) * step;
  }
  return out;
}

Tensor tensor_from_values(std::span<const float> values, std::span<const int64_t> sizes) {
  return from_values(values, sizes, Dtype::Float32);
}

Tensor tensor_from_values(std::span<const double> values, std::span<const int64_t> sizes) {
  return from_values(values, sizes, Dtype::Float64);
}

Tensor tensor_linspace(int64_t n, double a, double b, Dtype dtype) {
  std::vector<double> values = linspace(n, a, b);
  const int64_t sizes[] = {static_cast<int64_t>(values.size())};
  Tensor tensor = tensor_from_values(std::span<const double>(values), sizes);
  return dtype == Dtype::Float64 ? std::move(tensor) : tensor.to_kind(dtype);
}

}  // namespace wkz::media
