// The configuration every part of the Qwen formats reads: which dialect of the
// markup is spoken, how reasoning is opened and handled, whether reasoning of
// history turns is dropped, and the reasoning-effort instruction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wkz::qwen {

enum class QwenDialect : uint8_t {
  kQwen3 = 1,
  kQwen35 = 2,
  kQwen38 = 3,
  kNemotron3 = 4,
  kNemotron3Ultra = 5,
};

enum class QwenThinkingMode : uint8_t {
  // Prompts open nothing; reasoning is rendered where it stands with its
  // markers as plain text.
  kDisabled = 0,
  // Prompts open nothing; produced model turns always carry a full block.
  kEnabled = 1,
  // The generation prefix ends with "<think>" and a line break.
  kOpened = 2,
  // The generation prefix carries an empty reasoning block.
  kEmptyBlock = 3,
};

struct QwenRendererOptions {
  QwenDialect dialect = QwenDialect::kQwen3;
  QwenThinkingMode thinking_mode = QwenThinkingMode::kEnabled;
  bool strip_thinking_from_history = true;
  std::optional<std::string> reasoning_effort_text;
};

inline bool is_nemotron(QwenDialect dialect) {
  return dialect == QwenDialect::kNemotron3 || dialect == QwenDialect::kNemotron3Ultra;
}

}  // namespace wkz::qwen
