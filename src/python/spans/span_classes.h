// The Python classes of token spans and training examples (module
// wkz_renderers.chat), and how span values cross the boundary for the rest of
// the binding layer:
//
//   Convert<spans::TokenSpan>        a TokenSpan object <-> the native span
//   Convert<spans::TrainingExample>  a TrainingExample object <-> the native example
//
// so a renderer returns std::vector<spans::TokenSpan> as a list of TokenSpan
// objects with Convert<std::vector<spans::TokenSpan>>::to_py.
#pragma once

#include <string>

#include "python/bind/compat.h"
#include "python/bind/convert.h"
#include "python/bind/object.h"
#include "python/bind/type_object.h"
#include "python/spans/span_records.h"

namespace wkz::py {

TypeCell& encoded_text_token_span_class();
TypeCell& image_asset_pointer_token_span_class();
TypeCell& dmel_token_span_class();
TypeCell& padding_token_span_class();
TypeCell& token_span_class();
TypeCell& training_example_class();

// Span::to_py: a new object of the span's kind class sharing its token list
// or tensor handle. New reference, or null with the error set.
PyObject* span_to_kind_object(const spans::TokenSpan& span);

// Span::from_py: an object of one of the four kind classes, copied under a
// shared borrow. Anything else raises TypeError "Expected Span variant, got {}".
bool span_from_kind_object(PyObject* object, spans::TokenSpan& out);

template <>
struct Convert<TokenSpanRecord> : RecordConvert<TokenSpanRecord, token_span_class> {};

template <>
struct Convert<spans::TokenSpan> {
  static bool from_py(PyObject* object, spans::TokenSpan& out) {
    TokenSpanRecord record;
    if (!Convert<TokenSpanRecord>::from_py(object, record)) return false;
    out = std::move(record.span);
    return true;
  }
  static PyObject* to_py(const spans::TokenSpan& span) { return new_object(token_span_class(), TokenSpanRecord{span}); }
  static std::string argument_type() { return Convert<TokenSpanRecord>::argument_type(); }
};

template <>
struct Convert<TrainingExampleRecord> : RecordConvert<TrainingExampleRecord, training_example_class> {};

template <>
struct Convert<spans::TrainingExample> {
  static bool from_py(PyObject* object, spans::TrainingExample& out) {
    TrainingExampleRecord record;
    if (!Convert<TrainingExampleRecord>::from_py(object, record)) return false;
    out = to_native(std::move(record));
    return true;
  }
  static PyObject* to_py(const spans::TrainingExample& example) {
    return new_object(training_example_class(), to_record(example));
  }
  static std::string argument_type() { return Convert<TrainingExampleRecord>::argument_type(); }
};

}  // namespace wkz::py
