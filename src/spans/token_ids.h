// The id list of a text span: a shared, reference-counted buffer that is
// copied before it is changed whenever another holder can still see it.
//
// The buffer, its vector and its reference count come from the process
// allocator hook, so a module sharing the process allocator can take over and
// free id lists without crossing allocators. Ids handed in as a std::vector are
// copied once into such a buffer; that memcpy is small beside the encoding that
// produced them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/alloc/hook_allocator.h"

namespace wkz::spans {

using TokenId = uint32_t;

class TokenIds {
 public:
  using Buffer = std::vector<TokenId, HookAllocator<TokenId>>;

  TokenIds() = default;
  explicit TokenIds(std::span<const TokenId> ids) : buffer_(ids.empty() ? nullptr : new_buffer(ids)) {}
  explicit TokenIds(const std::vector<TokenId>& ids) : TokenIds(std::span<const TokenId>(ids)) {}
  explicit TokenIds(Buffer&& ids)
      : buffer_(ids.empty() ? nullptr : std::allocate_shared<Buffer>(HookAllocator<Buffer>(), std::move(ids))) {}
  TokenIds(std::initializer_list<TokenId> ids) : TokenIds(std::span<const TokenId>(ids.begin(), ids.size())) {}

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
  Buffer& make_unique() {
    if (!buffer_) {
      buffer_ = new_buffer({});
    } else if (buffer_.use_count() != 1) {
      buffer_ = new_buffer(*buffer_);
    }
    return *buffer_;
  }

  void append(std::span<const TokenId> ids) {
    if (ids.empty()) return;
    auto& list = make_unique();
    list.insert(list.end(), ids.begin(), ids.end());
  }
  // Room for n ids, so appends up to that many copy no more ids. Only a list
  // that will grow is made this holder's own.
  void reserve(std::size_t n) {
    if (n > size()) make_unique().reserve(n);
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
  static std::shared_ptr<Buffer> new_buffer(std::span<const TokenId> ids) {
    return std::allocate_shared<Buffer>(HookAllocator<Buffer>(), ids.begin(), ids.end());
  }

  // Null stands for the empty list, so empty spans cost no allocation.
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace wkz::spans
