// EncodedTextTokenSpan: text token ids in a shared, copy-on-write list.
#include <string>

#include "python/bind/doc_text.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_field_convert.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {
namespace {

using R = spans::EncodedTextTokenSpan;

// A long list shows its count and only the first two and the last id.
PyObject* text_repr(PyObject* self) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto ids = object->value.tokens.view();
  std::string text = "EncodedTextTokenSpan(Tokens:" + std::to_string(ids.size()) + " [";
  if (ids.size() <= 3) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) text += ", ";
      text += std::to_string(ids[i]);
    }
  } else {
    text += std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ", ..., " + std::to_string(ids.back());
  }
  text += "])";
  return new_str(text);
}

}  // namespace

TypeCell& encoded_text_token_span_class() {
  static const PyGetSetDef properties[] = {
      field<R, &R::tokens>("tokens", "The token ids of the span, as a list of int.", kWritable),
      property<get_field<R, &R::tokens>>("int_tokens", "Get the tokens as a list of integers"),
  };
  return span_record_cell<R, encoded_text_token_span_class, 1, true, text_repr>(
      "EncodedTextTokenSpan(tokens)\n--\n\n", "copy($self, tokens=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

}  // namespace wkz::py
