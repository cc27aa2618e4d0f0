// The tensor container: a self-describing byte encoding of one CPU tensor
// (element type, shape, elements), in a dense form and, for tensors whose
// elements are all bit-identical, a constant form.
//
// Dense:    dtype code (1 byte) | ndim (varint) | dims (varints) | elements (LE)
// Constant: 0xFE | dtype code | ndim | dims | value tag (1 byte) | value (LE)
// Varints are unsigned LEB128, at most 10 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "media/torch/tensor.h"

namespace wkz::media {

enum class TensorContainerDtype : uint8_t {
  Float32 = 0,
  Float64 = 1,
  Int32 = 2,
  Int64 = 3,
  Uint8 = 4,
  Bool = 5,
  BFloat16 = 6,
  Int16 = 7,
};

inline constexpr uint8_t kConstantFormMarker = 254;

// The constant form's fill value types.
enum class ConstantValueTag : uint8_t { F32 = 0, F64 = 1, I32 = 2, I64 = 3, I16 = 4 };

// The reader refuses constant-form tensors with more elements than this
// (128 MiB as 64-bit elements): the form is a few bytes long, so without a cap
// a tiny input could ask for any amount of memory.
inline constexpr uint64_t kMaxConstantTensorElements = uint64_t{1} << 24;

// Writes the container bytes of a CPU tensor (lent, never changed): the
// constant form when it has at least two elements, all bit-identical, and a
// float32, float64, int32, int64 or int16 dtype; otherwise the dense form.
// Failures are INVALID_ARGUMENT ("Unsupported dtype kind: Half", ...).
StatusOr<std::vector<uint8_t>> tensor_to_container_bytes(const torch_stable::Tensor& tensor);

// Reads container bytes into a new CPU tensor that owns a copy of the
// elements. Every failure is INVALID_ARGUMENT.
StatusOr<torch_stable::Tensor> tensor_from_container_bytes(std::span<const uint8_t> bytes);

}  // namespace wkz::media
