// The media interfaces a renderer may hold: image geometry (the media layer's
// ImageTokenizer) and the audio loader declared here, which the render layer's
// local loader implements. Renderers hold both as optional shared handles.
// The loader yields a dmel span, so this sits in the spans layer, above the
// messages; the names stay in the chat namespace the renderers use.
#pragma once

#include <memory>
#include <string>

#include "chat/media_pointers.h"
#include "media/image/image_tokenizer.h"
#include "spans/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::chat {

using ImageTokenizer = media::ImageTokenizer;
using ImageTokenizerHandle = std::shared_ptr<const ImageTokenizer>;

class AudioTokenizer {
 public:
  virtual ~AudioTokenizer() = default;
  // "TypeName { field: value, ... }".
  virtual std::string fmt() const = 0;
  // Loads and encodes the audio the pointer names. The target audio token is
  // the id of the special token "audio" (its lookup failure returned as it
  // came); the loader's own failures are EncodingError with their text,
  // marked host_exception when they stand for an exception of the program
  // that supplied the loader's resampler.
  virtual tokenizers::TokenizerResult<spans::DmelTokenSpan> load_audio_pointer(
      const tokenizers::ChatTokenizerHandle& tokenizer, const AudioPointer& pointer) const = 0;
};

using AudioTokenizerHandle = std::shared_ptr<const AudioTokenizer>;

}  // namespace wkz::chat
