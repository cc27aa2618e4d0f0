// OpenAIMessage objects own their record, never shared. The dict view presents
// what to_oss_dict writes, key by key, computed anew on every access.
//
// Forms kept for callers that rely on them: a ModelEndSampling item is written
// as a {"type": "model_end_sampling"} part although from_oss_dict refuses that
// part; a ToolError is written as a text part (it reads back as Text); and
// from_messages merges consecutive User (or System) messages with the same
// name into one turn, since only a ModelEndSampling, another author kind or
// another name ends a group.
#include "python/openai/openai_message_class.h"

#include <string>
#include <string_view>
#include <utility>

#include "openai/oss_content.h"
#include "openai/oss_role.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"
#include "python/chat/content_py.h"
#include "python/openai/oss_reader.h"
#include "python/openai/oss_writer.h"

namespace wkz::py::openai_py {

using openai::OpenAIMessage;

// Converts each item through content_from_py_list_item into a local vector and replaces `out` only
// after the iteration ended without an error, so a bad item leaves the caller's parts unchanged.
bool content_list_from_py(PyObject* object, std::vector<chat::Content>& out) {
  if (check_list_value(object) < 0) return false;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  std::vector<chat::Content> items;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    chat::Content content;
    if (!chat_py::content_from_py_list_item(item.get(), content)) return false;
    items.push_back(std::move(content));
  }
  // A null from PyIter_Next means either the end or a raised error, so the loop's exit alone does
  // not prove success.
  if (PyErr_Occurred()) return false;
  out = std::move(items);
  return true;
}

namespace {

// CPython takes the text before the "--" line as the signature, shows it as __text_signature__ and
// leaves it out of __doc__.
constexpr const char* kClassDoc =
    "OpenAIMessage(*, author, content, channel=None, tool_call_id=None, tool_name=None)\n--\n\n"
    "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/korvel_cookbook\n"
    "edge; use `Message`/`MessageList` for rendering, storage, and the wkz-v0\n"
    "renderer/parser.";

// The reference points into the Python object itself, so use it only while a borrow of flag(self)
// is held and the object is alive.
OpenAIMessage& record(PyObject* self) { return as_object<OpenAIMessage>(self)->value; }
BorrowFlag& flag(PyObject* self) { return as_object<OpenAIMessage>(self)->borrow; }

// ---- construction --------------------------------------------------------------

constexpr Arg<chat::Author> kAuthor{"author"};
constexpr Arg<std::vector<chat::Content>, ContentList> kContent{"content"};
constexpr Arg<std::optional<std::string>> kChannel{"channel", kOptional};
constexpr Arg<std::optional<std::string>> kToolCallId{"tool_call_id", kOptional};
constexpr Arg<std::optional<std::string>> kToolName{"tool_name", kOptional};
// The order here fixes the slot numbers that make() reads: author is 0, content 1, channel 2,
// tool_call_id 3, tool_name 4. A change of order or length must be carried into make() and into
// both slot arrays.
constexpr Parameter kKeywords[] = {kAuthor, kContent, kChannel, kToolCallId, kToolName};
// The empty positional list makes all five arguments keyword-only, matching the * in kClassDoc.
constexpr Signature kNew{"OpenAIMessage", "__new__", {}, 0, kKeywords};

// Shared end of both construction paths. The slots are converted in order, so with several bad
// arguments the first one determines the error, and no object is created until all have been
// converted.
PyObject* make(PyTypeObject* type, PyObject* const* slots) {
  OpenAIMessage message;
  if (!kAuthor.convert(slots[0], message.author)) return nullptr;
  if (!kContent.convert(slots[1], message.content)) return nullptr;
  // The record's channel is filled through a local optional, so that a missing argument and an
  // explicit None both become "main", while a given text is kept.
  std::optional<std::string> channel;
  if (!kChannel.convert_if_given(slots[2], channel)) return nullptr;
  message.channel = channel ? std::move(*channel) : std::string("main");
  if (!kToolCallId.convert_if_given(slots[3], message.tool_call_id)) return nullptr;
  if (!kToolName.convert_if_given(slots[4], message.tool_name)) return nullptr;
  // Passes on the type that was called and not openai_message_class(), so the object gets the
  // class the caller asked for.
  return new_object_of_type(type, std::move(message));
}

// Path for calls that arrive as a tuple and a dict; it differs from the vectorcall below only in
// how the arguments are bound.
PyObject* openai_message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[5];
  if (!bind_arguments<kNew>(args, kwargs, slots)) return nullptr;
  return make(type, slots);
}

PyObject* openai_message_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[5];
  // nargsf may carry a flag bit beside the count; PyVectorcall_NARGS removes it.
  if (!bind_arguments<kNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return make(reinterpret_cast<PyTypeObject*>(type), slots);
}

// ---- attributes ----------------------------------------------------------------

PyObject* get_content(PyObject* self, void*) {
  // Held for the whole loop, because `content` refers into the record and must not be replaced
  // while the items are converted.
  SharedBorrow borrow(flag(self));
  if (!borrow) return nullptr;
  const auto& content = record(self).content;
  // The list starts with null entries, which its deallocation tolerates, so an early return may
  // leave it half filled. Since it is a new list, appending to message.content does not reach the
  // record; only assigning does.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(content.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < content.size(); ++i) {
    PyObject* item = chat_py::content_to_py(content[i]);
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `item` must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

int set_content(PyObject* self, PyObject* value, void*) {
  // A null value is how CPython passes on `del message.content`.
  if (!value) return raise_no_deleter();
  std::vector<chat::Content> content;
  // Converted before the exclusive borrow is taken: the conversion iterates a Python object and
  // may run code that reads this same message. A failure here leaves the old content in place.
  if (!kContent.convert(value, content)) return -1;
  ExclusiveBorrow borrow(flag(self));
  if (!borrow) return -1;
  record(self).content = std::move(content);
  return 0;
}

const PyGetSetDef kProperties[] = {
    field<OpenAIMessage, &OpenAIMessage::author>("author", "Who wrote the message (an Author).", kWritable),
    typed_property<get_content, set_content, ContentList, ContentList>(
        "content", "The message's content parts, in order, as a new list on every read."),
    field<OpenAIMessage, &OpenAIMessage::channel>("channel",
                                                  "Channel of the message (\"main\" when made without one); the "
                                                  "dict and Message conversions do not carry it.",
                                                  kWritable),
    field<OpenAIMessage, &OpenAIMessage::tool_call_id>("tool_call_id", "Id of the tool call this message answers, or None.", kWritable),
    field<OpenAIMessage, &OpenAIMessage::tool_name>("tool_name", "Name of the tool whose result this message carries, or None.", kWritable),
};

// ---- the dict view ---------------------------------------------------------------

enum class ViewKey { kRole, kContent, kToolCalls, kToolCallId, kName };

// The one place that decides which keys exist; lookup, view_contains and view_keys all ask it.
// "role" and "content" are present for every message, even with no parts. An optional field counts
// once it is set, so a tool_name of "" still gives a "name" key.
std::optional<ViewKey> present_key(const OpenAIMessage& message, std::string_view key) {
  if (key == "role") return ViewKey::kRole;
  if (key == "content") return ViewKey::kContent;
  if (key == "tool_calls" && openai::has_invoke_tool(message.content)) return ViewKey::kToolCalls;
  if (key == "tool_call_id" && message.tool_call_id) return ViewKey::kToolCallId;
  if (key == "name" && message.tool_name) return ViewKey::kName;
  return std::nullopt;
}

// The key must come from present_key for the same record under the same borrow: the tool_call_id
// and tool_name cases dereference their optionals without a test.
PyObject* view_value(const OpenAIMessage& message, ViewKey key) {
  switch (key) {
    case ViewKey::kRole:
      return new_str(openai::oss_role(message.author));
    case ViewKey::kContent:
      return content_to_oss(message.content);
    case ViewKey::kToolCalls:
      return invoke_tool_to_oss_calls(message.content);
    case ViewKey::kToolCallId:
      return new_str(*message.tool_call_id);
    case ViewKey::kName:
      return new_str(*message.tool_name);
  }
  return nullptr;
}

constexpr Arg<std::string> kKey{"key"};

// The value of a present key: 1 with `out` set; 0 when the key is absent (no
// error); -1 with the error set.
int lookup(PyObject* self, PyObject* key_object, Ref& out) {
  // A key that fails to convert is an error and not an absent key, so `get` raises for it and does
  // not return the default.
  std::string key;
  if (!kKey.convert(key_object, key)) return -1;
  // One borrow spans both the presence test and the read, so the field cannot be cleared between
  // them.
  SharedBorrow borrow(flag(self));
  if (!borrow) return -1;
  auto present = present_key(record(self), key);
  if (!present) return 0;
  out = Ref::steal(view_value(record(self), *present));
  // A null from view_value means that writing the value failed with its error set, which must stay
  // distinct from 0.
  return out ? 1 : -1;
}

constexpr Parameter kKeyParameters[] = {kKey};
constexpr Signature kSubscript{"OpenAIMessage", "__getitem__", kKeyParameters};
constexpr Signature kContains{"OpenAIMessage", "__contains__", kKeyParameters};

PyObject* view_subscript(PyObject* self, PyObject* key) {
  describe_slot<kSubscript>();
  Ref value;
  int found = lookup(self, key, value);
  if (found < 0) return nullptr;
  if (found == 0) {
    // Raises with the caller's own key object, not with the converted text.
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return value.release();
}

// Stops at present_key and builds no value, so "content" in message is true even when reading
// message["content"] would raise.
int view_contains(PyObject* self, PyObject* key_object) {
  describe_slot<kContains>();
  std::string key;
  if (!kKey.convert(key_object, key)) return -1;
  SharedBorrow borrow(flag(self));
  if (!borrow) return -1;
  return present_key(record(self), key) ? 1 : 0;
}

// The default is returned as it is, so it may be any object.
struct AnyObject {
  // Supplies only the type name for the signature; the slot itself is never converted.
  static std::string argument_type() { return "object"; }
};
constexpr Parameter kGetParameters[] = {kKey, {"default", kOptional, &AnyObject::argument_type}};
constexpr Signature kGet{"OpenAIMessage", "get", kGetParameters};

// The default stands in only for an absent key: a present key whose value
// cannot be written raises, as subscription does, so a content item that has
// no OpenAI form is never mistaken for a missing one.
PyObject* view_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!bind_arguments<kGet>(args, nargs, kwnames, slots)) return nullptr;
  Ref value;
  int found = lookup(self, slots[0], value);
  if (found < 0) return nullptr;
  // An omitted default leaves slots[1] null and gives None. Both candidates are borrowed, while
  // the return value must be an owned reference, hence Py_NewRef.
  if (found == 0) return Py_NewRef(slots[1] ? slots[1] : Py_None);
  return value.release();
}

// Together with __getitem__ this lets dict(message) work, since dict() takes an object with keys()
// and then subscripts it with each key.
PyObject* view_keys(PyObject* self, PyObject*) {
  SharedBorrow borrow(flag(self));
  if (!borrow) return nullptr;
  Ref keys = Ref::steal(PyList_New(0));
  if (!keys) return nullptr;
  // This order is the order of the result; a message without tool fields gives role and content. A
  // key added to present_key must be added here as well, or it could be read but would not be
  // listed.
  for (const char* key : {"role", "content", "tool_calls", "tool_call_id", "name"}) {
    if (!present_key(record(self), key)) continue;
    Ref text = Ref::steal(PyUnicode_FromString(key));
    if (!text || PyList_Append(keys.get(), text.get()) < 0) return nullptr;
  }
  return keys.release();
}

// Gives the number of parts and not their contents, for example content=[3 parts], so it converts
// no content and cannot fail on an item that has no OpenAI form.
PyObject* openai_message_repr(PyObject* self) {
  SharedBorrow borrow(flag(self));
  if (!borrow) return nullptr;
  const OpenAIMessage& message = record(self);
  std::string text = "OpenAIMessage(role=" + std::string(openai::oss_role(message.author)) +
                     ", content=[" + std::to_string(message.content.size()) + " parts])";
  return new_str(text);
}

// ---- conversions -----------------------------------------------------------------

template <class T>
PyObject* list_of_objects(const std::vector<T>& values) {
  return Convert<std::vector<T>>::to_py(values);
}

PyObject* to_messages(PyObject* self, PyObject*) {
  std::vector<chat::Message> messages;
  {
    SharedBorrow borrow(flag(self));
    if (!borrow) return nullptr;
    // The flattened messages are values of their own, so the borrow can end before the Python
    // objects are made from them.
    messages = record(self).to_messages();
  }
  return list_of_objects(messages);
}

PyObject* to_oss_dict_method(PyObject* self, PyObject*) {
  // Unlike in to_messages, the borrow lasts until the dict is finished, because to_oss_dict reads
  // the record directly.
  SharedBorrow borrow(flag(self));
  if (!borrow) return nullptr;
  return to_oss_dict(record(self));
}

constexpr Arg<std::vector<chat::Message>> kMessageList{"messages"};
constexpr Arg<std::vector<OpenAIMessage>> kOpenAIMessageList{"messages"};
constexpr Arg<PyObject*, MessageDictObject> kMsg{"msg"};
constexpr Parameter kFromMessagesParameters[] = {kMessageList};
constexpr Parameter kToOssMessagesParameters[] = {kOpenAIMessageList};
// Only the type name of OssDictList is used here; the conversion itself is done by
// read_oss_dict_list.
constexpr Parameter kFromOssMessagesParameters[] = {{"messages", kRequired, &OssDictList::argument_type}};
constexpr Parameter kMsgParameters[] = {kMsg};
constexpr Signature kFromMessages{"OpenAIMessage", "from_messages", kFromMessagesParameters};
constexpr Signature kToOssMessages{"OpenAIMessage", "to_oss_messages", kToOssMessagesParameters};
constexpr Signature kFromOssMessages{"OpenAIMessage", "from_oss_messages", kFromOssMessagesParameters};
constexpr Signature kFromOssDict{"OpenAIMessage", "from_oss_dict", kMsgParameters};

// Converts the whole list before grouping, so an item that is no Message fails the call before any
// turn is formed. The vector is moved, as it is not needed afterwards.
PyObject* from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromMessages>(args, nargs, kwnames, slots)) return nullptr;
  std::vector<chat::Message> messages;
  if (!kMessageList.convert(slots[0], messages)) return nullptr;
  return list_of_objects(OpenAIMessage::from_messages(std::move(messages)));
}

PyObject* from_oss_dict_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromOssDict>(args, nargs, kwnames, slots)) return nullptr;
  PyObject* dict = nullptr;
  if (!kMsg.convert(slots[0], dict)) return nullptr;
  OpenAIMessage message;
  // Fills a local record; the Python object is created only after the dict was read in full.
  if (!from_oss_dict(dict, message)) return nullptr;
  return new_object(openai_message_class(), std::move(message));
}

PyObject* to_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kToOssMessages>(args, nargs, kwnames, slots)) return nullptr;
  std::vector<OpenAIMessage> messages;
  // Every item is converted to a record before the first dict is written, so an item of another
  // type is reported before any writing starts.
  if (!kOpenAIMessageList.convert(slots[0], messages)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const OpenAIMessage& message : messages) {
    Ref dict = Ref::steal(to_oss_dict(message));
    // The list holds its own reference after the append. On a failure both Refs release what was
    // built, and the caller sees only the error.
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* from_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromOssMessages>(args, nargs, kwnames, slots)) return nullptr;
  std::vector<OpenAIMessage> messages;
  // Uses the same reader as MessageList.from_oss_messages but keeps one OpenAIMessage per dict,
  // where that method flattens them into messages.
  if (!read_oss_dict_list(slots[0], kFromOssMessagesParameters[0].name, messages)) return nullptr;
  return list_of_objects(messages);
}

// Entries with kStaticMethod ignore their first parameter; the others take it as the message and
// borrow its record.
const PyMethodDef kMethods[] = {
    method<to_messages>("to_messages",
                        "to_messages($self)\n--\n\n"
                        "Flatten this `OpenAIMessage` into single-`Content` `Message`s for the renderer.\n"
                        "One `Message` per content part; model turns get a trailing `ModelEndSampling`."),
    method<from_messages>("from_messages",
                          "from_messages(messages)\n--\n\n"
                          "Group single-`Content` `Message`s (e.g. from the parser) back into\n"
                          "`OpenAIMessage`s. `ModelEndSampling` boundary tokens delimit turns.",
                          kStaticMethod),
    method<to_oss_dict_method>("to_oss_dict",
                               "to_oss_dict($self)\n--\n\nConvert this `OpenAIMessage` to an OpenAI-style message dict."),
    method<from_oss_dict_method>("from_oss_dict",
                                 "from_oss_dict(msg)\n--\n\nCreate an `OpenAIMessage` from one OpenAI-style message dict.",
                                 kStaticMethod),
    method<to_oss_messages>("to_oss_messages",
                            "to_oss_messages(messages)\n--\n\n"
                            "Convert a list of `OpenAIMessage`s to OpenAI-style message dicts.",
                            kStaticMethod),
    method<from_oss_messages>("from_oss_messages",
                              "from_oss_messages(messages)\n--\n\n"
                              "Create `OpenAIMessage`s from a list of OpenAI-style message dicts.",
                              kStaticMethod),
    method<view_get>("get", "get($self, key, default=None)\n--\n\n"
                     "The value of `key` in the message's OpenAI-style dict view, or `default` when the key is absent."),
    method<view_keys>("keys", "keys($self)\n--\n\nThe keys of the message's OpenAI-style dict view, as a list."),
};

// Without the contains slot, `in` would fall back to iterating over the object, and this table
// provides no iterator.
const PyType_Slot kSlots[] = {
    slot<openai_message_repr>(Py_tp_repr),
    slot<view_subscript>(Py_mp_subscript),
    slot<view_contains>(Py_sq_contains),
};

}  // namespace

// Takes a list or a subclass of it and refuses other sequences such as tuples, since the PyList
// macros below do not check the type. The items must likewise be dicts. `out` is replaced only
// when every dict was read: if the third of five fails, it keeps its earlier value.
bool read_oss_dict_list(PyObject* list, const char* parameter, std::vector<OpenAIMessage>& out) {
  if (!PyList_Check(list)) {
    raise_cast_error(list, "list");
    // Adds the parameter name to the error just raised, so it has to come second. Errors about
    // single items get no such note.
    add_argument_note(parameter);
    return false;
  }
  // Takes a reference to every item before the first dict is read, so later changes to the list,
  // for example by Python code run during the reading, neither skip an item nor free one in use.
  std::vector<Ref> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
  std::vector<OpenAIMessage> messages;
  messages.reserve(items.size());
  for (const Ref& item : items) {
    if (!PyDict_Check(item.get())) {
      raise_cast_error(item.get(), "dict");
      return false;
    }
    OpenAIMessage message;
    if (!from_oss_dict(item.get(), message)) return false;
    messages.push_back(std::move(message));
  }
  out = std::move(messages);
  return true;
}

// The cell is built on the first call and the same one is returned from then on, so construction,
// type checks and module registration all refer to one class. basicsize covers the whole Object,
// which holds the borrow flag beside the record.
TypeCell& openai_message_class() {
  static TypeCell cell(ClassSpec{.name = "OpenAIMessage",
                                 .module = chat_py::kChatModule,
                                 .doc = kClassDoc,
                                 .basicsize = sizeof(Object<OpenAIMessage>),
                                 .dealloc = wrap<dealloc_object<OpenAIMessage>>,
                                 .constructor = wrap<openai_message_new>,
                                 .vectorcall = wrap<openai_message_vectorcall>,
                                 .methods = kMethods,
                                 .properties = kProperties,
                                 .slots = kSlots});
  return cell;
}

}  // namespace wkz::py::openai_py
