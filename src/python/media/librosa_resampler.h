// Resampling of decoded audio through the Python package librosa.
#pragma once

#include "media/audio/audio_decoder.h"

namespace wkz::py {

// A Resampler that calls numpy.asarray and librosa.resample(y, orig_sr=,
// target_sr=) with the interpreter lock held (taken if this thread lacks it).
// Its error text is "<exception type qualname>: <exception text>".
media::Resampler librosa_resampler();

}  // namespace wkz::py
