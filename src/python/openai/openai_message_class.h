// The Python class OpenAIMessage of wkz_renderers.chat: one OpenAI-shaped turn
// with any number of content items.
#pragma once

#include <string>
#include <vector>

#include "chat/content.h"
#include "openai/openai_message.h"
#include "python/bind/convert.h"
#include "python/bind/object.h"
#include "python/bind/type_object.h"
#include "python/chat/chat_classes.h"

namespace wkz::py::openai_py {

TypeCell& openai_message_class();

// A content-list argument: a sequence that is not a str, every item an object
// of one of the nine content classes (TypeError "Expected Content variant, got
// {type}" otherwise). False with the error set.
bool content_list_from_py(PyObject* object, std::vector<chat::Content>& out);

// content_list_from_py as the conversion of a content-list parameter or setter.
struct ContentList {
  static bool from_py(PyObject* object, std::vector<chat::Content>& out) { return content_list_from_py(object, out); }
  static std::string argument_type() { return "Sequence[" + alternatives_type<chat::Content>() + "]"; }
  static std::string result_type() { return "list[" + alternatives_type<chat::Content>() + "]"; }
};

// A list (or list subclass) of message dicts, each read with from_oss_dict in
// order. A non-list raises TypeError with the note naming `parameter`; an item
// that is not a dict raises TypeError without a note. False with the error set.
bool read_oss_dict_list(PyObject* list, const char* parameter, std::vector<openai::OpenAIMessage>& out);

// The type read_oss_dict_list accepts: a list whose items are dicts. A
// TypedDict, as the OpenAI client types its messages, is a dict at run time
// but not a dict[str, Any] to a type checker: typed callers pass dict(message).
struct OssDictList {
  static std::string argument_type() { return "list[dict[str, Any]]"; }
};

}  // namespace wkz::py::openai_py

namespace wkz::py {

template <>
struct Convert<openai::OpenAIMessage> : RecordConvert<openai::OpenAIMessage, openai_py::openai_message_class> {};

}  // namespace wkz::py
