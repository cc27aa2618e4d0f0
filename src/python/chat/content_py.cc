/*
 * Converts message content between Python objects and the native union. The two conversions that
 * raise on a mismatch share one ordered search over the content classes and differ only in that
 * error; the way out picks the class from the alternative the union holds. A negative search
 * result means a Python error is already set and must pass through unchanged.
 */
#include "python/chat/content_py.h"

#include <string>
#include <utility>
#include <variant>

#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"

namespace wkz::py::chat_py {

int try_content_from_py(PyObject* object, chat::Content& out) {
  using Try = int (*)(PyObject*, chat::Content&);
  // A new content class needs a row here, or its objects fall through to 0.
  static constexpr Try kInOrder[] = {
      convert_alternative<chat::Text, text_class>,
      convert_alternative<chat::AudioPointer, audio_pointer_class>,
      convert_alternative<chat::ImagePointer, image_pointer_class>,
      convert_alternative<chat::ModelEndSampling, model_end_sampling_class>,
      convert_alternative<chat::Thinking, thinking_class>,
      convert_alternative<chat::ToolError, tool_error_class>,
      convert_alternative<chat::InvokeTool, invoke_tool_class>,
      convert_alternative<chat::ToolDeclareJson, tool_declare_json_class>,
      convert_alternative<chat::ThinkingEffort, thinking_effort_class>,
  };
  for (Try attempt : kInOrder) {
    // Both 1 and -1 end the loop: going on after -1 would make Python calls with an error pending.
    if (int result = attempt(object, out)) return result;
  }
  return 0;
}

bool content_from_py_object(PyObject* object, chat::Content& out) {
  int result = try_content_from_py(object, out);
  if (result != 0) return result > 0;
  // A repr that fails leaves its own error in place of the ValueError.
  Ref repr = Ref::steal(PyObject_Repr(object));
  if (!repr) return false;
  PyErr_Format(PyExc_ValueError, "value cannot be converted into message content: %U", repr.get());
  return false;
}

bool content_from_py_list_item(PyObject* object, chat::Content& out) {
  int result = try_content_from_py(object, out);
  if (result != 0) return result > 0;
  PyErr_Format(PyExc_TypeError, "Expected Content variant, got %s", type_name(Py_TYPE(object)));
  return false;
}

PyObject* content_to_py(const chat::Content& content) {
  // The visitor gets a const reference, while Convert is specialised for the bare type, hence
  // remove_cvref_t.
  return std::visit([](const auto& value) -> PyObject* {
    return Convert<std::remove_cvref_t<decltype(value)>>::to_py(value);
  }, content);
}

}  // namespace wkz::py::chat_py
