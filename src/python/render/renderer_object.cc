/*
 * Implements the Python side that renderer classes share: the two render methods, the stop
 * condition, the tokenizer property and the class cell that carries them. A render call binds its
 * argument, checks the thread, takes a shared borrow, then converts and validates the messages
 * before the native renderer in the payload sees them. Native failures come back as error values
 * and go through raise_render_error, which sets a Python exception and returns null. The
 * completion path also builds a parser for the same messages, and the effort variant joins it
 * after its own validation, relying on its caller to hold the borrow.
 */
#include "python/render/renderer_object.h"

#include "chat/validation.h"
#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/deferred_exception.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/chat/message_args.h"
#include "python/registration.h"
#include "python/spans/span_classes.h"

namespace wkz::py {
namespace {

constexpr const char* kModule = "wkz_renderers._wkz_renderers";

// The messages argument: the argument note names `messages`.
constexpr Arg<std::vector<chat::Message>, chat_py::MessagesArgument> kMessages{"messages"};
constexpr Parameter kMessagesParams[] = {kMessages};
// These signatures are template arguments of render_messages, so they must stay constant objects
// with static storage. Both share one parameter list, so the two methods bind and convert
// `messages` alike.
constexpr Signature kRenderForSft{"_RendererBase", "render_for_sft", kMessagesParams};
constexpr Signature kRenderForCompletion{"_RendererBase", "render_for_completion", kMessagesParams};

// The prompt spans as a list and the parser made for the messages, as a tuple.
PyObject* completion_result(const PyRenderer& renderer, std::vector<spans::TokenSpan>&& prompt,
                            std::span<const chat::Message> messages) {
  // The session is made before any Python object, so a conversation the renderer has no parser for
  // fails without a span list to throw away.
  auto session = renderer.renderer->new_parser_for(messages);
  if (!session) return raise_render_error(session.error());
  // The factory takes the session by move. The stored converter travels with it, so that a later
  // parse failure can be turned into the exception of this renderer's family.
  Ref parser = Ref::steal(renderer.parser_factory(std::move(*session), renderer.parse_error_converter));
  if (!parser) return nullptr;
  Ref spans = Ref::steal(Convert<std::vector<spans::TokenSpan>>::to_py(prompt));
  if (!spans) return nullptr;
  // PyTuple_Pack takes references of its own, so both Refs still release theirs on return. The
  // order, spans then parser, is what callers unpack.
  return PyTuple_Pack(2, spans.get(), parser.get());
}

// A render method's frame: binds its one `messages` argument, borrows the
// renderer, reads and validates the messages, then `render(renderer, messages)`
// makes the result.
template <const Signature& kSignature, class Render>
PyObject* render_messages(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          Render render) {
  PyObject* slot = nullptr;
  if (!bind_arguments<kSignature>(args, nargs, kwnames, std::span<PyObject*>(&slot, 1))) return nullptr;
  RendererObject* object = as_renderer(self);
  object->base.check(kRendererNativeName);
  // The borrow lasts until this function returns, so it covers the conversion of the messages and
  // the whole `render` callback, including the making of a parser.
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  std::vector<chat::Message> messages;
  if (!kMessages.convert(slot, messages)) return nullptr;
  // Validation sits in the shared frame so that both methods reject a bad conversation in the same
  // way, before any rendering starts.
  if (auto valid = chat::validate_messages(messages); !valid) return raise_render_error(valid.error());
  return render(object->base.get(), messages);
}

PyObject* renderer_render_for_sft(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return render_messages<kRenderForSft>(
      self, args, nargs, kwnames,
      [](const PyRenderer& renderer, const std::vector<chat::Message>& messages) -> PyObject* {
        auto examples = renderer.renderer->render_for_sft(messages);
        if (!examples) return raise_render_error(examples.error());
        return Convert<std::vector<spans::TrainingExample>>::to_py(*examples);
      });
}

// The prompt is rendered first and the parser is requested only after that succeeds, so a failed
// render makes no session.
PyObject* renderer_render_for_completion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return render_messages<kRenderForCompletion>(
      self, args, nargs, kwnames,
      [](const PyRenderer& renderer, const std::vector<chat::Message>& messages) -> PyObject* {
        auto prompt = renderer.renderer->render_for_completion(messages);
        if (!prompt) return raise_render_error(prompt.error());
        return completion_result(renderer, std::move(*prompt), messages);
      });
}

// Gives each alternative its own Python shape: token ids 5 and 7 become the list [5, 7], a single
// string becomes a str, and several strings become a list of str. A single string is not wrapped
// in a list, so callers must tell the shapes apart.
PyObject* stop_condition_to_py(const render::StopCondition& stop) {
  if (const auto* ids = std::get_if<render::StopTokenIds>(&stop)) return Convert<std::vector<uint32_t>>::to_py(ids->ids);
  if (const auto* text = std::get_if<render::StopString>(&stop)) return Convert<std::string>::to_py(text->text);
  if (const auto* texts = std::get_if<render::StopStrings>(&stop)) {
    return Convert<std::vector<std::string>>::to_py(texts->texts);
  }
  // Reached when the condition holds none of the three alternatives above.
  Py_RETURN_NONE;
}

PyObject* renderer_stop(PyObject* self, PyObject*) {
  RendererObject* object = as_renderer(self);
  object->base.check(kRendererNativeName);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The fallible form: a tokenizer the renderer does not control may lack the
  // stop token, which is the caller's error, not ours.
  auto stop = object->base.get().renderer->stop_tokens_for_phase(std::nullopt);
  if (!stop) return raise_render_error(stop.error());
  return stop_condition_to_py(*stop);
}

PyObject* renderer_tokenizer(PyObject* self, void*) {
  RendererObject* object = as_renderer(self);
  object->base.check(kRendererNativeName);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // A getter must hand out a new reference. The payload keeps its own, so the tokenizer outlives
  // whatever the caller does with the result.
  return Ref::borrow(object->base.get().tokenizer.get()).release();
}

void dealloc_renderer_base(PyObject* self) {
  // The payload is destroyed before the object's memory is freed. Only the base level exists here;
  // dealloc_family_renderer drops the family level first and then this one.
  as_renderer(self)->base.drop(kRendererNativeName);
  // The type is read while `self` is still valid and released last, because an instance of a heap
  // type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

const PyMethodDef kRendererMethods[] = {
    method<renderer_render_for_sft>("render_for_sft", "render_for_sft($self, messages)\n--\n\n"
                                               "Renders a conversation (a MessageList, or a sequence of Message or of OpenAIMessage) as "
                                               "training data: a list of TrainingExample, each with its input spans and one loss weight "
                                               "per token. Raises ValueError for messages of another type and for a conversation the "
                                               "format cannot render."),
    method<renderer_render_for_completion>("render_for_completion", "render_for_completion($self, messages)\n--\n\n"
                                                             "Renders a conversation as an inference prompt: returns (spans, parser), the prompt as a "
                                                             "list of TokenSpan and a parser for the model's answer to it. Raises ValueError for "
                                                             "messages of another type and for a conversation the format cannot render."),
    method<renderer_stop>("stop", "stop($self)\n--\n\n"
                                 "Where sampling stops for this format: a list of token ids, a list of strings, one string, "
                                 "or None. Raises ValueError when the tokenizer lacks the stop token."),
};

const PyGetSetDef kRendererProperties[] = {
    property<renderer_tokenizer>("tokenizer", "The tokenizer this renderer encodes with; the same object on every read (read-only)."),
};

}  // namespace

PyObject* raise_render_error(const chat::RenderError& error) {
  // When the deferred exception is restored it is already the current Python error, so no
  // ValueError is built over it.
  if (error.host_exception() && restore_deferred_exception()) return nullptr;
  // Reached for ordinary errors and for a marked error with nothing to restore. Dropping what may
  // be left over keeps an old exception from surfacing with a later, unrelated error.
  drop_deferred_exception();
  Ref message = Ref::steal(new_str(error.to_string()));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

PyObject* render_for_completion_with_effort(const PyRenderer& renderer, std::span<const chat::Message> messages,
                                            double effort) {
  // This entry does not pass through render_messages, so it validates for itself. The effort goes
  // only into the prompt; the parser is made from `messages` alone.
  if (auto valid = chat::validate_messages(messages); !valid) return raise_render_error(valid.error());
  auto prompt = renderer.renderer->render_for_completion_with_effort(messages, effort);
  if (!prompt) return raise_render_error(prompt.error());
  return completion_result(renderer, std::move(*prompt), messages);
}

TypeCell& renderer_base_class() {
  // The cell is built on the first call and shared by later ones. Its basicsize covers the base
  // level only, so a class with a level of its own must give the larger FamilyRendererObject size.
  static TypeCell cell(ClassSpec{
      .name = "_RendererBase",
      .module = kModule,
      .doc = "Private Python base that owns the common renderer surface.\n\nEvery public model renderer subclasses this "
             "type directly. Model variants therefore share\nimplementation without claiming that one public model is "
             "a subtype of another.",
      .basicsize = sizeof(RendererObject),
      .subclassable = true,
      .dealloc = wrap<dealloc_renderer_base>,
      .methods = kRendererMethods,
      .properties = kRendererProperties});
  return cell;
}

int register_renderer_base(PyObject* module) {
  // Forces the type into existence before registration, so a failure to make it does not come back
  // as this function's int result.
  renderer_base_class().type_object_or_panic();
  return register_class(module, renderer_base_class());
}

}  // namespace wkz::py
