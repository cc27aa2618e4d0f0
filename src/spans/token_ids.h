// The id list of a text span: a shared, reference-counted buffer that is
// copied before it is changed whenever another holder can still see it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace wkz::spans {

using TokenId = uint32_t;

class TokenIds {
 public:
  TokenIds() = default;
  explicit TokenIds(std::vector<TokenId> ids)
      : buffer_(ids.empty() ? nullptr : std::make_shared<std::vector<TokenId>>(std::move(ids))) {}
  TokenIds(std::initializer_list<TokenId> ids) : TokenIds(std::vector<TokenId>(ids)) {}

  std::span<const TokenId> view() const {
    return buffer_ ? std::span<const TokenId>(*buffer_) : std::span<const TokenId>();
  }
  std::size_t size() const { return buffer_ ? buffer_->size() : 0; }
  bool empty() const { return size() == 0; }
  TokenId operator[](std::size_t i) const { return (*buffer_)[i]; }
  const TokenId* begin() const { return view().data(); }
  const TokenId* end() const { return view().data() + size(); }
  TokenId back() const { return buffer_->back(); }

  // The list for changing. When the buffer has another holder the ids are first
  // copied into a buffer of this holder's own. use_count() == 1 cannot race:
  // only this holder could hand out a new reference, and it is busy here.
  std::vector<TokenId>& make_unique() {
    if (!buffer_) {
      buffer_ = std::make_shared<std::vector<TokenId>>();
    } else if (buffer_.use_count() != 1) {
      buffer_ = std::make_shared<std::vector<TokenId>>(*buffer_);
    }
    return *buffer_;
  }

  void append(std::span<const TokenId> ids) {
    if (ids.empty()) return;
    auto& list = make_unique();
    list.insert(list.end(), ids.begin(), ids.end());
  }
  void truncate(std::size_t n) {
    if (n >= size()) return;
    make_unique().resize(n);
  }

  bool shares_buffer_with(const TokenIds& other) const { return buffer_ && buffer_ == other.buffer_; }

  friend bool operator==(const TokenIds& a, const TokenIds& b) {
    if (a.buffer_ == b.buffer_) return true;
    auto x = a.view();
    auto y = b.view();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  // Null stands for the empty list, so empty spans cost no allocation.
  std::shared_ptr<std::vector<TokenId>> buffer_;
};

}  // namespace wkz::spans
