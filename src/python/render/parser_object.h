// _ParserBase and the objects of every parser class: a ParseSession and the
// converter that turns a ParseFailure into the family's exception. Parser
// objects are bound to the thread that made them (two thread-bound levels:
// _ParserBase and the parser class).
//
//   TypeCell& harmony_parser_class();  // .base = parser_base_class,
//                                      // .basicsize = sizeof(ParserObject),
//                                      // .dealloc = wrap<dealloc_parser_object<kHarmonyParserName>>
//   PyObject* make_harmony_parser(render::ParseSession&& s, ParseErrorConverter c) {
//     return new_parser_object(harmony_parser_class(), kHarmonyParserName, std::move(s), c);
//   }
#pragma once

#include "core/parse/parse_failure.h"
#include "python/bind/borrow.h"
#include "python/bind/compat.h"
#include "python/bind/thread_binding.h"
#include "python/bind/type_object.h"
#include "render/parse_session.h"

namespace wkz::py {

inline constexpr const char kParserNativeName[] = "_wkz_renderers::parser::PyParser";

// Takes a failure and answers the exception object to raise (a new
// reference), or null with the Python error of making it set.
using ParseErrorConverter = PyObject* (*)(ParseFailure&& failure);

// A ValueError carrying the failure's text, `kind` and `sampled_tokens`.
PyObject* parse_failure_to_value_error(ParseFailure&& failure);
// Sets `kind` (the kind object of wkz_renderers.parse_errors) and
// `sampled_tokens` (a list of ints) on `exception`, which it takes over; the
// exception, or null with the error of setting an attribute.
PyObject* set_parse_failure_attributes(PyObject* exception, const ParseFailure& failure);
// Raises what `converter` makes of the failure; always null.
PyObject* raise_parse_failure(ParseErrorConverter converter, ParseFailure&& failure);

struct PyParser {
  render::ParseSession session;
  ParseErrorConverter parse_error_converter;
};

// The parser classes add no fields; their level only records the thread.
struct ParserClassLevel {};

struct ParserObject {
  PyObject_HEAD
  BorrowFlag borrow;
  ThreadBoundLevel<PyParser> base;
  ThreadBoundLevel<ParserClassLevel> own;
};

TypeCell& parser_base_class();

// A new object of the parser class in `cell` around the session, bound to the
// calling thread. Null with the error set (the session is released then).
PyObject* new_parser_object(TypeCell& cell, render::ParseSession&& session, ParseErrorConverter converter);

// Release of a parser class object: its own level, then the base level, each
// only on the owning thread (elsewhere reported and leaked).
template <const char* NativeName>
void dealloc_parser_object(PyObject* self) {
  auto* object = reinterpret_cast<ParserObject*>(self);
  object->own.drop(NativeName);
  object->base.drop(kParserNativeName);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The factory signature every renderer payload stores.
using ParserFactory = PyObject* (*)(render::ParseSession&& session, ParseErrorConverter converter);

}  // namespace wkz::py
