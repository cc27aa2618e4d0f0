// Image and audio content parts of OpenAI-style dicts into media pointers.
// Where the dict does not state the geometry, the inline bytes are read to
// learn it: the image header through PIL.Image; a WAV by the decoder that
// renders it, whose frame count is what decoding gives, where a header may
// state a placeholder. The pointer's location keeps the base64 text unchanged.
#pragma once

#include "chat/content.h"
#include "python/bind/compat.h"

namespace wkz::py::openai_py {

// The "image_url" value: a url text, or a dict with "url" and optionally
// "width", "height" (both or neither) and "format". A base64 data URI is
// decoded and its size and format win over explicit ones; an image that is
// not PNG, JPEG or WebP is refused with ValueError naming its format. Any
// other url needs an explicit size. False with the error set.
bool image_part_from_oss(PyObject* value, chat::Content& out);

// The "input_audio" value: {"data": base64 text, "format": "wav" | "mp3" |
// "flac" (any case)}; mp3 and flac also carry "num_frames" and "sample_rate",
// wav takes both from decoding the bytes. False with the error set.
bool audio_part_from_oss(PyObject* value, chat::Content& out);

}  // namespace wkz::py::openai_py
