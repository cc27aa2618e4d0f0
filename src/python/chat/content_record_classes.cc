// The content records with nothing but the common surface: Text, Thinking,
// ToolError, ModelEndSampling, ThinkingEffort, ImagePointer and AudioPointer.
#include "python/bind/doc_text.h"
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {

// Text, Thinking and ToolError have the same single field but stay separate classes: conversion
// into the content union tells them apart by the object's class, not by its fields.
TypeCell& text_class() {
  using R = chat::Text;
  // The rows are static because the class record holds only a span of them, read when the class
  // object is built.
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", "The text.", kWritable)};
  // The 1 matches the one parameter without a default. Python takes the part before the -- line as
  // a signature only if it starts with the class's own name.
  return plain_record_cell<R, text_class, 1>("Text(text)\n--\n\n", "copy($self, text=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

TypeCell& thinking_class() {
  using R = chat::Thinking;
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", "The reasoning text.", kWritable)};
  return plain_record_cell<R, thinking_class, 1>("Thinking(text)\n--\n\n", "copy($self, text=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                                 properties);
}

TypeCell& tool_error_class() {
  using R = chat::ToolError;
  static const PyGetSetDef properties[] = {field<R, &R::text>("text", "The error text the tool returned.", kWritable)};
  return plain_record_cell<R, tool_error_class, 1>("ToolError(text)\n--\n\n", "copy($self, text=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                                   properties);
}

TypeCell& model_end_sampling_class() {
  using R = chat::ModelEndSampling;
  // With no fields there is an empty property table, no required parameter, and a different shared
  // text for a copy that can change nothing.
  return plain_record_cell<R, model_end_sampling_class, 0>("ModelEndSampling()\n--\n\n", "copy($self)\n--\n\n" WKZ_DOC_COPY_SAME, {});
}

TypeCell& thinking_effort_class() {
  using R = chat::ThinkingEffort;
  // In thousandths, so 500 is an effort of 0.5. Code that reads the field cannot assume a top of
  // 1000: 1500 is a value Python may store.
  static const PyGetSetDef properties[] = {field<R, &R::millieffort>(
      "millieffort", "The thinking effort in thousandths, any unsigned 32-bit value (one converted from an effort holds 0 to 1000).",
      kWritable)};
  return plain_record_cell<R, thinking_effort_class, 1>("ThinkingEffort(millieffort)\n--\n\n",
                                                        "copy($self, millieffort=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

TypeCell& image_pointer_class() {
  using R = chat::ImagePointer;
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", "Where the image is: a data: URI or a file path.", kWritable),
      field<R, &R::format>("format", "The image's format (an ImageFormat).", kWritable),
      field<R, &R::width>("width", "Width of the image in pixels.", kWritable),
      field<R, &R::height>("height", "Height of the image in pixels.", kWritable),
      field<R, &R::override_width>("override_width", "Width to render the image at instead of its own, or None.", kWritable),
      field<R, &R::override_height>("override_height", "Height to render the image at instead of its own, or None.", kWritable),
  };
  // The 4 matches location, format, width and height. The two overrides default to None and so
  // come after them, as Python requires of parameters with defaults.
  return plain_record_cell<R, image_pointer_class, 4>(
      "ImagePointer(location, format, width, height, override_width=None, override_height=None)\n--\n\n",
      "copy($self, location=..., format=..., width=..., height=..., override_width=..., override_height=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
      properties);
}

TypeCell& audio_pointer_class() {
  using R = chat::AudioPointer;
  // The format getter gives the shared variant object, unlike getters of record fields, which give
  // a new copy each time.
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", "Where the audio is: a base64 data: URI or a local file path.", kWritable),
      field<R, &R::format>("format", "The audio's format (an AudioFormat).", kWritable),
      field<R, &R::num_frames>("num_frames", "Number of audio frames.", kWritable),
      field<R, &R::sample_rate>("sample_rate", "Sample rate of the audio in Hz.", kWritable),
  };
  // All four parameters are required, so the 4 equals the number of rows above; a further field
  // with a default would leave it at 4.
  return plain_record_cell<R, audio_pointer_class, 4>(
      "AudioPointer(location, format, num_frames, sample_rate)\n--\n\n",
      "copy($self, location=..., format=..., num_frames=..., sample_rate=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

}  // namespace wkz::py::chat_py
