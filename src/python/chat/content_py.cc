#include "python/chat/content_py.h"

#include <string>
#include <utility>
#include <variant>

#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"

namespace wkz::py::chat_py {
namespace {

template <class T, TypeCell& (*Cell)()>
int try_variant(PyObject* object, chat::Content& out) {
  PyTypeObject* type = Cell().type_object();
  if (!type) return -1;
  if (!PyObject_TypeCheck(object, type)) return 0;
  T value{};
  if (!Convert<T>::from_py(object, value)) return -1;
  out = std::move(value);
  return 1;
}

}  // namespace

int try_content_from_py(PyObject* object, chat::Content& out) {
  using Try = int (*)(PyObject*, chat::Content&);
  static constexpr Try kInOrder[] = {
      try_variant<chat::Text, text_class>,
      try_variant<chat::AudioPointer, audio_pointer_class>,
      try_variant<chat::ImagePointer, image_pointer_class>,
      try_variant<chat::ModelEndSampling, model_end_sampling_class>,
      try_variant<chat::Thinking, thinking_class>,
      try_variant<chat::ToolError, tool_error_class>,
      try_variant<chat::InvokeTool, invoke_tool_class>,
      try_variant<chat::ToolDeclareJson, tool_declare_json_class>,
      try_variant<chat::ThinkingEffort, thinking_effort_class>,
  };
  for (Try attempt : kInOrder) {
    if (int result = attempt(object, out)) return result;
  }
  return 0;
}

bool content_from_py_object(PyObject* object, chat::Content& out) {
  int result = try_content_from_py(object, out);
  if (result != 0) return result > 0;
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
  return std::visit([](const auto& value) -> PyObject* {
    return Convert<std::remove_cvref_t<decltype(value)>>::to_py(value);
  }, content);
}

}  // namespace wkz::py::chat_py
