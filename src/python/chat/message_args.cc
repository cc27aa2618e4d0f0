/*
 * Turns a Python object into messages by trying a fixed row of converters until one claims the
 * object or fails. The converters share one scratch vector, which reaches the caller only on
 * success. The middle converter sits in an atomic pointer that starts null and is skipped until
 * set_openai_message_source stores one.
 */
#include "python/chat/message_args.h"

#include <atomic>
#include <utility>

#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"

namespace wkz::py::chat_py {
namespace {

std::atomic<MessageSourceForm> openai_form{nullptr};

}  // namespace

void set_openai_message_source(MessageSourceForm form) { openai_form.store(form); }

int raise_expected_messages_from_pending() {
  raise_from_pending(PyExc_ValueError, kExpectedMessagesText);
  return -1;
}

int messages_from_message_list(PyObject* object, std::vector<chat::Message>& out) {
  PyTypeObject* type = message_list_class().type_object();
  if (!type) return -1;
  if (!PyObject_TypeCheck(object, type)) return 0;
  auto* list = as_object<chat::MessageList>(object);
  SharedBorrow borrow(list->borrow);
  if (!borrow) return raise_expected_messages_from_pending();
  const auto& messages = list->value.messages;
  out.insert(out.end(), messages.begin(), messages.end());
  return 1;
}

int messages_from_message_sequence(PyObject* object, std::vector<chat::Message>& out) {
  // An empty str would otherwise yield no item, fail no type check and pass as an empty
  // conversation.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return 0;
  PyTypeObject* type = message_class().type_object();
  if (!type) return -1;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) {
    if (!pending_is_ordinary_error()) return -1;
    PyErr_Clear();
    return 0;
  }
  // Gathered apart from `out`, so a wrong item in third place leaves `out` without the first two,
  // as a result of 0 demands.
  std::vector<chat::Message> messages;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyObject_TypeCheck(item.get(), type)) return 0;
    auto* message = as_object<chat::Message>(item.get());
    SharedBorrow borrow(message->borrow);
    if (!borrow) return raise_expected_messages_from_pending();
    messages.push_back(message->value);
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) return raise_expected_messages_from_pending();
  out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
  return 1;
}

bool extract_messages(PyObject* object, std::vector<chat::Message>& out) {
  std::vector<chat::Message> messages;
  MessageSourceForm forms[] = {messages_from_message_list, openai_form.load(), messages_from_message_sequence};
  for (MessageSourceForm form : forms) {
    if (!form) continue;
    int result = form(object, messages);
    if (result < 0) return false;
    if (result > 0) {
      out = std::move(messages);
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError, kExpectedMessagesText);
  return false;
}

}  // namespace wkz::py::chat_py
