// Adds the span classes, with the media classes they use, to the extension
// module in their fixed order.
#include "python/chat/chat_classes.h"
#include "python/registration.h"
#include "python/spans/span_classes.h"

namespace wkz::py {

int register_token_span_classes(PyObject* module) {
  TypeCell& (*const classes[])() = {
      chat_py::audio_pointer_class,
      encoded_text_token_span_class,
      padding_token_span_class,
      dmel_token_span_class,
      image_asset_pointer_token_span_class,
      token_span_class,
      training_example_class,
      chat_py::image_format_class,
      chat_py::audio_format_class,
  };
  for (auto cell : classes) {
    if (register_class(module, cell()) < 0) return -1;
  }
  return 0;
}

}  // namespace wkz::py
