// TrainingExample: one supervised fine-tuning example, the model input as
// TokenSpan objects and one loss weight per token.
#include "python/bind/doc_text.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& training_example_class() {
  using R = TrainingExampleRecord;
  static const PyGetSetDef properties[] = {
      field<R, &R::input_token_spans>("input_token_spans", "The spans of the example's input, in order (a list of TokenSpan).", kWritable),
      field<R, &R::per_token_loss_weight_unshifted>("per_token_loss_weight_unshifted", "The loss weight of every input token, one float per token, not yet shifted for next-token prediction.", kWritable),
  };
  return span_record_cell<R, training_example_class, 2, false>(
      "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n",
      "copy($self, input_token_spans=..., per_token_loss_weight_unshifted=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

}  // namespace wkz::py
