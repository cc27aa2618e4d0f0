// The registration steps of module start-up, run in this order by exec_module.
// Each adds its classes with add_to_module and answers 0, or -1 with the
// Python error set; the first failure stops the import.
#pragma once

#include "python/bind/compat.h"
#include "python/bind/module_names.h"

namespace wkz::py {

int register_chat_classes(PyObject* module);
int add_openai_message_class(PyObject* module);
int register_token_span_classes(PyObject* module);
int register_parse_error_classes(PyObject* module);
int register_tokenizer_classes(PyObject* module);
int register_parser_base(PyObject* module);
int register_renderer_base(PyObject* module);
int register_deepseek_classes(PyObject* module);
int register_harmony_classes(PyObject* module);
int register_glm_classes(PyObject* module);
int register_kimi_classes(PyObject* module);
int register_qwen_classes(PyObject* module);
int register_v0_classes(PyObject* module);
int add_module_functions(PyObject* module);

}  // namespace wkz::py
