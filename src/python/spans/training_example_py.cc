// TrainingExample: one supervised fine-tuning example, the model input as
// TokenSpan objects and one loss weight per token.
#include "python/spans/span_classes.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& training_example_class() {
  using R = TrainingExampleRecord;
  static const PyGetSetDef properties[] = {
      field<R, &R::input_token_spans>("input_token_spans", nullptr, kWritable),
      field<R, &R::per_token_loss_weight_unshifted>("per_token_loss_weight_unshifted", nullptr, kWritable),
  };
  return span_record_cell<R, training_example_class, 2, false>(
      "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n",
      "copy($self, input_token_spans=..., per_token_loss_weight_unshifted=...)\n--\n\n", properties);
}

}  // namespace wkz::py
