// The class of a span record (the four span kinds and TrainingExample), made
// from the record's descriptor: constructor and copy over the fields (the
// first `Required` required), __getnewargs__ of the fields, the record
// surface, and for the kinds that count tokens token_count() and len(). A
// copy starts from the record itself, so a kept token list or tensor handle is
// shared with it, never duplicated.
#pragma once

#include <cstddef>
#include <span>

#include "python/bind/doc_text.h"
#include "python/bind/entry.h"
#include "python/bind/object.h"
#include "python/bind/record_fields.h"
#include "python/bind/type_object.h"
#include "python/spans/record_surface.h"
#include "python/spans/token_count_members.h"

namespace wkz::py {

inline constexpr const char* kGetnewargsDoc = "__getnewargs__($self)\n--\n\n" WKZ_DOC_GETNEWARGS;

template <serde::Record R, ClassFn Cell, bool CountsTokens>
std::span<const PyMethodDef> span_record_methods(const char* copy_doc) {
  if constexpr (CountsTokens) {
    static const PyMethodDef methods[] = {
        method<fields_copy<R, Cell>>("copy", copy_doc),
        token_count_method<R>(),
        method<fields_getnewargs<R>>("__getnewargs__", kGetnewargsDoc),
        WKZ_RECORD_SURFACE_METHODS(R, Cell),
    };
    return methods;
  } else {
    static const PyMethodDef methods[] = {
        method<fields_copy<R, Cell>>("copy", copy_doc),
        method<fields_getnewargs<R>>("__getnewargs__", kGetnewargsDoc),
        WKZ_RECORD_SURFACE_METHODS(R, Cell),
    };
    return methods;
  }
}

template <serde::Record R, ClassFn Cell, bool CountsTokens, reprfunc Repr>
std::span<const PyType_Slot> span_record_slots() {
  if constexpr (CountsTokens) {
    static const PyType_Slot slots[] = {
        slot<Repr>(Py_tp_repr),
        slot<record_richcompare<R, Cell>>(Py_tp_richcompare),
        len_slot<R>(),
    };
    return slots;
  } else {
    static const PyType_Slot slots[] = {
        slot<Repr>(Py_tp_repr),
        slot<record_richcompare<R, Cell>>(Py_tp_richcompare),
    };
    return slots;
  }
}

// Each instantiation is made from one class function only.
template <serde::Record R, ClassFn Cell, size_t Required, bool CountsTokens, reprfunc Repr = record_repr<R>>
TypeCell& span_record_cell(const char* doc, const char* copy_doc, std::span<const PyGetSetDef> properties) {
  static TypeCell cell(ClassSpec{.name = serde::RecordSchema<R>::name.data(),
                                 .module = "wkz_renderers.chat",
                                 .doc = doc,
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<fields_new<R, Required>>,
                                 .methods = span_record_methods<R, Cell, CountsTokens>(copy_doc),
                                 .properties = properties,
                                 .slots = span_record_slots<R, Cell, CountsTokens, Repr>()});
  return cell;
}

}  // namespace wkz::py
