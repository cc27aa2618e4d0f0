// The media layer's shared, mutex-guarded tensor as the tensor of a dmel span.
// Header-only: whoever makes or reads these (the audio loader, the Python
// layer, serialization) links the media layer; the span arithmetic itself sees
// only the DmelTensor interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "media/tensor/concurrent_tensor.h"
#include "spans/dmel_tensor.h"

namespace wkz::spans {

class ConcurrentDmelTensor final : public DmelTensor {
 public:
  explicit ConcurrentDmelTensor(media::ConcurrentTensor tensor) : tensor_(std::move(tensor)) {}

  const media::ConcurrentTensor& tensor() const { return tensor_; }

  std::size_t dim_count() const override { return static_cast<std::size_t>(tensor_.tensor().dim()); }
  int64_t size(std::size_t dim) const override { return tensor_.size(dim); }
  bool equals(const DmelTensor& other) const override {
    const auto* o = dynamic_cast<const ConcurrentDmelTensor*>(&other);
    return o && tensor_.eq(o->tensor_);
  }
  StatusOr<DmelTensorHandle> concat_frames(const DmelTensor& next) const override {
    const auto* o = dynamic_cast<const ConcurrentDmelTensor*>(&next);
    if (!o) return invalid_argument("dmel tensors of different kinds cannot be concatenated");
    // Checked here so that libtorch is never asked for a concatenation it refuses.
    std::size_t dims = dim_count();
    if (dims == 0 || o->dim_count() == 0) {
      return invalid_argument("dmel tensors without dimensions cannot be concatenated");
    }
    if (o->dim_count() != dims) return invalid_argument("dmel tensors of different ranks cannot be concatenated");
    for (std::size_t d = 1; d < dims; ++d) {
      if (size(d) != o->size(d)) return invalid_argument("dmel tensors of different shapes cannot be concatenated");
    }
    media::ConcurrentTensor joined = tensor_;
    joined.concat(0, o->tensor_);
    return std::make_shared<const ConcurrentDmelTensor>(std::move(joined));
  }
  std::string debug_text() const override { return media::ConcurrentTensor::debug_string(); }

 private:
  media::ConcurrentTensor tensor_;
};

inline DmelTensorHandle make_dmel_tensor(media::ConcurrentTensor tensor) {
  return std::make_shared<const ConcurrentDmelTensor>(std::move(tensor));
}

// The media tensor behind a handle; null for an empty handle or a tensor of
// another kind.
inline const media::ConcurrentTensor* concurrent_tensor_of(const DmelTensorHandle& handle) {
  const auto* t = dynamic_cast<const ConcurrentDmelTensor*>(handle.get());
  return t ? &t->tensor() : nullptr;
}

}  // namespace wkz::spans
