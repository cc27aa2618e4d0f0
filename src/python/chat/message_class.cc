// Message: author, channel text, optional channel enumeration, optional
// metadata, and one content item in a shared box. The content is a union
// field: read through a computed getter, set only by the constructor and copy.
#include <string>
#include <utility>

#include "python/bind/doc_text.h"
#include "python/chat/chat_classes.h"
#include "python/chat/content_py.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {
namespace {

using chat::Message;

constexpr Parameter kMessageParameters[] = {{"content", kRequired},
                                            {"author", kRequired},
                                            {"channel", kOptional},
                                            {"channel_enum", kOptional},
                                            {"message_metadata", kOptional}};
constexpr Signature kMessageNew{"Message", "__new__", kMessageParameters};

constexpr Parameter kMessageCopyParameters[] = {{"content", kOptional},
                                                {"author", kOptional},
                                                {"channel", kOptional},
                                                {"channel_enum", kOptional},
                                                {"message_metadata", kOptional}};
constexpr Signature kMessageCopy{"Message", "copy", kMessageCopyParameters};

// The fields other than content, converted in the order author, channel,
// channel_enum, message_metadata; `skip(value)` says which arguments keep the
// current field (absent ones for the constructor, absent or None for copy).
template <class Skip>
bool convert_message_fields(PyObject* const* slots, Message& message, Skip skip) {
  if (!skip(slots[1]) && !convert_arg(slots[1], "author", message.author)) return false;
  if (!skip(slots[2]) && !convert_arg(slots[2], "channel", message.channel)) return false;
  if (!skip(slots[3]) && !convert_arg(slots[3], "channel_enum", message.channel_enum)) return false;
  if (!skip(slots[4]) && !convert_arg(slots[4], "message_metadata", message.message_metadata)) return false;
  return true;
}

// Content is converted last, so a call with a wrong author and a wrong content
// reports the author; its ValueError carries no argument note.
PyObject* message_make(PyTypeObject* type, PyObject* const* slots) {
  Message message;
  if (!convert_message_fields(slots, message, [](PyObject* value) { return value == nullptr; })) return nullptr;
  chat::Content content;
  if (!content_from_py_object(slots[0], content)) return nullptr;
  message.content = chat::ContentBox(std::move(content));
  return new_object_of_type(type, std::move(message));
}

PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[5];
  if (!bind_arguments(kMessageNew, args, kwargs, slots)) return nullptr;
  return message_make(type, slots);
}

PyObject* message_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[5];
  if (!bind_arguments(kMessageNew, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return message_make(reinterpret_cast<PyTypeObject*>(type), slots);
}

// None or an absent argument keeps the field; without a new content the copy
// shares the content box.
PyObject* message_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[5];
  if (!bind_arguments(kMessageCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<Message>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Message message = object->value;
  auto keeps = [](PyObject* value) { return value == nullptr || value == Py_None; };
  if (!convert_message_fields(slots, message, keeps)) return nullptr;
  if (!keeps(slots[0])) {
    chat::Content content;
    if (!content_from_py_object(slots[0], content)) return nullptr;
    message.content = chat::ContentBox(std::move(content));
  }
  return new_object(message_class(), std::move(message));
}

constexpr Parameter kFromPyParameters[] = {{"v", kRequired}};
constexpr Signature kMessageFromPy{"Message", "from_py", kFromPyParameters};

PyObject* message_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kMessageFromPy, args, nargs, kwnames, slots)) return nullptr;
  PyObject* v = slots[0];
  PyTypeObject* type = message_class().type_object();
  if (!type) return nullptr;
  if (PyObject_TypeCheck(v, type)) {
    Message message;
    if (!Convert<Message>::from_py(v, message)) return nullptr;
    return new_object(message_class(), std::move(message));
  }
  chat::Content content;
  int matched = try_content_from_py(v, content);
  if (matched < 0) return nullptr;
  if (matched == 0) {
    return PyErr_Format(PyExc_TypeError, "expected Message or variant struct, got '%s'", type_name(Py_TYPE(v)));
  }
  return new_object(message_class(), Message::of_content(std::move(content)));
}

PyObject* message_content(PyObject* self, void*) {
  auto* object = as_object<Message>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return content_to_py(object->value.content.get());
}

// The constructor's arguments, so Message(*m.__getnewargs__()) == m.
PyObject* message_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<Message>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  const Message& m = object->value;
  Ref content = Ref::steal(content_to_py(m.content.get()));
  if (!content) return nullptr;
  Ref author = Ref::steal(Convert<chat::Author>::to_py(m.author));
  if (!author) return nullptr;
  Ref channel = Ref::steal(Convert<std::string>::to_py(m.channel));
  if (!channel) return nullptr;
  Ref channel_enum = Ref::steal(Convert<std::optional<chat::MessageChannel>>::to_py(m.channel_enum));
  if (!channel_enum) return nullptr;
  Ref metadata = Ref::steal(Convert<std::optional<chat::MessageMetadata>>::to_py(m.message_metadata));
  if (!metadata) return nullptr;
  return PyTuple_Pack(5, content.get(), author.get(), channel.get(), channel_enum.get(), metadata.get());
}

}  // namespace

TypeCell& message_class() {
  static const PyMethodDef methods[] = {
      method<message_copy>(
          "copy",
          "copy($self, content=None, author=None, channel=None, channel_enum=None, message_metadata=None)\n--\n\n"
          "A new object with the fields given by keyword replaced and every other field, and every field given as "
          "None, taken from this one. Raises TypeError or ValueError for a value the field cannot take."),
      method<message_from_py>("from_py", "from_py(v)\n--\n\n" WKZ_DOC_FROM_PY, kStaticMethod),
      method<message_getnewargs>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  static const PyGetSetDef properties[] = {
      field<Message, &Message::author>("author", "Who wrote the message (an Author).", kWritable),
      field<Message, &Message::channel>("channel", "Name of the message's channel (read-only).", kReadOnly),
      field<Message, &Message::channel_enum>("channel_enum", "The message's channel as a MessageChannel, or None (read-only).", kReadOnly),
      field<Message, &Message::message_metadata>("message_metadata", "Metadata of the message (a MessageMetadata), or None.", kWritable),
      property<message_content>("content", "The message's one content: Text, Thinking, ToolError, InvokeTool, ModelEndSampling, ImagePointer, AudioPointer, ToolDeclareJson or ThinkingEffort (read-only)."),
  };
  static TypeCell cell(record_spec<Message, message_class>(
      "Message(content, author, channel=..., channel_enum=None, message_metadata=None)\n--\n\n", wrap<message_new>,
      wrap<message_vectorcall>, methods, properties));
  static const bool added = (cell.add_methods(kRecordMethods<Message, message_class>), true);
  (void)added;
  return cell;
}

}  // namespace wkz::py::chat_py
