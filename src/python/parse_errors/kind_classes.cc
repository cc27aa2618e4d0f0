// The twenty parse-error kind classes: typed, read-only records (not
// exceptions) that a parse failure's `kind` attribute holds.
#include <string>

#include "core/debug_text.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/panic.h"
#include "python/bind/ref.h"
#include "python/parse_errors/kind_records.h"

namespace wkz::py::parse_errors {
namespace {

// Module name that kind_spec writes into the spec of base and leaf classes alike, so they report
// one home in Python.
constexpr const char* kModule = "wkz_renderers.parse_errors";

// __repr__ of a class: the text `Build` makes from the record, under a shared
// borrow like every reader.
template <class Record, void (*Build)(const Record&, std::string&)>
PyObject* repr_of(PyObject* self) {
  // The cast is unchecked here: `Record` has to be the record type the class was given in
  // kind_spec, which is why repr_slot names the record and its builder together.
  auto* object = as_object<Record>(self);
  SharedBorrow borrow(object->borrow);
  // A refused borrow returns null, the C API's sign for a raised exception, and the record is not
  // read.
  if (!borrow) return nullptr;
  std::string text;
  // The builders below assign to `text` first and append afterwards, so the string may start empty
  // and needs no reserve or clear.
  Build(object->value, text);
  return new_str(text);
}

// A repr that depends on no field. It ignores the instance, so it needs no borrow, and a subclass
// that inherits it prints the text of the class that defined it rather than its own name.
template <const char* Text>
PyObject* fixed_repr(PyObject*) {
  return PyUnicode_FromString(Text);
}

// The getter form of fixed_repr, for classes whose record has no metric_suffix to read:
// EmptyResponseError on KindRecord and OtherParseError on OtherRecord.
template <const char* Text>
PyObject* fixed_getter(PyObject*, void*) {
  return PyUnicode_FromString(Text);
}

// These are arrays and not pointers because they serve as template arguments: C++ accepts the
// address of a named static array there but refuses a string literal or a pointer to one.
constexpr char kParseErrorKindRepr[] = "ParseErrorKind()";
constexpr char kStructureRepr[] = "StructureParseError()";
constexpr char kContentRepr[] = "ContentParseError()";
constexpr char kEmptyResponseRepr[] = "EmptyResponseError()";
// These two suffixes stand alone. The structure and content families store theirs as a family
// word, a slash and a code word, put together in kind_object.cc when the object is made.
constexpr char kEmptyResponseSuffix[] = "empty_response_error";
constexpr char kOtherSuffix[] = "other_parse_error";

// Appends to `out` and leaves what is already there, so a builder has to write its opening text
// before the first call.
void quoted(std::string& out, const std::string& text) { append_debug_quoted(out, text); }

// With got_token 7 the text starts "MissingMessageHeaderError(got_token=7, got_debug=" and ends
// with the quoted debug text and a parenthesis. The token number is printed in decimal without
// quotes.
void missing_header_repr(const MissingMessageHeaderRecord& r, std::string& out) {
  // Assigned rather than appended: this discards earlier content of `out`, so it has to stay the
  // first step.
  out = "MissingMessageHeaderError(got_token=" + std::to_string(r.got_token) + ", got_debug=";
  quoted(out, r.got_debug);
  out += ")";
}

// One body for the seven classes that hold a DetailRecord. A repr slot receives nothing but the
// instance, so the class name has to be compiled in as a template argument.
template <const char* Name>
void detail_repr(const DetailRecord& r, std::string& out) {
  out = Name;
  out += "(detail=";
  quoted(out, r.detail);
  out += ")";
}

// Reads as a message and not as a list of field=value pairs. How the duplex frame was entered
// comes first, then the offending token's number with its debug text in parentheses, then a fixed
// explanation of the usual cause.
void invalid_token_repr(const InvalidTokenInDuplexFrameRecord& r, std::string& out) {
  out = "InvalidTokenInDuplexFrameError(entered_via ";
  quoted(out, r.entered_via);
  out += ", got invalid token " + std::to_string(r.got_token) + " (";
  quoted(out, r.got_debug);
  out +=
      ")). This typically means the model dropped <|message_model|> and output bare text followed by a "
      "message-level token.)";
}

// With accumulated_tokens 4097 and max_allowed 4096 the middle reads ", accumulated 4097 tokens,
// max 4096". The parenthesis closes right after the limit, so the last sentence stands outside it.
void too_long_repr(const DuplexFrameTooLongRecord& r, std::string& out) {
  out = "DuplexFrameTooLongError(entered_via ";
  quoted(out, r.entered_via);
  out += ", accumulated " + std::to_string(r.accumulated_tokens) + " tokens, max " + std::to_string(r.max_allowed) +
         "). Duplex frame never completed with audio_end.";
}

// FieldRecord serves a single class, so the name is written into the text here instead of being a
// template argument as in detail_repr.
void missing_field_repr(const FieldRecord& r, std::string& out) {
  out = "ToolSchemaMissingFieldError(field=";
  quoted(out, r.field);
  out += ")";
}

// Shows the field and the type it should have had. The record does not keep the type that was
// found, so the text cannot name it.
void wrong_type_repr(const FieldExpectedRecord& r, std::string& out) {
  out = "ToolSchemaWrongTypeError(field=";
  quoted(out, r.field);
  out += ", expected=";
  quoted(out, r.expected);
  out += ")";
}

// The TagRecord counterpart of detail_repr, shared by the unknown content type and the unknown
// self-closing tag classes, which differ in name alone.
template <const char* Name>
void tag_repr(const TagRecord& r, std::string& out) {
  out = Name;
  out += "(tag=";
  quoted(out, r.tag);
  out += ")";
}

// Same shape as detail_repr, yet separate: OtherRecord does not derive from FamilyRecord and is no
// DetailRecord, so that template cannot take it.
void other_repr(const OtherRecord& r, std::string& out) {
  out = "OtherParseError(detail=";
  quoted(out, r.detail);
  out += ")";
}

// Each of these names is used twice, as the class name given to kind_spec and as the prefix of the
// repr, so changing one here keeps the two in step.
constexpr char kUnterminatedStructure[] = "UnterminatedStructureError";
constexpr char kInternalState[] = "InternalStateError";
constexpr char kUnterminatedContent[] = "UnterminatedContentError";
constexpr char kJsonSyntax[] = "JsonSyntaxError";
constexpr char kJsonIncomplete[] = "JsonIncompleteError";
constexpr char kUtf8Content[] = "Utf8ContentError";
constexpr char kInvalidXml[] = "InvalidXmlError";
constexpr char kUnknownContentType[] = "UnknownContentTypeError";
constexpr char kUnknownSelfClosingTag[] = "UnknownSelfClosingTagError";

// The getter docstrings.
constexpr const char* kDetailMessage = "Detail message";
// Docstrings used by several getters. Plain pointers are enough because they are passed as
// ordinary function arguments, and string literals live as long as the type objects that point at
// them.
constexpr const char* kDetailedErrorMessage = "Detailed error message";
constexpr const char* kGotToken = "Token that was received";
constexpr const char* kGotDebug = "Debug representation of the token";
constexpr const char* kEnteredVia = "How duplex was entered: \"clear\", \"break\", or \"text\"";

// Ties a builder to its record type at compile time: a builder written for another record does not
// match the template parameter, so a mismatched pair fails to build.
template <class Record, void (*Build)(const Record&, std::string&)>
PyType_Slot repr_slot() {
  return slot<repr_of<Record, Build>>(Py_tp_repr);
}

// Gathers what the classes have in common. `base` is the function that returns the base's cell,
// null for the root. `properties` and `slots` are views, so callers pass static arrays, and
// CPython's getters go on pointing at their PyGetSetDef entries after the type is made.
template <class Record>
ClassSpec kind_spec(const char* name, TypeCell& (*base)(), const char* doc, bool subclassable,
                    std::span<const PyGetSetDef> properties, std::span<const PyType_Slot> slots) {
  // `Record` decides both the instance size and the deallocator. They must agree, since the
  // deallocator has to destroy exactly the record that the allocation made room for.
  return ClassSpec{.name = name,
                   .module = kModule,
                   .base = base,
                   .doc = doc,
                   .basicsize = sizeof(Object<Record>),
                   .subclassable = subclassable,
                   .dealloc = wrap<dealloc_object<Record>>,
                   .properties = properties,
                   .slots = slots};
}

// Names for the `subclassable` argument. The root and the two family bases are open to
// subclassing; the concrete kinds are final.
constexpr bool kSubclassable = true;
constexpr bool kFinal = false;

// A template over the record because DetailRecord and OtherRecord both have a `detail` but share
// no base that holds it.
template <class Record>
PyGetSetDef detail_property(const char* doc) {
  return field<Record, &Record::detail>("detail", doc, kReadOnly);
}

}  // namespace

// Root of the hierarchy. As in the functions below, the cell is a function-local static: it is
// built on the first call, C++ guards that initialization against concurrent callers, and later
// calls return the same cell.
TypeCell& parse_error_kind_class() {
  // Static because the spec keeps a view of the array; an automatic array would be gone when the
  // function returns.
  static const PyType_Slot slots[] = {slot<fixed_repr<kParseErrorKindRepr>>(Py_tp_repr)};
  static TypeCell cell(kind_spec<KindRecord>("ParseErrorKind", nullptr,
                                             "Base class for parse error kinds (empty marker).", kSubclassable, {},
                                             slots));
  return cell;
}

// Base of the structure family. The getter is declared here once and inherited by the leaves. It
// reads a leaf's record as a FamilyRecord, which works while FamilyRecord stays the first and only
// base of the leaf records.
TypeCell& structure_parse_error_class() {
  static const PyGetSetDef properties[] = {
      field<FamilyRecord, &FamilyRecord::metric_suffix>("metric_suffix", "Suffix naming this kind of failure in metric names (read-only).", kReadOnly)};
  static const PyType_Slot slots[] = {slot<fixed_repr<kStructureRepr>>(Py_tp_repr)};
  static TypeCell cell(kind_spec<FamilyRecord>(
      "StructureParseError", parse_error_kind_class,
      "Base class for structure errors - token stream structure is broken.", kSubclassable, properties, slots));
  return cell;
}

// Lists its own two fields and no metric_suffix, which comes from StructureParseError through
// inheritance.
TypeCell& missing_message_header_error_class() {
  using R = MissingMessageHeaderRecord;
  static const PyGetSetDef properties[] = {field<R, &R::got_token>("got_token", kGotToken, kReadOnly),
                                           field<R, &R::got_debug>("got_debug", kGotDebug, kReadOnly)};
  // An own repr slot is needed here: without it the class would inherit the base's fixed
  // "StructureParseError()" and hide the token.
  static const PyType_Slot slots[] = {repr_slot<R, missing_header_repr>()};
  static TypeCell cell(kind_spec<R>("MissingMessageHeaderError", structure_parse_error_class,
                                    "Content token received without a message header.", kFinal, properties, slots));
  return cell;
}

// Its `detail` is not a stored field of the native failure: structure_object fills it from the
// failure's detail_text().
TypeCell& unterminated_structure_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kUnterminatedStructure>>()};
  static TypeCell cell(kind_spec<DetailRecord>(
      kUnterminatedStructure, structure_parse_error_class,
      "Stream ended mid-message without <|end_message|>.\n"
      "This is a user-facing error indicating the model output was truncated.",
      kFinal, properties, slots));
  return cell;
}

// Has the same record and getter as UnterminatedStructureError, so Python code tells the two apart
// by class or by metric_suffix and not by shape.
TypeCell& internal_state_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kInternalState>>()};
  static TypeCell cell(kind_spec<DetailRecord>(
      kInternalState, structure_parse_error_class,
      "Internal parser state missing expected data (audio span, header, UTF-8).\n"
      "This indicates a programming error or edge case, not a model output problem.",
      kFinal, properties, slots));
  return cell;
}

// Adds entered_via to the token pair, so a handler can see how the frame was opened without taking
// the repr apart.
TypeCell& invalid_token_in_duplex_frame_error_class() {
  using R = InvalidTokenInDuplexFrameRecord;
  static const PyGetSetDef properties[] = {field<R, &R::got_token>("got_token", kGotToken, kReadOnly),
                                           field<R, &R::got_debug>("got_debug", kGotDebug, kReadOnly),
                                           field<R, &R::entered_via>("entered_via", kEnteredVia, kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<R, invalid_token_repr>()};
  static TypeCell cell(kind_spec<R>(
      "InvalidTokenInDuplexFrameError", structure_parse_error_class,
      "Message-level token found inside duplex frame.\n"
      "This typically means a model dropped the <|message_model|> header and output\n"
      "bare text followed by a special token like <|content_model_end_sampling|>.",
      kFinal, properties, slots));
  return cell;
}

// Both counts are 64-bit in the record, unlike the 32-bit token ids, and are exposed separately so
// that callers can compare them.
TypeCell& duplex_frame_too_long_error_class() {
  using R = DuplexFrameTooLongRecord;
  static const PyGetSetDef properties[] = {
      field<R, &R::accumulated_tokens>("accumulated_tokens", "Number of tokens accumulated before limit was hit",
                                       kReadOnly),
      field<R, &R::max_allowed>("max_allowed", "Maximum tokens allowed in a duplex frame", kReadOnly),
      field<R, &R::entered_via>("entered_via", kEnteredVia, kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<R, too_long_repr>()};
  static TypeCell cell(kind_spec<R>("DuplexFrameTooLongError", structure_parse_error_class,
                                    "Duplex frame exceeded maximum token limit without completing.", kFinal,
                                    properties, slots));
  return cell;
}

// Twin of the structure base over the same FamilyRecord. It declares its own metric_suffix because
// the two families are siblings: ParseErrorKind has no such getter to inherit.
TypeCell& content_parse_error_class() {
  static const PyGetSetDef properties[] = {
      field<FamilyRecord, &FamilyRecord::metric_suffix>("metric_suffix", "Suffix naming this kind of failure in metric names (read-only).", kReadOnly)};
  static const PyType_Slot slots[] = {slot<fixed_repr<kContentRepr>>(Py_tp_repr)};
  static TypeCell cell(kind_spec<FamilyRecord>(
      "ContentParseError", parse_error_kind_class,
      "Base class for content errors - message envelope valid, content parsing failed.", kSubclassable, properties,
      slots));
  return cell;
}

// Takes its text from detail_text(), as UnterminatedStructureError does. The spec carries a null
// docstring, so the field's own docstring is what describes it.
TypeCell& unterminated_content_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>("What was left unterminated (read-only).")};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kUnterminatedContent>>()};
  static TypeCell cell(
      kind_spec<DetailRecord>(kUnterminatedContent, content_parse_error_class, nullptr, kFinal, properties, slots));
  return cell;
}

// Kept apart from JsonIncompleteError so that callers can tell malformed JSON from JSON that
// merely stopped early; the two have identical fields.
TypeCell& json_syntax_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailedErrorMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kJsonSyntax>>()};
  static TypeCell cell(kind_spec<DetailRecord>(kJsonSyntax, content_parse_error_class,
                                               "JSON syntax error (invalid JSON structure).", kFinal, properties,
                                               slots));
  return cell;
}

TypeCell& json_incomplete_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailedErrorMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kJsonIncomplete>>()};
  static TypeCell cell(kind_spec<DetailRecord>(kJsonIncomplete, content_parse_error_class,
                                               "JSON incomplete error (EOF while parsing).", kFinal, properties,
                                               slots));
  return cell;
}

// Uses FieldRecord, whose one value is the name of the absent field; there is no detail text to
// show.
TypeCell& tool_schema_missing_field_error_class() {
  using R = FieldRecord;
  static const PyGetSetDef properties[] = {field<R, &R::field>("field", "Field name that is missing", kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<R, missing_field_repr>()};
  static TypeCell cell(kind_spec<R>("ToolSchemaMissingFieldError", content_parse_error_class,
                                    "Tool schema missing field error.", kFinal, properties, slots));
  return cell;
}

// `expected` is text naming a type, not a Python type object, so it suits messages and not
// isinstance checks.
TypeCell& tool_schema_wrong_type_error_class() {
  using R = FieldExpectedRecord;
  static const PyGetSetDef properties[] = {field<R, &R::field>("field", "Field name that has wrong type", kReadOnly),
                                           field<R, &R::expected>("expected", "Expected type", kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<R, wrong_type_repr>()};
  static TypeCell cell(kind_spec<R>("ToolSchemaWrongTypeError", content_parse_error_class,
                                    "Tool schema wrong type error.", kFinal, properties, slots));
  return cell;
}

// Holds both a field name and a reason. With no slots given, those values reach Python through the
// two getters and not through the repr.
TypeCell& tool_schema_invalid_value_error_class() {
  using R = FieldDetailRecord;
  static const PyGetSetDef properties[] = {field<R, &R::field>("field", "Name of the tool-call field whose value is invalid (read-only).", kReadOnly),
                                           field<R, &R::detail>("detail", "Why the value is invalid (read-only).", kReadOnly)};
  // No __repr__ of its own: it reads "ContentParseError()" through the base.
  static TypeCell cell(
      kind_spec<R>("ToolSchemaInvalidValueError", content_parse_error_class, nullptr, kFinal, properties, {}));
  return cell;
}

// A content error although it concerns bytes: it shares DetailRecord and detail_repr with the JSON
// and XML classes, and so prints in the same form.
TypeCell& utf8_content_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailedErrorMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kUtf8Content>>()};
  static TypeCell cell(kind_spec<DetailRecord>(kUtf8Content, content_parse_error_class,
                                               "UTF-8 decoding error in text-like content.", kFinal, properties,
                                               slots));
  return cell;
}

TypeCell& invalid_xml_error_class() {
  static const PyGetSetDef properties[] = {detail_property<DetailRecord>(kDetailedErrorMessage)};
  static const PyType_Slot slots[] = {repr_slot<DetailRecord, detail_repr<kInvalidXml>>()};
  static TypeCell cell(kind_spec<DetailRecord>(kInvalidXml, content_parse_error_class,
                                               "Invalid XML structure (vxml parser).", kFinal, properties, slots));
  return cell;
}

// The tag is stored in TagRecord under its own name, so this class has `tag` and no `detail`.
TypeCell& unknown_content_type_error_class() {
  static const PyGetSetDef properties[] = {
      field<TagRecord, &TagRecord::tag>("tag", "The unknown content type tag", kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<TagRecord, tag_repr<kUnknownContentType>>()};
  static TypeCell cell(kind_spec<TagRecord>(kUnknownContentType, content_parse_error_class,
                                            "Unknown content type tag (vxml parser).", kFinal, properties, slots));
  return cell;
}

TypeCell& unknown_self_closing_tag_error_class() {
  static const PyGetSetDef properties[] = {
      field<TagRecord, &TagRecord::tag>("tag", "The unknown self-closing tag", kReadOnly)};
  static const PyType_Slot slots[] = {repr_slot<TagRecord, tag_repr<kUnknownSelfClosingTag>>()};
  static TypeCell cell(kind_spec<TagRecord>(kUnknownSelfClosingTag, content_parse_error_class,
                                            "Unknown self-closing tag (vxml parser).", kFinal, properties, slots));
  return cell;
}

// Derives from the root and belongs to neither family, so it inherits no metric_suffix. KindRecord
// is empty, and the getter therefore returns a constant.
TypeCell& empty_response_error_class() {
  static const PyGetSetDef properties[] = {
      PyGetSetDef{"metric_suffix", wrap<fixed_getter<kEmptyResponseSuffix>>, nullptr,
                  "Suffix naming this kind of failure in metric names (read-only).", nullptr}};
  static const PyType_Slot slots[] = {slot<fixed_repr<kEmptyResponseRepr>>(Py_tp_repr)};
  static TypeCell cell(
      kind_spec<KindRecord>("EmptyResponseError", parse_error_kind_class, nullptr, kFinal, properties, slots));
  return cell;
}

// Mixes the two kinds of getter: metric_suffix is a constant, because OtherRecord stores none,
// while `detail` is read from the record.
TypeCell& other_parse_error_class() {
  static const PyGetSetDef properties[] = {
      PyGetSetDef{"metric_suffix", wrap<fixed_getter<kOtherSuffix>>, nullptr,
                  "Suffix naming this kind of failure in metric names (read-only).", nullptr},
      detail_property<OtherRecord>(kDetailMessage)};
  static const PyType_Slot slots[] = {repr_slot<OtherRecord, other_repr>()};
  static TypeCell cell(kind_spec<OtherRecord>("OtherParseError", parse_error_kind_class,
                                              "Parse error that doesn't fit framing or content categories.", kFinal,
                                              properties, slots));
  return cell;
}

// Needs a pending Python error, which becomes part of the message. It does not return, and
// new_kind_object relies on that to hand back a non-null object without a further test.
void panic_failed_to_create(const char* name) { panic_with_pending(std::string("failed to create ") + name); }

}  // namespace wkz::py::parse_errors

namespace wkz::py {

int register_parse_error_classes(PyObject* module) {
  using namespace parse_errors;
  // Functions and not cells, so that a cell is first touched in the loop. Bases stand before the
  // classes derived from them, and a new kind has to be added here to be registered with the
  // module.
  TypeCell& (*const classes[])() = {
      parse_error_kind_class,
      structure_parse_error_class,
      missing_message_header_error_class,
      unterminated_structure_error_class,
      internal_state_error_class,
      invalid_token_in_duplex_frame_error_class,
      duplex_frame_too_long_error_class,
      content_parse_error_class,
      unterminated_content_error_class,
      json_syntax_error_class,
      json_incomplete_error_class,
      tool_schema_missing_field_error_class,
      tool_schema_wrong_type_error_class,
      tool_schema_invalid_value_error_class,
      utf8_content_error_class,
      invalid_xml_error_class,
      unknown_content_type_error_class,
      unknown_self_closing_tag_error_class,
      empty_response_error_class,
      other_parse_error_class,
  };
  for (auto cell : classes) {
    // Stops at the first failure and passes on -1, the C API's failure result, without trying the
    // remaining classes.
    if (register_class(module, cell()) < 0) return -1;
  }
  return 0;
}

}  // namespace wkz::py
