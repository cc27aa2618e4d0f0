// DeepSeekV4 and DeepSeekV41: configuration layers over the one
// DeepSeekV4Renderer. They check their thinking mode and map their reasoning
// effort (named levels in two profiles for V4, a number from 1 to 100 for
// V4.1) onto the renderer's effort setting; every render and parse operation
// is inherited from _RendererBase, and parsers are _DeepSeekParser objects.
#include "python/deepseek/deepseek_v4_classes.h"

#include <memory>
#include <optional>
#include <string>

#include "core/debug_text.h"
#include "formats/deepseek/v4_renderer.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/doc_text.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/deepseek/deepseek_parser_class.h"
#include "python/render/renderer_object.h"
#include "python/tokenizers/tokenizer_py.h"

namespace wkz::py {
namespace {

using deepseek::DsmlDialect;
using deepseek::V4EffortSetting;

// Both constructors follow one path: bind the arguments to slots, convert them over the defaults
// held in a fields struct, check the words, build a tokenizer object, then move the renderer
// payload and the fields into the new Python object. The thinking mode and effort end up inside
// the renderer, while the fields keep what the caller asked for so that pickling can repeat the
// call. The chat presets call the class itself and so pass through the same constructor checks.
// Each class is described by a cell that is built on first use and added to the module by the
// registration function at the end.
constexpr const char* kRenderersModule = "wkz_renderers.renderers";
// An array and not a pointer like the module name above: it is used as a template argument, and a
// pointer to a string literal is not allowed there. Each name goes to both the thread check and
// the dealloc of its class, so the two must be changed together.
constexpr char kDeepSeekV4Name[] = "_wkz_renderers::deepseek::PyDeepSeekV4Renderer";
constexpr char kDeepSeekV41Name[] = "_wkz_renderers::deepseek::PyDeepSeekV41Renderer";

// The constructor arguments, read only by __reduce__: unpickling runs the
// constructor and its checks again.
struct DeepSeekV4Fields {
  // Stays nullopt when the caller gives no effort, and __reduce__ writes nullopt back as None.
  std::optional<std::string> reasoning_effort;
  // The initializers here are the constructor defaults: an omitted argument leaves them in place.
  std::string reasoning_effort_profile = "official";
  std::string thinking_mode = "thinking";
};
struct DeepSeekV41Fields {
  // Kept as an object because both a str and an int are accepted. DeepSeekV41("high") therefore
  // pickles the word "high" and not the number it maps to. The constructor always stores something
  // here, so __reduce__ can pack it without a null check.
  Ref reasoning_effort;  // the object as given; None when absent
  std::string thinking_mode = "thinking";
};

// The null result lets a constructor raise and return in one statement; helpers with another
// return type ignore it.
PyObject* raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// true for "thinking", false for "chat"; nullopt with ValueError otherwise.
std::optional<bool> parse_thinking_mode(const std::string& mode) {
  // The match is exact, so "Thinking" or "CHAT" is refused.
  if (mode == "thinking") return true;
  if (mode == "chat") return false;
  raise_value_error("thinking_mode must be 'thinking' or 'chat', got " + debug_quoted(mode));
  return std::nullopt;
}

using TokenizerBuilder = StatusOr<std::shared_ptr<const tokenizers::DeepSeekTokenizer>> (*)();

// The shared tokenizer and a new Python tokenizer object over it; false with
// the error set.
bool make_tokenizer(TokenizerBuilder shared_tokenizer, TypeCell& tokenizer_class, Ref& object,
                    ChatTokenizerHandle& handle) {
  // A failed tokenizer load becomes a Python error here, and the empty handle is the sign of it.
  ChatTokenizerHandle shared = tokenizer_result_to_py(shared_tokenizer());
  if (!shared) return false;
  // One call yields two things: the Python object that the payload keeps, and the handle that the
  // renderer is built on. A null result makes the Ref empty, which the return below reports as
  // false.
  object = Ref::steal(new_tokenizer_object(tokenizer_class, shared, &handle));
  return static_cast<bool>(object);
}

// The checks run in a fixed order: argument types, profile, thinking mode, tokenizer, effort word.
// With several bad arguments the caller sees the error of the first failing step, so a bad mode is
// reported before a bad effort.
PyObject* deepseek_v4_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<std::optional<std::string>> kReasoningEffort{"reasoning_effort", kOptional};
  static constexpr Arg<std::string> kReasoningEffortProfile{"reasoning_effort_profile", kOptional};
  static constexpr Arg<std::string> kThinkingMode{"thinking_mode", kOptional};
  static constexpr Parameter kParams[] = {kReasoningEffort, kReasoningEffortProfile, kThinkingMode};
  static constexpr Signature kSignature{"DeepSeekV4", "__new__", kParams};
  PyObject* slots[3];
  // Slots follow the order of kParams, and an omitted argument leaves its slot null, which
  // convert_if_given skips.
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  DeepSeekV4Fields fields;
  if (!kReasoningEffort.convert_if_given(slots[0], fields.reasoning_effort)) return nullptr;
  if (!kReasoningEffortProfile.convert_if_given(slots[1], fields.reasoning_effort_profile)) return nullptr;
  if (!kThinkingMode.convert_if_given(slots[2], fields.thinking_mode)) return nullptr;
  // The profile shrinks to one flag; a word that is neither of the two is refused just below, so a
  // false flag means "official" from there on.
  const bool preview = fields.reasoning_effort_profile == "preview";
  if (!preview && fields.reasoning_effort_profile != "official") {
    return raise_value_error("reasoning_effort_profile must be 'official' or 'preview', got " +
                             debug_quoted(fields.reasoning_effort_profile));
  }
  const std::optional<bool> thinking = parse_thinking_mode(fields.thinking_mode);
  if (!thinking) return nullptr;
  Ref tokenizer;
  ChatTokenizerHandle handle;
  if (!make_tokenizer(tokenizers::deepseek_v4_tokenizer, deepseek_v4_tokenizer_class(), tokenizer, handle)) {
    return nullptr;
  }
  // The profile goes in with the word because the accepted words differ between profiles. The word
  // is only read, since the fields still need it for pickling.
  const std::optional<V4EffortSetting> effort = deepseek::v4_effort_from_word(preview, fields.reasoning_effort);
  if (!effort) {
    // Dereferencing the word relies on an absent effort being mapped to a setting above, so that
    // only a given word can end up here.
    return raise_value_error("unsupported DeepSeek V4 reasoning effort " + debug_quoted(*fields.reasoning_effort));
  }
  // The handle and the tokenizer object are both moved out here and are not usable afterwards. The
  // last two members are functions: the error converter and the factory that makes the parsers
  // _DeepSeekParser objects.
  PyRenderer payload{deepseek::DeepSeekV4Renderer::create(std::move(handle), *thinking, *effort),
                     std::move(tokenizer), parse_failure_to_value_error, make_deepseek_parser};
  return new_family_renderer_object(type, std::move(payload), std::move(fields));
}

// The V4.1 effort of a given object: a str decides by its text; otherwise an
// unsigned 32-bit integer by the interpreter's integer conversion. Every
// unusable value raises the one ValueError.
std::optional<uint8_t> parse_v41_effort(PyObject* effort) {
  // An omitted argument arrives as a null pointer and is treated like an explicit None.
  if (!effort || effort == Py_None) return deepseek::v41_default_effort();
  std::optional<uint8_t> value;
  // The type is tested before any conversion, so the str "50" is looked up as a word and is not
  // read as the number 50.
  if (PyUnicode_Check(effort)) {
    std::string text;
    if (Convert<std::string>::from_py(effort, text)) value = deepseek::v41_effort_from_word(text);
  } else {
    uint32_t number = 0;
    // The number is checked at its full 32-bit width before it becomes a uint8_t. Narrowed first,
    // 300 would turn into 44 and look like a valid effort. A negative number already fails the
    // conversion.
    if (Convert<uint32_t>::from_py(effort, number)) value = deepseek::v41_effort_from_int(number);
  }
  if (!value) {
    // A failed conversion leaves its own exception pending, while an unknown word leaves none.
    // Clearing covers both, so a wrong type, an overflow and a bad word look the same to the
    // caller.
    PyErr_Clear();
    raise_value_error(std::string(deepseek::kV41EffortError));
  }
  return value;
}

// What parse_v41_effort reads: a str, an integer or None.
struct V41Effort {
  // The effort has no Arg<T> from which its type text could be derived, so the parameter table
  // points to this function instead.
  static std::string argument_type() {
    return Convert<std::string>::argument_type() + " | " + Convert<uint32_t>::argument_type() + " | None";
  }
};

PyObject* deepseek_v41_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<std::string> kThinkingMode{"thinking_mode", kOptional};
  // The effort is declared without a converter: its slot stays a raw object and parse_v41_effort
  // decides what it means.
  static constexpr Parameter kParams[] = {{"reasoning_effort", kOptional, &V41Effort::argument_type}, kThinkingMode};
  static constexpr Signature kSignature{"DeepSeekV41", "__new__", kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  DeepSeekV41Fields fields;
  if (!kThinkingMode.convert_if_given(slots[1], fields.thinking_mode)) return nullptr;
  const std::optional<bool> thinking = parse_thinking_mode(fields.thinking_mode);
  if (!thinking) return nullptr;
  // Runs after the mode check, so when both arguments are bad the mode is the one reported.
  const std::optional<uint8_t> effort = parse_v41_effort(slots[0]);
  if (!effort) return nullptr;
  // The slot is only borrowed from the caller's arguments, so the fields take a reference of their
  // own.
  fields.reasoning_effort = Ref::borrow(slots[0] ? slots[0] : Py_None);
  Ref tokenizer;
  ChatTokenizerHandle handle;
  if (!make_tokenizer(tokenizers::deepseek_v41_tokenizer, deepseek_v41_tokenizer_class(), tokenizer, handle)) {
    return nullptr;
  }
  // V4.1 uses the V4 renderer with another dialect and a numeric effort: DeepSeekV41(30) passes
  // {kNumeric, 30}.
  PyRenderer payload{
      deepseek::DeepSeekV4Renderer::with_dialect(std::move(handle), DsmlDialect::kV41, *thinking,
                                                 V4EffortSetting{V4EffortSetting::Kind::kNumeric, *effort}),
      std::move(tokenizer), parse_failure_to_value_error, make_deepseek_parser};
  return new_family_renderer_object(type, std::move(payload), std::move(fields));
}

// The arguments go by position, so they must follow the constructor's order. The profile has to be
// spelled out only because the mode comes after it.
PyObject* deepseek_v4_chat(PyObject* cls, PyObject*) {
  Ref profile = Ref::steal(new_str("official"));
  if (!profile) return nullptr;
  Ref mode = Ref::steal(new_str("chat"));
  if (!mode) return nullptr;
  return PyObject_CallFunctionObjArgs(cls, Py_None, profile.get(), mode.get(), nullptr);
}

// One argument fewer than the V4 preset, since this constructor takes no profile.
PyObject* deepseek_v41_chat(PyObject* cls, PyObject*) {
  Ref mode = Ref::steal(new_str("chat"));
  if (!mode) return nullptr;
  return PyObject_CallFunctionObjArgs(cls, Py_None, mode.get(), nullptr);
}

// The thread check comes before the borrow, and the borrow is held until return so that the fields
// are read under it.
PyObject* deepseek_v4_reduce(PyObject* self, PyObject*) {
  check_family_threads<DeepSeekV4Fields, kDeepSeekV4Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const DeepSeekV4Fields& fields = family_fields<DeepSeekV4Fields>(self);
  Ref effort = fields.reasoning_effort ? Ref::steal(new_str(*fields.reasoning_effort)) : Ref::borrow(Py_None);
  Ref profile = Ref::steal(new_str(fields.reasoning_effort_profile));
  Ref mode = Ref::steal(new_str(fields.thinking_mode));
  // An absent effort is the None object and not a null pointer, so a null here means that a string
  // could not be made.
  if (!effort || !profile || !mode) return nullptr;
  Ref arguments = Ref::steal(PyTuple_Pack(3, effort.get(), profile.get(), mode.get()));
  if (!arguments) return nullptr;
  // Unpickling calls the first item with the second as its arguments.
  // DeepSeekV4(thinking_mode="chat") gives (DeepSeekV4, (None, "official", "chat")), so the tuple
  // must keep the constructor's order.
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// DeepSeekV41("high") reduces to (DeepSeekV41, ("high", "thinking")), and unpickling maps the word
// to its number again.
PyObject* deepseek_v41_reduce(PyObject* self, PyObject*) {
  check_family_threads<DeepSeekV41Fields, kDeepSeekV41Name>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  const DeepSeekV41Fields& fields = family_fields<DeepSeekV41Fields>(self);
  Ref mode = Ref::steal(new_str(fields.thinking_mode));
  if (!mode) return nullptr;
  Ref arguments = Ref::steal(PyTuple_Pack(2, fields.reasoning_effort.get(), mode.get()));
  if (!arguments) return nullptr;
  return PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), arguments.get());
}

// In each docstring the part up to "--" is the signature that Python shows in help and inspect;
// changing its layout makes it part of the plain text.
const PyMethodDef kDeepSeekV4Methods[] = {
    method<deepseek_v4_chat>("chat", "chat($cls)\n--\n\nThe DeepSeek V4 renderer in chat mode (thinking_mode=\"chat\").", kClassMethod),
    method<deepseek_v4_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};
const PyMethodDef kDeepSeekV41Methods[] = {
    method<deepseek_v41_chat>("chat", "chat($cls)\n--\n\nThe DeepSeek V4.1 renderer in chat mode (thinking_mode=\"chat\").", kClassMethod),
    method<deepseek_v41_reduce>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RENDERER_REDUCE),
};

TypeCell& deepseek_v4_class() {
  // The size, the dealloc and the constructor must name the same fields struct, because the fields
  // are stored inside the object that this size allocates.
  static TypeCell cell(ClassSpec{
      .name = "DeepSeekV4",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "DeepSeekV4(reasoning_effort=None, reasoning_effort_profile=\"official\", thinking_mode=\"thinking\")\n"
             "--\n\n"
             "Renderer of the DeepSeek V4 chat format (DeepSeek V4 tokenizer), with tool\n"
             "calls in the DSML markup.\n\n"
             "In thinking mode the prompt opens with the reasoning-effort text of the\n"
             "profile: \"official\" takes \"low\" (no text), \"high\" and \"max\"; \"preview\"\n"
             "takes \"high\" (no text) and \"max\". thinking_mode is \"thinking\" or \"chat\".",
      .basicsize = sizeof(FamilyRendererObject<DeepSeekV4Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<DeepSeekV4Fields, kDeepSeekV4Name>>,
      .constructor = wrap<deepseek_v4_new>,
      .methods = kDeepSeekV4Methods});
  return cell;
}

TypeCell& deepseek_v41_class() {
  static TypeCell cell(ClassSpec{
      .name = "DeepSeekV41",
      .module = kRenderersModule,
      .base = renderer_base_class,
      .doc = "DeepSeekV41(reasoning_effort=None, thinking_mode=\"thinking\")\n--\n\n"
             "Renderer of the DeepSeek V4.1 chat format (DeepSeek V4.1 tokenizer).\n\n"
             "reasoning_effort is an int from 1 to 100 or \"low\" (50), \"high\" (75, the\n"
             "default) or \"max\" (100); in thinking mode the prompt states it after\n"
             "<｜System｜>. thinking_mode is \"thinking\" or \"chat\".",
      .basicsize = sizeof(FamilyRendererObject<DeepSeekV41Fields>),
      .subclassable = false,
      .dealloc = wrap<dealloc_family_renderer<DeepSeekV41Fields, kDeepSeekV41Name>>,
      .constructor = wrap<deepseek_v41_new>,
      .methods = kDeepSeekV41Methods});
  return cell;
}

}  // namespace

int register_deepseek_v4_classes(PyObject* module) {
  // The first failure ends registration, and a class added before it is not removed here.
  if (register_class(module, deepseek_v4_class()) < 0) return -1;
  return register_class(module, deepseek_v41_class());
}

}  // namespace wkz::py
