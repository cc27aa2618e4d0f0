/*
 * Snaps an image size to multiples of the merged patch side, patch_size * merge_size, and counts
 * the merged patches such a size holds. The arithmetic runs in double and is clamped on the way
 * back to 32 bits.
 */
#include "formats/qwen/image_tokenizer.h"

#include <cmath>
#include <limits>

namespace wkz::qwen {
namespace {

uint32_t saturating_u32(double value) {
  // Converting a double outside the range of uint32_t is undefined in C++, so both ends are
  // clamped before the cast.
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string QwenVlImageTokenizer::fmt() const {
  return "QwenVlImageTokenizer { patch_size: " + std::to_string(patch_size) +
         ", merge_size: " + std::to_string(merge_size) + ", min_pixels: " + std::to_string(min_pixels) +
         ", max_pixels: " + std::to_string(max_pixels) + " }";
}

std::pair<uint32_t, uint32_t> QwenVlImageTokenizer::scaled_image_size(uint32_t width, uint32_t height) const {
  const uint32_t factor = patch_size * merge_size;
  if (width == 0 || height == 0 || factor == 0) return {width, height};
  const double a = width;
  const double b = height;
  const double f = factor;
  double scaled_a = std::nearbyint(a / f) * f;  // default rounding mode: halves to even
  double scaled_b = std::nearbyint(b / f) * f;
  if (scaled_a * scaled_b > static_cast<double>(max_pixels)) {
    const double beta = std::sqrt(a * b / static_cast<double>(max_pixels));
    scaled_a = std::floor(a / beta / f) * f;
    scaled_b = std::floor(b / beta / f) * f;
  } else if (scaled_a * scaled_b < static_cast<double>(min_pixels)) {
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (a * b));
    // Rounding up keeps each side at one patch or more, even where nearbyint gave 0. With the
    // defaults (f = 32), 100x50 first rounds to 96x64, under min_pixels; beta is about 3.62, the
    // sides become 12 and 6 patches, and the result is 384x192, or 72 tokens.
    scaled_a = std::ceil(a * beta / f) * f;
    scaled_b = std::ceil(beta * b / f) * f;
  }
  return {saturating_u32(scaled_a), saturating_u32(scaled_b)};
}

uint32_t QwenVlImageTokenizer::image_token_count(int32_t width, int32_t height) const {
  const uint32_t factor = patch_size * merge_size;
  if (width <= 0 || height <= 0 || factor == 0) return 0;
  const uint64_t count = uint64_t{static_cast<uint32_t>(width) / factor} * (static_cast<uint32_t>(height) / factor);
  return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(count);
}

}  // namespace wkz::qwen
