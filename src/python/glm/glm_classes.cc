// Glm52, Glm53 and Glm53Flash, the renderer classes of the GLM format, and
// _GlmParser, the class of the parsers all three hand out. Each class is a
// configuration layer over the one GlmRenderer: it validates its effort word,
// maps it to the variant's effort index and builds the renderer over the
// process-wide GLM tokenizer; every render and parse operation is inherited
// from _RendererBase.
#include <string>
#include <string_view>

#include "formats/glm/renderer.h"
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

using glm::GlmVariant;

// One constructor template serves the three classes: it converts the arguments, turns the effort
// word into an index, builds the payload over the shared tokenizer and moves the words into the
// object for pickling. The variant is a template argument, which picks both the accepted words and
// the behavior asked of the renderer. Presets do not build anything themselves; they call the
// class with a fixed word, so the constructor's checks apply to them too. The parser class comes
// in through a factory function stored in each payload. Registration adds the parser class first
// and the renderer classes after it.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
constexpr const char* kNativeModule = "wkz_renderers._wkz_renderers";
// These names are arrays because they serve as template arguments, which a pointer to a string
// literal cannot. They also keep apart the instantiations of classes that share GlmFields.
constexpr char kGlm52Name[] = "_wkz_renderers::glm::PyGlmRenderer";
constexpr char kGlm53Name[] = "_wkz_renderers::glm::PyGlm53";
constexpr char kGlm53FlashName[] = "_wkz_renderers::glm::PyGlm53Flash";
constexpr char kGlmParserName[] = "_wkz_renderers::parser::PyGlmParser";

// Read only by __reduce__: unpickling runs the constructor and its checks again.
struct GlmFields {
  // The member order matters: the constructor fills this struct by position with {"max", true},
  // which is where the default effort comes from.
  std::string reasoning_effort;
  bool clear_thinking = true;
};

// The cell names no constructor; parser objects are made by make_glm_parser, which hands over a
// ready session.
TypeCell& glm_parser_class() {
  static TypeCell cell(ClassSpec{.name = "_GlmParser",
                                 .module = kNativeModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kGlmParserName>>});
  return cell;
}

// Its address is stored in the renderer payload, so the signature must match what the payload
// expects. The session is moved into the new object.
PyObject* make_glm_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(glm_parser_class(), std::move(session), converter);
}

// The effort index of a GLM-5.2 word, or ValueError.
bool parse_glm52_reasoning_effort(const std::string& effort, uint8_t& index) {
  // An index has meaning only together with its variant: "high" is 0 here but 1 for GLM-5.3, and
  // "max" is 1 here but 2 there. On an unknown word the index is left as it was.
  if (effort == "high") {
    index = 0;
  } else if (effort == "max") {
    index = 1;
  } else {
    PyErr_SetString(PyExc_ValueError, ("GLM-5.2 reasoning_effort must be 'high' or 'max', got " + effort).c_str());
    return false;
  }
  return true;
}

// The effort index of a GLM-5.3 word (Glm53 and Glm53Flash), or ValueError.
bool parse_glm53_reasoning_effort(const std::string& effort, uint8_t& index) {
  // "low" takes index 0 and pushes the other two words up by one compared with GLM-5.2, so an
  // index from one function must not be used with the other's variant.
  if (effort == "low") {
    index = 0;
  } else if (effort == "high") {
    index = 1;
  } else if (effort == "max") {
    index = 2;
  } else {
    PyErr_SetString(PyExc_ValueError,
                    ("GLM-5.3 reasoning_effort must be 'low', 'high', or 'max', got " + effort).c_str());
    return false;
  }
  return true;
}

// The renderer payload over the shared GLM tokenizer; false with the error set.
bool build_glm_renderer(GlmVariant variant, uint8_t effort_index, bool clear_thinking, PyRenderer& out) {
  // The shared tokenizer is asked for on each construction; what is new per renderer is the Python
  // object made over it below.
  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::glm_tokenizer());
  if (!shared) return false;
  ChatTokenizerHandle handle;
  // This also fills the handle, which the renderer takes over, while the object itself goes into
  // the payload.
  Ref tokenizer = Ref::steal(new_tokenizer_object(glm_tokenizer_class(), shared, &handle));
  if (!tokenizer) return false;
  // The output is assigned only after both tokenizer steps have worked, so on failure the caller's
  // payload is still the empty one it passed in.
  out = PyRenderer{std::make_unique<glm::GlmRenderer>(std::move(handle), variant, effort_index, clear_thinking),
                   std::move(tokenizer), parse_failure_to_value_error, make_glm_parser};
  return true;
}

// Evaluated at compile time, since the signatures that use it are constexpr. The last return
// covers Glm53Flash; a further variant would silently get that name unless a branch is added.
template <GlmVariant Variant>
constexpr const char* class_name() {
  if constexpr (Variant == GlmVariant::kGlm52) return "Glm52";
  if constexpr (Variant == GlmVariant::kGlm53) return "Glm53";
  return "Glm53Flash";
}

// Each variant gets its own instantiation, and with it its own signature, so argument errors can
// carry the right class name.
template <GlmVariant Variant>
PyObject* glm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<std::string> kReasoningEffort{"reasoning_effort", kOptional};
  static constexpr Arg<bool> kClearThinking{"clear_thinking", kOptional};
  static constexpr Parameter kParams[] = {kReasoningEffort, kClearThinking};
  static constexpr Signature kSignature{class_name<Variant>(), "__new__", kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // Both defaults are set before conversion, and an omitted argument leaves them as they are.
  GlmFields fields{"max", true};
  if (!kReasoningEffort.convert_if_given(slots[0], fields.reasoning_effort)) return nullptr;
  if (!kClearThinking.convert_if_given(slots[1], fields.clear_thinking)) return nullptr;
  uint8_t index = 0;
  // Everything other than GLM-5.2 takes the GLM-5.3 words. Glm52("low") therefore raises
  // ValueError, while Glm53("low") and Glm53Flash("low") give index 0. The word itself stays in
  // the fields and only the index goes to the renderer.
  const bool valid = Variant == GlmVariant::kGlm52 ? parse_glm52_reasoning_effort(fields.reasoning_effort, index)
                                                   : parse_glm53_reasoning_effort(fields.reasoning_effort, index);
  if (!valid) return nullptr;
  PyRenderer payload;
  // The word has been checked by now, so a bad effort is reported without touching the tokenizer.
  if (!build_glm_renderer(Variant, index, fields.clear_thinking, payload)) return nullptr;
  return new_family_renderer_object(type, std::move(payload), std::move(fields));
}

// Calls the class the preset was invoked on with (effort, clear_thinking).
PyObject* call_class(PyObject* cls, const char* effort, bool clear_thinking) {
  // The word must stay owned until the call returns, because the call only borrows its arguments.
  Ref word = Ref::steal(new_str(effort));
  if (!word) return nullptr;
  // Passed by position, so the order has to match the constructor's parameters. The final null
  // ends the argument list.
  return PyObject_CallFunctionObjArgs(cls, word.get(), clear_thinking ? Py_True : Py_False, nullptr);
}

// The one string Effort is both the method name in the signature and the word passed to the class,
// so a preset must be named exactly like its effort.
template <GlmVariant Variant, const char* Effort>
PyObject* glm_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Arg<bool> kClearThinking{"clear_thinking", kOptional};
  static constexpr Parameter kParams[] = {kClearThinking};
  static constexpr Signature kSignature{class_name<Variant>(), Effort, kParams};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  // The preset repeats the constructor's default, because call_class always passes the flag
  // explicitly.
  bool clear_thinking = true;
  if (!kClearThinking.convert_if_given(slots[0], clear_thinking)) return nullptr;
  // Glm53.low(clear_thinking=False) becomes Glm53("low", False), which the constructor turns into
  // index 0.
  return call_class(cls, Effort, clear_thinking);
}

// "max" is also the constructor's default, but it has to be given here because the flag is the
// second positional argument.
PyObject* preserve_thinking_history(PyObject* cls, PyObject*) { return call_class(cls, "max", false); }

template <const char* NativeName>
PyObject* glm_reduce(PyObject* self, PyObject*) {
  // The native name is the only thing that differs between the instantiations, and it must be the
  // one used by the dealloc of the same class.
  check_family_threads<GlmFields, NativeName>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const GlmFields& fields = family_fields<GlmFields>(self);
  Ref effort = Ref::steal(new_str(fields.reasoning_effort));
  if (!effort) return nullptr;
  // The tuple takes its own references, so the borrowed True and False need no extra care and the
  // word can be released afterwards.
  Ref arguments = Ref::steal(PyTuple_Pack(2, effort.get(), fields.clear_thinking ? Py_True : Py_False));
  if (!arguments) return nullptr;
  // Glm52() reduces to (Glm52, ("max", True)): the defaults are written out, so a later change of
  // default would not alter objects already pickled.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// Named arrays are needed because a string literal cannot be given to glm_preset as a template
// argument.
constexpr char kLow[] = "low";
constexpr char kHigh[] = "high";

// There is no "low" preset because the GLM-5.2 effort check refuses that word. "max" needs none,
// being what the plain constructor gives.
const PyMethodDef kGlm52Methods[] = {
    method<glm_preset<GlmVariant::kGlm52, kHigh>>("high",
                                                  "high($cls, clear_thinking=True)\n--\n\n"
                                                  "The renderer of this class with reasoning_effort=\"high\".",
                                                  kClassMethod),
    method<preserve_thinking_history>("preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n"
                                      "The renderer of this class that keeps earlier turns' thinking "
                                      "(clear_thinking=False, reasoning_effort=\"max\").",
                                      kClassMethod),
    method<glm_reduce<kGlm52Name>>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// A table per class is needed although the entries look alike: the presets carry the variant and
// __reduce__ carries the native name. Both template arguments must belong to the same class.
template <GlmVariant Variant, const char* NativeName>
const PyMethodDef kGlm53Methods[] = {
    method<glm_preset<Variant, kLow>>("low", "low($cls, clear_thinking=True)\n--\n\n"
                                      "The renderer of this class with reasoning_effort=\"low\".", kClassMethod),
    method<glm_preset<Variant, kHigh>>("high", "high($cls, clear_thinking=True)\n--\n\n"
                                       "The renderer of this class with reasoning_effort=\"high\".", kClassMethod),
    method<preserve_thinking_history>("preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n"
                                      "The renderer of this class that keeps earlier turns' thinking "
                                      "(clear_thinking=False, reasoning_effort=\"max\").",
                                      kClassMethod),
    method<glm_reduce<NativeName>>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// The cell is made on the first call and the same one is returned after that, so this function can
// be called from several places.
TypeCell& glm52_class() {
  static TypeCell cell(ClassSpec{
      .name = "Glm52",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Glm52(reasoning_effort=..., clear_thinking=True)\n--\n\n"
             "Renderer of the GLM-5.2 chat format.\n\n"
             "reasoning_effort is \"high\" or \"max\" (the default). With clear_thinking,\n"
             "the thinking of assistant turns before the last user turn is dropped.",
      .basicsize = sizeof(FamilyRendererObject<GlmFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<GlmFields, kGlm52Name>>,
      .constructor = wrap<glm_new<GlmVariant::kGlm52>>,
      .methods = kGlm52Methods});
  return cell;
}

// The variant, the native name and the method table must all be those of Glm53; a mix would still
// compile, since the three classes share one fields struct.
TypeCell& glm53_class() {
  static TypeCell cell(ClassSpec{
      .name = "Glm53",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Glm53(reasoning_effort=..., clear_thinking=True)\n--\n\n"
             "Renderer of the GLM-5.3 chat format.\n\n"
             "reasoning_effort is \"low\", \"high\" or \"max\" (the default). With\n"
             "clear_thinking, the thinking of assistant turns before the last user turn\n"
             "is dropped. Images and audio outside assistant turns become a reminder text.",
      .basicsize = sizeof(FamilyRendererObject<GlmFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<GlmFields, kGlm53Name>>,
      .constructor = wrap<glm_new<GlmVariant::kGlm53>>,
      .methods = kGlm53Methods<GlmVariant::kGlm53, kGlm53Name>});
  return cell;
}

// The effort words and presets are those of Glm53. The difference lies in the variant passed to
// the renderer and in the native name.
TypeCell& glm53_flash_class() {
  static TypeCell cell(ClassSpec{
      .name = "Glm53Flash",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Glm53Flash(reasoning_effort=..., clear_thinking=True)\n--\n\n"
             "Renderer of the GLM-5.3-Flash chat format: GLM-5.3 without media input,\n"
             "so images and audio are refused with ValueError.",
      .basicsize = sizeof(FamilyRendererObject<GlmFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<GlmFields, kGlm53FlashName>>,
      .constructor = wrap<glm_new<GlmVariant::kGlm53Flash>>,
      .methods = kGlm53Methods<GlmVariant::kGlm53Flash, kGlm53FlashName>});
  return cell;
}

}  // namespace

int register_glm_classes(PyObject* module) {
  glm_parser_class().type_object_or_panic();
  // The classes are added one by one and the first failure stops the rest, leaving those already
  // added in the module.
  if (register_class(module, glm_parser_class()) < 0) return -1;
  if (register_class(module, glm52_class()) < 0) return -1;
  if (register_class(module, glm53_class()) < 0) return -1;
  return register_class(module, glm53_flash_class());
}

}  // namespace wkz::py
