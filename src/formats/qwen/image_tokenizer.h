// QwenVlImageTokenizer: the image geometry of the Qwen formats. The size is
// snapped to a grid of whole merged patches within a pixel budget (the smart
// resize); one token stands for one merged patch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "media/image/image_tokenizer.h"

namespace wkz::qwen {

class QwenVlImageTokenizer final : public media::ImageTokenizer {
 public:
  uint32_t patch_size = 16;
  uint32_t merge_size = 2;
  uint32_t min_pixels = 65536;
  uint32_t max_pixels = 16777216;

  std::string fmt() const override;
  // A side of 0 leaves the pair unchanged; a grid factor of 0 as well (no grid
  // to snap to).
  std::pair<uint32_t, uint32_t> scaled_image_size(uint32_t width, uint32_t height) const override;
  // (width / f) * (height / f); a count beyond 32 bits saturates instead of
  // wrapping to a small one.
  uint32_t image_token_count(int32_t width, int32_t height) const override;
};

}  // namespace wkz::qwen
