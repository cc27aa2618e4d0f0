// OpenAI-style message dicts into OpenAIMessage records.
#pragma once

#include "openai/openai_message.h"
#include "python/bind/compat.h"

namespace wkz::py::openai_py {

// Reads one message dict (a dict subclass included; its own entries are read,
// never its __getitem__). The reader's own errors are ValueError; wrong value
// types raise the conversion's TypeError or OverflowError, and the errors of
// json, base64, io and PIL.Image pass through as inline_media.h says.
// `out` is written only on success.
bool from_oss_dict(PyObject* dict, openai::OpenAIMessage& out);

}  // namespace wkz::py::openai_py
