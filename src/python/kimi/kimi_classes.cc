// KimiK2 and KimiK25, the renderer classes of the Kimi chat format, and
// _KimiParser, the class of the parsers both hand out. Both are configuration
// layers over the shared Kimi tokenizers; every render and parse operation is
// inherited from _RendererBase.
#include <memory>

#include "formats/kimi/k2.h"
#include "media/image/image_tokenizer.h"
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

// The renderer classes take this as their module and the parser class takes kNativeModule. Pickle
// stores the class in a __reduce__ result by module and name, so KimiK2 and KimiK25 have to be
// importable from the module named here.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
constexpr const char* kNativeModule = "wkz_renderers._wkz_renderers";
// These names are arrays with static storage, not pointers, because they serve as template
// arguments, where a string literal is not allowed. The name given to a class's dealloc and the
// one given to check_family_threads for it are the same constant.
constexpr const char kKimiK2Name[] = "_wkz_renderers::kimi::PyKimiRenderer";
constexpr const char kKimiK25Name[] = "_wkz_renderers::kimi::PyKimiK25Renderer";
constexpr const char kKimiParserName[] = "_wkz_renderers::parser::PyKimiParser";

// Read only by __reduce__.
struct KimiK2Fields {
  bool strip_thinking_from_history;
};
// Members stand in the order of the constructor's parameters. kimi_k25_new fills them by position,
// and since both are bool, swapping them here would still compile but exchange the two settings in
// every pickle.
struct KimiK25Fields {
  bool support_thinking;
  bool strip_thinking_from_history;
};

// The cell is a function-local static, set up on the first call and shared by later ones. The spec
// names no constructor: its instances come from make_kimi_parser, and basicsize has to agree with
// the ParserObject that new_parser_object fills and the dealloc tears down.
TypeCell& kimi_parser_class() {
  static TypeCell cell(ClassSpec{.name = "_KimiParser",
                                 .module = kNativeModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kKimiParserName>>});
  return cell;
}

// Both renderer constructors put this function in their payload, which is how a shared renderer
// base can hand out parsers of the Kimi class. The session is moved into the new object, so the
// caller's is spent afterwards.
PyObject* make_kimi_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(kimi_parser_class(), std::move(session), converter);
}

// Arguments are checked before the tokenizer is fetched, so a bad call fails without that work.
// Each later step returns null at the first failure, and the Ref and handle objects release what
// was built so far.
PyObject* kimi_k2_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Parameter kParams[] = {kStripThinkingFromHistory};
  static constexpr Signature kSignature{"KimiK2", "__new__", kParams};
  // One slot for each entry of kParams, in the same order; a new parameter needs a larger array as
  // well as its own conversion.
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // This default stands when the argument is omitted. It has to agree with the signature in the
  // class's doc text, which states it separately.
  bool strip = true;
  if (!kStripThinkingFromHistory.convert_if_given(slots[0], strip)) return nullptr;

  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::kimi_k2_thinking_tokenizer());
  if (!shared) return nullptr;
  // new_tokenizer_object fills this handle through its last argument, so it is used only after the
  // null check. The renderer then takes the handle, while the payload keeps the Python tokenizer
  // object.
  ChatTokenizerHandle handle;
  Ref tokenizer = Ref::steal(new_tokenizer_object(kimi_k2_thinking_tokenizer_class(), shared, &handle));
  if (!tokenizer) return nullptr;
  auto renderer = std::make_unique<kimi::KimiK2Renderer>(std::move(handle), strip);
  PyRenderer payload{std::move(renderer), std::move(tokenizer), parse_failure_to_value_error, make_kimi_parser};
  // The flag is stored a second time beside the payload, so that __reduce__ can repeat it without
  // asking the renderer.
  return new_family_renderer_object(type, std::move(payload), KimiK2Fields{strip});
}

// Follows the steps of kimi_k2_new with the K2.5 tokenizer, a second flag and an image tokenizer.
// Slot 0 is support_thinking and slot 1 is strip_thinking_from_history, as kParams orders them.
PyObject* kimi_k25_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kSupportThinking{"support_thinking", kOptional};
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Parameter kParams[] = {kSupportThinking, kStripThinkingFromHistory};
  static constexpr Signature kSignature{"KimiK25", "__new__", kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  bool support = true;
  bool strip = true;
  if (!kSupportThinking.convert_if_given(slots[0], support)) return nullptr;
  if (!kStripThinkingFromHistory.convert_if_given(slots[1], strip)) return nullptr;

  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::kimi_k2_5_tokenizer());
  if (!shared) return nullptr;
  ChatTokenizerHandle handle;
  Ref tokenizer = Ref::steal(new_tokenizer_object(kimi_k25_tokenizer_class(), shared, &handle));
  if (!tokenizer) return nullptr;
  // The renderer is configured as a temporary, and the result of with_image_tokenizer initialises
  // the heap object. The handle is moved from here, so nothing below may use it.
  auto renderer = std::make_unique<kimi::KimiK25Renderer>(
      kimi::KimiK25Renderer(std::move(handle), support, strip)
          .with_image_tokenizer(std::make_shared<const media::NavitImageTokenizer>()));
  PyRenderer payload{std::move(renderer), std::move(tokenizer), parse_failure_to_value_error, make_kimi_parser};
  return new_family_renderer_object(type, std::move(payload), KimiK25Fields{support, strip});
}

// The presets call the class they were invoked on with fixed positional
// arguments, so a subclass-free class still builds through its constructor.
PyObject* kimi_k2_preserve_thinking_history(PyObject* cls, PyObject*) {
  // Py_False lands in strip_thinking_from_history, the sole parameter; the null pointer ends the
  // argument list.
  return PyObject_CallFunctionObjArgs(cls, Py_False, nullptr);
}

// Gives support_thinking=False and strip_thinking_from_history=True. Both presets of this class
// rely on the order of kParams in kimi_k25_new; reordering the parameters there would swap the
// meaning of these calls without an error.
PyObject* kimi_k25_disable_thinking(PyObject* cls, PyObject*) {
  return PyObject_CallFunctionObjArgs(cls, Py_False, Py_True, nullptr);
}

PyObject* kimi_k25_preserve_thinking_history(PyObject* cls, PyObject*) {
  return PyObject_CallFunctionObjArgs(cls, Py_True, Py_False, nullptr);
}

// Builds the pair (class, arguments) that pickle and copy use to call the class again. A KimiK25
// made by disable_thinking gives (KimiK25, (False, True)), so the values must come in the
// constructor's positional order.
PyObject* reduce_with(PyObject* self, std::initializer_list<bool> values) {
  Ref arguments = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!arguments) return nullptr;
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over the reference it is given, so the items need no release here.
  for (bool value : values) PyTuple_SET_ITEM(arguments.get(), i++, Convert<bool>::to_py(value));
  // PyTuple_Pack adds its own references to the class and the tuple, which lets the Ref drop its
  // share on return.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// The thread check comes first, before the object's borrow state or fields are touched. The shared
// borrow then lasts until the return, so it covers the read of the fields; if it cannot be had,
// the call fails with null.
PyObject* kimi_k2_reduce(PyObject* self, PyObject*) {
  check_family_threads<KimiK2Fields, kKimiK2Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const KimiK2Fields& fields = family_fields<KimiK2Fields>(self);
  return reduce_with(self, {fields.strip_thinking_from_history});
}

PyObject* kimi_k25_reduce(PyObject* self, PyObject*) {
  check_family_threads<KimiK25Fields, kKimiK25Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const KimiK25Fields& fields = family_fields<KimiK25Fields>(self);
  // The order matches kParams in kimi_k25_new, since these values become positional arguments.
  return reduce_with(self, {fields.support_thinking, fields.strip_thinking_from_history});
}

// The presets carry kClassMethod, so they receive the class as first argument and can call it;
// __reduce__ has no such flag and receives the instance. The text before the "--" line is what
// Python shows as the method's signature.
const PyMethodDef kKimiK2Methods[] = {
    method<kimi_k2_preserve_thinking_history>("preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n"
                                              "The Kimi K2 renderer that keeps earlier turns' thinking "
                                              "(strip_thinking_from_history=False).",
                                              kClassMethod),
    method<kimi_k2_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

const PyMethodDef kKimiK25Methods[] = {
    method<kimi_k25_disable_thinking>("disable_thinking", "disable_thinking($cls)\n--\n\n"
                                      "The Kimi K2.5 renderer without thinking (support_thinking=False).", kClassMethod),
    method<kimi_k25_preserve_thinking_history>("preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n"
                                               "The Kimi K2.5 renderer that keeps earlier turns' thinking "
                                               "(strip_thinking_from_history=False).",
                                               kClassMethod),
    method<kimi_k25_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// basicsize, dealloc and the object made by kimi_k2_new must all use KimiK2Fields, or memory would
// be laid out one way and torn down another. As the class cannot be subclassed, the type that
// reduce_with reads from an instance is this one.
TypeCell& kimi_k2_class() {
  static TypeCell cell(ClassSpec{
      .name = "KimiK2",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "KimiK2(strip_thinking_from_history=True)\n--\n\n"
             "Renderer of the Kimi K2 chat format (Kimi K2 Thinking tokenizer).\n\n"
             "A default system turn opens every conversation that does not begin with a\n"
             "system message. With strip_thinking_from_history, thinking before the last\n"
             "plain answer is left out. render_for_sft trains only the last action, and\n"
             "only when the conversation ends with a model message.",
      .basicsize = sizeof(FamilyRendererObject<KimiK2Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<KimiK2Fields, kKimiK2Name>>,
      .constructor = wrap<kimi_k2_new>,
      .methods = kKimiK2Methods});
  return cell;
}

// Built like kimi_k2_class, with KimiK25Fields as the type that basicsize, dealloc and
// kimi_k25_new have to share.
TypeCell& kimi_k25_class() {
  static TypeCell cell(ClassSpec{
      .name = "KimiK25",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "KimiK25(support_thinking=True, strip_thinking_from_history=True)\n--\n\n"
             "Renderer of the Kimi K2.5 chat format (Kimi K2.5 tokenizer), with images.\n\n"
             "Images are media blocks whose token count follows the Navit patch geometry.\n"
             "Without support_thinking every think block is empty. render_for_sft trains\n"
             "every action; image tokens weigh nothing.",
      .basicsize = sizeof(FamilyRendererObject<KimiK25Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<KimiK25Fields, kKimiK25Name>>,
      .constructor = wrap<kimi_k25_new>,
      .methods = kKimiK25Methods});
  return cell;
}

}  // namespace

// Creates the parser type up front, then adds the three classes to the module. The first failure
// ends registration with -1, and classes added before it are not taken out again here.
int register_kimi_classes(PyObject* module) {
  kimi_parser_class().type_object_or_panic();
  if (register_class(module, kimi_parser_class()) < 0) return -1;
  if (register_class(module, kimi_k2_class()) < 0) return -1;
  return register_class(module, kimi_k25_class());
}

}  // namespace wkz::py
