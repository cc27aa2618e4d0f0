/*
 * Turns the error variant into text and compares two errors. Both text methods hand value_ to
 * std::visit with a local visitor that has one overload per alternative, so a new alternative does
 * not compile until each visitor handles it. The message form reads as prose, while the debug form
 * names the alternative and quotes its strings.
 */
#include "media/torch/torch_error.h"

#include "core/debug_text.h"

namespace wkz::torch_stable {

std::string TorchError::to_string() const {
  struct Visitor {
    std::string operator()(const Load& e) const { return "load error: " + e.text; }
    std::string operator()(const Call& e) const {
      return e.func + " failed with AOTITorchError " + std::to_string(e.code) + " (see stderr)";
    }
    std::string operator()(const UnknownDtype& e) const {
      return "unknown runtime dtype constant " + std::to_string(e.constant);
    }
    std::string operator()(const Shape& e) const { return e.text; }
  };
  return std::visit(Visitor{}, value_);
}

std::string TorchError::debug_string() const {
  struct Visitor {
    std::string operator()(const Load& e) const { return "Load(" + debug_quoted(e.text) + ")"; }
    std::string operator()(const Call& e) const {
      return "Call { func: " + debug_quoted(e.func) + ", code: " + std::to_string(e.code) + " }";
    }
    std::string operator()(const UnknownDtype& e) const { return "UnknownDtype(" + std::to_string(e.constant) + ")"; }
    std::string operator()(const Shape& e) const { return "Shape(" + debug_quoted(e.text) + ")"; }
  };
  return std::visit(Visitor{}, value_);
}

bool TorchError::operator==(const TorchError& other) const {
  // Equal indexes mean both sides hold the same alternative, so the get_if calls on other below
  // cannot return null. The last return relies on Shape being the one alternative left.
  if (value_.index() != other.value_.index()) return false;
  if (auto* a = get_if<Load>()) return a->text == other.get_if<Load>()->text;
  if (auto* a = get_if<Call>()) return a->func == other.get_if<Call>()->func && a->code == other.get_if<Call>()->code;
  if (auto* a = get_if<UnknownDtype>()) return a->constant == other.get_if<UnknownDtype>()->constant;
  return get_if<Shape>()->text == other.get_if<Shape>()->text;
}

}  // namespace wkz::torch_stable
