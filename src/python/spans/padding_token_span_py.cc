// PaddingTokenSpan: a run of padding tokens.
#include "python/bind/doc_text.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& padding_token_span_class() {
  using R = spans::PaddingTokenSpan;
  static const PyGetSetDef properties[] = {field<R, &R::num_tokens>("num_tokens", "How many padding tokens the span stands for.", kWritable)};
  // The 1 makes the only field required, so PaddingTokenSpan() without an argument is refused. The
  // `true` adds token_count() and len(), which the image span class leaves out.
  return span_record_cell<R, padding_token_span_class, 1, true>(
      "PaddingTokenSpan(num_tokens)\n--\n\n", "copy($self, num_tokens=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

}  // namespace wkz::py
