// DeepSeekV4 and DeepSeekV41, the renderer classes of the DeepSeek V4 format.
#pragma once

#include "python/bind/compat.h"

namespace wkz::py {

// Adds DeepSeekV4, then DeepSeekV41, to the module; -1 with the error set.
int register_deepseek_v4_classes(PyObject* module);

}  // namespace wkz::py
