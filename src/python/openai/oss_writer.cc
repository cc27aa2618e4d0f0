/*
 * Builds the Python dict for one OpenAIMessage. to_oss_dict writes the role, has content_to_oss
 * turn the planned content into a str or a list of parts made by PartDict, and then adds the tool
 * calls found in the same content list. Functions that return PyObject* give a new reference, or
 * null with the error set. Partly built containers sit in a Ref until release, so an early return
 * frees them.
 */
#include "python/openai/oss_writer.h"

#include <string_view>
#include <variant>

#include "openai/oss_content.h"
#include "openai/oss_role.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/openai/py_values.h"

namespace wkz::py::openai_py {
namespace {

bool set_text(PyObject* dict, const char* key, std::string_view text) {
  Ref value = Ref::steal(new_str(text));
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// A null `value` stands for a constructor that failed with its error set; testing it here lets
// callers nest the call that makes the value.
bool set_object(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* typed_part(std::string_view type) {
  Ref part = Ref::steal(PyDict_New());
  if (!part || !set_text(part.get(), "type", type)) return nullptr;
  return part.release();
}

// Visitor for one planned part: std::visit needs an overload for each alternative of OssPart, so a
// new kind of part must get one here to compile.
struct PartDict {
  PyObject* operator()(const openai::OssTextPart& part) const {
    Ref dict = Ref::steal(typed_part("text"));
    if (!dict || !set_text(dict.get(), "text", part.text)) return nullptr;
    return dict.release();
  }
  PyObject* operator()(const openai::OssThinkingPart& part) const {
    Ref dict = Ref::steal(typed_part("thinking"));
    if (!dict || !set_text(dict.get(), "thinking", part.thinking)) return nullptr;
    return dict.release();
  }
  PyObject* operator()(const openai::OssEndSamplingPart&) const { return typed_part("model_end_sampling"); }
  PyObject* operator()(const openai::OssImagePart& part) const {
    Ref image = Ref::steal(PyDict_New());
    if (!image || !set_text(image.get(), "url", part.url)) return nullptr;
    // Width, height and format go in together or not at all; without a size the inner dict holds
    // the url alone.
    if (part.size) {
      if (!set_object(image.get(), "width", Ref::steal(PyLong_FromUnsignedLong(part.size->width))) ||
          !set_object(image.get(), "height", Ref::steal(PyLong_FromUnsignedLong(part.size->height))) ||
          !set_text(image.get(), "format", part.size->format))
        return nullptr;
    }
    Ref dict = Ref::steal(typed_part("image_url"));
    if (!dict || !set_object(dict.get(), "image_url", std::move(image))) return nullptr;
    return dict.release();
  }
  PyObject* operator()(const openai::OssAudioPart& part) const {
    Ref audio = Ref::steal(PyDict_New());
    if (!audio || !set_text(audio.get(), "data", part.data) || !set_text(audio.get(), "format", "wav")) return nullptr;
    Ref dict = Ref::steal(typed_part("input_audio"));
    if (!dict || !set_object(dict.get(), "input_audio", std::move(audio))) return nullptr;
    return dict.release();
  }
};

// Joins args whose values are each JSON text: n with the text 1 and s with the text "a" are
// decoded, set in a dict and dumped as the string {"n": 1, "s": "a"}. A value that is not valid
// JSON ends the call with the error of json.loads.
PyObject* tool_call_dict(const chat::InvokeTool& call, PyObject* loads, PyObject* dumps) {
  Ref arguments = Ref::steal(PyDict_New());
  if (!arguments) return nullptr;
  for (const chat::ToolArg& arg : call.args) {
    Ref text = Ref::steal(new_str(arg.value));
    if (!text) return nullptr;
    Ref value = Ref::steal(PyObject_CallOneArg(loads, text.get()));
    if (!value) return nullptr;
    Ref name = Ref::steal(new_str(arg.name));
    if (!name || PyDict_SetItem(arguments.get(), name.get(), value.get()) < 0) return nullptr;
  }
  Ref arguments_text = Ref::steal(PyObject_CallOneArg(dumps, arguments.get()));
  if (!arguments_text) return nullptr;
  Ref function = Ref::steal(PyDict_New());
  if (!function || !set_text(function.get(), "name", call.name) ||
      !set_object(function.get(), "arguments", std::move(arguments_text)))
    return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (call.tool_call_id && !set_text(dict.get(), "id", *call.tool_call_id)) return nullptr;
  if (!set_text(dict.get(), "type", "function") || !set_object(dict.get(), "function", std::move(function)))
    return nullptr;
  return dict.release();
}

}  // namespace

PyObject* content_to_oss(const std::vector<chat::Content>& content) {
  // The whole content is planned before a Python object is made from it, and a refusal becomes a
  // ValueError.
  auto planned = openai::oss_content(content);
  if (!planned) return raise_value_error(planned.error().message());
  if (const auto* text = std::get_if<std::string>(&*planned)) return new_str(*text);
  const auto& parts = std::get<std::vector<openai::OssPart>>(*planned);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    PyObject* part = std::visit(PartDict{}, parts[i]);
    if (!part) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `part` is not kept in a Ref. If a later part
    // fails, the list is freed with its remaining slots still null, which CPython allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), part);
  }
  return list.release();
}

PyObject* invoke_tool_to_oss_calls(const std::vector<chat::Content>& content) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const chat::Content& item : content) {
    const auto* call = std::get_if<chat::InvokeTool>(&item);
    if (!call) continue;
    if (call->text) {
      return raise_value_error(
          "InvokeTool carries raw text rather than a name and args, which has no OpenAI tool_call form");
    }
    // Looked up only once a call is found, so content without one does not import json here.
    Ref loads = Ref::steal(module_attribute("json", "loads"));
    if (!loads) return nullptr;
    Ref dumps = Ref::steal(module_attribute("json", "dumps"));
    if (!dumps) return nullptr;
    Ref dict = Ref::steal(tool_call_dict(*call, loads.get(), dumps.get()));
    // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so the Ref still has to drop
    // the one it holds.
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* to_oss_dict(const openai::OpenAIMessage& message) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !set_text(dict.get(), "role", openai::oss_role(message.author))) return nullptr;
  if (!set_object(dict.get(), "content", Ref::steal(content_to_oss(message.content)))) return nullptr;
  if (openai::has_invoke_tool(message.content) &&
      !set_object(dict.get(), "tool_calls", Ref::steal(invoke_tool_to_oss_calls(message.content))))
    return nullptr;
  if (message.tool_call_id && !set_text(dict.get(), "tool_call_id", *message.tool_call_id)) return nullptr;
  // Written from tool_name whatever the author is, while from_oss_dict takes a "name" key from
  // tool messages alone.
  if (message.tool_name && !set_text(dict.get(), "name", *message.tool_name)) return nullptr;
  return dict.release();
}

}  // namespace wkz::py::openai_py
