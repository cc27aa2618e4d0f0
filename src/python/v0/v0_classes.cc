// The classes of wkz_renderers.v0: Renderer (the v0 format over a tokenizer
// the caller chooses, with local audio input and black-padded images),
// Parser, and the exception ParseError that v0 parse failures raise.
#include "formats/v0/renderer.h"
#include "media/image/image_tokenizer.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/exception_class.h"
#include "python/chat/message_args.h"
#include "python/media/librosa_resampler.h"
#include "python/registration.h"
#include "python/render/parser_object.h"
#include "python/render/renderer_object.h"
#include "python/tokenizers/tokenizer_py.h"
#include "render/media/local_audio_tokenizer.h"

namespace wkz::py {
namespace {

constexpr const char* kModule = "wkz_renderers.v0";
// An array with static storage rather than a pointer to a literal, because the name is used as a
// template argument below and a string literal cannot be one. The same holds for the parser name.
constexpr const char kV0RendererName[] = "_wkz_renderers::v0::PyV0Renderer";
constexpr const char kV0ParserName[] = "_wkz_renderers::parser::PyV0Parser";

// Empty because the v0 renderer adds no fields of its own. The type still picks the template
// instantiations: the object size, the thread check and the dealloc must all name V0Fields, or
// they would disagree about the object's layout.
struct V0Fields {};

// The cell is a function-local static, so PyExc_ValueError is read on the first call and not
// during static initialisation, when the interpreter may not have set it yet. With ValueError as
// the base, callers that catch ValueError also catch v0 parse failures.
ExceptionClassCell& v0_parse_error_cell() {
  static ExceptionClassCell cell("wkz_renderers.v0.ParseError", PyExc_ValueError);
  return cell;
}

PyObject* v0_parse_error_type() { return v0_parse_error_cell().get(); }

// Builds the exception object and returns it instead of raising it. The failure text becomes the
// sole constructor argument, and the details are then attached as attributes. Null means that a
// step failed, and the steps after it are skipped.
PyObject* parse_failure_to_v0_parse_error(ParseFailure&& failure) {
  Ref message = Ref::steal(new_str(failure.to_string()));
  if (!message) return nullptr;
  PyObject* exception = PyObject_CallOneArg(v0_parse_error_type(), message.get());
  if (!exception) return nullptr;
  return set_parse_failure_attributes(exception, failure);
}

// The spec names no constructor; parser objects are made through make_v0_parser, which wraps a
// ready ParseSession. The basicsize has to stay that of ParserObject, the struct the dealloc works
// on.
TypeCell& v0_parser_class() {
  static TypeCell cell(ClassSpec{.name = "Parser",
                                 .module = kModule,
                                 .base = parser_base_class,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_parser_object<kV0ParserName>>});
  return cell;
}

// Handed to each renderer as its parser factory. The converter comes in as a parameter, so the
// choice of exception stays with the renderer payload and is not fixed here.
PyObject* make_v0_parser(render::ParseSession&& session, ParseErrorConverter converter) {
  return new_parser_object(v0_parser_class(), std::move(session), converter);
}

// Arguments are bound and converted before anything is built, so a wrong argument type fails
// without constructing a renderer. Only the type is checked: any Tokenizer subclass passes,
// whatever its vocabulary.
PyObject* v0_renderer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Arg<PyObject*, TokenizerArgument> kTokenizer{"tokenizer"};
  static constexpr Parameter kParams[] = {kTokenizer};
  static constexpr Signature kSignature{"Renderer", "__new__", kParams};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, kwargs, slots)) return nullptr;
  PyObject* tokenizer = nullptr;
  // The converted pointer is borrowed from the call's arguments, so it must not be kept beyond
  // this call without taking a reference.
  if (!kTokenizer.convert(slots[0], tokenizer)) return nullptr;
  media::EncoderParams params;
  // Has to be set before the params are moved into the audio tokenizer, which is shared as const
  // from then on.
  params.audio_rms_norm_floor = 0.01;
  auto audio = std::make_shared<const render::LocalAudioTokenizer>(std::move(params), librosa_resampler());
  auto image = std::make_shared<const media::BlackPaddedImageTokenizer>();
  auto renderer = std::make_unique<v0::V0Renderer>(
      v0::V0Renderer(tokenizer_object_handle(tokenizer)).with_audio_tokenizer(std::move(audio)).with_image_tokenizer(std::move(image)));
  // The tokenizer is held twice: the C++ renderer has its own handle for encoding, and the payload
  // takes a counted reference to the Python object, which keeps that object alive once the call's
  // arguments are gone.
  PyRenderer payload{std::move(renderer), Ref::borrow(tokenizer), parse_failure_to_v0_parse_error, make_v0_parser};
  return new_family_renderer_object(type, std::move(payload), V0Fields{});
}

// The thread check comes before any access to the object's fields, and the shared borrow is then
// held until the function returns, covering both the conversions and the render. Arguments convert
// in parameter order, so when both are bad the error for `messages` is the one raised.
PyObject* v0_render_for_completion_with_effort(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static constexpr Arg<std::vector<chat::Message>, chat_py::MessagesArgument> kMessages{"messages"};
  static constexpr Arg<double> kEffort{"effort"};
  static constexpr Parameter kParams[] = {kMessages, kEffort};
  static constexpr Signature kSignature{"Renderer", "render_for_completion_with_effort", kParams};
  PyObject* slots[2];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  check_family_threads<V0Fields, kV0RendererName>(self);
  RendererObject* object = as_renderer(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  std::vector<chat::Message> messages;
  if (!kMessages.convert(slots[0], messages)) return nullptr;
  double effort = 0;
  if (!kEffort.convert(slots[1], effort)) return nullptr;
  return render_for_completion_with_effort(object->base.get(), messages, effort);
}

// Returns the pair (_restore_renderer, ()), which tells pickle to rebuild the object by calling
// that function with no arguments. The function is looked up by name in the Python module at each
// call, so renaming it there breaks pickling. PyTuple_Pack takes its own references, which lets
// the local Refs release theirs.
PyObject* v0_reduce(PyObject* self, PyObject*) {
  check_family_threads<V0Fields, kV0RendererName>(self);
  SharedBorrow borrow(as_renderer(self)->borrow);
  if (!borrow) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule("wkz_renderers.v0"));
  if (!module) return nullptr;
  Ref restore = Ref::steal(PyObject_GetAttrString(module.get(), "_restore_renderer"));
  if (!restore) return nullptr;
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyTuple_Pack(2, restore.get(), empty.get());
}

// Each docstring starts with the method's name and signature followed by "--" and a blank line.
// CPython cuts that part off and serves it as __text_signature__, so the name there must match the
// method name.
const PyMethodDef kV0RendererMethods[] = {
    method<v0_render_for_completion_with_effort>(
        "render_for_completion_with_effort",
        "render_for_completion_with_effort($self, messages, effort)\n--\n\n"
        "Render an inference prompt with a system-authored `ThinkingEffort` message\n(`effort` a float in `[0, 1]`) "
        "inserted before the first non-system message;\nthe messages must not already contain a `ThinkingEffort`."),
    method<v0_reduce>("__reduce__", "__reduce__($self)\n--\n\n"
                                        "Pickle support: a pickled Renderer comes back over the o200k public chat "
                                        "tokenizer, the vocabulary of the v0 format (the pickle carries no tokenizer)."),
};

TypeCell& v0_renderer_class() {
  static TypeCell cell(ClassSpec{.name = "Renderer",
                                 .module = kModule,
                                 .base = renderer_base_class,
                                 .doc = "Renderer(tokenizer)\n--\n\n"
                                        "Renderer of the v0 token format over `tokenizer`, which must hold the v0 "
                                        "special tokens:\nO200kBaseChatTokenizer does. Another tokenizer is accepted "
                                        "here and fails when rendering.\n\nAudio renders as dmel features, images as "
                                        "black-padded placeholders.",
                                 .basicsize = sizeof(FamilyRendererObject<V0Fields>),
                                 .subclassable = false,
                                 .dealloc = wrap<dealloc_family_renderer<V0Fields, kV0RendererName>>,
                                 .constructor = wrap<v0_renderer_new>,
                                 .methods = kV0RendererMethods});
  return cell;
}

}  // namespace

// Stops at the first failure with -1, leaving what was already added in the module. Creating the
// parser type is the exception: it is forced here, and a failure there panics instead of
// returning.
int register_v0_classes(PyObject* module) {
  if (register_class(module, v0_renderer_class()) < 0) return -1;
  v0_parser_class().type_object_or_panic();
  if (register_class(module, v0_parser_class()) < 0) return -1;
  return add_to_module(module, "ParseError", v0_parse_error_type());
}

}  // namespace wkz::py
