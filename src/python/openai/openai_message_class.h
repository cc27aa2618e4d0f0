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

// The type read_oss_dict_list is declared to take. `_OssMessage` is the stubs'
// type variable bound to Mapping[str, Any]: a list is invariant, so a list of
// TypedDicts (the OpenAI client's message types) fits list[T] for such a T but
// neither list[dict[str, Any]] nor list[Mapping[str, Any]]. At run time only a
// list is taken, and its items must be dicts, as a TypedDict is.
struct OssDictList {
  static std::string argument_type() { return "list[_OssMessage]"; }
};

}  // namespace wkz::py::openai_py

namespace wkz::py {

template <>
struct Convert<openai::OpenAIMessage> : RecordConvert<openai::OpenAIMessage, openai_py::openai_message_class> {};

}  // namespace wkz::py
