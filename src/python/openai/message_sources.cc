// The OpenAI side of the `messages` argument and of MessageList: a sequence of
// OpenAIMessage objects as a conversation (each flattened in order), and
// MessageList's conversions to and from lists of OpenAI-style dicts.
#include <utility>
#include <vector>

#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"
#include "python/chat/message_args.h"
#include "python/openai/openai_message_class.h"
#include "python/openai/oss_writer.h"
#include "python/registration.h"

namespace wkz::py::openai_py {
namespace {

using openai::OpenAIMessage;

using chat_py::raise_expected_messages_from_pending;

// A sequence (not a str) whose every item is an OpenAIMessage: the items are
// flattened in order. The whole sequence is walked before anything is taken,
// so an iteration that raises is reported here, whatever the items are.
int messages_from_openai_sequence(PyObject* object, std::vector<chat::Message>& out) {
  // 0 sets no error and tells the caller that the object is not of this form. A str is itself a
  // sequence, so it has to be excluded by name.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return 0;
  PyTypeObject* type = openai_message_class().type_object();
  if (!type) return -1;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return raise_expected_messages_from_pending();
  // Owning references keep the items alive after the iterator has moved on, until the second loop
  // has read them.
  std::vector<Ref> items;
  bool all_openai = true;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    // Subclasses of OpenAIMessage are accepted. After a mismatch all_openai stays false, yet the
    // walk goes on to the end.
    all_openai = all_openai && PyObject_TypeCheck(item.get(), type);
    items.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) return raise_expected_messages_from_pending();
  // An empty sequence passes, because all_openai starts as true: the function then returns 1 and
  // adds nothing.
  if (!all_openai) return 0;
  // Gathered locally first, so when the third item cannot be borrowed, the messages of the first
  // two do not reach `out`.
  std::vector<chat::Message> messages;
  for (const Ref& item : items) {
    auto* message = as_object<OpenAIMessage>(item.get());
    SharedBorrow borrow(message->borrow);
    if (!borrow) return raise_expected_messages_from_pending();
    std::vector<chat::Message> flat = message->value.to_messages();
    messages.insert(messages.end(), std::make_move_iterator(flat.begin()), std::make_move_iterator(flat.end()));
  }
  out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  return 1;
}

// Runs during static initialisation: the comma expression installs the function and yields true,
// and the constant exists only to carry that call.
[[maybe_unused]] const bool kSourceInstalled =
    (chat_py::set_openai_message_source(messages_from_openai_sequence), true);

// ---- MessageList methods -----------------------------------------------------------

PyObject* list_to_oss_messages(PyObject* self, PyObject*) {
  // The messages are copied under a short borrow that ends before any dict is built, so the list
  // is not held while Python objects are created and the result reflects one moment.
  std::vector<chat::Message> messages;
  {
    auto* object = as_object<chat::MessageList>(self);
    SharedBorrow borrow(object->borrow);
    if (!borrow) return nullptr;
    messages = object->value.messages;
  }
  std::vector<OpenAIMessage> turns = OpenAIMessage::from_messages(std::move(messages));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const OpenAIMessage& turn : turns) {
    Ref dict = Ref::steal(to_oss_dict(turn));
    // PyList_Append takes its own reference, so `dict` still releases its one at the end of each
    // round.
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr Parameter kMessagesParameter[] = {{"messages", kRequired, &OssDictList::argument_type}};
constexpr Signature kFromOssMessages{"MessageList", "from_oss_messages", kMessagesParameter};

// Binding leaves the argument as a raw object and read_oss_dict_list converts it. All dicts are
// read before the first is flattened, so one bad dict yields no list. The order of dicts, and of
// the messages within each, is kept.
PyObject* list_from_oss_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromOssMessages>(args, nargs, kwnames, slots)) return nullptr;
  std::vector<OpenAIMessage> turns;
  if (!read_oss_dict_list(slots[0], kMessagesParameter[0].name, turns)) return nullptr;
  chat::MessageList list;
  for (const OpenAIMessage& turn : turns) {
    std::vector<chat::Message> flat = turn.to_messages();
    list.messages.insert(list.messages.end(), std::make_move_iterator(flat.begin()),
                         std::make_move_iterator(flat.end()));
  }
  return new_object(chat_py::message_list_class(), std::move(list));
}

const PyMethodDef kMessageListMethods[] = {
    method<list_to_oss_messages>(
        "to_oss_messages",
        "to_oss_messages($self)\n--\n\n"
        "Emit OpenAI/korvel_cookbook message dicts for this list.\n\n"
        "Inverse of `from_oss_messages`: groups the single-`Content` messages back\n"
        "into `OpenAIMessage` turns and serializes each."),
    method<list_from_oss_messages>(
        "from_oss_messages",
        "from_oss_messages(messages)\n--\n\n"
        "Build a `MessageList` from OpenAI/korvel_cookbook message dicts.\n\n"
        "Convenience for `OpenAIMessage.from_oss_messages(...)` + `to_messages()`: it\n"
        "produces the flattened single-`Content` messages the renderer consumes. One\n"
        "dict may map to several messages (multi-part content, or text + tool calls).",
        kStaticMethod),
};

// Constructed during static initialisation, and so before the module's execution step registers
// the classes.
const MethodTableRegistration kMessageListRegistration(chat_py::message_list_class, kMessageListMethods);

}  // namespace
}  // namespace wkz::py::openai_py

namespace wkz::py {

// Called from the module's execution step after register_chat_classes; a negative result ends the
// import.
int add_openai_message_class(PyObject* module) { return register_class(module, openai_py::openai_message_class()); }

}  // namespace wkz::py
