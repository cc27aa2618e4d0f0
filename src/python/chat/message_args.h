// Messages out of a Python `messages` argument, for every entry point that
// takes a conversation (MessageList.from_messages, the renderers).
#pragma once

#include <string>
#include <vector>

#include "chat/message.h"
#include "python/bind/compat.h"

namespace wkz::py::chat_py {

inline constexpr const char* kExpectedMessagesText =
    "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage";

// One form of message source: 1 when `object` is of the form and its messages
// were appended to `out`; 0 when it is not of the form (no error set, `out`
// unchanged); -1 with the Python error set.
using MessageSourceForm = int (*)(PyObject* object, std::vector<chat::Message>& out);

// A MessageList: its messages, copied under a shared borrow of the list.
int messages_from_message_list(PyObject* object, std::vector<chat::Message>& out);
// A sequence (not a str) whose items are all Message objects, each copied.
int messages_from_message_sequence(PyObject* object, std::vector<chat::Message>& out);

// The OpenAI interchange installs its form (a sequence of OpenAIMessage, each
// flattened in order) at load time; extract_messages tries it between the two
// forms above.
void set_openai_message_source(MessageSourceForm form);

// The messages of a MessageList, a sequence of OpenAIMessage or a sequence of
// Message, tried in that order; an empty sequence gives no messages. No form:
// false with ValueError kExpectedMessagesText. A failure inside a form (a
// borrow conflict on the list or an item, a sequence whose iteration raises)
// raises that ValueError with the failure as its cause, unless the failure is
// no ordinary error (KeyboardInterrupt, MemoryError, ...): that is raised as
// it is.
bool extract_messages(PyObject* object, std::vector<chat::Message>& out);

// Raises ValueError kExpectedMessagesText with the pending exception as its
// cause; returns -1, a form's failure result.
int raise_expected_messages_from_pending();

// extract_messages as the conversion of a `messages` parameter.
struct MessagesArgument {
  static bool from_py(PyObject* object, std::vector<chat::Message>& out) { return extract_messages(object, out); }
  static std::string argument_type() { return "MessageList | Sequence[Message] | Sequence[OpenAIMessage]"; }
};

}  // namespace wkz::py::chat_py
