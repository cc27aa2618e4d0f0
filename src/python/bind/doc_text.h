// Docstring bodies of the members that many classes share. Each is a string
// literal placed after the member's text-signature header, so the two join
// into one documentation text:
//
//   method<text_copy>("copy", "copy($self, text=...)\n--\n\n" WKZ_DOC_COPY_FIELDS)
//
// A member without a text signature takes the body alone.
#pragma once

#define WKZ_DOC_COPY_FIELDS                                                                                \
  "A new object with the fields given by keyword replaced and every other field taken from this one. " \
  "Raises TypeError, OverflowError or ValueError for a value the field cannot take."
#define WKZ_DOC_COPY_SAME "A new object equal to this one."
#define WKZ_DOC_DEFAULT "A new object with every field at its default value."
#define WKZ_DOC_RECORD_REDUCE \
  "Pickle support: the class's wkz_unpickle_from_bytes and the object's MessagePack bytes."
#define WKZ_DOC_UNPICKLE                                                                            \
  "Rebuilds an object from the MessagePack bytes `x` that __reduce__ wrote. Raises TypeError for "  \
  "an argument other than bytes (a bytearray too) and ValueError for bytes that cannot be read as " \
  "a record of this class."
#define WKZ_DOC_GETSTATE "The object's JSON state (a str), which __setstate__ reads back."
#define WKZ_DOC_SETSTATE                                                                            \
  "Replaces this object's fields with the JSON state `state` that __getstate__ wrote. Raises "     \
  "ValueError for a state that does not hold one, and leaves the object unchanged then."
#define WKZ_DOC_GETNEWARGS "The constructor arguments of an equal object, as a tuple."
#define WKZ_DOC_RENDERER_REDUCE \
  "Pickle support: the class and the constructor arguments that make an equal renderer."
#define WKZ_DOC_FROM_PY                                                                          \
  "Converts `v` to this class: an object of the class is copied, a value of one of the types " \
  "it wraps is wrapped. Raises TypeError for anything else."
