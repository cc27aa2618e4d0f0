// ImageAssetPointerTokenSpan: the placeholder of an image whose token count
// the renderer's image geometry fixed. Nothing relates the fields to one
// another; they are kept as given.
#include "python/chat/chat_classes.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& image_asset_pointer_token_span_class() {
  using R = spans::ImageAssetPointerTokenSpan;
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", nullptr, kWritable),
      field<R, &R::format>("format", nullptr, kWritable),
      field<R, &R::width>("width", nullptr, kWritable),
      field<R, &R::height>("height", nullptr, kWritable),
      field<R, &R::num_tokens>("num_tokens", nullptr, kWritable),
      field<R, &R::virtual_width>("virtual_width", nullptr, kWritable),
      field<R, &R::virtual_height>("virtual_height", nullptr, kWritable),
  };
  // The virtual size is optional: the first five fields are required.
  return span_record_cell<R, image_asset_pointer_token_span_class, 5, false>(
      "ImageAssetPointerTokenSpan(location, format, width, height, num_tokens, virtual_width=None, "
      "virtual_height=None)\n--\n\n",
      "copy($self, location=..., format=..., width=..., height=..., num_tokens=..., virtual_width=..., "
      "virtual_height=...)\n--\n\n",
      properties);
}

}  // namespace wkz::py
