// DeepSeekV3, DeepSeekR1 and DeepSeekV31, the renderer classes of the older
// DeepSeek formats, and _DeepSeekParser, the parser class of every DeepSeek
// renderer. Each class builds a DeepSeekRenderer of its variant over the
// process-wide tokenizer of its model; every render and parse operation is
// inherited from _RendererBase.
#include <memory>

#include "formats/deepseek/renderer.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/doc_text.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/deepseek/deepseek_parser_class.h"
#include "python/deepseek/deepseek_v4_classes.h"
#include "python/registration.h"
#include "python/render/renderer_object.h"
#include "python/tokenizers/tokenizer_py.h"

namespace wkz::py {

namespace {

using deepseek::DeepSeekVariant;

// Pickle finds a class by its module and name, and the __reduce__ methods below return the class
// itself, so the renderers must stay importable from this module.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
constexpr const char* kNativeModule = "wkz_renderers._wkz_renderers";
// These are arrays rather than pointers because they serve as template arguments: a named static
// array is allowed there, a string literal or a pointer to one is not.
constexpr char kDeepSeekV3Name[] = "_wkz_renderers::deepseek::PyDeepSeekV3Renderer";
constexpr char kDeepSeekR1Name[] = "_wkz_renderers::deepseek::PyDeepSeekR1Renderer";
constexpr char kDeepSeekV31Name[] = "_wkz_renderers::deepseek::PyDeepSeekV31Renderer";
constexpr char kDeepSeekParserName[] = "_wkz_renderers::parser::PyDeepSeekParser";

// DeepSeekV3 and DeepSeekR1 keep no arguments.
struct NoFields {};
// Read only by __reduce__.
struct DeepSeekV31Fields {
  // False stands when the caller omits the argument, which matches the thinking=False shown in the
  // class's signature.
  bool thinking = false;
};

}  // namespace

// The base is handed over as a function, not as a finished type. The cell names no constructor of
// its own; parsers for the renderers here are made by make_deepseek_parser.
TypeCell& deepseek_parser_class() {
  static TypeCell cell(ClassSpec{.name = "_DeepSeekParser",
                                 .module = kNativeModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kDeepSeekParserName>>});
  return cell;
}

// Stored in each payload by build_payload as the parser factory. It takes over the session, which
// the caller must not use afterwards, and passes the converter through unchanged.
PyObject* make_deepseek_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(deepseek_parser_class(), std::move(session), converter);
}

namespace {

using TokenizerBuilder = StatusOr<std::shared_ptr<const tokenizers::DeepSeekTokenizer>> (*)();

// The renderer payload of `variant` over the shared tokenizer; false with the
// error set.
bool build_payload(TokenizerBuilder shared_tokenizer, TypeCell& tokenizer_class, DeepSeekVariant variant,
                   PyRenderer& out) {
  // A failed tokenizer load becomes a Python error here, and the empty handle signals it.
  ChatTokenizerHandle shared = tokenizer_result_to_py(shared_tokenizer());
  if (!shared) return false;
  ChatTokenizerHandle handle;
  // The call returns the Python tokenizer object and also fills handle. The renderer is built on
  // that handle, and the payload keeps the Python object beside it.
  Ref tokenizer = Ref::steal(new_tokenizer_object(tokenizer_class, shared, &handle));
  if (!tokenizer) return false;
  // out is assigned only after both steps that can fail, so on a false return the caller's payload
  // is still the empty one it passed in.
  out = PyRenderer{std::make_unique<deepseek::DeepSeekRenderer>(std::move(handle), variant), std::move(tokenizer),
                   parse_failure_to_value_error, make_deepseek_parser};
  return true;
}

// Handles kV3 and kR1 only: the tests below treat every variant other than kV3 as R1, so another
// value would get the R1 name and tokenizer.
template <DeepSeekVariant Variant>
PyObject* deepseek_fixed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature{Variant == DeepSeekVariant::kV3 ? "DeepSeekV3" : "DeepSeekR1", "__new__"};
  // The signature has no parameters and the slot span is empty, so the call only checks that
  // nothing was passed; DeepSeekV3(1) is an error.
  if (!bind_arguments(kSignature, args, kwargs, std::span<PyObject*>())) return nullptr;
  PyRenderer payload;
  // Only the chosen branch is evaluated, so making a V3 renderer does not load the R1 tokenizer,
  // or the reverse.
  const bool built = Variant == DeepSeekVariant::kV3
                         ? build_payload(tokenizers::deepseek_v3_tokenizer, deepseek_v3_tokenizer_class(), Variant,
                                         payload)
                         : build_payload(tokenizers::deepseek_r1_tokenizer, deepseek_r1_tokenizer_class(), Variant,
                                         payload);
  if (!built) return nullptr;
  return new_family_renderer_object(type, std::move(payload), NoFields{});
}

// One class covers two variants over the same tokenizer. DeepSeekV31() builds kV31 and
// DeepSeekV31(thinking=True) builds kV31Thinking; the choice is made once, at construction.
PyObject* deepseek_v31_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kThinking{"thinking", kOptional};
  static constexpr Parameter kParams[] = {kThinking};
  static constexpr Signature kSignature{"DeepSeekV31", "__new__", kParams};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  DeepSeekV31Fields fields;
  if (!kThinking.convert_if_given(slots[0], fields.thinking)) return nullptr;
  const DeepSeekVariant variant = fields.thinking ? DeepSeekVariant::kV31Thinking : DeepSeekVariant::kV31;
  PyRenderer payload;
  if (!build_payload(tokenizers::deepseek_v31_tokenizer, deepseek_v31_tokenizer_class(), variant, payload)) {
    return nullptr;
  }
  // The flag is stored beside the payload so that deepseek_v31_reduce can give it back; the
  // renderer itself already received the variant.
  return new_family_renderer_object(type, std::move(payload), std::move(fields));
}

// Calls the class with True as its first positional argument, so it takes the same path as
// DeepSeekV31(True). The closing nullptr ends the argument list and must stay.
PyObject* deepseek_v31_thinking(PyObject* cls, PyObject*) {
  return PyObject_CallFunctionObjArgs(cls, Py_True, nullptr);
}

// NativeName must be the name the class's own cell gives to its dealloc, as the V3 and R1 method
// tables do.
template <const char* NativeName>
PyObject* deepseek_fixed_reduce(PyObject* self, PyObject*) {
  check_family_threads<NoFields, NativeName>(self);
  // The borrow follows the thread check, and a refused one ends the call with its error.
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  Ref arguments = Ref::steal(PyTuple_New(0));
  if (!arguments) return nullptr;
  // The result is (class, ()), so unpickling calls the class with no arguments and builds the
  // renderer and its payload anew. PyTuple_Pack takes its own references, so the Ref can release
  // arguments on return.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// A thinking renderer reduces to (DeepSeekV31, (True,)), and deepseek_v31_new turns that True back
// into kV31Thinking. The flag travels by position, so thinking must remain the first parameter of
// the constructor.
PyObject* deepseek_v31_reduce(PyObject* self, PyObject*) {
  check_family_threads<DeepSeekV31Fields, kDeepSeekV31Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const DeepSeekV31Fields& fields = family_fields<DeepSeekV31Fields>(self);
  Ref arguments = Ref::steal(PyTuple_Pack(1, fields.thinking ? Py_True : Py_False));
  if (!arguments) return nullptr;
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// V3 and R1 need separate tables although the method is the same, because each instantiation
// carries its class's native name.
const PyMethodDef kDeepSeekV3Methods[] = {
    method<deepseek_fixed_reduce<kDeepSeekV3Name>>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};
const PyMethodDef kDeepSeekR1Methods[] = {
    method<deepseek_fixed_reduce<kDeepSeekR1Name>>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};
const PyMethodDef kDeepSeekV31Methods[] = {
    method<deepseek_v31_thinking>("thinking", "thinking($cls)\n--\n\n"
                                    "The DeepSeek V3.1 renderer in thinking mode (thinking=True).", kClassMethod),
    method<deepseek_v31_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// The fields type appears in basicsize, in dealloc and in the object the constructor makes, and
// all three must agree, or the object's memory would be misread. The same applies to the two
// classes below.
TypeCell& deepseek_v3_class() {
  static TypeCell cell(ClassSpec{
      .name = "DeepSeekV3",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "DeepSeekV3()\n--\n\n"
             "Renderer of the DeepSeek V3 chat format (DeepSeek V3 tokenizer).\n\n"
             "Reasoning is written as <think>...</think> text; it is kept in the history\n"
             "only ahead of a tool call of the same turn.",
      .basicsize = sizeof(FamilyRendererObject<NoFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<NoFields, kDeepSeekV3Name>>,
      .constructor = wrap<deepseek_fixed_new<DeepSeekVariant::kV3>>,
      .methods = kDeepSeekV3Methods});
  return cell;
}

// Differs from V3 in its variant, name and method table; the constructor template and the empty
// fields type are shared.
TypeCell& deepseek_r1_class() {
  static TypeCell cell(ClassSpec{
      .name = "DeepSeekR1",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "DeepSeekR1()\n--\n\n"
             "Renderer of the DeepSeek R1 chat format (DeepSeek R1 tokenizer).\n\n"
             "Every prompt opens the model's turn inside a <think> block, so completions\n"
             "begin with reasoning.",
      .basicsize = sizeof(FamilyRendererObject<NoFields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<NoFields, kDeepSeekR1Name>>,
      .constructor = wrap<deepseek_fixed_new<DeepSeekVariant::kR1>>,
      .methods = kDeepSeekR1Methods});
  return cell;
}

// The only one of the three with stored fields, so its size, dealloc and __reduce__ all use
// DeepSeekV31Fields.
TypeCell& deepseek_v31_class() {
  static TypeCell cell(ClassSpec{
      .name = "DeepSeekV31",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "DeepSeekV31(thinking=False)\n--\n\n"
             "Renderer of the DeepSeek V3.1 chat format (DeepSeek V3.1 tokenizer).\n\n"
             "With thinking, the model's turn after a user message opens with <think>;\n"
             "without, it opens with </think>. System texts are gathered at the front and\n"
             "thinking in the history is dropped.",
      .basicsize = sizeof(FamilyRendererObject<DeepSeekV31Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<DeepSeekV31Fields, kDeepSeekV31Name>>,
      .constructor = wrap<deepseek_v31_new>,
      .methods = kDeepSeekV31Methods});
  return cell;
}

}  // namespace

// Makes the parser type first, then adds the classes in a fixed order and ends with the V4 ones,
// whose result becomes its own. The first failure returns -1 at once; classes added before it are
// not removed here.
int register_deepseek_classes(PyObject* module) {
  deepseek_parser_class().type_object_or_panic();
  if (register_class(module, deepseek_parser_class()) < 0) return -1;
  if (register_class(module, deepseek_v3_class()) < 0) return -1;
  if (register_class(module, deepseek_r1_class()) < 0) return -1;
  if (register_class(module, deepseek_v31_class()) < 0) return -1;
  return register_deepseek_v4_classes(module);
}

}  // namespace wkz::py
