// The audio tokenizer of renderers that take audio input: loads the audio an
// AudioPointer names (a base64 data URI, or a local file read whole), encodes
// it with the dmel encoder and hands back a DmelTokenSpan.
#pragma once

#include <string>

#include "media/audio/audio_decoder.h"
#include "media/audio/encoder_params.h"
#include "spans/media_tokenizers.h"

namespace wkz::render {

class LocalAudioTokenizer final : public chat::AudioTokenizer {
 public:
  // `resample` brings decoded audio to params.sample_rate (the Python layer
  // passes librosa's).
  LocalAudioTokenizer(media::EncoderParams params, media::Resampler resample)
      : params_(std::move(params)), resample_(std::move(resample)) {}

  const media::EncoderParams& params() const { return params_; }

  // "LocalAudioTokenizer { params: EncoderParams { ... } }".
  std::string fmt() const override;

  // The span's dmel is a uint8 tensor [frames, n_mels]; its target audio token
  // is the id of the special token "audio".
  tokenizers::TokenizerResult<spans::DmelTokenSpan> load_audio_pointer(
      const tokenizers::ChatTokenizerHandle& tokenizer, const chat::AudioPointer& pointer) const override;

 private:
  media::EncoderParams params_;
  media::Resampler resample_;
};

}  // namespace wkz::render
