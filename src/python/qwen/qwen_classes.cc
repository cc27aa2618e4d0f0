// The renderer classes of the Qwen formats (Qwen3, Qwen35, Qwen38, Nemotron3)
// and _Qwen3Parser, the class of the parsers they all hand out. Each renderer
// class is a configuration layer: its constructor checks its arguments,
// condenses them into QwenRendererOptions, picks the shared tokenizer and the
// image geometry, and builds a QwenRenderer; every render and parse operation
// is inherited from _RendererBase.
#include <optional>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "formats/qwen/image_tokenizer.h"
#include "formats/qwen/renderer.h"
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

using qwen::QwenDialect;
using qwen::QwenRendererOptions;
using qwen::QwenThinkingMode;

// Home of the four public renderer classes. The parser class uses the native module below, as
// callers receive parsers from a renderer and do not construct them.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
constexpr const char* kNativeModule = "wkz_renderers._wkz_renderers";
// Arrays with static storage, because they are template arguments. The same name goes to a class's
// deallocator and to the thread check in its methods, so the two must be kept paired with the
// right fields type.
constexpr const char kQwen3Name[] = "_wkz_renderers::qwen3::PyQwen3Renderer";
constexpr const char kQwen35Name[] = "_wkz_renderers::qwen35::PyQwen35Renderer";
constexpr const char kQwen38Name[] = "_wkz_renderers::qwen38::PyQwen38Renderer";
constexpr const char kNemotron3Name[] = "_wkz_renderers::nemotron3::PyNemotron3Renderer";
constexpr const char kQwenParserName[] = "_wkz_renderers::parser::PyQwenParser";

// Instruction texts for two of the three Qwen38 efforts. "medium" has no text at all, so it leaves
// the prompt without an effort instruction.
constexpr std::string_view kQwen38LowText =
    "Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the conclusion "
    "without unnecessary elaboration.";
constexpr std::string_view kQwen38XhighText =
    "Reasoning effort is set to xhigh. Please think carefully through the task, validate key assumptions, consider "
    "plausible alternatives, and prioritize correctness, consistency, and clarity in the final answer.";
// Both texts begin with two newlines, which set them off from the user turn they are appended to.
constexpr std::string_view kNemotronLowText = "\n\n{reasoning effort: low}";
// The wording differs from the argument: Python callers ask for "medium" on the ultra model, and
// the prompt then says "efficient".
constexpr std::string_view kNemotronUltraText = "\n\n{reasoning effort: efficient}";

// The constructor arguments, kept for __reduce__ and the getter only.
struct Qwen3Fields {
  // The constructor fills this struct by position, and its members are all bool, so swapping two
  // of them would still compile and silently exchange the defaults.
  bool strip_thinking_from_history;
  bool support_thinking;
  bool prefix_empty_thinking;
  bool vision;
};
// Holds what the caller passed, not the derived thinking mode, so that __reduce__ can repeat the
// constructor call.
struct Qwen35Fields {
  bool strip_thinking_from_history;
  bool enable_thinking;
};
// Keeps the effort word and not the instruction text. The word survives even when thinking is off
// and no instruction is sent.
struct Qwen38Fields {
  std::string reasoning_effort;
  bool support_thinking;
  bool strip_thinking_from_history;
};
// Here the effort is optional: nullopt stands for Python's None, which is the default and adds no
// text.
struct Nemotron3Fields {
  bool strip_thinking_from_history;
  bool ultra;
  std::optional<std::string> reasoning_effort;
  bool support_thinking;
};

// The spec names a base, a size and a deallocator but no constructor: instances come from
// make_qwen_parser. The four renderer classes share this one parser class.
TypeCell& qwen_parser_class() {
  static TypeCell cell(ClassSpec{.name = "_Qwen3Parser",
                                 .module = kNativeModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kQwenParserName>>});
  return cell;
}

// Stored as a callback in each renderer's payload, so the shared base class can create this
// format's parser without knowing the class. The session is moved into the new object.
PyObject* make_qwen_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(qwen_parser_class(), std::move(session), converter);
}

// Builds the message as a str object and not through a format string, so percent signs in text
// quoted from the caller stay as they are. The null result lets callers write `return
// raise_value_error(...)`.
PyObject* raise_value_error(const std::string& text) {
  Ref message = Ref::steal(new_str(text));
  // When the str cannot be made, that error is already pending and replaces the intended
  // ValueError.
  if (!message) return nullptr;
  // PyErr_SetObject takes its own reference to the message, so `message` can release its reference
  // on return.
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// Makes a new tokenizer for each renderer that asks. It is shared as const, so holders of the
// handle cannot change it.
chat::ImageTokenizerHandle default_image_tokenizer() { return std::make_shared<const qwen::QwenVlImageTokenizer>(); }

// Tokenizer object, renderer and payload, then the object of `type`. Null with
// the error set; everything built so far is released.
template <class Own>
PyObject* build_qwen_renderer(PyTypeObject* type, const ChatTokenizerHandle& shared, TypeCell& tokenizer_class,
                              QwenRendererOptions options, chat::ImageTokenizerHandle image_tokenizer, Own&& own) {
  // Checked here so that the constructors can pass the tokenizer lookup's result straight on
  // without testing it themselves.
  if (!shared) return nullptr;
  ChatTokenizerHandle handle;
  // Besides returning the Python object this call fills `handle`, and the renderer is built on
  // that handle rather than on `shared`. The null test below therefore has to come before the
  // handle is moved.
  Ref tokenizer = Ref::steal(new_tokenizer_object(tokenizer_class, shared, &handle));
  if (!tokenizer) return nullptr;
  qwen::QwenRenderer renderer(std::move(handle), std::move(options));
  // A null image tokenizer leaves the renderer as constructed. Otherwise the rvalue call consumes
  // the renderer and the result is assigned back to the same variable.
  if (image_tokenizer) renderer = std::move(renderer).with_image_tokenizer(std::move(image_tokenizer));
  // The payload owns the renderer as const and holds a reference to the tokenizer object. The last
  // two entries are functions: the converter for parse failures and the factory for this format's
  // parser.
  PyRenderer payload{std::make_unique<const qwen::QwenRenderer>(std::move(renderer)), std::move(tokenizer),
                     parse_failure_to_value_error, make_qwen_parser};
  // `own` is the struct of constructor arguments. It is forwarded last, after the steps that can
  // fail before the object is made.
  return new_family_renderer_object(type, std::move(payload), std::forward<Own>(own));
}

// Binds the arguments, checks them, reduces three flags to one thinking mode and hands over to
// build_qwen_renderer. The class methods call the class, so presets pass through these checks too.
PyObject* qwen3_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Arg<bool> kSupportThinking{"support_thinking", kOptional};
  static constexpr Arg<bool> kPrefixEmptyThinking{"prefix_empty_thinking", kOptional};
  static constexpr Arg<bool> kVision{"vision", kOptional};
  // This order is the positional order seen from Python. The slot indexes below, the calls in
  // qwen3_preset and the tuple in qwen3_reduce all depend on it, so a new parameter has to be
  // added in each place.
  static constexpr Parameter kParams[] = {kStripThinkingFromHistory, kSupportThinking, kPrefixEmptyThinking, kVision};
  static constexpr Signature kSignature{"Qwen3", "__new__", kParams};
  PyObject* slots[4];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // The defaults, in field order: strip and support_thinking on, prefix_empty_thinking and vision
  // off. Omitted arguments keep them, so they have to match the signature in the class docstring.
  Qwen3Fields f{true, true, false, false};
  if (!kStripThinkingFromHistory.convert_if_given(slots[0], f.strip_thinking_from_history)) return nullptr;
  if (!kSupportThinking.convert_if_given(slots[1], f.support_thinking)) return nullptr;
  if (!kPrefixEmptyThinking.convert_if_given(slots[2], f.prefix_empty_thinking)) return nullptr;
  if (!kVision.convert_if_given(slots[3], f.vision)) return nullptr;
  // An empty thinking block is still a thinking block, so it contradicts support_thinking=False.
  // The pair is refused rather than one flag winning silently.
  if (!f.support_thinking && f.prefix_empty_thinking) {
    return raise_value_error("prefix_empty_thinking requires support_thinking=True");
  }
  // The order of the tests sets the priority. With vision=True alone the mode is kOpened; adding
  // prefix_empty_thinking=True makes it kEmptyBlock, and adding support_thinking=False instead
  // makes it kDisabled. With the defaults it stays kEnabled.
  QwenThinkingMode mode = QwenThinkingMode::kEnabled;
  if (!f.support_thinking) {
    mode = QwenThinkingMode::kDisabled;
  } else if (f.prefix_empty_thinking) {
    mode = QwenThinkingMode::kEmptyBlock;
  } else if (f.vision) {
    mode = QwenThinkingMode::kOpened;
  }
  // Filled by position: dialect, thinking mode, history stripping and effort text. Qwen3 has no
  // effort setting, so the last is nullopt.
  QwenRendererOptions options{QwenDialect::kQwen3, mode, f.strip_thinking_from_history, std::nullopt};
  // Fetched after the arguments have been checked, so a wrong argument is reported without
  // touching the tokenizer.
  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::qwen3_tokenizer());
  // f.vision is read in the same call that passes std::move(f). The order of evaluation does not
  // matter, since std::move is a cast and the struct is moved from inside the callee.
  return build_qwen_renderer(type, shared, qwen3_tokenizer_class(), std::move(options),
                             f.vision ? default_image_tokenizer() : nullptr, std::move(f));
}

// Two flags and no conflicting combinations, so nothing needs checking beyond the types. Image
// support is not optional here: the image tokenizer is passed unconditionally.
PyObject* qwen35_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Arg<bool> kEnableThinking{"enable_thinking", kOptional};
  static constexpr Parameter kParams[] = {kStripThinkingFromHistory, kEnableThinking};
  static constexpr Signature kSignature{"Qwen35", "__new__", kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  Qwen35Fields f{true, true};
  if (!kStripThinkingFromHistory.convert_if_given(slots[0], f.strip_thinking_from_history)) return nullptr;
  if (!kEnableThinking.convert_if_given(slots[1], f.enable_thinking)) return nullptr;
  // One flag chooses between two modes: prompts open a thinking block, or carry an empty one. The
  // kEnabled and kDisabled modes of Qwen3 are not reachable from this class.
  QwenRendererOptions options{QwenDialect::kQwen35,
                              f.enable_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kEmptyBlock,
                              f.strip_thinking_from_history, std::nullopt};
  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::qwen35_tokenizer());
  return build_qwen_renderer(type, shared, qwen35_tokenizer_class(), std::move(options), default_image_tokenizer(),
                             std::move(f));
}

// Differs from the other constructors in putting reasoning_effort first and in keeping earlier
// thinking by default.
PyObject* qwen38_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<std::string> kReasoningEffort{"reasoning_effort", kOptional};
  static constexpr Arg<bool> kSupportThinking{"support_thinking", kOptional};
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Parameter kParams[] = {kReasoningEffort, kSupportThinking, kStripThinkingFromHistory};
  static constexpr Signature kSignature{"Qwen38", "__new__", kParams};
  PyObject* slots[3];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // The default effort is "xhigh", so a plain Qwen38() adds an instruction to its prompts, while
  // the "medium" preset does not.
  Qwen38Fields f{"xhigh", true, false};
  if (!kReasoningEffort.convert_if_given(slots[0], f.reasoning_effort)) return nullptr;
  if (!kSupportThinking.convert_if_given(slots[1], f.support_thinking)) return nullptr;
  if (!kStripThinkingFromHistory.convert_if_given(slots[2], f.strip_thinking_from_history)) return nullptr;
  // Maps the word to its text. "low" and "xhigh" get one, "medium" passes the last test and leaves
  // this empty, and any other word, for example "high", raises. The comparison is exact, so "Low"
  // is refused as well.
  std::optional<std::string> effort_text;
  if (f.reasoning_effort == "low") {
    effort_text = std::string(kQwen38LowText);
  } else if (f.reasoning_effort == "xhigh") {
    effort_text = std::string(kQwen38XhighText);
  } else if (f.reasoning_effort != "medium") {
    return raise_value_error("Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got " +
                             debug_quoted(f.reasoning_effort));
  }
  // Runs after the check, so an invalid effort raises even with thinking off. With ("low", False)
  // the text is dropped, but f.reasoning_effort stays "low" and __reduce__ returns it.
  if (!f.support_thinking) effort_text.reset();
  QwenRendererOptions options{QwenDialect::kQwen38,
                              f.support_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kEmptyBlock,
                              f.strip_thinking_from_history, std::move(effort_text)};
  // Uses the Qwen35 tokenizer and tokenizer class: the two formats differ in dialect and options,
  // not in vocabulary.
  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::qwen35_tokenizer());
  return build_qwen_renderer(type, shared, qwen35_tokenizer_class(), std::move(options), default_image_tokenizer(),
                             std::move(f));
}

// One class for two models: `ultra` selects the dialect and also which effort word is accepted.
PyObject* nemotron3_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Arg<bool> kUltra{"ultra", kOptional};
  static constexpr Arg<std::optional<std::string>> kReasoningEffort{"reasoning_effort", kOptional};
  static constexpr Arg<bool> kSupportThinking{"support_thinking", kOptional};
  static constexpr Parameter kParams[] = {kStripThinkingFromHistory, kUltra, kReasoningEffort, kSupportThinking};
  static constexpr Signature kSignature{"Nemotron3", "__new__", kParams};
  PyObject* slots[4];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  // nullopt is the default effort. An explicit None is accepted too, because the parameter's type
  // is an optional string.
  Nemotron3Fields f{true, false, std::nullopt, true};
  if (!kStripThinkingFromHistory.convert_if_given(slots[0], f.strip_thinking_from_history)) return nullptr;
  if (!kUltra.convert_if_given(slots[1], f.ultra)) return nullptr;
  if (!kReasoningEffort.convert_if_given(slots[2], f.reasoning_effort)) return nullptr;
  if (!kSupportThinking.convert_if_given(slots[3], f.support_thinking)) return nullptr;
  // Stays empty for None. Each model accepts a single word: "medium" with ultra=True and "low"
  // without it. Nemotron3(reasoning_effort="medium") therefore raises, as "medium" belongs to the
  // ultra model.
  std::optional<std::string> effort_text;
  if (f.reasoning_effort) {
    if (f.ultra) {
      if (*f.reasoning_effort != "medium") {
        return raise_value_error("Nemotron 3 Ultra reasoning_effort must be 'medium' or None, got " +
                                 debug_quoted(*f.reasoning_effort));
      }
      effort_text = std::string(kNemotronUltraText);
    } else {
      if (*f.reasoning_effort != "low") {
        return raise_value_error("standard Nemotron 3 reasoning_effort must be 'low' or None, got " +
                                 debug_quoted(*f.reasoning_effort));
      }
      effort_text = std::string(kNemotronLowText);
    }
  }
  // Both dialects go on to the same tokenizer, so `ultra` affects the prompt format and not the
  // token ids' vocabulary.
  QwenRendererOptions options{f.ultra ? QwenDialect::kNemotron3Ultra : QwenDialect::kNemotron3,
                              f.support_thinking ? QwenThinkingMode::kOpened : QwenThinkingMode::kEmptyBlock,
                              f.strip_thinking_from_history, std::move(effort_text)};
  ChatTokenizerHandle shared = tokenizer_result_to_py(tokenizers::nemotron3_tokenizer());
  // Null for the image tokenizer: this class attaches no image geometry, unlike Qwen35 and Qwen38.
  return build_qwen_renderer(type, shared, nemotron3_tokenizer_class(), std::move(options), nullptr, std::move(f));
}

// Returns a new reference, as a getter must. Py_True and Py_False are borrowed globals, so one
// reference is added and then released to the caller.
PyObject* py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False).release(); }

// Presets taking the class's strip_thinking_from_history and calling the class
// with fixed values around it.
template <const char* Class, const char* Preset, class Call>
PyObject* strip_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool default_strip,
                       Call&& call) {
  // Repeats the constructor's parameter, so that a preset accepts it by position or by keyword and
  // reports errors under its own class and preset name.
  static constexpr Arg<bool> kStripThinkingFromHistory{"strip_thinking_from_history", kOptional};
  static constexpr Parameter kParams[] = {kStripThinkingFromHistory};
  static constexpr Signature kSignature{Class, Preset, kParams};
  PyObject* slots[1];
  // Class methods get an argument array, a count and a tuple of keyword names, whereas the
  // constructors get a tuple and a dict; hence the other overload of bind_arguments.
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  // The default comes from the caller because the classes differ: true for Qwen3 and Qwen35, false
  // for Qwen38. It should match the class's constructor.
  bool strip = default_strip;
  if (!kStripThinkingFromHistory.convert_if_given(slots[0], strip)) return nullptr;
  // `call` receives the class and the resolved flag and makes the actual constructor call, so its
  // result, null included, is passed back unchanged.
  return call(cls, strip);
}

// Arrays again, so that they can be template arguments. kLow, kMedium and kXhigh serve both as
// preset names and as effort words, so changing one changes the method name in errors and the
// value given to the constructor.
constexpr char kQwen3Class[] = "Qwen3";
constexpr char kQwen35Class[] = "Qwen35";
constexpr char kQwen38Class[] = "Qwen38";
constexpr char kNemotron3Class[] = "Nemotron3";
constexpr char kInstruct[] = "instruct";
constexpr char kVision[] = "vision";
constexpr char kVisionInstruct[] = "vision_instruct";
constexpr char kDisableThinking[] = "disable_thinking";
constexpr char kLow[] = "low";
constexpr char kMedium[] = "medium";
constexpr char kXhigh[] = "xhigh";

// Instantiated once per preset, with the fixed flags compiled in. For "vision" the call becomes
// Qwen3(strip, True, False, True).
template <const char* Preset, bool SupportThinking, bool PrefixEmpty, bool Vision>
PyObject* qwen3_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return strip_preset<kQwen3Class, Preset>(cls, args, nargs, kwnames, true, [](PyObject* c, bool strip) {
    // Arguments go by position, in the order of qwen3_new. The list must end in nullptr, and the
    // Python booleans are passed as borrowed references, which the call does not take over.
    return PyObject_CallFunctionObjArgs(c, strip ? Py_True : Py_False, SupportThinking ? Py_True : Py_False,
                                        PrefixEmpty ? Py_True : Py_False, Vision ? Py_True : Py_False, nullptr);
  });
}

// The one Qwen35 preset, so it is a plain function and not a template.
PyObject* qwen35_disable_thinking(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return strip_preset<kQwen35Class, kDisableThinking>(cls, args, nargs, kwnames, true, [](PyObject* c, bool strip) {
    // The second argument is enable_thinking, fixed to False, which selects the empty thinking
    // block.
    return PyObject_CallFunctionObjArgs(c, strip ? Py_True : Py_False, Py_False, nullptr);
  });
}

// `Preset` names the method in error messages and `Effort` is the value passed on. They are
// separate because disable_thinking needs an effort that is not its own name.
template <const char* Preset, const char* Effort, bool SupportThinking>
PyObject* qwen38_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The return type is spelled out because one path returns nullptr and the other a PyObject*,
  // from which a lambda cannot deduce a single type.
  return strip_preset<kQwen38Class, Preset>(cls, args, nargs, kwnames, false, [](PyObject* c, bool strip) -> PyObject* {
    // The Ref keeps the str alive through the call and releases it afterwards on success and
    // failure alike.
    Ref effort = Ref::steal(new_str(Effort));
    if (!effort) return nullptr;
    // Here the effort goes first and strip last, following the order of qwen38_new; the Qwen3
    // presets have strip first.
    return PyObject_CallFunctionObjArgs(c, effort.get(), SupportThinking ? Py_True : Py_False,
                                        strip ? Py_True : Py_False, nullptr);
  });
}

// These presets take no arguments, as history stripping is fixed by the preset itself: two of them
// exist just to turn it off.
template <const char* Preset, bool Strip, bool Ultra, const char* Effort, bool SupportThinking>
PyObject* nemotron3_preset(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An empty signature is still bound, so that a call with arguments is judged by the same code as
  // the other methods and reported under the preset's name.
  static constexpr Signature kSignature{kNemotron3Class, Preset, {}};
  if (!bind_arguments(kSignature, args, nargs, kwnames, std::span<PyObject*>())) return nullptr;
  // Starts as None with a reference of its own, so the Ref can release it like the str that may
  // replace it.
  Ref effort = Ref::borrow(Py_None);
  // Decided at compile time: for presets instantiated with kNoEffort the str is not built and None
  // is passed, so new_str is not handed a null pointer.
  if constexpr (Effort != nullptr) {
    effort = Ref::steal(new_str(Effort));
    if (!effort) return nullptr;
  }
  return PyObject_CallFunctionObjArgs(cls, Strip ? Py_True : Py_False, Ultra ? Py_True : Py_False, effort.get(),
                                      SupportThinking ? Py_True : Py_False, nullptr);
}

// More preset names as template arguments. Only kUltra's value repeats a constructor parameter
// name; the effort words are the ones defined above.
constexpr char kUltra[] = "ultra";
constexpr char kUltraMedium[] = "ultra_medium";
constexpr char kUltraDisableThinking[] = "ultra_disable_thinking";
constexpr char kPreserve[] = "preserve_thinking_history";
constexpr char kUltraPreserve[] = "ultra_preserve_thinking_history";
// A named null pointer, which unlike a string literal is a valid template argument. It tells
// nemotron3_preset to pass None.
constexpr const char* kNoEffort = nullptr;

// __reduce__: (type(self), stored arguments in signature order).
PyObject* reduce_pair(PyObject* self, Ref arguments) {
  // Accepts a null tuple so that callers can nest PyTuple_Pack in the call; the error it raised is
  // then passed on.
  if (!arguments) return nullptr;
  // PyTuple_Pack takes its own references to both items, so the Ref still releases its reference
  // to `arguments`. pickle and copy call the first item with the second to rebuild the object.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// The thread check comes first, then the borrow, and the fields are read under it. The tuple
// follows the order of kParams in qwen3_new: Qwen3.vision() reduces to (Qwen3, (True, True, False,
// True)).
PyObject* qwen3_reduce(PyObject* self, PyObject*) {
  check_family_threads<Qwen3Fields, kQwen3Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const Qwen3Fields& f = family_fields<Qwen3Fields>(self);
  return reduce_pair(self, Ref::steal(PyTuple_Pack(4, f.strip_thinking_from_history ? Py_True : Py_False,
                                                   f.support_thinking ? Py_True : Py_False,
                                                   f.prefix_empty_thinking ? Py_True : Py_False,
                                                   f.vision ? Py_True : Py_False)));
}

// Two values in the order of qwen35_new. A renderer from disable_thinking() reduces to (Qwen35,
// (True, False)), so the preset's name is not kept, just its effect.
PyObject* qwen35_reduce(PyObject* self, PyObject*) {
  check_family_threads<Qwen35Fields, kQwen35Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const Qwen35Fields& f = family_fields<Qwen35Fields>(self);
  return reduce_pair(self, Ref::steal(PyTuple_Pack(2, f.strip_thinking_from_history ? Py_True : Py_False,
                                                   f.enable_thinking ? Py_True : Py_False)));
}

// The effort leads the tuple, as it does in qwen38_new. Rebuilding goes through the constructor,
// which checks the word again and derives the instruction text anew.
PyObject* qwen38_reduce(PyObject* self, PyObject*) {
  check_family_threads<Qwen38Fields, kQwen38Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const Qwen38Fields& f = family_fields<Qwen38Fields>(self);
  Ref effort = Ref::steal(new_str(f.reasoning_effort));
  // The new str may fail to allocate. Returning here matters because PyTuple_Pack would otherwise
  // meet the null as an item.
  if (!effort) return nullptr;
  return reduce_pair(self, Ref::steal(PyTuple_Pack(3, effort.get(), f.support_thinking ? Py_True : Py_False,
                                                   f.strip_thinking_from_history ? Py_True : Py_False)));
}

// Returns `ultra` next to the effort, and it needs both: the constructor judges the effort word by
// the ultra flag.
PyObject* nemotron3_reduce(PyObject* self, PyObject*) {
  check_family_threads<Nemotron3Fields, kNemotron3Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const Nemotron3Fields& f = family_fields<Nemotron3Fields>(self);
  // An unset effort becomes None, which the constructor accepts for that parameter. Both branches
  // yield an owned Ref, so the null test below can fail for the str alone.
  Ref effort = f.reasoning_effort ? Ref::steal(new_str(*f.reasoning_effort)) : Ref::borrow(Py_None);
  if (!effort) return nullptr;
  return reduce_pair(self, Ref::steal(PyTuple_Pack(4, f.strip_thinking_from_history ? Py_True : Py_False,
                                                   f.ultra ? Py_True : Py_False, effort.get(),
                                                   f.support_thinking ? Py_True : Py_False)));
}

// Reads the stored argument under the same thread check and borrow as __reduce__. The renderer got
// its own copy of the flag at construction, so this shows the setting and does not control it.
PyObject* qwen3_strip(PyObject* self, void*) {
  check_family_threads<Qwen3Fields, kQwen3Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  return py_bool(family_fields<Qwen3Fields>(self).strip_thinking_from_history);
}

// As qwen3_strip, but with the Qwen35 fields and name; the field struct and the name have to
// belong to the class the getter is listed in.
PyObject* qwen35_strip(PyObject* self, void*) {
  check_family_threads<Qwen35Fields, kQwen35Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  return py_bool(family_fields<Qwen35Fields>(self).strip_thinking_from_history);
}

// The three template flags are support_thinking, prefix_empty_thinking and vision.
// disable_thinking keeps support_thinking true, since the constructor refuses an empty block
// without it. The first docstring line up to "--" is CPython's text signature, from which inspect
// reads the parameters, so its defaults have to follow the code.
const PyMethodDef kQwen3Methods[] = {
    method<qwen3_preset<kInstruct, false, false, false>>(
        "instruct", "instruct($cls, strip_thinking_from_history=True)\n--\n\n"
        "The Qwen3 renderer without thinking support: reasoning renders as plain text and prompts open no "
        "thinking block (support_thinking=False).", kClassMethod),
    method<qwen3_preset<kVision, true, false, true>>("vision", "vision($cls, strip_thinking_from_history=True)\n--\n\n"
                                                     "The Qwen3 renderer with the Qwen VL image geometry (vision=True).",
                                                     kClassMethod),
    method<qwen3_preset<kVisionInstruct, false, false, true>>(
        "vision_instruct", "vision_instruct($cls, strip_thinking_from_history=True)\n--\n\n"
        "The Qwen3 renderer with the Qwen VL image geometry and without thinking support.", kClassMethod),
    method<qwen3_preset<kDisableThinking, true, true, false>>(
        "disable_thinking", "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n"
        "The Qwen3 renderer with thinking switched off: every prompt carries an empty thinking block "
        "(prefix_empty_thinking=True).",
        kClassMethod),
    method<qwen3_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// disable_thinking is a class method and __reduce__ an instance method, which is why just the
// first carries kClassMethod.
const PyMethodDef kQwen35Methods[] = {
    method<qwen35_disable_thinking>("disable_thinking",
                                    "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n"
                                    "The Qwen3.5 renderer whose prompts carry an empty thinking block "
                                    "(enable_thinking=False).",
                                    kClassMethod),
    method<qwen35_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// For the effort presets the method name and the effort word are the same array. disable_thinking
// passes kMedium, the effort without a text, and that is the word its renderer reports from
// __reduce__.
const PyMethodDef kQwen38Methods[] = {
    method<qwen38_preset<kLow, kLow, true>>("low", "low($cls, strip_thinking_from_history=False)\n--\n\n"
        "The Qwen3.8 renderer with reasoning_effort=\"low\".",
                                            kClassMethod),
    method<qwen38_preset<kMedium, kMedium, true>>("medium", "medium($cls, strip_thinking_from_history=False)\n--\n\n"
        "The Qwen3.8 renderer with reasoning_effort=\"medium\".",
                                                  kClassMethod),
    method<qwen38_preset<kXhigh, kXhigh, true>>("xhigh", "xhigh($cls, strip_thinking_from_history=False)\n--\n\n"
        "The Qwen3.8 renderer with reasoning_effort=\"xhigh\".",
                                                kClassMethod),
    method<qwen38_preset<kDisableThinking, kMedium, false>>(
        "disable_thinking", "disable_thinking($cls, strip_thinking_from_history=False)\n--\n\n"
        "The Qwen3.8 renderer without thinking: prompts carry an empty thinking block and no effort "
        "instruction (support_thinking=False).", kClassMethod),
    method<qwen38_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// The template arguments are preset name, strip, ultra, effort and support_thinking. The
// combinations respect the constructor's check: kLow stands with ultra false, kMedium with ultra
// true, and the others pass no effort.
const PyMethodDef kNemotron3Methods[] = {
    method<nemotron3_preset<kLow, true, false, kLow, true>>("low", "low($cls)\n--\n\n"
        "The standard Nemotron 3 renderer with reasoning_effort=\"low\".", kClassMethod),
    method<nemotron3_preset<kUltra, true, true, kNoEffort, true>>("ultra", "ultra($cls)\n--\n\n"
        "The Nemotron 3 Ultra renderer (ultra=True).", kClassMethod),
    method<nemotron3_preset<kUltraMedium, true, true, kMedium, true>>("ultra_medium", "ultra_medium($cls)\n--\n\n"
        "The Nemotron 3 Ultra renderer with reasoning_effort=\"medium\".",
                                                                      kClassMethod),
    method<nemotron3_preset<kDisableThinking, true, false, kNoEffort, false>>(
        "disable_thinking", "disable_thinking($cls)\n--\n\n"
        "The standard Nemotron 3 renderer without thinking (support_thinking=False).", kClassMethod),
    method<nemotron3_preset<kUltraDisableThinking, true, true, kNoEffort, false>>(
        "ultra_disable_thinking", "ultra_disable_thinking($cls)\n--\n\n"
        "The Nemotron 3 Ultra renderer without thinking (support_thinking=False).", kClassMethod),
    method<nemotron3_preset<kPreserve, false, false, kNoEffort, true>>(
        "preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n"
        "The standard Nemotron 3 renderer that keeps earlier turns' thinking (strip_thinking_from_history=False).", kClassMethod),
    method<nemotron3_preset<kUltraPreserve, false, true, kNoEffort, true>>(
        "ultra_preserve_thinking_history", "ultra_preserve_thinking_history($cls)\n--\n\n"
        "The Nemotron 3 Ultra renderer that keeps earlier turns' thinking (strip_thinking_from_history=False).", kClassMethod),
    method<nemotron3_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

// Read-only views of a constructor argument. The renderer is const once built, so a setter would
// have nothing to act on.
const PyGetSetDef kQwen3Properties[] = {property<qwen3_strip>("strip_thinking_from_history", "Whether earlier turns' thinking is left out of the rendered history (a constructor argument; read-only).")};
const PyGetSetDef kQwen35Properties[] = {property<qwen35_strip>("strip_thinking_from_history", "Whether earlier turns' thinking is left out of the rendered history (a constructor argument; read-only).")};

// The instance size covers the renderer base plus Qwen3Fields, and the deallocator is instantiated
// for the same struct, so the two must be changed together. The signature in the docstring repeats
// the defaults set in qwen3_new.
TypeCell& qwen3_class() {
  static TypeCell cell(ClassSpec{
      .name = "Qwen3",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Qwen3(strip_thinking_from_history=True, support_thinking=True, prefix_empty_thinking=False, "
             "vision=False)\n--\n\n"
             "Renderer of the Qwen3 chat format (JSON tool calls).\n\n"
             "support_thinking=False renders reasoning as plain text and opens no thinking\n"
             "block; prefix_empty_thinking=True puts an empty thinking block in every prompt\n"
             "(thinking switched off); vision=True attaches the Qwen VL image geometry and\n"
             "opens a thinking block in every prompt.",
      .basicsize = sizeof(FamilyRendererObject<Qwen3Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<Qwen3Fields, kQwen3Name>>,
      .constructor = wrap<qwen3_new>,
      .methods = kQwen3Methods,
      .properties = kQwen3Properties});
  return cell;
}

// Built like qwen3_class. The cell is created on first use and then reused, and the class is
// final, so Py_TYPE in reduce_pair yields this class itself.
TypeCell& qwen35_class() {
  static TypeCell cell(ClassSpec{
      .name = "Qwen35",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Qwen35(strip_thinking_from_history=True, enable_thinking=True)\n--\n\n"
             "Renderer of the Qwen3.5 chat format (XML tool calls, images).\n\n"
             "Prompts open a thinking block, or carry an empty one with\n"
             "enable_thinking=False.",
      .basicsize = sizeof(FamilyRendererObject<Qwen35Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<Qwen35Fields, kQwen35Name>>,
      .constructor = wrap<qwen35_new>,
      .methods = kQwen35Methods,
      .properties = kQwen35Properties});
  return cell;
}

// Qwen38Fields holds a std::string, so here the deallocator also has to run the struct's
// destructor and not merely free the memory.
TypeCell& qwen38_class() {
  static TypeCell cell(ClassSpec{
      .name = "Qwen38",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Qwen38(reasoning_effort=\"xhigh\", support_thinking=True, strip_thinking_from_history=False)\n--\n\n"
             "Renderer of the Qwen3.8 chat format.\n\n"
             "reasoning_effort is \"low\", \"medium\" or \"xhigh\"; \"low\" and \"xhigh\" add an\n"
             "instruction to the system message while thinking is supported.",
      .basicsize = sizeof(FamilyRendererObject<Qwen38Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<Qwen38Fields, kQwen38Name>>,
      .constructor = wrap<qwen38_new>,
      .methods = kQwen38Methods});
  return cell;
}

// Its fields hold an optional string. The docstring tells callers which effort belongs to which
// model, a rule that nemotron3_new enforces.
TypeCell& nemotron3_class() {
  static TypeCell cell(ClassSpec{
      .name = "Nemotron3",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "Nemotron3(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, "
             "support_thinking=True)\n--\n\n"
             "Renderer of the Nemotron 3 chat format.\n\n"
             "reasoning_effort may be \"low\" for the standard model and \"medium\" for the\n"
             "ultra model; it is appended to the last user turn.",
      .basicsize = sizeof(FamilyRendererObject<Nemotron3Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<Nemotron3Fields, kNemotron3Name>>,
      .constructor = wrap<nemotron3_new>,
      .methods = kNemotron3Methods});
  return cell;
}

}  // namespace

// Adds the parser class and the four renderer classes to the module. A failed registration returns
// -1 at once, with the classes after it not tried.
int register_qwen_classes(PyObject* module) {
  // Makes the parser type up front. Failure here panics instead of returning -1, and later parser
  // creation can count on the type being there.
  qwen_parser_class().type_object_or_panic();
  if (register_class(module, qwen_parser_class()) < 0) return -1;
  if (register_class(module, qwen3_class()) < 0) return -1;
  if (register_class(module, qwen35_class()) < 0) return -1;
  if (register_class(module, qwen38_class()) < 0) return -1;
  // The last result is returned directly, so success or failure of this call is the result of the
  // whole step.
  return register_class(module, nemotron3_class());
}

}  // namespace wkz::py
