// StreamingContent and ParseUpdate, whose union fields (the content piece and
// the event) are read through computed getters and set only by the
// constructor (and, for StreamingContent, by copy).
#include <string>
#include <utility>
#include <variant>

#include "python/bind/doc_text.h"
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py {

// Tries Text, then Thinking. Only a result of 0 moves on to the next class; a negative one returns
// false at once, so the error already set is not replaced by the TypeError at the end.
bool Convert<chat::StreamingContentPart>::from_py(PyObject* object, chat::StreamingContentPart& out) {
  if (int r = chat_py::convert_alternative<chat::Text, chat_py::text_class>(object, out)) return r > 0;
  if (int r = chat_py::convert_alternative<chat::Thinking, chat_py::thinking_class>(object, out)) return r > 0;
  PyErr_Format(PyExc_TypeError, "Expected Content variant, got %s", type_name(Py_TYPE(object)));
  return false;
}

std::string Convert<chat::StreamingContentPart>::argument_type() {
  return alternatives_type<chat::StreamingContentPart>();
}

std::string Convert<chat::Update>::argument_type() { return alternatives_type<chat::Update>(); }

PyObject* Convert<chat::StreamingContentPart>::to_py(const chat::StreamingContentPart& value) {
  // The visitor sees a const reference, while Convert is specialized for the plain type;
  // remove_cvref_t strips the reference and const to find it.
  return std::visit([](const auto& part) { return Convert<std::remove_cvref_t<decltype(part)>>::to_py(part); }, value);
}

namespace {

// The variant of an Update that `object` is, in the order header, content
// piece, message: 1 converted, 0 none matches (no error), -1 error set.
int try_update_from_py(PyObject* object, chat::Update& out) {
  using chat_py::convert_alternative;
  // Each class is asked only if the one before gave 0, so an error stops the search. The last
  // result is returned as it is, and its 0 means that none of the three matched. Setting no error
  // then lets the two callers each word their own TypeError.
  if (int r = convert_alternative<chat::StreamingMessageHeader, chat_py::streaming_message_header_class>(object, out)) {
    return r;
  }
  if (int r = convert_alternative<chat::StreamingContent, chat_py::streaming_content_class>(object, out)) return r;
  return convert_alternative<chat::Message, chat_py::message_class>(object, out);
}

}  // namespace

// The form used for an `update` argument, which takes just the three events. A ParseUpdate is no
// match here; update_from_py deals with that one before it tries the events.
bool Convert<chat::Update>::from_py(PyObject* object, chat::Update& out) {
  int result = try_update_from_py(object, out);
  if (result != 0) return result > 0;
  PyErr_Format(PyExc_TypeError, "Expected Update variant, got %s", type_name(Py_TYPE(object)));
  return false;
}

PyObject* Convert<chat::Update>::to_py(const chat::Update& value) {
  return std::visit([](const auto& event) { return Convert<std::remove_cvref_t<decltype(event)>>::to_py(event); },
                    value);
}

namespace chat_py {
namespace {

// ---- StreamingContent -----------------------------------------------------------

using ContentIndex = decltype(chat::StreamingContent::content_index);
// The index is required for a new object, so a call without it already fails in bind_arguments.
// The same descriptor also converts the index for copy.
constexpr Arg<ContentIndex> kContentIndex{"content_index"};
constexpr Arg<chat::StreamingContentPart> kContentPart{"content", kOptional};
constexpr Parameter kContentParameters[] = {kContentIndex, kContentPart};
constexpr Signature kContentNew{"StreamingContent", "__new__", kContentParameters};
// Only the binding differs from the constructor: the index may be left out. The name and type must
// stay those of kContentIndex, which does the conversion in both cases.
constexpr Parameter kContentCopyParameters[] = {Arg<ContentIndex>{"content_index", kOptional}, kContentPart};
constexpr Signature kContentCopy{"StreamingContent", "copy", kContentCopyParameters};

// An absent or Ellipsis `content` keeps the piece (an empty Text for a new one).
bool convert_content_arguments(PyObject* const* slots, chat::StreamingContent& piece, bool ellipsis_keeps_index) {
  // A null index means the argument was not given, which can happen only in copy. Ellipsis counts
  // as not given in copy too, but in the constructor it goes to the conversion like any other
  // value. The index is converted before the content, so its error is the one reported when both
  // are wrong. A failure may leave `piece` half changed; both callers pass a local and drop it.
  PyObject* index = slots[0];
  if (index && !(ellipsis_keeps_index && index == Py_Ellipsis) && !kContentIndex.convert(index, piece.content_index))
    return false;
  return kContentPart.convert_unless_kept(slots[1], piece.content);
}

// The common end of both constructor paths. It builds an object of the `type` it was called with,
// so a subclass gets its own instances, unlike copy and from_py, which name the class itself.
PyObject* content_make(PyTypeObject* type, PyObject* const* slots) {
  chat::StreamingContent piece;
  if (!convert_content_arguments(slots, piece, false)) return nullptr;
  return new_object_of_type(type, std::move(piece));
}

// The path for calls that arrive as a tuple and a dict, such as a subclass's super().__new__;
// direct calls of the class can take content_vectorcall. Both bind to the same signature and so
// accept the same arguments.
PyObject* content_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!bind_arguments<kContentNew>(args, kwargs, slots)) return nullptr;
  return content_make(type, slots);
}

PyObject* content_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[2];
  // nargsf may carry a flag in its top bit besides the count; PyVectorcall_NARGS removes it.
  if (!bind_arguments<kContentNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return content_make(reinterpret_cast<PyTypeObject*>(type), slots);
}

PyObject* content_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!bind_arguments<kContentCopy>(args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<chat::StreamingContent>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // Starts from a full copy and overwrites the given fields, so whatever is not given carries over
  // and self stays as it was even when a conversion fails. copy(content_index=2) keeps the piece
  // and changes only the index.
  chat::StreamingContent piece = object->value;
  if (!convert_content_arguments(slots, piece, true)) return nullptr;
  return new_object(streaming_content_class(), std::move(piece));
}

// from_py's argument: a StreamingContent, or the piece it would hold.
struct ContentOrPiece {
  static std::string argument_type() {
    return Convert<chat::StreamingContent>::argument_type() + " | " +
           Convert<chat::StreamingContentPart>::argument_type();
  }
};

constexpr Parameter kContentFromPyParameters[] = {{"v", kRequired, &ContentOrPiece::argument_type}};
constexpr Signature kContentFromPy{"StreamingContent", "from_py", kContentFromPyParameters};

// Accepts a whole StreamingContent, which is copied, or a bare Text or Thinking, which is wrapped.
// Anything else is a TypeError.
PyObject* content_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kContentFromPy>(args, nargs, kwnames, slots)) return nullptr;
  PyObject* v = slots[0];
  PyTypeObject* type = streaming_content_class().type_object();
  if (!type) return nullptr;
  if (PyObject_TypeCheck(v, type)) {
    chat::StreamingContent piece;
    if (!Convert<chat::StreamingContent>::from_py(v, piece)) return nullptr;
    return new_object(streaming_content_class(), std::move(piece));
  }
  PyTypeObject* text = text_class().type_object();
  PyTypeObject* thinking = thinking_class().type_object();
  // type_object can return null, so both classes are fetched and checked before either is used in
  // a type check.
  if (!text || !thinking) return nullptr;
  // Checking the classes first leaves a foreign object to the TypeError below, whose wording names
  // StreamingContent, instead of the one from the piece's own conversion.
  if (PyObject_TypeCheck(v, text) || PyObject_TypeCheck(v, thinking)) {
    chat::StreamingContent piece;
    // Only the piece is filled in; the index keeps its default, since a bare Text or Thinking
    // carries none.
    if (!Convert<chat::StreamingContentPart>::from_py(v, piece.content)) return nullptr;
    return new_object(streaming_content_class(), std::move(piece));
  }
  return PyErr_Format(PyExc_TypeError, "expected StreamingContent or variant struct, got '%s'", type_name(Py_TYPE(v)));
}

PyObject* content_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<chat::StreamingContent>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The index is the one argument the constructor requires, so it is the only one given here; the
  // piece is not part of the tuple. The parentheses in the format make a tuple of one, where "k"
  // alone would give a bare int. The cast matches the unsigned long that "k" reads from the
  // variable arguments.
  return Py_BuildValue("(k)", static_cast<unsigned long>(object->value.content_index));
}

// ---- ParseUpdate -----------------------------------------------------------------

constexpr Arg<chat::Update> kUpdate{"update", kOptional};
constexpr Parameter kUpdateParameters[] = {kUpdate};
constexpr Signature kUpdateNew{"ParseUpdate", "__new__", kUpdateParameters};

PyObject* update_make(PyTypeObject* type, PyObject* update) {
  chat::ParseUpdate value;
  // An absent or Ellipsis update leaves the default event in place, so ParseUpdate() with no
  // argument succeeds.
  if (!kUpdate.convert_unless_kept(update, value.update)) return nullptr;
  return new_object_of_type(type, std::move(value));
}

PyObject* update_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!bind_arguments<kUpdateNew>(args, kwargs, slots)) return nullptr;
  return update_make(type, slots[0]);
}

PyObject* update_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kUpdateNew>(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return update_make(reinterpret_cast<PyTypeObject*>(type), slots[0]);
}

PyObject* update_copy(PyObject* self, PyObject*) {
  auto* object = as_object<chat::ParseUpdate>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The explicit construction makes a separate value to hand over, so self keeps its event. No
  // arguments are taken, as the update is the only field and a different one calls for a new
  // ParseUpdate.
  return new_object(parse_update_class(), chat::ParseUpdate(object->value));
}

// from_py's argument: a ParseUpdate, or the event it would hold.
struct UpdateOrEvent {
  static std::string argument_type() {
    return Convert<chat::ParseUpdate>::argument_type() + " | " + Convert<chat::Update>::argument_type();
  }
};

constexpr Parameter kUpdateFromPyParameters[] = {{"v", kRequired, &UpdateOrEvent::argument_type}};
constexpr Signature kUpdateFromPy{"ParseUpdate", "from_py", kUpdateFromPyParameters};

// A ParseUpdate is checked first and copied; otherwise the object is tried as an event. A Message,
// for instance, gives 0 for the header, 0 for the content piece and 1 for the message, and comes
// back wrapped in a new ParseUpdate.
PyObject* update_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kUpdateFromPy>(args, nargs, kwnames, slots)) return nullptr;
  PyObject* v = slots[0];
  PyTypeObject* type = parse_update_class().type_object();
  if (!type) return nullptr;
  chat::ParseUpdate value;
  if (PyObject_TypeCheck(v, type)) {
    if (!Convert<chat::ParseUpdate>::from_py(v, value)) return nullptr;
    return new_object(parse_update_class(), std::move(value));
  }
  // Writes straight into the new value's event; on a failure or no match the value is dropped
  // unused.
  int matched = try_update_from_py(v, value.update);
  if (matched < 0) return nullptr;
  if (matched == 0) {
    return PyErr_Format(PyExc_TypeError, "expected ParseUpdate or variant struct, got '%s'", type_name(Py_TYPE(v)));
  }
  return new_object(parse_update_class(), std::move(value));
}

// Enough for __getnewargs__ because the constructor's one argument is optional. Nothing is read
// from self, so no borrow is taken.
PyObject* empty_tuple(PyObject*, PyObject*) { return PyTuple_New(0); }

}  // namespace

// The first call builds the type and later ones return the same cell, which is how the converters
// above can ask for it at any time. The tables are static because the type keeps pointers into
// them.
TypeCell& streaming_content_class() {
  using R = chat::StreamingContent;
  static const PyMethodDef methods[] = {
      method<content_copy>("copy", "copy($self, content_index=..., content=...)\n--\n\n" WKZ_DOC_COPY_FIELDS),
      method<content_from_py>("from_py", "from_py(v)\n--\n\n" WKZ_DOC_FROM_PY, kStaticMethod),
      method<content_getnewargs>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  static const PyGetSetDef properties[] = {
      field<R, &R::content_index>("content_index", "Index of the content part of the streamed message that this piece belongs to.", kWritable),
      field<R, &R::content>("content", "The streamed piece: a Text or a Thinking (read-only).", kReadOnly),
  };
  // The text up to the "--" line is what Python shows as the class's signature, so it has to
  // follow kContentParameters when those change.
  static TypeCell cell(record_spec<R, streaming_content_class>("StreamingContent(content_index, content=...)\n--\n\n",
                                                               wrap<content_new>, wrap<content_vectorcall>, methods,
                                                               properties));
  static const bool added = (cell.add_methods(kRecordMethods<R, streaming_content_class>), true);
  (void)added;
  return cell;
}

TypeCell& parse_update_class() {
  using R = chat::ParseUpdate;
  static const PyMethodDef methods[] = {
      method<update_copy>("copy", "copy($self)\n--\n\n" WKZ_DOC_COPY_SAME),
      method<update_from_py>("from_py", "from_py(v)\n--\n\n" WKZ_DOC_FROM_PY, kStaticMethod),
      method<empty_tuple>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  static const PyGetSetDef properties[] = {field<R, &R::update>("update", "The update: a StreamingMessageHeader (a message begins), a StreamingContent (a piece of its content) or a Message (a completed message) (read-only).", kReadOnly)};
  static TypeCell cell(record_spec<R, parse_update_class>("ParseUpdate(update=...)\n--\n\n", wrap<update_new>,
                                                          wrap<update_vectorcall>, methods, properties));
  // Must come after `cell`, which it extends; being a static as well, it runs a single time
  // however often the function is called.
  static const bool added = (cell.add_methods(kRecordMethods<R, parse_update_class>), true);
  (void)added;
  return cell;
}

}  // namespace chat_py
}  // namespace wkz::py
