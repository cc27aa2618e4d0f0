// The chat step of module start-up: the twenty-three classes of
// wkz_renderers.chat in their fixed order. MessageListIterator and BytesLike
// are never added; AudioPointer, ImageFormat and AudioFormat are added by the
// token-span step.
#include "python/chat/chat_classes.h"
#include "python/registration.h"

namespace wkz::py {

int register_chat_classes(PyObject* module) {
  using namespace chat_py;
  TypeCell& (*const classes[])() = {
      text_class,
      image_pointer_class,
      model_end_sampling_class,
      thinking_class,
      thinking_effort_class,
      author_class,
      tool_arg_class,
      tool_metadata_class,
      structured_tool_call_class,
      invoke_tool_class,
      tool_error_class,
      tool_spec_json_class,
      tool_declare_json_class,
      message_class,
      message_metadata_class,
      message_metadata_product_class,
      training_metadata_class,
      message_list_class,
      streaming_message_header_class,
      streaming_content_class,
      parse_update_class,
      author_kind_class,
      message_channel_class,
  };
  for (auto cell : classes) {
    if (register_class(module, cell()) < 0) return -1;
  }
  return 0;
}

}  // namespace wkz::py
