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

// The content of Message and of its copy: an object of one of the content
// classes. No match is a ValueError, which carries no argument note, so the
// content is converted through from_py directly.
struct MessageContent {
  static bool from_py(PyObject* object, chat::Content& out) { return content_from_py_object(object, out); }
  static std::string argument_type() { return alternatives_type<chat::Content>(); }
};

// The conversions of copy, which keeps a field given None.
template <class T, class C = Convert<T>>
struct NoneKeeps {
  static bool from_py(PyObject* object, T& out) { return object == Py_None || C::from_py(object, out); }
  static std::string argument_type() {
    std::string type = C::argument_type();
    return type.ends_with(" | None") ? type : type + " | None";
  }
};

// The parameters of the constructor and of copy, in order; an absent argument
// keeps the field.
struct NewParameters {
  using Content = MessageContent;
  static constexpr Arg<chat::Author> author{"author"};
  static constexpr Arg<std::string> channel{"channel", kOptional};
  static constexpr Arg<std::optional<chat::MessageChannel>> channel_enum{"channel_enum", kOptional};
  static constexpr Arg<std::optional<chat::MessageMetadata>> message_metadata{"message_metadata", kOptional};
  static constexpr Parameter list[] = {Arg<chat::Content, Content>{"content"}, author, channel, channel_enum,
                                       message_metadata};
};

struct CopyParameters {
  using Content = NoneKeeps<chat::Content, MessageContent>;
  static constexpr Arg<chat::Author, NoneKeeps<chat::Author>> author{"author", kOptional};
  static constexpr Arg<std::string, NoneKeeps<std::string>> channel{"channel", kOptional};
  static constexpr Arg<std::optional<chat::MessageChannel>, NoneKeeps<std::optional<chat::MessageChannel>>>
      channel_enum{"channel_enum", kOptional};
  static constexpr Arg<std::optional<chat::MessageMetadata>, NoneKeeps<std::optional<chat::MessageMetadata>>>
      message_metadata{"message_metadata", kOptional};
  static constexpr Parameter list[] = {Arg<chat::Content, Content>{"content", kOptional}, author, channel,
                                       channel_enum, message_metadata};
};

constexpr Signature kMessageNew{"Message", "__new__", NewParameters::list};
constexpr Signature kMessageCopy{"Message", "copy", CopyParameters::list};

// The fields other than content, converted in the order author, channel,
// channel_enum, message_metadata.
template <class P>
bool convert_message_fields(PyObject* const* slots, Message& message) {
  return P::author.convert_if_given(slots[1], message.author) &&
         P::channel.convert_if_given(slots[2], message.channel) &&
         P::channel_enum.convert_if_given(slots[3], message.channel_enum) &&
         P::message_metadata.convert_if_given(slots[4], message.message_metadata);
}

// Content is converted last, so a call with a wrong author and a wrong content
// reports the author; its ValueError carries no argument note.
PyObject* message_make(PyTypeObject* type, PyObject* const* slots) {
  Message message;
  if (!convert_message_fields<NewParameters>(slots, message)) return nullptr;
  chat::Content content;
  if (!NewParameters::Content::from_py(slots[0], content)) return nullptr;
  message.content = chat::ContentBox(std::move(content));
  return new_object_of_type(type, std::move(message));
}

PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[5];
  if (!bind_arguments<kMessageNew>(args, kwargs, slots)) return nullptr;
  return message_make(type, slots);
}

PyObject* message_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[5];
  if (!bind_arguments<kMessageNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return message_make(reinterpret_cast<PyTypeObject*>(type), slots);
}

// None or an absent argument keeps the field; without a new content the copy
// shares the content box.
PyObject* message_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[5];
  if (!bind_arguments<kMessageCopy>(args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<Message>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Message message = object->value;
  if (!convert_message_fields<CopyParameters>(slots, message)) return nullptr;
  if (slots[0] && slots[0] != Py_None) {
    chat::Content content;
    if (!CopyParameters::Content::from_py(slots[0], content)) return nullptr;
    message.content = chat::ContentBox(std::move(content));
  }
  return new_object(message_class(), std::move(message));
}

// from_py's argument: a Message, or an object of a content class.
struct MessageOrContent {
  static std::string argument_type() { return "Message | " + MessageContent::argument_type(); }
};

constexpr Parameter kFromPyParameters[] = {{"v", kRequired, &MessageOrContent::argument_type}};
constexpr Signature kMessageFromPy{"Message", "from_py", kFromPyParameters};

PyObject* message_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kMessageFromPy>(args, nargs, kwnames, slots)) return nullptr;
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
