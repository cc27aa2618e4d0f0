#include "chat/content.h"

namespace wkz::chat {
namespace {

const std::shared_ptr<const Content>& model_end_sampling_box() {
  // Leaked on purpose: messages may outlive static destruction at exit.
  static const auto* box = new std::shared_ptr<const Content>(std::make_shared<const Content>(ModelEndSampling{}));
  return *box;
}

}  // namespace

ContentBox::ContentBox() : ptr_(model_end_sampling_box()) {}

}  // namespace wkz::chat
