// MessageList: an ordered conversation with list-like reading (length,
// integer and slice subscripts, membership, iteration over a snapshot), its
// JSON text, and the end-of-sampling marker. Everything handed out is a copy.
#include <string>
#include <utility>

#include "python/bind/doc_text.h"
#include "python/bind/panic.h"
#include "python/chat/chat_classes.h"
#include "python/chat/message_args.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {
namespace {

using chat::MessageList;

// A failed borrow gives -1, the length slot's error result; 0 would read as an empty list.
Py_ssize_t list_length(PyObject* self) {
  auto* object = as_object<MessageList>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return -1;
  return static_cast<Py_ssize_t>(object->value.messages.size());
}

// The key of a subscript: an int (or an object with __index__) or a slice.
struct IndexOrSlice {
  static std::string argument_type() { return "int | slice"; }
};
constexpr Parameter kSubscriptParameters[] = {{"index", kRequired, &IndexOrSlice::argument_type}};
constexpr Signature kSubscript{"MessageList", "__getitem__", kSubscriptParameters};

// Tries the key as an integer first and as a slice second, all under one shared borrow, so
// `messages` and `length` stay valid to the end. An integer gives one Message, a slice a plain
// Python list of them.
PyObject* list_subscript(PyObject* self, PyObject* index) {
  describe_slot<kSubscript>();
  auto* object = as_object<MessageList>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  const auto& messages = object->value.messages;
  const auto length = static_cast<Py_ssize_t>(messages.size());

  // An integer that fits in 64 bits; any failure of the conversion is dropped
  // and the index is tried as a slice.
  if (Ref integer = Ref::steal(PyNumber_Index(index))) {
    int overflow = 0;
    long long position = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    // -1 is both a valid index and the error result, so the pending exception has to be asked as
    // well. An integer too large for 64 bits sets only `overflow`, raises nothing and goes on to
    // the slice check, where it ends as the TypeError.
    if (overflow == 0 && !(position == -1 && PyErr_Occurred())) {
      // With 3 messages, -1 becomes 2 and is found, while -4 becomes -1 and raises IndexError, as
      // 3 does.
      if (position < 0) position += length;
      if (position < 0 || position >= length) {
        PyErr_SetString(PyExc_IndexError, "Index out of bounds");
        return nullptr;
      }
      return Convert<chat::Message>::to_py(messages[static_cast<size_t>(position)]);
    }
  }
  // For a slice, PyNumber_Index has left a TypeError pending; it must be gone before the API calls
  // below run.
  PyErr_Clear();
  if (!PySlice_Check(index)) {
    PyErr_SetString(PyExc_TypeError, "MessageList indices must be integers or slices");
    return nullptr;
  }
  Py_ssize_t start = 0, stop = 0, step = 0;
  // A zero step is refused here with ValueError, so the loop below never stands still.
  if (PySlice_Unpack(index, &start, &stop, &step) < 0) return nullptr;
  // Unpacking may run Python code (__index__ of the bounds); the shared borrow
  // keeps the list unchanged meanwhile.
  const Py_ssize_t current = length;
  // Clamps the bounds to the list. For [::-2] on 5 messages start becomes 4 and stop -1, so the
  // loop visits 4, 2 and 0; here -1 means one before the first message, not the last one.
  PySlice_AdjustIndices(current, &start, &stop, step);
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  for (Py_ssize_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    if (i < 0 || i >= current) continue;
    Ref item = Ref::steal(Convert<chat::Message>::to_py(messages[static_cast<size_t>(i)]));
    if (!item || PyList_Append(result.get(), item.get()) < 0) return nullptr;
  }
  return result.release();
}

constexpr Arg<chat::Message> kContainsMessage{"message"};
constexpr Parameter kContainsParameters[] = {kContainsMessage};
constexpr Signature kContains{"MessageList", "__contains__", kContainsParameters};

// Compares by value, from the front, and stops at the first equal message. A value that does not
// convert to a Message ends in -1, the slot's error result, and not in 0. The conversion is done
// before the list is borrowed, so the borrow covers just the comparison.
int list_contains(PyObject* self, PyObject* value) {
  describe_slot<kContains>();
  chat::Message message;
  if (!kContainsMessage.convert(value, message)) return -1;
  auto* object = as_object<MessageList>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return -1;
  for (const chat::Message& item : object->value.messages) {
    if (item == message) return 1;
  }
  return 0;
}

// The borrow ends with this call while the iterator keeps its own messages, so a loop body may
// append to the list without a conflict and without seeing the new message. The price is a copy of
// the whole conversation for each loop.
PyObject* list_iter(PyObject* self) {
  auto* object = as_object<MessageList>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return new_object(message_list_iterator_class(), chat::MessageListIterator{object->value.messages, 0});
}

// The same text as __getstate__; a writer failure here is a broken invariant.
PyObject* list_to_json(PyObject* self, PyObject*) {
  auto* object = as_object<MessageList>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto text = serde::write_json_state(object->value);
  if (!text) panic("MessageList.to_json: " + text.error().text);
  return new_str(*text);
}

PyObject* list_append_model_end_sampling(PyObject* self, PyObject*) {
  auto* object = as_object<MessageList>(self);
  // Exclusive because the vector may reallocate under a reader. If the __index__ of a slice bound
  // calls this on the list being sliced, list_subscript still holds its shared borrow and the
  // append is refused.
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  object->value.append_model_end_sampling();
  Py_RETURN_NONE;
}

// MessagesArgument routes the conversion through extract_messages, so this parameter takes the
// three message sources and raises their common ValueError.
constexpr Arg<std::vector<chat::Message>, MessagesArgument> kFromMessagesMessages{"messages"};
constexpr Parameter kFromMessagesParameters[] = {kFromMessagesMessages};
constexpr Signature kFromMessages{"MessageList", "from_messages", kFromMessagesParameters};

// A static method, so the first parameter goes unused. The converted vector is already a copy of
// the source's messages and can be moved into the new list.
PyObject* list_from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromMessages>(args, nargs, kwnames, slots)) return nullptr;
  std::vector<chat::Message> messages;
  if (!kFromMessagesMessages.convert(slots[0], messages)) return nullptr;
  return new_object(message_list_class(), MessageList{std::move(messages)});
}

// ---- the iterator ---------------------------------------------------------------

PyObject* iterator_iter(PyObject* self) {
  // An iterator returns itself with a new reference for the caller, so a second loop over it goes
  // on from the current position. The borrow is only a check that no iterator_next is under way.
  SharedBorrow borrow(as_object<chat::MessageListIterator>(self)->borrow);
  if (!borrow) return nullptr;
  return Py_NewRef(self);
}

// The end of the iteration is the null result without an exception. The
// iterator advances only once the message's object is made, so a failure to
// make it (MemoryError) leaves that message next.
PyObject* iterator_next(PyObject* self) {
  auto* object = as_object<chat::MessageListIterator>(self);
  // Exclusive because the position is written below, and `message` points into the iterator's own
  // vector until its Python object is made.
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  const chat::Message* message = object->value.peek();
  if (!message) return nullptr;
  PyObject* made = Convert<chat::Message>::to_py(*message);
  if (made) ++object->value.position;
  return made;
}

}  // namespace

// The tables are static because Python keeps pointers to method and property definitions for as
// long as the type lives. The cell is built on the first call and the same one is returned
// afterwards.
TypeCell& message_list_class() {
  using R = MessageList;
  static const PyMethodDef methods[] = {
      method<fields_copy<R, message_list_class>>("copy", "copy($self, messages=...)\n--\n\n" WKZ_DOC_COPY_FIELDS),
      method<fields_getnewargs<R>>("__getnewargs__", WKZ_DOC_GETNEWARGS),
      method<list_to_json>("to_json", "to_json($self)\n--\n\nThe list as JSON text (its JSON state, as __getstate__ gives it)."),
      method<list_append_model_end_sampling>("append_model_end_sampling", "append_model_end_sampling($self)\n--\n\n"
                                     "Appends a model-authored ModelEndSampling message, the end of a model turn, to the list."),
      method<list_from_messages>("from_messages", "from_messages(messages)\n--\n\n"
                                         "A new MessageList of copies of `messages` (a MessageList, or a sequence of Message or "
                                         "of OpenAIMessage). Raises ValueError for anything else.",
                                         kStaticMethod),
  };
  static const PyGetSetDef properties[] = {field<R, &R::messages>("messages", "The messages of the list, as a new list of Message on every read; assigning replaces them all.", kWritable)};
  // The mapping slots pass the key on as written. A sequence item slot would take only integers
  // and have the length added to negative ones beforehand, which list_subscript does itself.
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, message_list_class>>(Py_tp_richcompare),
      slot<list_length>(Py_mp_length),
      slot<list_subscript>(Py_mp_subscript),
      slot<list_contains>(Py_sq_contains),
      slot<list_iter>(Py_tp_iter),
  };
  static TypeCell cell([] {
    ClassSpec spec = record_spec<R, message_list_class>("MessageList(messages)\n--\n\n", wrap<fields_new<R, 1>>,
                                                        wrap<fields_vectorcall<R, 1>>, methods, properties);
    // Replaces whatever slots record_spec had set, so the table above has to name repr and
    // comparison along with the list's own slots.
    spec.slots = slots;
    return spec;
  }());
  // The comma expression turns the call into a static's initializer, so the shared record methods
  // are added once and only after the cell exists.
  static const bool added = (cell.add_methods(kRecordMethods<R, message_list_class>), true);
  (void)added;
  return cell;
}

TypeCell& message_list_iterator_class() {
  using R = chat::MessageListIterator;
  static const PyType_Slot slots[] = {
      slot<iterator_iter>(Py_tp_iter),
      slot<iterator_next>(Py_tp_iternext),
  };
  // Built without record_spec, so size and deallocator are given here by hand. Both must name the
  // same R as the objects that list_iter creates.
  static TypeCell cell(ClassSpec{.name = "MessageListIterator",
                                 .module = kChatModule,
                                 .doc = "Iterator for MessageList to support Python iteration protocol.",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py::chat_py
