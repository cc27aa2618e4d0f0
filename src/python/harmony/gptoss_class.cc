// GptOss, the renderer class of the harmony format, and _HarmonyParser, the
// class of the parsers it hands out. GptOss is a configuration layer: its
// constructor settles the reasoning effort, the current date (today's local
// date when not given) and the model identity, and builds a GptOssRenderer;
// every render and parse operation is inherited from _RendererBase.
#include <optional>
#include <string>

#include "formats/harmony/renderer.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/doc_text.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/registration.h"
#include "python/render/parser_object.h"
#include "python/render/renderer_object.h"
#include "python/tokenizers/tokenizer_py.h"

namespace wkz::py {
namespace {

// The constructor settles all three settings before anything is stored, so an object holds a
// definite date and a canonical effort name instead of open defaults. Those settled values go two
// ways: into the renderer, and into the fields that __reduce__ reads. The presets fix the effort
// and send the other two arguments on as raw objects, leaving their checks to the constructor.
// Parsers are made by a factory function carried in the renderer payload.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
constexpr const char* kNativeModule = "wkz_renderers._wkz_renderers";
// The two native names are arrays so that they can be template arguments of the thread check and
// the dealloc functions.
constexpr const char kGptOssName[] = "_wkz_renderers::harmony::PyGptOssRenderer";
constexpr const char kHarmonyParserName[] = "_wkz_renderers::parser::PyHarmonyParser";

// Read only by __reduce__: unpickling runs the constructor again with the date
// resolved here, never with a new one.
struct GptOssFields {
  // Holds the name read back from the parsed effort, not the caller's text.
  std::string reasoning_effort;
  // Not optional, unlike the constructor argument: by the time it is stored, a missing date has
  // been replaced.
  std::string current_date;
  std::optional<std::string> model_identity;
};

// No constructor is set, as these objects are made from a parse session by the factory below.
TypeCell& harmony_parser_class() {
  static TypeCell cell(ClassSpec{.name = "_HarmonyParser",
                                 .module = kNativeModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kHarmonyParserName>>});
  return cell;
}

// Stored in the payload as a plain function, so its signature must stay the one the payload
// expects.
PyObject* make_harmony_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(harmony_parser_class(), std::move(session), converter);
}

// datetime.datetime.now().strftime("%Y-%m-%d"): the local calendar date.
bool today(std::string& out) {
  // The date comes from Python's own datetime module, so code that replaces datetime.datetime
  // there also changes the date used here. Each failing step returns false with the Python error
  // left in place.
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  if (!module) return false;
  // The class has the same name as its module, hence the second lookup.
  Ref datetime = Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime) return false;
  Ref now = Ref::steal(PyObject_CallMethod(datetime.get(), "now", nullptr));
  if (!now) return false;
  // The "s" tells the call to pass one string argument, so the percent signs reach strftime
  // untouched instead of being read as a call format.
  Ref text = Ref::steal(PyObject_CallMethod(now.get(), "strftime", "s", "%Y-%m-%d"));
  if (!text) return false;
  return Convert<std::string>::from_py(text.get(), out);
}

// The presets pass the last two on to the constructor unchanged.
constexpr Arg<std::string> kReasoningEffort{"reasoning_effort", kOptional};
// Declared outside the functions because the constructor and the presets list the same two
// parameters. Being optional strings, they accept None as well as a missing argument.
constexpr Arg<std::optional<std::string>> kCurrentDate{"current_date", kOptional};
constexpr Arg<std::optional<std::string>> kModelIdentity{"model_identity", kOptional};

PyObject* gptoss_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParams[] = {kReasoningEffort, kCurrentDate, kModelIdentity};
  static constexpr Signature kSignature{"GptOss", "__new__", kParams};
  PyObject* slots[3];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // The default effort is set here as a word and goes through the same lookup as a given one.
  std::string effort_name = "low";
  std::optional<std::string> current_date;
  std::optional<std::string> model_identity;
  if (!kReasoningEffort.convert_if_given(slots[0], effort_name)) return nullptr;
  if (!kCurrentDate.convert_if_given(slots[1], current_date)) return nullptr;
  if (!kModelIdentity.convert_if_given(slots[2], model_identity)) return nullptr;

  std::string date;
  // A given date is taken as it stands at this point, without a format check. The clock is read
  // only when the argument is missing or None.
  if (current_date) {
    date = std::move(*current_date);
  } else if (!today(date)) {
    return nullptr;
  }
  // The tokenizer is fetched before the effort word is looked up, so if both fail the tokenizer
  // error is the one raised.
  ChatTokenizerHandle shared = shared_harmony_tokenizer();
  if (!shared) return nullptr;
  ChatTokenizerHandle handle;
  // Yields the object for the payload and, through the last argument, the handle the renderer is
  // built on.
  Ref tokenizer = Ref::steal(new_tokenizer_object(harmony_tokenizer_class(), shared, &handle));
  if (!tokenizer) return nullptr;
  // The lookup returns either an effort or an error, and raise_render_error turns the error into a
  // Python exception and a null result.
  auto effort = harmony::reasoning_effort_from_name(effort_name);
  if (!effort) return raise_render_error(effort.error());
  // The date and identity are not moved here because the fields below still need them. Creation
  // itself can fail, so the result is tested before use.
  auto renderer = harmony::GptOssRenderer::create(std::move(handle), *effort, date, model_identity);
  if (!renderer) return raise_render_error(renderer.error());

  PyRenderer payload{std::move(*renderer), std::move(tokenizer), parse_failure_to_value_error, make_harmony_parser};
  // Filled by position, in the member order of GptOssFields. This is the last use of the date and
  // the identity, so both can be moved.
  GptOssFields fields{std::string(harmony::reasoning_effort_name(*effort)), std::move(date), std::move(model_identity)};
  return new_family_renderer_object(type, std::move(payload), std::move(fields));
}

// The presets call the class they were invoked on with the fixed effort and
// their own two arguments passed on unchanged.
template <const char* Effort>
PyObject* gptoss_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The effort is not a parameter of a preset, so GptOss.low(reasoning_effort="high") is an
  // argument error and cannot override the preset.
  static constexpr Parameter kParams[] = {kCurrentDate, kModelIdentity};
  static constexpr Signature kSignature{"GptOss", Effort, kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  Ref effort = Ref::steal(new_str(Effort));
  if (!effort) return nullptr;
  // The call below is positional and cannot skip an argument, so a missing one is sent as None.
  // GptOss.high(model_identity="X") becomes GptOss("high", None, "X"), and the constructor then
  // fills in today's date.
  PyObject* date = slots[0] ? slots[0] : Py_None;
  PyObject* identity = slots[1] ? slots[1] : Py_None;
  return PyObject_CallFunctionObjArgs(cls, effort.get(), date, identity, nullptr);
}

// Each word is used twice by its preset: as the method name in the signature and as the effort
// passed on. They are arrays because a string literal cannot be a template argument.
constexpr char kLow[] = "low";
constexpr char kMedium[] = "medium";
constexpr char kHigh[] = "high";

PyObject* gptoss_reduce(PyObject* self, PyObject*) {
  check_family_threads<GptOssFields, kGptOssName>(self);
  // Held until the function returns; if it cannot be taken, an error is already set and null is
  // returned.
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  // This is a copy, so the strings used below do not depend on the object's storage.
  GptOssFields fields = family_fields<GptOssFields>(self);
  Ref effort = Ref::steal(new_str(fields.reasoning_effort));
  if (!effort) return nullptr;
  Ref date = Ref::steal(new_str(fields.current_date));
  if (!date) return nullptr;
  // An absent identity becomes the None object, so a null after this line means that the string
  // could not be made.
  Ref identity = fields.model_identity ? Ref::steal(new_str(*fields.model_identity)) : Ref::borrow(Py_None);
  if (!identity) return nullptr;
  Ref arguments = Ref::steal(PyTuple_Pack(3, effort.get(), date.get(), identity.get()));
  if (!arguments) return nullptr;
  // The tuple has the constructor's order. GptOss.high() gives the class with ("high", the settled
  // date, None), and unpickling passes that date back as a given one.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// Each preset's entry name must equal its template word, since argument errors take the method
// name from that word.
const PyMethodDef kGptOssMethods[] = {
    method<gptoss_preset<kLow>>("low", "low($cls, current_date=None, model_identity=None)\n--\n\n"
                                 "The GptOss renderer with reasoning_effort=\"low\".", kClassMethod),
    method<gptoss_preset<kMedium>>("medium", "medium($cls, current_date=None, model_identity=None)\n--\n\n"
                                 "The GptOss renderer with reasoning_effort=\"medium\".",
                                   kClassMethod),
    method<gptoss_preset<kHigh>>("high", "high($cls, current_date=None, model_identity=None)\n--\n\n"
                                 "The GptOss renderer with reasoning_effort=\"high\".", kClassMethod),
    method<gptoss_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

TypeCell& gptoss_class() {
  // Size, dealloc and constructor must agree on GptOssFields, which lives inside the allocated
  // object.
  static TypeCell cell(ClassSpec{
      .name = "GptOss",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "GptOss(reasoning_effort=\"low\", current_date=None, model_identity=None)\n--\n\n"
             "Renderer of the harmony chat format.\n\n"
             "The effort (\"low\", \"medium\" or \"high\"), the date (today's local date when\n"
             "omitted) and the model identity are written into the system message.\n\n"
             "Parsing: an answer ends at <|return|> or <|endoftext|>, or at <|call|> for a\n"
             "tool call. When sampling stops anywhere else, inside a message body for\n"
             "instance, the partial message is completed as it stands (tool-call\n"
             "arguments must still be complete JSON) and the turn ends with an\n"
             "end-of-sampling message marked synthetic (training weight 0.0), so a cut\n"
             "answer can be told from a finished one.",
      .basicsize = sizeof(FamilyRendererObject<GptOssFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<GptOssFields, kGptOssName>>,
      .constructor = wrap<gptoss_new>,
      .methods = kGptOssMethods});
  return cell;
}

}  // namespace

int register_harmony_classes(PyObject* module) {
  harmony_parser_class().type_object_or_panic();
  // The parser class is added before GptOss, and if that fails GptOss is not added at all.
  if (register_class(module, harmony_parser_class()) < 0) return -1;
  return register_class(module, gptoss_class());
}

}  // namespace wkz::py
