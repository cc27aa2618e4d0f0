// Image token geometry: how many model tokens an image placeholder stands for.
// No pixel is ever decoded; only the width and height matter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wkz::media {

class ImageTokenizer {
 public:
  virtual ~ImageTokenizer() = default;
  // "TypeName { field: value, ... }".
  virtual std::string fmt() const = 0;
  // The (width, height) the image is treated as.
  virtual std::pair<uint32_t, uint32_t> scaled_image_size(uint32_t width, uint32_t height) const = 0;
  // Token count for a scaled size; sides given as signed values, so a side of
  // 2^31 or more arrives negative and counts no tokens.
  virtual uint32_t image_token_count(int32_t width, int32_t height) const = 0;
};

// Scales the image into a patch budget; every KimiK25 renderer holds one.
class NavitImageTokenizer final : public ImageTokenizer {
 public:
  uint32_t patch_size = 14;
  uint32_t merge_kernel_size = 2;
  uint32_t in_patch_limit = 16384;
  uint32_t patch_limit_on_one_side = 512;
  std::optional<uint32_t> fixed_output_tokens;

  std::string fmt() const override;
  std::pair<uint32_t, uint32_t> scaled_image_size(uint32_t width, uint32_t height) const override;
  uint32_t image_token_count(int32_t width, int32_t height) const override;
};

// Pads the image to a grid of square patches; the v0 renderer holds one.
class BlackPaddedImageTokenizer final : public ImageTokenizer {
 public:
  uint32_t patch_size = 40;
  bool include_extra_column = true;
  std::optional<double> rescale_image_frac;
  std::optional<uint32_t> rescale_image_max_upscaled_long_edge;
  bool stretch_to_padded_grid = false;
  bool overlay_rgba_images_on_checkerboard = false;

  std::string fmt() const override;
  std::pair<uint32_t, uint32_t> scaled_image_size(uint32_t width, uint32_t height) const override;
  uint32_t image_token_count(int32_t width, int32_t height) const override;
};

}  // namespace wkz::media
