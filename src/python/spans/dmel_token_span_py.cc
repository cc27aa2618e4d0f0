// DmelTokenSpan: quantised log-mel frames behind a shared tensor handle, one
// token per frame.
#include "python/bind/doc_text.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_field_convert.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& dmel_token_span_class() {
  using R = spans::DmelTokenSpan;
  // Static storage keeps the table alive for the class, which is handed only a span over it.
  static const PyGetSetDef properties[] = {
      field<R, &R::dmel>("dmel", "The quantised log-mel (dmel) features of the audio as a torch.Tensor of uint8, one row per frame.", kWritable),
      field<R, &R::target_audio_token>("target_audio_token", "The token id that stands for each audio frame in the token sequence.", kWritable),
  };
  // The 2 makes both fields required in the constructor, and `true` adds token_count() and len().
  // No repr argument is given, so the class prints the record's debug text.
  return span_record_cell<R, dmel_token_span_class, 2, true>(
      "DmelTokenSpan(dmel, target_audio_token)\n--\n\n", "copy($self, dmel=..., target_audio_token=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
      properties);
}

}  // namespace wkz::py
