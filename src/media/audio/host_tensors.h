// Tensors made from host values: the values are computed here and copied into
// a new contiguous CPU tensor. Compatibility forms: a libtorch failure is a
// broken invariant.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/torch/tensor.h"

namespace wkz::media {

// n evenly spaced values from a to b, both ends exact: the lower half counts
// up from a, the upper half down from b. n <= 0 gives none, n == 1 gives [a].
std::vector<double> linspace(int64_t n, double a, double b);

// A new Float32 (Float64) tensor of the given sizes holding a copy of the
// values. Sizes whose product differs from the count are a broken invariant
// (a Shape error).
torch_stable::Tensor tensor_from_values(std::span<const float> values, std::span<const int64_t> sizes);
torch_stable::Tensor tensor_from_values(std::span<const double> values, std::span<const int64_t> sizes);

// linspace(n, a, b) as a Float64 tensor [n], converted to `dtype` when that is
// not Float64.
torch_stable::Tensor tensor_linspace(int64_t n, double a, double b, torch_stable::Dtype dtype);

}  // namespace wkz::media
