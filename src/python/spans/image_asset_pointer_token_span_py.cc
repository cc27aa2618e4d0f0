// ImageAssetPointerTokenSpan: the placeholder of an image whose token count
// the renderer's image geometry fixed. Nothing relates the fields to one
// another; they are kept as given.
#include "python/bind/doc_text.h"
#include "python/chat/chat_classes.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_record_class.h"

namespace wkz::py {

TypeCell& image_asset_pointer_token_span_class() {
  using R = spans::ImageAssetPointerTokenSpan;
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", "Where the image is: a data: URI or a file path.", kWritable),
      field<R, &R::format>("format", "The image's format (an ImageFormat).", kWritable),
      field<R, &R::width>("width", "Width of the image in pixels.", kWritable),
      field<R, &R::height>("height", "Height of the image in pixels.", kWritable),
      field<R, &R::num_tokens>("num_tokens", "How many tokens the image takes in the token sequence.", kWritable),
      field<R, &R::virtual_width>("virtual_width", "Width the model sees the image at, or None for the image's own width.", kWritable),
      field<R, &R::virtual_height>("virtual_height", "Height the model sees the image at, or None for the image's own height.", kWritable),
  };
  // The virtual size is optional: the first five fields are required.
  return span_record_cell<R, image_asset_pointer_token_span_class, 5, false>(
      "ImageAssetPointerTokenSpan(location, format, width, height, num_tokens, virtual_width=None, "
      "virtual_height=None)\n--\n\n",
      "copy($self, location=..., format=..., width=..., height=..., num_tokens=..., virtual_width=..., "
      "virtual_height=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
      properties);
}

}  // namespace wkz::py
