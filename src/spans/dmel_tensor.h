// The tensor of a dmel span, seen through the few operations the span
// arithmetic needs. The media layer's shared tensor plugs in behind this
// interface; tests use a small in-memory tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"

namespace wkz::spans {

class DmelTensor;
// Copying the handle shares the tensor; nothing ever changes a tensor in place
// (merging two dmel spans makes a new tensor), so sharing is never visible.
using DmelTensorHandle = std::shared_ptr<const DmelTensor>;

class DmelTensor {
 public:
  virtual ~DmelTensor() = default;

  virtual std::size_t dim_count() const = 0;
  // Size of dimension `dim`; 0 when the tensor has fewer than dim + 1 dimensions.
  virtual int64_t size(std::size_t dim) const = 0;
  // Equal sizes, element type and elements. A tensor of another implementation
  // is never equal.
  virtual bool equals(const DmelTensor& other) const = 0;
  // A new tensor: this tensor's frames followed by `next`'s (dimension 0).
  // Refused for tensors without dimensions.
  virtual StatusOr<DmelTensorHandle> concat_frames(const DmelTensor& next) const = 0;
  // Fixed text naming the handle type; no shape or values.
  virtual std::string debug_text() const = 0;
};

// Handle equality: the same tensor, or equal tensors. Two empty handles are equal.
inline bool dmel_tensors_equal(const DmelTensorHandle& a, const DmelTensorHandle& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->equals(*b);
}

}  // namespace wkz::spans
