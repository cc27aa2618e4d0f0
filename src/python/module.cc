// The extension module _wkz_renderers: multi-phase initialisation with one
// execution step that binds libtorch and registers every class in a fixed order.
#include <string>

#include "media/torch/stable_abi.h"
#include "python/bind/compat.h"
#include "python/bind/errors.h"
#include "python/registration.h"

namespace wkz::py {

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  static PyObject* all_name = PyUnicode_InternFromString("__all__");
  if (!all_name) return -1;
  PyObject* all = nullptr;
  int found = get_optional_attr(module, all_name, &all);
  if (found < 0) return -1;
  if (found == 0) {
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttr(module, all_name, all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    raise_cast_error(all, "list");
    Py_DECREF(all);
    return -1;
  }
  PyObject* name_object = PyUnicode_FromString(name);
  int appended = name_object ? PyList_Append(all, name_object) : -1;
  Py_DECREF(all);
  if (appended < 0) {
    Py_XDECREF(name_object);
    return -1;
  }
  int set = PyObject_SetAttr(module, name_object, value);
  Py_DECREF(name_object);
  return set;
}

namespace {

int bind_libtorch(PyObject*) {
  auto bound = torch_stable::init();
  if (bound) return 0;
  std::string text = "wkz_renderers: could not bind libtorch's stable ABI (" + bound.error().to_string() +
                     "). Ensure `torch` is importable.";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return -1;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_cast_error(module, "module");
    return -1;
  }
  using Step = int (*)(PyObject*);
  static constexpr Step kSteps[] = {
      bind_libtorch,
      register_chat_classes,
      add_openai_message_class,
      register_token_span_classes,
      register_parse_error_classes,
      register_tokenizer_classes,
      register_parser_base,
      register_renderer_base,
      register_deepseek_classes,
      register_harmony_classes,
      register_glm_classes,
      register_kimi_classes,
      register_qwen_classes,
      register_v0_classes,
      add_module_functions,
  };
  for (Step step : kSteps) {
    if (step(module) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_wkz_renderers",
    "wkz_renderers._wkz_renderers - Native extension module for public chat types",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace wkz::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__wkz_renderers() {
  return PyModuleDef_Init(&wkz::py::module_def);
}
