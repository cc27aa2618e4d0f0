/*
 * Exposes the C++ chat tokenizers to Python as a `Tokenizer` base type and a set of model classes
 * derived from it. A model class takes no constructor arguments: `construct` fetches a shared
 * handle and wraps it in a `TokenizerRecord`, and the methods and properties, defined on the base
 * alone, reach the tokenizer through that handle. A method binds its arguments, converts them,
 * calls the C++ tokenizer and turns the result into a Python object. Failures travel as a null
 * return with a Python exception pending. The o200k and harmony tokenizers are built from a rank
 * file in the Python package and kept in static cells; the other models come from C++ accessors.
 * `register_tokenizer_classes` puts the types on the module.
 */
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/ref.h"
#include "python/bind/status_py.h"
#include "python/registration.h"
#include "python/tokenizers/id_list.h"
#include "python/tokenizers/tokenizer_py.h"
#include "tokenizers/fixed_families.h"
#include "tokenizers/o200k_chat.h"
#include "tokenizers/special_token_spellings.h"

namespace wkz::py {
namespace {

using tokenizers::TokenId;
using tokenizers::TokenizerError;
using tokenizers::TokenizerResult;
using TokenizerObject = Object<TokenizerRecord>;

constexpr const char* kModule = "wkz_renderers.tokenizers";

// The parameters of the one-argument methods.
constexpr Arg<std::vector<uint32_t>> kTokenIds{"token_ids"};
constexpr Arg<std::string> kName{"name"};
constexpr Arg<uint32_t> kTokenId{"token_id"};
// A `Signature` carries names for binding but not the C++ type, which stays on the `Arg`. That is
// why `call_with` takes both: the signature and the `Arg` given to it must describe the same
// parameter, or a value bound under one name would be converted by the rules of another.
constexpr Parameter kTokenIdsParams[] = {kTokenIds};
constexpr Parameter kNameParams[] = {kName};
constexpr Parameter kTokenIdParams[] = {kTokenId};
constexpr Signature kDecode{"Tokenizer", "decode", kTokenIdsParams};
constexpr Signature kDecodeStrict{"Tokenizer", "decode_strict", kTokenIdsParams};
constexpr Signature kDecodeBytes{"Tokenizer", "decode_bytes", kTokenIdsParams};
constexpr Signature kEncodeSpecial{"Tokenizer", "encode_special", kNameParams};
constexpr Signature kDecodeSpecial{"Tokenizer", "decode_special", kTokenIdParams};
constexpr Signature kIsSpecialToken{"Tokenizer", "is_special_token", kTokenIdParams};

// Runs `fn(tokenizer, argument)` under a shared borrow, the one argument bound
// by `S` and converted by its parameter `P`.
template <const Signature& S, const auto& P, class Fn>
PyObject* call_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Fn&& fn) {
  auto* object = as_object<TokenizerRecord>(self);
  PyObject* slots[1] = {nullptr};
  // Binding comes before the borrow, so a call with the wrong arguments fails without touching the
  // record.
  if (!bind_arguments<S>(args, nargs, kwnames, slots)) return nullptr;
  // The guard lives until the function returns, so the borrow covers the conversion and `fn`, and
  // the early returns give it back too.
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The C++ type comes from `P` itself: `kTokenIds` makes this a `std::vector<uint32_t>`, `kName`
  // a `std::string` and `kTokenId` a `uint32_t`. `remove_cvref_t` is needed because `decltype(P)`
  // is a const reference, which has no member types.
  typename std::remove_cvref_t<decltype(P)>::value_type argument{};
  if (!P.convert(slots[0], argument)) return nullptr;
  // `fn` gets references to the tokenizer and to a local, so what it returns must be a finished
  // Python object that points into neither.
  return fn(*object->value.handle, argument);
}

PyObject* text_to_py(const TokenizerResult<std::string>& text) {
  // Shared by `decode` and `decode_strict`, which differ only in the C++ call; how bad UTF-8 is
  // treated is settled before the result gets here.
  if (!text) return raise_tokenizer_error(text.error());
  return new_str(*text);
}

// encode_to_id_list reads the text as a str (str_utf8), with the note naming it.
struct EncodeText {
  // Used only for the type name in the parameter table. This parameter has no `convert` step, as
  // the raw Python object goes on to `encode_to_id_list`.
  static std::string argument_type() { return "str"; }
};
constexpr Parameter kEncodeOrdinaryParams[] = {{"text", kRequired, &EncodeText::argument_type}};
constexpr Signature kEncodeOrdinary{"Tokenizer", "encode_ordinary", kEncodeOrdinaryParams};

// The record is never changed after construction, so no borrow is taken;
// the common call (one positional str) skips the general argument binding.
PyObject* tokenizer_encode_ordinary(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* object = as_object<TokenizerRecord>(self);
  PyObject* argument = nullptr;
  // `nargs` counts positional arguments only. `encode_ordinary("a")` has nargs 1 and no `kwnames`
  // and takes this branch; `encode_ordinary(text="a")` has nargs 0 with `kwnames` set and needs
  // the general binding, as do calls with no argument or too many, which get their error there.
  if (nargs == 1 && kwnames == nullptr) {
    argument = args[0];
  } else {
    PyObject* slots[1] = {nullptr};
    if (!bind_arguments<kEncodeOrdinary>(args, nargs, kwnames, slots)) return nullptr;
    argument = slots[0];
  }
  // A reference into the record rather than a copy of the handle: it stays valid because the
  // caller keeps `self` alive for the length of the call.
  const tokenizers::ChatTokenizer& tokenizer = *object->value.handle;
  // Only a tokenizer that normalises needs the NFC check on the way.
  const bool check_nfc = !tokenizer.encodes_text_verbatim();
  return encode_to_id_list(argument, check_nfc, [&](std::string_view text, bool known_nfc, tokenizers::TokenIds& ids) {
    // A false `known_nfc` means "not known", not "not in NFC", so it must lead to the general
    // call. With `check_nfc` on, "abc" is known to be in NFC and takes the first call, while "e"
    // followed by U+0301 does not pass the quick check and takes the second, where it can be
    // normalised. Swapping the two would give ids for text that was never normalised.
    return known_nfc ? tokenizer.encode_nfc_ordinary_into(text, ids) : tokenizer.encode_ordinary_into(text, ids);
  });
}

PyObject* tokenizer_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kDecode, kTokenIds>(self, args, nargs, kwnames,
                                       [](const tokenizers::ChatTokenizer& t, const std::vector<uint32_t>& ids) {
                                         return text_to_py(t.decode(ids));
                                       });
}

PyObject* tokenizer_decode_strict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kDecodeStrict, kTokenIds>(self, args, nargs, kwnames,
                                             [](const tokenizers::ChatTokenizer& t, const std::vector<uint32_t>& ids) {
                                               return text_to_py(t.decode_strict(ids));
                                             });
}

PyObject* tokenizer_decode_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kDecodeBytes, kTokenIds>(
      self, args, nargs, kwnames,
      [](const tokenizers::ChatTokenizer& t, const std::vector<uint32_t>& ids) -> PyObject* {
        auto bytes = t.decode_bytes(ids);
        if (!bytes) return raise_tokenizer_error(bytes.error());
        // The length is passed explicitly, so zero bytes inside the decoded data are kept, and the
        // bytes object owns a copy by the time the local result is destroyed.
        return PyBytes_FromStringAndSize(bytes->data(), static_cast<Py_ssize_t>(bytes->size()));
      });
}

PyObject* tokenizer_encode_special(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kEncodeSpecial, kName>(self, args, nargs, kwnames,
                                          [](const tokenizers::ChatTokenizer& t, const std::string& name) -> PyObject* {
                                            auto id = t.encode_special(name);
                                            if (!id) return raise_tokenizer_error(id.error());
                                            // The unsigned conversion covers the full 32-bit id
                                            // range: 4,294,967,295 fits an `unsigned long` even on
                                            // platforms where `long` has 32 bits, while a signed
                                            // one would overflow there.
                                            return PyLong_FromUnsignedLong(*id);
                                          });
}

PyObject* tokenizer_decode_special(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kDecodeSpecial, kTokenId>(self, args, nargs, kwnames,
                                             [](const tokenizers::ChatTokenizer& t, uint32_t id) -> PyObject* {
                                               auto name = t.decode_special(id);
                                               // A miss is an ordinary answer here and gives None,
                                               // unlike `encode_special`, where an unknown name
                                               // raises.
                                               if (!name) Py_RETURN_NONE;
                                               return new_str(*name);
                                             });
}

PyObject* tokenizer_is_special_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_with<kIsSpecialToken, kTokenId>(self, args, nargs, kwnames,
                                              [](const tokenizers::ChatTokenizer& t, uint32_t id) -> PyObject* {
                                                return PyBool_FromLong(t.is_special_token(id) ? 1 : 0);
                                              });
}

PyObject* string_list(const std::vector<std::string>& names) {
  // `PyList_New` leaves the slots null until they are filled. The list must not be handed to other
  // Python code before the loop ends.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* item = new_str(names[i]);
    // Returning early drops the half-filled list through `Ref`; list deallocation releases the
    // items set so far and skips the null slots.
    if (!item) return nullptr;
    // `PyList_SET_ITEM` takes over the reference to `item`, so it must not be released here as
    // well. It also does no bounds check and frees no old value, which suits a fresh list of
    // exactly `names.size()` slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  // Gives the one reference to the caller; without the release, `Ref` would free the list on
  // return.
  return list.release();
}

PyObject* tokenizer_special_tokens(PyObject* self, PyObject*) {
  auto* object = as_object<TokenizerRecord>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return string_list(object->value.handle->special_tokens());
}

// The literal text of every special token, in special_tokens() order: the
// bytes each token decodes to ("<｜begin▁of▁sentence｜>", "[BOS]"), rather than
// the bare name wrapped in "<|" and "|>", which is no token's spelling for the
// DeepSeek, Kimi, GLM and Nemotron names without those markers.
PyObject* tokenizer_all_special_tokens(PyObject* self, void*) {
  auto* object = as_object<TokenizerRecord>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return string_list(tokenizers::special_token_spellings(*object->value.handle));
}

// eos_token and bos_token: one bare token name of the tokenizer.
template <std::string_view (tokenizers::ChatTokenizer::*Name)() const>
PyObject* tokenizer_token_name(PyObject* self, void*) {
  auto* object = as_object<TokenizerRecord>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The member pointer is a template argument, so each property gets its own plain getter function
  // and needs no closure. The handle is dereferenced first because `std::shared_ptr` has no `->*`,
  // and the outer parentheses are needed because a call binds tighter than `.*`.
  return new_str(((*object->value.handle).*Name)());
}

// Only the base type carries this table; the model classes inherit it. CPython reads the text
// before "--" in a docstring as the signature shown by `inspect.signature`, so its name and
// parameters must be kept in step with the `Signature` constants above.
const PyMethodDef kTokenizerMethods[] = {
    method<tokenizer_encode_ordinary>(
        "encode_ordinary",
        "encode_ordinary($self, text)\n--\n\n"
        "Encode text to token ids. Special-token spellings in the text are encoded as ordinary text and no "
        "begin or end token is added; a fixed-configuration tokenizer may normalise the text first. Use "
        "encode_special for a control token."),
    method<tokenizer_decode>("decode",
                             "decode($self, token_ids)\n--\n\n"
                             "Decode token ids to text. Bytes that are not valid UTF-8 (such as a prefix that "
                             "splits a multi-byte character) become U+FFFD instead of raising; an unknown id "
                             "raises ValueError, and an id outside 0 to 4,294,967,295 OverflowError."),
    method<tokenizer_decode_strict>("decode_strict",
                                    "decode_strict($self, token_ids)\n--\n\n"
                                    "Decode token ids to text; invalid or incomplete UTF-8 and an unknown id raise "
                                    "ValueError, and an id outside 0 to 4,294,967,295 OverflowError."),
    method<tokenizer_decode_bytes>("decode_bytes",
                                   "decode_bytes($self, token_ids)\n--\n\n"
                                   "Decode token ids to their raw bytes, without any UTF-8 handling. An unknown id "
                                   "raises ValueError, and an id outside 0 to 4,294,967,295 OverflowError."),
    method<tokenizer_encode_special>("encode_special",
                                     "encode_special($self, name)\n--\n\n"
                                     "The id of one control token by its bare name (such as \"message_user\"); "
                                     "a name that is not a special token raises ValueError."),
    method<tokenizer_decode_special>("decode_special",
                                     "decode_special($self, token_id)\n--\n\n"
                                     "The bare name of a special token id, or None for any other id."),
    method<tokenizer_is_special_token>("is_special_token",
                                       "is_special_token($self, token_id)\n--\n\n"
                                       "Whether the id is a special token."),
    method<tokenizer_special_tokens>("special_tokens",
                                     "special_tokens($self)\n--\n\n"
                                     "The bare special-token names (such as \"message_user\")."),
    kMethodEnd,
};

// Getters are read without a call: `all_special_tokens` is a property, while `special_tokens` in
// the table above is a method.
const PyGetSetDef kTokenizerProperties[] = {
    property<tokenizer_all_special_tokens>(
        "all_special_tokens", "The special tokens written as literal text (such as \"<|message_user|>\")."),
    property<tokenizer_token_name<&tokenizers::ChatTokenizer::eos_token>>("eos_token", "The bare name of the end token."),
    property<tokenizer_token_name<&tokenizers::ChatTokenizer::bos_token>>("bos_token", "The bare name of the begin token; empty when there is none."),
    kPropertyEnd,
};

// ---- the o200k and harmony cells --------------------------------------------

// Marks a failed build whose error is the pending Python exception.
constexpr std::string_view kPythonErrorMarker = "\x01python error";

// Reads the rank file through `importlib.resources`, so the package is found the way Python
// imports it and not by a path fixed in C++. It calls Python throughout, so the interpreter lock
// must be held. On failure the real error stays pending as a Python exception, and the returned
// status holds only the marker that says so.
StatusOr<std::string> read_o200k_base_ranks() {
  const auto python_error = [] { return status_error(CanonicalCode::kUnknown, std::string(kPythonErrorMarker)); };
  Ref resources = Ref::steal(PyImport_ImportModule("importlib.resources"));
  if (!resources) return python_error();
  Ref files = Ref::steal(PyObject_CallMethod(resources.get(), "files", "s", "wkz_renderers"));
  if (!files) return python_error();
  Ref path = Ref::steal(PyObject_CallMethod(files.get(), "joinpath", "s", "data/o200k_base.tiktoken"));
  if (!path) return python_error();
  Ref text = Ref::steal(PyObject_CallMethod(path.get(), "read_text", "s", "utf-8"));
  if (!text) return python_error();
  // `read_text` is looked up by name on whatever object `joinpath` gave, so its result type is
  // checked before it is used as a str. The cast error is raised first, which makes the marker
  // status true when it is returned.
  if (!PyUnicode_Check(text.get())) {
    raise_cast_error(text.get(), "str");
    return python_error();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) return python_error();
  // `data` points into memory owned by the str, which `text` releases on return, so the bytes are
  // copied out here.
  return std::string(data, static_cast<size_t>(size));
}

template <class Build>
StatusOr<ChatTokenizerHandle> load_from_data_file(Build&& build) {
  // `text` is local and `build` sees only a view of it, so the tokenizer it returns must not keep
  // pointers into the ranks text. A failed read returns from this line and `build` is never run.
  WKZ_ASSIGN_OR_RETURN(std::string text, read_o200k_base_ranks());
  return build(text);
}

// Handed to the cell to run its wait without the interpreter lock. The thread building the
// tokenizer needs that lock to import modules and read the file; a second thread that held it
// while waiting for the build would leave both stuck.
struct ReleaseInterpreterLock {
  template <class F>
  void operator()(F&& wait) const {
    // The two macros open and close one brace block, so they must stay paired in the same scope.
    // Between them `wait` must not touch Python objects, and it must not throw, since an exception
    // would skip the step that takes the lock back.
    Py_BEGIN_ALLOW_THREADS wait();
    Py_END_ALLOW_THREADS
  }
};

template <class Build>
ChatTokenizerHandle shared_from_cell(tokenizers::BuiltinTokenizerCell<ChatTokenizerHandle>& cell, Build&& build) {
  // `build` is wrapped so that the file is read inside the cell's own callback, not before asking
  // the cell.
  auto handle = cell.get([&] { return load_from_data_file(build); }, ReleaseInterpreterLock{});
  if (!handle) {
    // A pending exception belongs to one thread, so the marker alone does not prove that this
    // thread has one. Both must hold to pass the original error on; otherwise returning null would
    // leave Python with a failure and no exception, and the status is turned into one below.
    if (handle.error().message() == kPythonErrorMarker && PyErr_Occurred()) return nullptr;
    tokenizer_status_to_py(handle.error());
    return nullptr;
  }
  // Copies the handle out, so the caller shares ownership while the cell keeps its own.
  return **handle;
}

// ---- constructors -------------------------------------------------------------

template <TypeCell& (*Cell)()>
bool check_no_arguments(PyObject* args, PyObject* kwargs) {
  // The signature names no parameters and the slot span is empty, so a call such as
  // `Qwen3Tokenizer(1)` is refused, with the class name from the cell available for the message.
  const Signature signature{Cell().name(), "__new__"};
  return bind_arguments(signature, args, kwargs, std::span<PyObject*>());
}

template <TypeCell& (*Cell)(), ChatTokenizerHandle (*Get)()>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Arguments are checked before `Get`, so a bad call does not set off the loading of a tokenizer.
  // A null handle from `Get` means that the exception is already set.
  if (!check_no_arguments<Cell>(args, kwargs)) return nullptr;
  ChatTokenizerHandle handle = Get();
  if (!handle) return nullptr;
  // The object is made from the `type` Python passed in, and the handle is moved, so no extra
  // reference count is taken.
  return new_object_of_type(type, TokenizerRecord{std::move(handle)});
}

template <class T, StatusOr<std::shared_ptr<const T>> (*Accessor)()>
ChatTokenizerHandle builtin() {
  // `T` is spelled out so the accessor's concrete return type can be written as a template
  // parameter; the result is widened to the common `ChatTokenizerHandle` that `construct` expects.
  return tokenizer_result_to_py(Accessor());
}

// Defines a function returning the static cell for one model class. The last parameter is variadic
// because `builtin<T, accessor>` contains a comma, which the preprocessor would otherwise split
// into two arguments; `__VA_ARGS__` joins it again. The function names itself as the `Cell` of its
// own constructor, which is how argument errors get the class name. The object layout and
// deallocator match the base, so inherited methods can read the record of any of these classes.
#define WKZ_TOKENIZER_CLASS(function, Name, ...)                                                \
  TypeCell& function() {                                                                          \
    static TypeCell cell(ClassSpec{.name = #Name,                                                 \
                                   .module = kModule,                                             \
                                   .base = tokenizer_class,                                       \
                                   .doc = #Name "()\n--\n\n",                                     \
                                   .basicsize = sizeof(TokenizerObject),                          \
                                   .subclassable = false,                                         \
                                   .dealloc = wrap<dealloc_object<TokenizerRecord>>,              \
                                   .constructor = wrap<construct<function, __VA_ARGS__>>});       \
    return cell;                                                                                  \
  }

}  // namespace

// The cell is a local static, made on first call, so a model class that refers to this function
// does not depend on the order in which globals are initialised. `subclassable` must stay true, as
// the model classes derive from this type.
TypeCell& tokenizer_class() {
  static TypeCell cell(ClassSpec{
      .name = "Tokenizer",
      .module = kModule,
      .doc = "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n`subclass` lets each wheel "
             "expose a named subclass that supplies the encoder.",
      .basicsize = sizeof(TokenizerObject),
      .subclassable = true,
      .dealloc = wrap<dealloc_object<TokenizerRecord>>,
      .methods = kTokenizerMethods,
      .properties = kTokenizerProperties});
  return cell;
}

ChatTokenizerHandle shared_o200k_chat_tokenizer() {
  // Allocated and never deleted, so no destructor runs at process exit, when the interpreter may
  // already be gone or other threads may still hold the tokenizer.
  static auto& cell = *new tokenizers::BuiltinTokenizerCell<ChatTokenizerHandle>();
  return shared_from_cell(cell, [](std::string_view text) -> StatusOr<ChatTokenizerHandle> {
    WKZ_ASSIGN_OR_RETURN(auto built, tokenizers::build_o200k_chat_tokenizer(text));
    return ChatTokenizerHandle(std::move(built));
  });
}

ChatTokenizerHandle shared_harmony_tokenizer() {
  static auto& cell = *new tokenizers::BuiltinTokenizerCell<ChatTokenizerHandle>();
  return shared_from_cell(cell, [](std::string_view text) -> StatusOr<ChatTokenizerHandle> {
    WKZ_ASSIGN_OR_RETURN(auto built, tokenizers::build_harmony_tokenizer(text));
    // The build result is a tokenizer value here, so it is moved into a shared const object before
    // being widened to the common handle.
    return ChatTokenizerHandle(std::make_shared<const tokenizers::HarmonyTokenizer>(std::move(built)));
  });
}

// Only the first two classes go through the cells and the packaged rank file; those using
// `builtin` call their accessor directly. The second argument becomes the Python class name, so
// changing it changes the public API.
WKZ_TOKENIZER_CLASS(o200k_base_chat_tokenizer_class, O200kBaseChatTokenizer, shared_o200k_chat_tokenizer)
WKZ_TOKENIZER_CLASS(harmony_tokenizer_class, HarmonyTokenizer, shared_harmony_tokenizer)
WKZ_TOKENIZER_CLASS(qwen3_tokenizer_class, Qwen3Tokenizer,
                    builtin<tokenizers::Qwen3Tokenizer, tokenizers::qwen3_tokenizer>)
WKZ_TOKENIZER_CLASS(qwen35_tokenizer_class, Qwen35Tokenizer,
                    builtin<tokenizers::Qwen35Tokenizer, tokenizers::qwen35_tokenizer>)
WKZ_TOKENIZER_CLASS(nemotron3_tokenizer_class, Nemotron3Tokenizer,
                    builtin<tokenizers::Nemotron3Tokenizer, tokenizers::nemotron3_tokenizer>)
WKZ_TOKENIZER_CLASS(glm_tokenizer_class, GlmTokenizer, builtin<tokenizers::GlmTokenizer, tokenizers::glm_tokenizer>)
WKZ_TOKENIZER_CLASS(deepseek_v3_tokenizer_class, DeepSeekV3Tokenizer,
                    builtin<tokenizers::DeepSeekTokenizer, tokenizers::deepseek_v3_tokenizer>)
WKZ_TOKENIZER_CLASS(deepseek_r1_tokenizer_class, DeepSeekR1Tokenizer,
                    builtin<tokenizers::DeepSeekTokenizer, tokenizers::deepseek_r1_tokenizer>)
WKZ_TOKENIZER_CLASS(deepseek_v31_tokenizer_class, DeepSeekV31Tokenizer,
                    builtin<tokenizers::DeepSeekTokenizer, tokenizers::deepseek_v31_tokenizer>)
WKZ_TOKENIZER_CLASS(deepseek_v4_tokenizer_class, DeepSeekV4Tokenizer,
                    builtin<tokenizers::DeepSeekTokenizer, tokenizers::deepseek_v4_tokenizer>)
WKZ_TOKENIZER_CLASS(deepseek_v41_tokenizer_class, DeepSeekV41Tokenizer,
                    builtin<tokenizers::DeepSeekTokenizer, tokenizers::deepseek_v41_tokenizer>)
WKZ_TOKENIZER_CLASS(kimi_k2_thinking_tokenizer_class, KimiK2ThinkingTokenizer,
                    builtin<tokenizers::KimiTokenizer, tokenizers::kimi_k2_thinking_tokenizer>)
WKZ_TOKENIZER_CLASS(kimi_k2_base_tokenizer_class, KimiK2BaseTokenizer,
                    builtin<tokenizers::KimiTokenizer, tokenizers::kimi_k2_base_tokenizer>)
WKZ_TOKENIZER_CLASS(kimi_k2_instruct_tokenizer_class, KimiK2InstructTokenizer,
                    builtin<tokenizers::KimiTokenizer, tokenizers::kimi_k2_base_tokenizer>)
WKZ_TOKENIZER_CLASS(kimi_k25_tokenizer_class, KimiK25Tokenizer,
                    builtin<tokenizers::KimiTokenizer, tokenizers::kimi_k2_5_tokenizer>)
WKZ_TOKENIZER_CLASS(kimi_k26_tokenizer_class, KimiK26Tokenizer,
                    builtin<tokenizers::KimiTokenizer, tokenizers::kimi_k2_5_tokenizer>)
#undef WKZ_TOKENIZER_CLASS

ChatTokenizerHandle tokenizer_status_to_py(const Status& status) {
  // The null handle returned next is the sign for "exception set", so a caller can raise and
  // return in one expression.
  raise_status_as_value_error(status);
  return nullptr;
}

ChatTokenizerHandle tokenizer_object_handle(PyObject* tokenizer_object) {
  // Does no type check of its own: the object must already be known to be a `Tokenizer`, for
  // instance through `downcast_tokenizer`. The handle is returned by value, so the tokenizer
  // outlives the Python object if need be.
  return as_object<TokenizerRecord>(tokenizer_object)->value.handle;
}

PyObject* downcast_tokenizer(PyObject* object) {
  PyTypeObject* type = tokenizer_class().type_object();
  if (!type) return nullptr;
  // Instances of derived classes pass as well as exact ones. On success the same pointer is
  // returned without a new reference, so the caller must not release it and must keep the object
  // alive.
  if (!PyObject_TypeCheck(object, type)) return raise_cast_error(object, "Tokenizer");
  return object;
}

PyObject* new_tokenizer_object(TypeCell& cell, const ChatTokenizerHandle& handle, ChatTokenizerHandle* out_handle) {
  PyTypeObject* type = cell.type_object();
  if (!type) return nullptr;
  // Wraps an existing handle directly, bypassing the class constructor, so nothing is loaded and
  // the new object shares the tokenizer with the caller.
  PyObject* object = new_object_of_type(type, TokenizerRecord{handle});
  // `out_handle` may be null, and it is left unchanged when creating the object fails.
  if (object && out_handle) *out_handle = handle;
  return object;
}

int register_tokenizer_classes(PyObject* module) {
  // An array of functions, not cells. A class added with the macro must be listed here too, or the
  // module will not offer it.
  TypeCell& (*const classes[])() = {
      tokenizer_class,
      o200k_base_chat_tokenizer_class,
      qwen3_tokenizer_class,
      qwen35_tokenizer_class,
      nemotron3_tokenizer_class,
      harmony_tokenizer_class,
      glm_tokenizer_class,
      deepseek_v3_tokenizer_class,
      deepseek_r1_tokenizer_class,
      deepseek_v31_tokenizer_class,
      deepseek_v4_tokenizer_class,
      deepseek_v41_tokenizer_class,
      kimi_k2_thinking_tokenizer_class,
      kimi_k2_base_tokenizer_class,
      kimi_k2_instruct_tokenizer_class,
      kimi_k25_tokenizer_class,
      kimi_k26_tokenizer_class,
  };
  for (auto cell : classes) {
    // Calling `cell()` makes the static cell if this is its first use. The first failure stops the
    // loop with -1, and classes registered before it are not taken back off the module here.
    if (register_class(module, cell()) < 0) return -1;
  }
  return 0;
}

}  // namespace wkz::py
