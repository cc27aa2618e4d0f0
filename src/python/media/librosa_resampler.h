// Resampling of decoded audio through the Python package librosa.
#pragma once

#include "media/audio/audio_decoder.h"

namespace wkz::py {

// A Resampler that calls librosa.resample(y, orig_sr=, target_sr=) on a
// float64 numpy array, with the interpreter lock held (taken if this thread
// lacks it). An ordinary exception (an Exception other than MemoryError) gives
// kFailed with the text "<exception type qualname>: <exception text>"; any
// other is deferred (python/bind/deferred_exception.h) and gives
// kHostException, for the entry point to raise as it was. Until librosa has
// resampled once in the process, a failure also removes the Python modules the
// attempt added to sys.modules, so that the next call imports them afresh.
media::Resampler librosa_resampler();

}  // namespace wkz::py
