// The extension module _wkz_renderers: multi-phase initialisation with one
// execution step that binds libtorch and registers every class in a fixed order.
#include <string>

#include "media/torch/stable_abi.h"
#include "python/bind/compat.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/stub_descriptions.h"
#include "python/registration.h"

namespace wkz::py {

namespace {

int bind_libtorch(PyObject*) {
  auto bound = torch_stable::init();
  if (bound) return 0;
  std::string text = "wkz_renderers: could not bind libtorch's stable ABI (" + bound.error().to_string() +
                     "). Ensure `torch` is importable.";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return -1;
}

int run_module_body(PyObject* module) {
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

// The execution slot. A broken invariant in any step ends the import with the
// internal-failure exception instead of unwinding into the interpreter.
int exec_module(PyObject* module) {
  return guard<int>([module] {
    if (!PyModule_Check(module)) {
      raise_cast_error(module, "module");
      return -1;
    }
    return run_module_body(module);
  });
}

// Private functions, outside the execution step and __all__: the type-stub
// description, read by tools/gen_stubs.py only.
PyMethodDef module_methods[] = {
    method<stub_descriptions>("_stub_descriptions",
                              "_stub_descriptions($module)\n--\n\nThe type-stub description of the module, for the "
                              "stub generator: its signatures with their parameter types and its properties' types."),
    kMethodEnd,
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_wkz_renderers",
    "wkz_renderers._wkz_renderers - Native extension module for public chat types",
    0,
    module_methods,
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
