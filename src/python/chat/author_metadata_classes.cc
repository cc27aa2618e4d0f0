// Author, the three metadata records and the streaming message header: plain
// records whose fields all have getters and setters.
#include "python/bind/doc_text.h"
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {

// The function passes itself as a template argument: that only names the cell and does not call
// it, so there is no recursion.
TypeCell& author_class() {
  using R = chat::Author;
  // Static because a ClassSpec holds a span of its properties, not a copy, and the rows are read
  // only when the class object is built.
  static const PyGetSetDef properties[] = {
      field<R, &R::kind>("kind", "Who wrote the message (an AuthorKind).", kWritable),
      field<R, &R::name>("name", "Name of the author (for a tool, the tool's name), or None.", kWritable),
  };
  // The 1 matches the one parameter without a default, kind. WKZ_DOC_COPY_FIELDS joins the literal
  // before it, so no comma may come between them.
  return plain_record_cell<R, author_class, 1>("Author(kind, name=None)\n--\n\n", "copy($self, kind=..., name=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                               properties);
}

// Getters of record fields return a new object with a copy, so metadata.training_metadata.weight =
// 0.5 changes that copy only; the changed record has to be assigned back to training_metadata.
TypeCell& message_metadata_class() {
  using R = chat::MessageMetadata;
  static const PyGetSetDef properties[] = {
      field<R, &R::product_metadata>("product_metadata", "Metadata from the product the message came from (a MessageMetadataProduct), or None.", kWritable),
      field<R, &R::training_metadata>("training_metadata", "Training metadata of the message (a TrainingMetadata), or None.", kWritable),
      field<R, &R::tool_call_id>("tool_call_id", "Id of the tool call this message answers, or None.", kWritable),
      field<R, &R::tool_call_duration_seconds>("tool_call_duration_seconds", "How long the tool call took, in seconds, or None.", kWritable),
  };
  // The 0 matches a signature whose four parameters all default to None. Adjacent literals join
  // into two arguments, the constructor's text and copy's text, and only the comma between them
  // keeps them apart.
  return plain_record_cell<R, message_metadata_class, 0>(
      "MessageMetadata(product_metadata=None, training_metadata=None, tool_call_id=None, "
      "tool_call_duration_seconds=None)\n--\n\n",
      "copy($self, product_metadata=..., training_metadata=..., tool_call_id=..., tool_call_duration_seconds=...)"
      "\n--\n\n" WKZ_DOC_COPY_FIELDS,
      properties);
}

TypeCell& message_metadata_product_class() {
  using R = chat::MessageMetadataProduct;
  static const PyGetSetDef properties[] = {field<R, &R::message_id>("message_id", "Id of the message in the product it came from, or None.", kWritable)};
  return plain_record_cell<R, message_metadata_product_class, 0>("MessageMetadataProduct(message_id=None)\n--\n\n",
                                                                 "copy($self, message_id=...)\n--\n\n" WKZ_DOC_COPY_FIELDS, properties);
}

TypeCell& training_metadata_class() {
  using R = chat::TrainingMetadata;
  static const PyGetSetDef properties[] = {
      field<R, &R::weight>("weight", "Loss weight of the message's tokens in training.", kWritable),
      field<R, &R::is_synthetic>("is_synthetic", "Whether the message was generated rather than written.", kWritable),
  };
  // Neither field has a default, hence the 2. A field that gets one has to come after the required
  // ones and is not counted.
  return plain_record_cell<R, training_metadata_class, 2>("TrainingMetadata(weight, is_synthetic)\n--\n\n",
                                                          "copy($self, weight=..., is_synthetic=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                                          properties);
}

// Assigning an Author copies it in, so later changes to that Author object do not reach the
// header.
TypeCell& streaming_message_header_class() {
  using R = chat::StreamingMessageHeader;
  static const PyGetSetDef properties[] = {
      field<R, &R::author>("author", "Author of the message being streamed (an Author).", kWritable),
      field<R, &R::channel>("channel", "Channel of the message being streamed, or None.", kWritable),
  };
  return plain_record_cell<R, streaming_message_header_class, 1>("StreamingMessageHeader(author, channel=None)\n--\n\n",
                                                                 "copy($self, author=..., channel=...)\n--\n\n" WKZ_DOC_COPY_FIELDS,
                                                                 properties);
}

}  // namespace wkz::py::chat_py
