// The text of an FFmpeg error code, as the audio decoder reports it.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace wkz::media {

// The text of a library failure. FFmpeg's "Cannot allocate memory" stays a
// decode error here: its readers give that code for sizes read from the file
// that pass their own allocation cap, so a few hostile bytes can produce it
// with memory to spare. Objects the decoder asks FFmpeg to make go through
// non_null_or_bad_alloc instead, where a null result is running out of memory.
inline std::string av_error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace wkz::media
