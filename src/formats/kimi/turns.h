// Turns of a Kimi conversation: runs of consecutive messages rendered under
// one role header. Tool declarations belong to no turn (they feed the
// tool-declaration turn at the start).
#pragma once

#include <span>
#include <vector>

#include "chat/message.h"

namespace wkz::kimi {

struct KimiTurn {
  chat::AuthorKind author = chat::AuthorKind::kUser;
  // Never empty; the first message decides the role. Points into the
  // grouped message list.
  std::vector<const chat::Message*> messages;
};

// A message opens a new turn when the author kind differs from the turn's
// first message, when it is a Tool result without a product message id, or
// when its product message id differs from the first message's (an
// end-of-sampling marker joins whatever its id).
std::vector<KimiTurn> group_kimi_turns(std::span<const chat::Message> messages);

}  // namespace wkz::kimi
