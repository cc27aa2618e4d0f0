/*
 * Runs whole-stream parsing for Python parser objects and turns the outcome into Python values. A
 * call binds its one argument, borrows the object, converts the input to a vector and hands it
 * with the stored session to the renderer. Messages come back as a list, while a failure goes
 * through the converter stored beside the session and is raised. The same file builds the objects:
 * new_parser_object fills the state that the parse methods and the deallocator rely on.
 */
#include "python/render/parser_object.h"

#include <vector>

#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"
#include "python/parse_errors/kind_object.h"
#include "python/registration.h"
#include "python/spans/span_classes.h"

namespace wkz::py {
namespace {

constexpr const char* kModule = "wkz_renderers._wkz_renderers";

ParserObject* as_parser(PyObject* self) { return reinterpret_cast<ParserObject*>(self); }

// PyList_Append takes its own reference, so each item's Ref can let go at the end of its turn. If
// a conversion or append fails, the partly built list is released too; an empty vector gives an
// empty list.
PyObject* messages_to_list(const std::vector<chat::Message>& messages) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const chat::Message& message : messages) {
    Ref item = Ref::steal(Convert<chat::Message>::to_py(message));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The result of one whole stream (the session is reset at its end whatever
// happens) as a list of messages or the raised parse failure.
PyObject* stream_result(const PyParser& parser,
                        std::expected<std::vector<chat::Message>, ParseFailure>&& messages) {
  if (!messages) return raise_parse_failure(parser.parse_error_converter, std::move(messages.error()));
  return messages_to_list(*messages);
}

// The one argument of parse (spans) and of parse_tokens (token ids).
template <class Element>
struct WholeStreamInput;
template <>
struct WholeStreamInput<spans::TokenSpan> {
  static constexpr Arg<std::vector<spans::TokenSpan>> input{"spans"};
};
template <>
struct WholeStreamInput<uint32_t> {
  static constexpr Arg<std::vector<uint32_t>> input{"tokens"};
};

// The signatures have static storage because parser_parse_whole takes them by reference as
// template arguments.
constexpr Parameter kParseParams[] = {WholeStreamInput<spans::TokenSpan>::input};
constexpr Signature kParse{"_ParserBase", "parse", kParseParams};
constexpr Parameter kParseTokensParams[] = {WholeStreamInput<uint32_t>::input};
constexpr Signature kParseTokens{"_ParserBase", "parse_tokens", kParseTokensParams};

// parse and parse_tokens: one whole stream, given as spans or as token ids.
template <const Signature& kSignature, class Element>
PyObject* parser_parse_whole(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One slot matches the single parameter of either signature.
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  ParserObject* object = as_parser(self);
  object->base.check(kParserNativeName);
  // The borrow is held until return, so it covers the input conversion as well as the parse that
  // changes the session.
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  std::vector<Element> input;
  if (!WholeStreamInput<Element>::input.convert(slots[0], input)) return nullptr;
  PyParser& parser = object->base.get();
  return stream_result(parser, render::parse_completed_messages(parser.session, std::span<const Element>(input)));
}

// _ParserBase objects exist only as parser class objects; a Python subclass
// cannot make one, so the base level is all there is to release here.
void dealloc_parser_base(PyObject* self) {
  as_parser(self)->base.drop(kParserNativeName);
  // The type is read before tp_free, since self is gone afterwards. Its reference is dropped last
  // because an instance of a heap type keeps its type alive.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

const PyMethodDef kParserMethods[] = {
    method<parser_parse_whole<kParse, spans::TokenSpan>>("parse", "parse($self, spans)\n--\n\n"
                                                         "Parses a whole sampled completion given as a sequence of TokenSpan into a list of "
                                                         "Message. Raises ValueError (with `kind` and `sampled_tokens`) when the tokens "
                                                         "do not parse."),
    method<parser_parse_whole<kParseTokens, uint32_t>>("parse_tokens", "parse_tokens($self, tokens)\n--\n\n"
                                                          "Parses a whole sampled completion given as token ids into a list of Message. Raises "
                                                          "ValueError (with `kind` and `sampled_tokens`) when the ids do not parse."),
};

}  // namespace

// Takes over the caller's reference to exception, and accepts null so that a failed construction
// can be passed straight in. If an attribute cannot be set, the exception is released and null
// returned, leaving the newer Python error in place.
PyObject* set_parse_failure_attributes(PyObject* exception, const ParseFailure& failure) {
  Ref owned = Ref::steal(exception);
  if (!owned) return nullptr;
  Ref kind = Ref::steal(parse_failure_kind_object(failure.kind));
  if (!kind || PyObject_SetAttrString(owned.get(), "kind", kind.get()) < 0) return nullptr;
  Ref sampled = Ref::steal(Convert<std::vector<uint32_t>>::to_py(failure.sampled_tokens));
  if (!sampled || PyObject_SetAttrString(owned.get(), "sampled_tokens", sampled.get()) < 0) return nullptr;
  return owned.release();
}

PyObject* parse_failure_to_value_error(ParseFailure&& failure) {
  Ref message = Ref::steal(new_str(failure.to_string()));
  if (!message) return nullptr;
  PyObject* exception = PyObject_CallOneArg(PyExc_ValueError, message.get());
  if (!exception) return nullptr;
  // The raw exception pointer is given away here, so it must not be released again in this
  // function.
  return set_parse_failure_attributes(exception, failure);
}

// Always returns null, which lets callers return the result directly. If the converter gives null,
// nothing more is raised and its own error stands. PyErr_SetObject adds its own reference, so the
// Ref still releases the one it holds.
PyObject* raise_parse_failure(ParseErrorConverter converter, ParseFailure&& failure) {
  Ref exception = Ref::steal(converter(std::move(failure)));
  if (!exception) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

// The function-local static is built on first use, and every caller shares the same cell.
TypeCell& parser_base_class() {
  static TypeCell cell(ClassSpec{.name = "_ParserBase",
                                 .module = kModule,
                                 .basicsize = sizeof(ParserObject),
                                 .subclassable = true,
                                 .dealloc = wrap<dealloc_parser_base>,
                                 .methods = kParserMethods});
  return cell;
}

// The cell's type must have the ParserObject layout, as the new memory is cast to it. The session
// is moved from only after allocation succeeds.
PyObject* new_parser_object(TypeCell& cell, render::ParseSession&& session, ParseErrorConverter converter) {
  PyTypeObject* type = cell.type_object_or_panic();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  ParserObject* object = as_parser(self);
  // tp_alloc gives zeroed memory without running C++ constructors, so the flag is constructed in
  // place before a method can borrow it.
  new (&object->borrow) BorrowFlag();
  object->base.emplace(PyParser{std::move(session), converter});
  object->own.emplace();
  return self;
}

int register_parser_base(PyObject* module) {
  parser_base_class().type_object_or_panic();
  return register_class(module, parser_base_class());
}

}  // namespace wkz::py
