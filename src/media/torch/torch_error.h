// TorchError: the failure value of every libtorch operation.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace wkz::torch_stable {

class TorchError {
 public:
  struct Load {
    std::string text;
  };
  struct Call {
    std::string func;  // the entry point that failed
    int32_t code;      // its AOTITorchError
  };
  struct UnknownDtype {
    int32_t constant;
  };
  struct Shape {
    std::string text;
  };

  static TorchError load(std::string text) { return TorchError(Load{std::move(text)}); }
  static TorchError call(std::string func, int32_t code) { return TorchError(Call{std::move(func), code}); }
  static TorchError unknown_dtype(int32_t constant) { return TorchError(UnknownDtype{constant}); }
  static TorchError shape(std::string text) { return TorchError(Shape{std::move(text)}); }

  const std::variant<Load, Call, UnknownDtype, Shape>& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "load error: ...", "<func> failed with AOTITorchError <code> (see stderr)", ...
  std::string to_string() const;
  // Call { func: "aoti_torch_get_sizes", code: 1 } and the like.
  std::string debug_string() const;

  bool operator==(const TorchError& other) const;

 private:
  explicit TorchError(std::variant<Load, Call, UnknownDtype, Shape> value) : value_(std::move(value)) {}
  std::variant<Load, Call, UnknownDtype, Shape> value_;
};

}  // namespace wkz::torch_stable
