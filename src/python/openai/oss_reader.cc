/*
 * Turns one message dict into an OpenAIMessage. The role is read first and picks the path: a tool
 * declaration takes its content as one JSON string and returns early, while other roles gather
 * content parts and then tool calls into one list. Helpers return false with a Python error set;
 * an absent key is a true return with a null Ref, so callers check both. The message is built in a
 * local and moved out at the end, so a failure may leave its list half filled.
 */
#include "python/openai/oss_reader.h"

#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "openai/oss_content.h"
#include "openai/oss_role.h"
#include "openai/tool_declare_json.h"
#include "python/bind/convert.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/openai/inline_media.h"
#include "python/openai/py_values.h"

namespace wkz::py::openai_py {
namespace {

// Looks a key up on a tool-call entry or its "function": a dict's own entries,
// any other object's attributes. An attribute that cannot be read for an
// ordinary error counts as absent; KeyboardInterrupt, MemoryError and the
// like are raised.
bool entry_item(PyObject* entry, const char* key, Ref& out) {
  if (PyDict_Check(entry)) return dict_item(entry, key, out);
  out = Ref::steal(PyObject_GetAttrString(entry, key));
  if (!out) {
    if (!pending_is_ordinary_error()) return false;
    // Absence is now reported by a null `out`, so the exception must not stay pending behind a
    // true return.
    PyErr_Clear();
  }
  return true;
}

// Only an absent key raises ValueError with `missing`. A key that is present with None or a number
// goes on to the string conversion, whose result is returned.
bool required_text(PyObject* dict, const char* key, const char* missing, std::string& out) {
  Ref value;
  if (!dict_item(dict, key, value)) return false;
  if (!value) {
    raise_value_error(missing);
    return false;
  }
  return Convert<std::string>::from_py(value.get(), out);
}

bool content_part_from_oss(PyObject* part, chat::Content& out) {
  std::string type;
  if (!required_text(part, "type", "ContentPart missing 'type' field", type)) return false;
  if (type == "text" || type == "tool_error" || type == "thinking") {
    std::string text;
    if (type == "text") {
      if (!required_text(part, "text", "TextPart missing 'text' field", text)) return false;
      out = chat::Text{std::move(text)};
    } else if (type == "tool_error") {
      if (!required_text(part, "text", "ToolErrorPart missing 'text' field", text)) return false;
      out = chat::ToolError{std::move(text)};
    } else {
      if (!required_text(part, "thinking", "ThinkingPart missing 'thinking' field", text)) return false;
      out = chat::Thinking{std::move(text)};
    }
    return true;
  }
  if (type == "image_url" || type == "input_audio") {
    const bool image = type == "image_url";
    Ref value;
    if (!dict_item(part, image ? "image_url" : "input_audio", value)) return false;
    if (!value) {
      raise_value_error(image ? "ImagePart missing 'image_url' field" : "AudioPart missing 'input_audio' field");
      return false;
    }
    return image ? image_part_from_oss(value.get(), out) : audio_part_from_oss(value.get(), out);
  }
  raise_value_error("Unsupported content part type: " + debug_quoted(type));
  return false;
}

// json.dumps(value) with its default settings, as text.
bool json_dumps(PyObject* dumps, PyObject* value, std::string& out) {
  Ref text = Ref::steal(PyObject_CallOneArg(dumps, value));
  return text && Convert<std::string>::from_py(text.get(), out);
}

// Brings the arguments to JSON text, decodes that, and encodes each value again by itself.
// Arguments of {"n": 1, "s": "a"} thus give two args in that order, n with the text 1 and s with
// the text "a", quotes included.
bool tool_call_from_oss(PyObject* entry, chat::Content& out) {
  Ref function;
  if (!entry_item(entry, "function", function)) return false;
  if (!function) {
    raise_value_error("tool_call missing 'function'");
    return false;
  }
  chat::InvokeTool call;
  Ref name, arguments, id;
  if (!entry_item(function.get(), "name", name)) return false;
  if (!name) {
    raise_value_error("tool_call function missing 'name'");
    return false;
  }
  if (!Convert<std::string>::from_py(name.get(), call.name)) return false;
  if (!entry_item(function.get(), "arguments", arguments)) return false;

  Ref dumps = Ref::steal(module_attribute("json", "dumps"));
  if (!dumps) return false;
  Ref arguments_text;
  if (!arguments) {
    // Absent arguments mean a call with no args. An explicit None is not absent: it is dumped as
    // null, decodes to None and is refused by the dict check below.
    arguments_text = Ref::steal(PyUnicode_FromString("{}"));
  } else if (PyUnicode_Check(arguments.get())) {
    arguments_text = std::move(arguments);
  } else {
    // Going through text also makes the keys strings: {1: 2} is dumped as {"1": 2}, so the key
    // conversion below meets a str.
    arguments_text = Ref::steal(PyObject_CallOneArg(dumps.get(), arguments.get()));
  }
  if (!arguments_text) return false;

  if (!entry_item(entry, "id", id)) return false;
  if (!optional_text(id.get(), "tool_call id", call.tool_call_id)) return false;

  Ref loads = Ref::steal(module_attribute("json", "loads"));
  if (!loads) return false;
  Ref decoded = Ref::steal(PyObject_CallOneArg(loads.get(), arguments_text.get()));
  if (!decoded) return false;
  if (!PyDict_Check(decoded.get())) {
    raise_value_error("tool_call arguments must decode to a JSON object");
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(decoded.get(), &position, &key, &value)) {
    chat::ToolArg arg;
    // PyDict_Next lends its references, and json.dumps can run Python code, so both are held for
    // the whole step.
    Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
    if (!Convert<std::string>::from_py(held_key.get(), arg.name)) return false;
    if (!json_dumps(dumps.get(), held_value.get(), arg.value)) return false;
    call.args.push_back(std::move(arg));
  }
  out = std::move(call);
  return true;
}

// The items of a list (or list subclass) as it is now, each held.
std::vector<Ref> list_items(PyObject* list) {
  // Reading an item can run Python code that changes the list, so callers walk this copy instead
  // of the live one.
  std::vector<Ref> items;
  Py_ssize_t size = PyList_GET_SIZE(list);
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
  return items;
}

// Appends to `out`: None or no content gives one empty Text, a str gives one Text even when empty,
// and an empty list gives nothing.
bool content_from_oss(PyObject* content, std::vector<chat::Content>& out) {
  if (!content || content == Py_None) {
    out.push_back(chat::Text{});
    return true;
  }
  if (PyUnicode_Check(content)) {
    chat::Text text;
    if (!Convert<std::string>::from_py(content, text.text)) return false;
    out.push_back(std::move(text));
    return true;
  }
  if (!PyList_Check(content)) {
    raise_value_error("Message 'content' must be a string or list of ContentPart dicts");
    return false;
  }
  std::vector<Ref> parts = list_items(content);
  // Every item is type-checked before one is converted, so [{}, 3] reports the 3 as not a dict,
  // not the missing 'type' of the first part.
  for (const Ref& part : parts) {
    if (!PyDict_Check(part.get())) {
      raise_cast_error(part.get(), "dict");
      return false;
    }
  }
  for (const Ref& part : parts) {
    chat::Content item;
    if (!content_part_from_oss(part.get(), item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

}  // namespace

bool from_oss_dict(PyObject* dict, openai::OpenAIMessage& out) {
  std::string role;
  if (!required_text(dict, "role", "Message missing 'role' field", role)) return false;
  auto author = openai::author_from_oss_role(role);
  if (!author) {
    raise_value_error("Unsupported role: " + role);
    return false;
  }
  openai::OpenAIMessage message;
  message.author = std::move(*author);
  Ref content;
  if (!dict_item(dict, "content", content)) return false;

  // This path returns before name, tool_calls and tool_call_id are looked up, so those keys have
  // no effect on a tool declaration.
  if (role == openai::kToolDeclareName) {
    if (!content || content.get() == Py_None) {
      raise_value_error("tool_declare message missing 'content'");
      return false;
    }
    if (!PyUnicode_Check(content.get())) {
      raise_value_error("tool_declare 'content' must be a JSON string");
      return false;
    }
    std::string text;
    if (!Convert<std::string>::from_py(content.get(), text)) return false;
    auto declaration = openai::tool_declare_from_oss(text);
    if (!declaration) {
      raise_value_error(declaration.error().message());
      return false;
    }
    message.content.push_back(std::move(*declaration));
    out = std::move(message);
    return true;
  }

  if (message.author.kind == chat::AuthorKind::kTool) {
    Ref name;
    if (!dict_item(dict, "name", name)) return false;
    if (!optional_text(name.get(), "name", message.tool_name)) return false;
    // The name is kept in two places, and the copy is made even when it is absent or None. For
    // other kinds of author the "name" key is not read.
    message.author.name = message.tool_name;
  }
  if (!content_from_oss(content.get(), message.content)) return false;

  Ref tool_calls;
  if (!dict_item(dict, "tool_calls", tool_calls)) return false;
  if (tool_calls && tool_calls.get() != Py_None) {
    if (!PyList_Check(tool_calls.get())) {
      raise_cast_error(tool_calls.get(), "list");
      return false;
    }
    // Calls are appended behind the content items, in list order. Entries need not be dicts, since
    // entry_item also reads attributes.
    for (const Ref& entry : list_items(tool_calls.get())) {
      chat::Content call;
      if (!tool_call_from_oss(entry.get(), call)) return false;
      message.content.push_back(std::move(call));
    }
  }
  // Must run once both sources are in: a null content has put an empty Text ahead of the calls by
  // now.
  openai::drop_empty_texts_beside_tool_calls(message.content);

  Ref tool_call_id;
  if (!dict_item(dict, "tool_call_id", tool_call_id)) return false;
  if (!optional_text(tool_call_id.get(), "tool_call_id", message.tool_call_id)) return false;
  out = std::move(message);
  return true;
}

}  // namespace wkz::py::openai_py
