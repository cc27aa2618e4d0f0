/*
 * Turns an image's width and height into a token count, either by shrinking the sides into a patch
 * budget or by padding them up to whole patches. scaled_image_size and image_token_count do not
 * call each other: the caller passes the size from the first to the second. Counts are multiplied
 * in 64 bits and saturate at the 32-bit maximum.
 */
#include "media/image/image_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/float_text.h"

namespace wkz::media {
namespace {

// Doubles are clamped to this before a cast to an integer, because casting a value out of range is
// undefined.
constexpr double kU32Max = 4294967295.0;

// Token counts are 32-bit; a product that does not fit saturates instead of
// wrapping to a small, plausible-looking count.
uint32_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t product = a * b;  // both factors are below 2^32, so this cannot overflow 64 bits
  return product > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(product);
}

// Rounds up, so 81 / 40 gives 3; b must not be 0, which the callers check first.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

std::string optional_text(const std::optional<uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string optional_text(const std::optional<double>& value) {
  return value ? "Some(" + debug_float_text(*value) + ")" : "None";
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string NavitImageTokenizer::fmt() const {
  return "NavitImageTokenizer { patch_size: " + std::to_string(patch_size) +
         ", merge_kernel_size: " + std::to_string(merge_kernel_size) +
         ", in_patch_limit: " + std::to_string(in_patch_limit) +
         ", patch_limit_on_one_side: " + std::to_string(patch_limit_on_one_side) +
         ", fixed_output_tokens: " + optional_text(fixed_output_tokens) + " }";
}

// The size passes through unchanged because image_token_count does the scaling itself.
std::pair<uint32_t, uint32_t> NavitImageTokenizer::scaled_image_size(uint32_t width, uint32_t height) const {
  return {width, height};
}

uint32_t NavitImageTokenizer::image_token_count(int32_t width, int32_t height) const {
  // A fixed count wins even over sides that would otherwise count as no tokens.
  if (fixed_output_tokens) return *fixed_output_tokens;
  if (width < 1 || height < 1 || patch_size == 0 || merge_kernel_size == 0) return 0;
  const double p = patch_size;
  const uint32_t unit = patch_size * merge_kernel_size;
  const uint32_t side_cap = patch_limit_on_one_side * patch_size;
  const double w = width;
  const double h = height;
  // At least one patch a side, so an image smaller than a patch does not make the division below
  // divide by 0.
  const double pw = std::max(std::floor(w / p), 1.0);
  const double ph = std::max(std::floor(h / p), 1.0);
  // Patches grow with the square of the scale, hence the root. With the default limits a 3584 x
  // 3584 image has 256 x 256 patches, so s = sqrt(16384 / 65536) = 0.5; the sides become 1792, or
  // 64 units of 28, and the count is 4096.
  double s = std::sqrt(static_cast<double>(in_patch_limit) / (ph * pw));
  s = std::min(s, 1.0);
  s = std::min(s, static_cast<double>(patch_limit_on_one_side) * p / w);
  s = std::min(s, static_cast<double>(patch_limit_on_one_side) * p / h);
  auto scaled_side = [&](double side) -> uint64_t {
    double v = std::clamp(side * s, 0.0, kU32Max);
    uint64_t n = static_cast<uint64_t>(v);
    n = std::max<uint64_t>(n, 1);
    return std::min<uint64_t>(n, side_cap);
  };
  // The 32-bit product of two non-zero factors can wrap to 0, which ceil_div cannot divide by.
  if (unit == 0) return 0;
  return saturating_product(ceil_div(scaled_side(w), unit), ceil_div(scaled_side(h), unit));
}

std::string BlackPaddedImageTokenizer::fmt() const {
  return std::string("BlackPaddedImageTokenizer { patch_size: ") + std::to_string(patch_size) +
         ", include_extra_column: " + bool_text(include_extra_column) +
         ", rescale_image_frac: " + optional_text(rescale_image_frac) +
         ", rescale_image_max_upscaled_long_edge: " + optional_text(rescale_image_max_upscaled_long_edge) +
         ", stretch_to_padded_grid: " + bool_text(stretch_to_padded_grid) +
         ", overlay_rgba_images_on_checkerboard: " + bool_text(overlay_rgba_images_on_checkerboard) + " }";
}

std::pair<uint32_t, uint32_t> BlackPaddedImageTokenizer::scaled_image_size(uint32_t width, uint32_t height) const {
  const uint32_t long_edge = std::max(width, height);
  if (!rescale_image_frac || long_edge == 0) return {width, height};
  double target = *rescale_image_frac * static_cast<double>(long_edge);
  if (rescale_image_max_upscaled_long_edge) {
    // The cap limits enlargement but never shrinks an image already past it. With a fraction of 2
    // and a cap of 1000, 800 x 600 becomes 1000 x 750, while 1200 x 600 keeps its size.
    target = std::min(target, static_cast<double>(std::max(*rescale_image_max_upscaled_long_edge, long_edge)));
  }
  const double factor = target / static_cast<double>(long_edge);
  if (factor == 1.0) return {width, height};
  auto scale = [&](uint32_t side) -> uint32_t {
    double v = std::round(static_cast<double>(side) * factor);  // halves away from zero
    // std::clamp passes NaN through, so a NaN fraction has to be replaced before the cast.
    if (std::isnan(v)) v = 1.0;
    return static_cast<uint32_t>(std::clamp(v, 1.0, kU32Max));
  };
  return {scale(width), scale(height)};
}

uint32_t BlackPaddedImageTokenizer::image_token_count(int32_t width, int32_t height) const {
  if (width < 1 || height < 1 || patch_size == 0) return 0;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  // The extra column differs from rounding up only at exact multiples: with patches of 40, a width
  // of 80 gives 3 columns instead of 2, and 81 gives 3 either way.
  const uint64_t columns = include_extra_column ? w / patch_size + 1 : ceil_div(w, patch_size);
  const uint64_t rows = ceil_div(h, patch_size);
  return saturating_product(columns, rows);
}

}  // namespace wkz::media
