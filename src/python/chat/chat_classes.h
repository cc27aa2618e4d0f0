// The Python classes of wkz_renderers.chat: one class cell per record and
// enumeration, and the field conversions that let other classes hold their
// values (a record argument is copied out of its object; a getter returns a
// new object holding a copy; an enumeration getter returns the shared variant
// object).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "chat/records.h"
#include "python/bind/convert.h"
#include "python/bind/enum_object.h"
#include "python/bind/object.h"
#include "python/bind/type_object.h"

namespace wkz::py::chat_py {

inline constexpr const char* kChatModule = "wkz_renderers.chat";

// Enumeration classes (AuthorKind, MessageChannel, ImageFormat, AudioFormat).
template <class E>
TypeCell& enum_class();
// A new reference to the shared object of the variant `id` (< variant count).
template <class E>
PyObject* enum_object(uint32_t id);

TypeCell& text_class();
TypeCell& thinking_class();
TypeCell& tool_error_class();
TypeCell& model_end_sampling_class();
TypeCell& author_class();
TypeCell& message_metadata_class();
TypeCell& message_metadata_product_class();
TypeCell& training_metadata_class();
TypeCell& thinking_effort_class();
TypeCell& tool_arg_class();
TypeCell& tool_metadata_class();
TypeCell& structured_tool_call_class();
TypeCell& invoke_tool_class();
TypeCell& tool_spec_json_class();
TypeCell& tool_declare_json_class();
TypeCell& image_pointer_class();
TypeCell& audio_pointer_class();
TypeCell& message_class();
TypeCell& message_list_class();
TypeCell& message_list_iterator_class();
TypeCell& streaming_message_header_class();
TypeCell& streaming_content_class();
TypeCell& parse_update_class();

inline TypeCell& author_kind_class() { return enum_class<chat::AuthorKind>(); }
inline TypeCell& message_channel_class() { return enum_class<chat::MessageChannel>(); }
inline TypeCell& image_format_class() { return enum_class<chat::ImageFormat>(); }
inline TypeCell& audio_format_class() { return enum_class<chat::AudioFormat>(); }

}  // namespace wkz::py::chat_py

namespace wkz::py {

template <>
struct Convert<chat::AuthorKind>
    : EnumConvert<chat::AuthorKind, chat_py::enum_class<chat::AuthorKind>, chat_py::enum_object<chat::AuthorKind>> {};
template <>
struct Convert<chat::MessageChannel>
    : EnumConvert<chat::MessageChannel, chat_py::enum_class<chat::MessageChannel>,
                  chat_py::enum_object<chat::MessageChannel>> {};
template <>
struct Convert<chat::ImageFormat>
    : EnumConvert<chat::ImageFormat, chat_py::enum_class<chat::ImageFormat>, chat_py::enum_object<chat::ImageFormat>> {
};
template <>
struct Convert<chat::AudioFormat>
    : EnumConvert<chat::AudioFormat, chat_py::enum_class<chat::AudioFormat>, chat_py::enum_object<chat::AudioFormat>> {
};

template <>
struct Convert<chat::Text> : RecordConvert<chat::Text, chat_py::text_class> {};
template <>
struct Convert<chat::Thinking> : RecordConvert<chat::Thinking, chat_py::thinking_class> {};
template <>
struct Convert<chat::ToolError> : RecordConvert<chat::ToolError, chat_py::tool_error_class> {};
template <>
struct Convert<chat::ModelEndSampling> : RecordConvert<chat::ModelEndSampling, chat_py::model_end_sampling_class> {};
template <>
struct Convert<chat::Author> : RecordConvert<chat::Author, chat_py::author_class> {};
template <>
struct Convert<chat::MessageMetadata> : RecordConvert<chat::MessageMetadata, chat_py::message_metadata_class> {};
template <>
struct Convert<chat::MessageMetadataProduct>
    : RecordConvert<chat::MessageMetadataProduct, chat_py::message_metadata_product_class> {};
template <>
struct Convert<chat::TrainingMetadata> : RecordConvert<chat::TrainingMetadata, chat_py::training_metadata_class> {};
template <>
struct Convert<chat::ThinkingEffort> : RecordConvert<chat::ThinkingEffort, chat_py::thinking_effort_class> {};
template <>
struct Convert<chat::ToolArg> : RecordConvert<chat::ToolArg, chat_py::tool_arg_class> {};
template <>
struct Convert<chat::ToolMetadata> : RecordConvert<chat::ToolMetadata, chat_py::tool_metadata_class> {};
template <>
struct Convert<chat::StructuredToolCall>
    : RecordConvert<chat::StructuredToolCall, chat_py::structured_tool_call_class> {};
template <>
struct Convert<chat::InvokeTool> : RecordConvert<chat::InvokeTool, chat_py::invoke_tool_class> {};
template <>
struct Convert<chat::ToolSpecJson> : RecordConvert<chat::ToolSpecJson, chat_py::tool_spec_json_class> {};
template <>
struct Convert<chat::ToolDeclareJson> : RecordConvert<chat::ToolDeclareJson, chat_py::tool_declare_json_class> {};
template <>
struct Convert<chat::ImagePointer> : RecordConvert<chat::ImagePointer, chat_py::image_pointer_class> {};
template <>
struct Convert<chat::AudioPointer> : RecordConvert<chat::AudioPointer, chat_py::audio_pointer_class> {};
template <>
struct Convert<chat::Message> : RecordConvert<chat::Message, chat_py::message_class> {};
template <>
struct Convert<chat::MessageList> : RecordConvert<chat::MessageList, chat_py::message_list_class> {};
template <>
struct Convert<chat::StreamingMessageHeader>
    : RecordConvert<chat::StreamingMessageHeader, chat_py::streaming_message_header_class> {};
template <>
struct Convert<chat::StreamingContent> : RecordConvert<chat::StreamingContent, chat_py::streaming_content_class> {};
template <>
struct Convert<chat::ParseUpdate> : RecordConvert<chat::ParseUpdate, chat_py::parse_update_class> {};

// The piece of a StreamingContent: a Text or a Thinking object; anything else
// is TypeError "Expected Content variant, got {type name}". The getter gives a
// new Text or Thinking object.
template <>
struct Convert<chat::StreamingContentPart> {
  static bool from_py(PyObject* object, chat::StreamingContentPart& out);
  static PyObject* to_py(const chat::StreamingContentPart& value);
  static std::string argument_type();
};

// The event of a ParseUpdate: a StreamingMessageHeader, StreamingContent or
// Message object; anything else is TypeError "Expected Update variant, got
// {type name}". The getter gives a new object of the variant's class.
template <>
struct Convert<chat::Update> {
  static bool from_py(PyObject* object, chat::Update& out);
  static PyObject* to_py(const chat::Update& value);
  static std::string argument_type();
};

}  // namespace wkz::py

namespace wkz::py::chat_py {

// `object` converted into the alternative T of `out` when it is an object of
// the class in `Cell`: 1 converted, 0 an object of another class (no error
// set), -1 error set. The unions' conversions try their classes in order.
template <class T, TypeCell& (*Cell)(), class Variant>
int convert_alternative(PyObject* object, Variant& out) {
  PyTypeObject* type = Cell().type_object();
  if (!type) return -1;
  if (!PyObject_TypeCheck(object, type)) return 0;
  T value{};
  if (!Convert<T>::from_py(object, value)) return -1;
  out = std::move(value);
  return 1;
}

}  // namespace wkz::py::chat_py
