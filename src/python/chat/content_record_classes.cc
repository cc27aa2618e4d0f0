// The content records with nothing but the common surface: Text, Thinking,
// ToolError, ModelEndSampling, ThinkingEffort, ImagePointer and AudioPointer.
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {

TypeCell& text_class() {
  using R = chat::Text;
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", nullptr, kWritable)};
  return plain_record_cell<R, text_class, 1>("Text(text)\n--\n\n", "copy($self, text=...)\n--\n\n", properties);
}

TypeCell& thinking_class() {
  using R = chat::Thinking;
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", nullptr, kWritable)};
  return plain_record_cell<R, thinking_class, 1>("Thinking(text)\n--\n\n", "copy($self, text=...)\n--\n\n",
                                                 properties);
}

TypeCell& tool_error_class() {
  using R = chat::ToolError;
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", nullptr, kWritable)};
  return plain_record_cell<R, tool_error_class, 1>("ToolError(text)\n--\n\n", "copy($self, text=...)\n--\n\n",
                                                   properties);
}

TypeCell& model_end_sampling_class() {
  using R = chat::ModelEndSampling;
  return plain_record_cell<R, model_end_sampling_class, 0>("ModelEndSampling()\n--\n\n", "copy($self)\n--\n\n", {});
}

TypeCell& thinking_effort_class() {
  using R = chat::ThinkingEffort;
  static const PyGetSetDef properties[] = {field<R, &R::millieffort>("millieffort", nullptr, kWritable)};
  return plain_record_cell<R, thinking_effort_class, 1>("ThinkingEffort(millieffort)\n--\n\n",
                                                        "copy($self, millieffort=...)\n--\n\n", properties);
}

TypeCell& image_pointer_class() {
  using R = chat::ImagePointer;
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", nullptr, kWritable),
      field<R, &R::format>("format", nullptr, kWritable),
      field<R, &R::width>("width", nullptr, kWritable),
      field<R, &R::height>("height", nullptr, kWritable),
      field<R, &R::override_width>("override_width", nullptr, kWritable),
      field<R, &R::override_height>("override_height", nullptr, kWritable),
  };
  return plain_record_cell<R, image_pointer_class, 4>(
      "ImagePointer(location, format, width, height, override_width=None, override_height=None)\n--\n\n",
      "copy($self, location=..., format=..., width=..., height=..., override_width=..., override_height=...)\n--\n\n",
      properties);
}

TypeCell& audio_pointer_class() {
  using R = chat::AudioPointer;
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", nullptr, kWritable),
      field<R, &R::format>("format", nullptr, kWritable),
      field<R, &R::num_frames>("num_frames", nullptr, kWritable),
      field<R, &R::sample_rate>("sample_rate", nullptr, kWritable),
  };
  return plain_record_cell<R, audio_pointer_class, 4>(
      "AudioPointer(location, format, num_frames, sample_rate)\n--\n\n",
      "copy($self, location=..., format=..., num_frames=..., sample_rate=...)\n--\n\n", properties);
}

}  // namespace wkz::py::chat_py
