// An in-memory tensor for span tests: a shape, an element-type tag and int64
// elements in row-major order.
#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "spans/dmel_tensor.h"
#include "spans/token_span.h"

namespace wkz::spans::testing {

// Elements do not change after construction: concatenation builds a new tensor, so handles can be
// shared between spans. The constructor does not compare the number of elements with the shape.
class StubDmelTensor final : public DmelTensor {
 public:
  StubDmelTensor(std::vector<int64_t> shape, std::vector<int64_t> values, int dtype = 0)
      : shape_(std::move(shape)), values_(std::move(values)), dtype_(dtype) {}

  std::size_t dim_count() const override { return shape_.size(); }
  // A dimension that does not exist has size 0. This lets describe ask for sizes 0 and 1 of a
  // tensor without dimensions and print D0x0.
  int64_t size(std::size_t dim) const override { return dim < shape_.size() ? shape_[dim] : 0; }
  // A tensor of another class is unequal, as the cast then gives null. Shape is compared as well
  // as elements, since the same elements can form different shapes.
  bool equals(const DmelTensor& other) const override {
    const auto* o = dynamic_cast<const StubDmelTensor*>(&other);
    return o && o->shape_ == shape_ && o->dtype_ == dtype_ && o->values_ == values_;
  }
  // Appending the elements is enough because frames are the first dimension in row-major order:
  // [2,2] with 0 to 3 and [1,2] with 10, 11 give [3,2]. Only missing dimensions are refused here;
  // the caller must already have matched the bins.
  StatusOr<DmelTensorHandle> concat_frames(const DmelTensor& next) const override {
    const auto* o = dynamic_cast<const StubDmelTensor*>(&next);
    if (!o || shape_.empty() || o->shape_.empty()) return invalid_argument("cannot concatenate tensors without dimensions");
    std::vector<int64_t> shape = shape_;
    shape[0] += o->shape_[0];
    std::vector<int64_t> values = values_;
    values.insert(values.end(), o->values_.begin(), o->values_.end());
    ++concat_calls;
    return std::make_shared<StubDmelTensor>(std::move(shape), std::move(values), dtype_);
  }
  std::string debug_text() const override { return "StubDmelTensor"; }

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& values() const { return values_; }

  static inline int concat_calls = 0;

 private:
  std::vector<int64_t> shape_;
  std::vector<int64_t> values_;
  int dtype_;
};

// A [frames, bins] tensor whose elements count up from `first`.
inline DmelTensorHandle dmel_tensor(int64_t frames, int64_t bins, int64_t first = 0) {
  std::vector<int64_t> values(static_cast<std::size_t>(frames * bins));
  std::iota(values.begin(), values.end(), first);
  return std::make_shared<StubDmelTensor>(std::vector<int64_t>{frames, bins}, std::move(values));
}
// A tensor without dimensions, as a dmel span built without data holds.
inline DmelTensorHandle scalar_tensor() { return std::make_shared<StubDmelTensor>(std::vector<int64_t>{}, std::vector<int64_t>{0}); }

inline TokenSpan text(std::initializer_list<TokenId> ids) { return EncodedTextTokenSpan{TokenIds(ids)}; }
inline TokenSpan padding(uint32_t n) { return PaddingTokenSpan{n}; }
// Width and height are fixed, so two images built here differ only in token count or location.
inline TokenSpan image(uint32_t num_tokens, std::string location = "img.png") {
  ImageAssetPointerTokenSpan span;
  span.location = std::move(location);
  span.width = 32;
  span.height = 32;
  span.num_tokens = num_tokens;
  return span;
}
// The shared default target is what lets dmel spans built without one be joined, and why the
// tables show @7.
inline TokenSpan dmel(DmelTensorHandle tensor, uint32_t target = 7) { return DmelTokenSpan{std::move(tensor), target}; }

}  // namespace wkz::spans::testing

namespace wkz::spans::testing {

// Compact text of a span list for table comparisons: T[1,2] I4 D3x2@7 P5.
inline std::string describe(const std::vector<TokenSpan>& spans) {
  std::string out;
  for (const TokenSpan& span : spans) {
    if (!out.empty()) out += ' ';
    if (const auto* t = std::get_if<EncodedTextTokenSpan>(&span)) {
      out += "T[";
      for (std::size_t i = 0; i < t->tokens.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(t->tokens[i]);
      }
      out += ']';
    } else if (const auto* im = std::get_if<ImageAssetPointerTokenSpan>(&span)) {
      out += 'I';
      out += std::to_string(im->num_tokens);
    } else if (const auto* d = std::get_if<DmelTokenSpan>(&span)) {
      out += 'D';
      // A null handle prints as 0x0, the same as a tensor without dimensions.
      out += std::to_string(d->dmel ? d->dmel->size(0) : 0);
      out += 'x';
      out += std::to_string(d->dmel ? d->dmel->size(1) : 0);
      out += '@';
      out += std::to_string(d->target_audio_token);
    } else {
      out += 'P';
      // Padding is the last kind left, and std::get would throw for any other one.
      out += std::to_string(std::get<PaddingTokenSpan>(span).num_tokens);
    }
  }
  return out;
}

}  // namespace wkz::spans::testing
