// The tool-call and tool-declaration classes: ToolArg, ToolMetadata,
// StructuredToolCall, InvokeTool, ToolSpecJson and ToolDeclareJson.
#include <string>
#include <utility>

#include "python/bind/doc_text.h"
#include "python/bind/status_py.h"
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {
namespace {

// ---- InvokeTool ----------------------------------------------------------------

constexpr const char* kInvokeToolContentText = "InvokeTool content must be StructuredToolCall or str";

// The constructor's argument: a StructuredToolCall (copied under a shared
// borrow, whose conflict raises the borrow error like every record argument)
// or a str (converted like every str field, so a lone surrogate raises the
// encoding error instead of being replaced).
bool invoke_tool_content_from_py(PyObject* object, chat::InvokeToolContent& out) {
  // The type lookup can fail, so its null result is tested before it is used in the type check
  // below.
  PyTypeObject* structured = structured_tool_call_class().type_object();
  if (!structured) return false;
  // The check also accepts subclasses. The record is copied into a local first, so a failed
  // conversion leaves out as it was.
  if (PyObject_TypeCheck(object, structured)) {
    chat::StructuredToolCall call;
    if (!Convert<chat::StructuredToolCall>::from_py(object, call)) return false;
    out = std::move(call);
    return true;
  }
  // Subclasses of str pass as well. The text is not parsed here: out simply holds a string instead
  // of a structured call, and from_content goes on from there.
  if (PyUnicode_Check(object)) {
    std::string text;
    if (!Convert<std::string>::from_py(object, text)) return false;
    out = std::move(text);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, kInvokeToolContentText);
  return false;
}

// Adapter that lets the argument binder use the function above. Inside this namespace the
// unqualified name is this converter, while chat::InvokeToolContent is the value it fills, so the
// Arg below names both.
struct InvokeToolContent {
  static bool from_py(PyObject* object, chat::InvokeToolContent& out) {
    return invoke_tool_content_from_py(object, out);
  }
  static std::string argument_type() { return Convert<chat::StructuredToolCall>::argument_type() + " | str"; }
};

constexpr Arg<chat::InvokeToolContent, InvokeToolContent> kInvokeToolContent{"content"};
constexpr Parameter kInvokeToolParameters[] = {kInvokeToolContent};
constexpr Signature kInvokeToolNew{"InvokeTool", "__new__", kInvokeToolParameters};

// Shared end of both constructor entry points, so the two cannot differ in what they accept. The
// object is made with the type passed in rather than with invoke_tool_class(), which lets a
// derived type get an instance of itself.
PyObject* invoke_tool_make(PyTypeObject* type, PyObject* content) {
  chat::InvokeToolContent converted;
  if (!kInvokeToolContent.convert(content, converted)) return nullptr;
  auto call = chat::InvokeTool::from_content(std::move(converted));
  if (!call) return raise_status(call.error());
  return new_object_of_type(type, std::move(*call));
}

// Entry for calls that arrive as a tuple and a dict, such as an explicit __new__ call. It only
// binds the one argument and leaves conversion to invoke_tool_make.
PyObject* invoke_tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!bind_arguments<kInvokeToolNew>(args, kwargs, slots)) return nullptr;
  return invoke_tool_make(type, slots[0]);
}

// Entry for direct calls of the class, which skip building a tuple and a dict. PyVectorcall_NARGS
// is needed because nargsf may carry a flag bit beside the count; used raw, it could read as a
// huge number of arguments.
PyObject* invoke_tool_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kInvokeToolNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return invoke_tool_make(reinterpret_cast<PyTypeObject*>(type), slots[0]);
}

// A copy argument that was given (and is not Ellipsis) becomes a change.
template <class T>
bool convert_change(PyObject* value, const Arg<T>& parameter, std::optional<T>& out) {
  // A null slot means the argument was not passed. Both cases succeed and leave out empty, so
  // copy(name=...) with a literal Ellipsis equals copy(). None is not skipped: it goes to the
  // converter like any other value.
  if (!value || value == Py_Ellipsis) return true;
  T converted{};
  if (!parameter.convert(value, converted)) return false;
  out = std::move(converted);
  return true;
}

constexpr Arg<std::string> kCopyName{"name", kOptional};
constexpr Arg<std::vector<chat::ToolArg>> kCopyArgs{"args", kOptional};
constexpr Arg<std::vector<chat::ToolMetadata>> kCopyMetadata{"metadata", kOptional};
// For this field and text, T is itself an optional, so the change is an optional inside an
// optional. An empty outer one keeps the old value; a filled outer one holding an empty inner one
// sets the field to None.
constexpr Arg<std::optional<std::string>> kCopyToolCallId{"tool_call_id", kOptional};
constexpr Arg<std::optional<std::string>> kCopyText{"text", kOptional};
constexpr Arg<bool> kCopyHeaderless{"headerless", kOptional};
// The order here fixes both the positional order of copy and the slot numbers: slots[0] is name
// and slots[5] is headerless. Adding or moving an entry means changing the slots array and the
// convert_change calls in invoke_tool_copy too.
constexpr Parameter kInvokeToolCopyParameters[] = {kCopyName,       kCopyArgs, kCopyMetadata,
                                                   kCopyToolCallId, kCopyText, kCopyHeaderless};
constexpr Signature kInvokeToolCopy{"InvokeTool", "copy", kInvokeToolCopyParameters};

// copy applies the three structure rules to the result; the source never changes.
PyObject* invoke_tool_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[6];
  if (!bind_arguments<kInvokeToolCopy>(args, nargs, kwnames, slots)) return nullptr;
  // The shared borrow lasts until the function returns, so it covers the argument conversions as
  // well as the read of object->value in copy_with.
  auto* object = as_object<chat::InvokeTool>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  chat::InvokeTool::Changes changes;
  // The chain stops at the first argument that fails, whose error is the one the caller sees. The
  // changes gathered so far are dropped with the local, and no object has been made yet.
  if (!convert_change(slots[0], kCopyName, changes.name) || !convert_change(slots[1], kCopyArgs, changes.args) ||
      !convert_change(slots[2], kCopyMetadata, changes.metadata) ||
      !convert_change(slots[3], kCopyToolCallId, changes.tool_call_id) ||
      !convert_change(slots[4], kCopyText, changes.text) ||
      !convert_change(slots[5], kCopyHeaderless, changes.headerless))
    return nullptr;
  auto call = chat::InvokeTool::copy_with(object->value, std::move(changes));
  if (!call) return raise_status(call.error());
  // The copy is made with invoke_tool_class(), not with the type of self, unlike the constructor,
  // which honours the type it is given.
  return new_object(invoke_tool_class(), std::move(*call));
}

// ---- ToolSpecJson ---------------------------------------------------------------

// json.dumps(parameters, separators=(",", ":"), ensure_ascii=False); its
// exceptions reach the caller unchanged.
bool dump_schema(PyObject* parameters, std::string& out) {
  // Every intermediate object sits in a Ref, so each early return releases what was made so far
  // and leaves the Python error in place.
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return false;
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return false;
  Ref call_args = Ref::steal(PyTuple_Pack(1, parameters));
  if (!call_args) return false;
  // These settings turn {"a": 1, "b": "é"} into {"a":1,"b":"é"}: no spaces after the separators,
  // and the é stays a character instead of becoming an escape. Keys keep the order of the dict, so
  // two equal dicts filled in different orders can give different text.
  Ref kwargs = Ref::steal(Py_BuildValue("{s(ss)sO}", "separators", ",", ":", "ensure_ascii", Py_False));
  if (!kwargs) return false;
  Ref text = Ref::steal(PyObject_Call(dumps.get(), call_args.get(), kwargs.get()));
  if (!text) return false;
  // With ensure_ascii off, a lone surrogate in the schema survives json.dumps and is refused only
  // here, by the str conversion.
  return Convert<std::string>::from_py(text.get(), out);
}

constexpr Arg<std::string> kTypeName{"type_name"};
constexpr Arg<std::string> kName{"name"};
constexpr Arg<std::string> kDescription{"description"};
// The schema, a dict, is kept as its compact JSON text (dump_schema).
constexpr Arg<PyObject*, DictObject> kParameters{"parameters"};
// All four are required, and their order gives the slot numbers that tool_spec_make reads:
// type_name, name, description, parameters.
constexpr Parameter kToolSpecParameters[] = {kTypeName, kName, kDescription, kParameters};
constexpr Signature kToolSpecNew{"ToolSpecJson", "__new__", kToolSpecParameters};

// Shared end of both ToolSpecJson entry points. The steps run from cheap to costly: convert the
// four arguments, dump the dict to text, then let from_schema_json build the record or refuse it.
PyObject* tool_spec_make(PyTypeObject* type, PyObject* const* slots) {
  std::string type_name, name, description;
  PyObject* schema = nullptr;
  if (!kTypeName.convert(slots[0], type_name) || !kName.convert(slots[1], name) ||
      !kDescription.convert(slots[2], description) || !kParameters.convert(slots[3], schema))
    return nullptr;
  std::string parameters;
  // This runs Python code, so exceptions such as the TypeError for a value json cannot write come
  // out here, before any record exists.
  if (!dump_schema(schema, parameters)) return nullptr;
  auto spec = chat::ToolSpecJson::from_schema_json(std::move(type_name), std::move(name), std::move(description),
                                                   std::move(parameters));
  // A refusal by from_schema_json is raised through the ValueError variant, whereas InvokeTool
  // uses plain raise_status.
  if (!spec) return raise_status_as_value_error(spec.error());
  return new_object_of_type(type, std::move(*spec));
}

PyObject* tool_spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[4];
  if (!bind_arguments<kToolSpecNew>(args, kwargs, slots)) return nullptr;
  return tool_spec_make(type, slots);
}

// Mirrors invoke_tool_vectorcall: the flag bit is stripped from the count, and the slots go to the
// same maker as in tool_spec_new.
PyObject* tool_spec_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[4];
  if (!bind_arguments<kToolSpecNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return tool_spec_make(reinterpret_cast<PyTypeObject*>(type), slots);
}

}  // namespace

// The function passes itself as the Cell argument, which is how default, copy and unpickling find
// the class of the object they create. The count 2 makes both fields required.
TypeCell& tool_arg_class() {
  using R = chat::ToolArg;
  // Python's property descriptors keep pointing at these entries, so the table must be static and
  // outlive this call. The same holds for the method and property tables below.
  static const PyGetSetDef properties[] = {
      field<R, &R::name>("name", "Name of the argument.", kWritable),
      field<R, &R::value>("value", "Value of the argument as JSON text.", kWritable),
  };
  return plain_record_cell<R, tool_arg_class, 2>("ToolArg(name, value)\n--\n\n", "copy($self, name=..., value=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                                 properties);
}

TypeCell& tool_metadata_class() {
  using R = chat::ToolMetadata;
  static const PyGetSetDef properties[] = {
      field<R, &R::name>("name", "Name of the metadata entry.", kWritable),
      field<R, &R::value>("value", "Value of the metadata entry.", kWritable),
  };
  return plain_record_cell<R, tool_metadata_class, 2>("ToolMetadata(name, value)\n--\n\n",
                                                      "copy($self, name=..., value=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

// Only the first field, name, is required, so StructuredToolCall("search") is valid and the other
// three keep their defaults. Required counts from the front, so a new required field has to be
// declared ahead of the optional ones.
TypeCell& structured_tool_call_class() {
  using R = chat::StructuredToolCall;
  static const PyGetSetDef properties[] = {
      field<R, &R::name>("name", "Name of the tool called.", kWritable),
      field<R, &R::args>("args", "The call's arguments, in order (a list of ToolArg).", kWritable),
      field<R, &R::metadata>("metadata", "Metadata of the call (a list of ToolMetadata).", kWritable),
      field<R, &R::tool_call_id>("tool_call_id", "Id of the call, or None.", kWritable),
  };
  return plain_record_cell<R, structured_tool_call_class, 1>(
      "StructuredToolCall(name, args=..., metadata=..., tool_call_id=None)\n--\n\n",
      "copy($self, name=..., args=..., metadata=..., tool_call_id=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

TypeCell& tool_declare_json_class() {
  using R = chat::ToolDeclareJson;
  static const PyGetSetDef properties[] = {field<R, &R::tool_specs>("tool_specs", "The declared tools, in order (a list of ToolSpecJson).", kWritable)};
  return plain_record_cell<R, tool_declare_json_class, 1>("ToolDeclareJson(tool_specs)\n--\n\n",
                                                          "copy($self, tool_specs=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

// The cell is assembled by hand because the constructor takes one content argument instead of the
// fields. It therefore repeats the steps of plain_record_cell, with its own copy and both
// constructor entries.
TypeCell& invoke_tool_class() {
  using R = chat::InvokeTool;
  static const PyMethodDef methods[] = {
      method<invoke_tool_copy>(
          "copy", "copy($self, name=..., args=..., metadata=..., tool_call_id=..., text=..., headerless=...)\n--\n\n" WKZ_DOC_COPY_FIELDS),
      method<fields_getnewargs<R>>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  // name, args and text have no setter, so assigning to them fails; a different value takes copy,
  // where copy_with looks at the record as a whole and may refuse it.
  static const PyGetSetDef properties[] = {
      field<R, &R::name>("name", "Name of the tool called (read-only).", kReadOnly),
      field<R, &R::args>("args", "The call's arguments (read-only).", kReadOnly),
      field<R, &R::metadata>("metadata", "Metadata of the call (a list of ToolMetadata).", kWritable),
      field<R, &R::tool_call_id>("tool_call_id", "Id of the call, or None.", kWritable),
      field<R, &R::text>("text", "The call as raw text, or None for a structured call (read-only).", kReadOnly),
      field<R, &R::headerless>("headerless", "Whether the call is rendered without its message header.", kWritable),
  };
  static TypeCell cell(record_spec<R, invoke_tool_class>("InvokeTool(content)\n--\n\n", wrap<invoke_tool_new>,
                                                         wrap<invoke_tool_vectorcall>, methods, properties));
  // The static initialiser runs once, after cell is built and before it is first returned, so the
  // common methods are added exactly once even when threads race on the first call.
  static const bool added = (cell.add_methods(kRecordMethods<R, invoke_tool_class>), true);
  (void)added;
  return cell;
}

// Its constructor is separate from the fields because parameters comes in as a dict while the
// record stores text. Copy and __getnewargs__ are the generic ones that work over the record's
// fields.
TypeCell& tool_spec_json_class() {
  using R = chat::ToolSpecJson;
  static const PyMethodDef methods[] = {
      method<fields_copy<R, tool_spec_json_class>>(
          "copy", "copy($self, type_name=..., name=..., description=..., parameters=...)\n--\n\n" WKZ_DOC_COPY_FIELDS),
      method<fields_getnewargs<R>>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  // Reading parameters gives the stored JSON text, not the dict passed to the constructor.
  static const PyGetSetDef properties[] = {
      field<R, &R::type_name>("type_name", "Kind of the declaration, such as \"function\".", kWritable),
      field<R, &R::name>("name", "Name of the tool.", kWritable),
      field<R, &R::description>("description", "What the tool does, for the model.", kWritable),
      field<R, &R::parameters>("parameters", "JSON Schema of the tool's parameters, as compact JSON text.", kWritable),
  };
  static TypeCell cell(record_spec<R, tool_spec_json_class>("ToolSpecJson(type_name, name, description, parameters)\n--\n\n",
                                                            wrap<tool_spec_new>, wrap<tool_spec_vectorcall>, methods,
                                                            properties));
  // Same one-time step as in invoke_tool_class; it must stay after cell, which it modifies.
  static const bool added = (cell.add_methods(kRecordMethods<R, tool_spec_json_class>), true);
  (void)added;
  return cell;
}

}  // namespace wkz::py::chat_py
