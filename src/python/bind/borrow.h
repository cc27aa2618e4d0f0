// The borrow flag of a record object: one word changed atomically. 0 is free,
// n > 0 counts shared borrows, all bits set is one exclusive borrow. Under the
// interpreter lock a conflict can only come from Python code run while a
// borrow is held (an __index__, a sequence's iteration ...), so a borrow that
// cannot be had fails at once instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/bind/compat.h"

namespace wkz::py {

class BorrowFlag {
 public:
  static constexpr uintptr_t kExclusive = ~uintptr_t{0};

  // Both return false when the borrow cannot be had; the caller raises.
  bool try_shared() {
    uintptr_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive || current == kExclusive - 1) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  bool try_exclusive() {
    uintptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

  bool exclusively_borrowed() const { return state_.load(std::memory_order_relaxed) == kExclusive; }
  uintptr_t raw() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uintptr_t> state_{0};
};

// RuntimeError "Already mutably borrowed" / "Already borrowed"; return null.
PyObject* raise_already_mutably_borrowed();
PyObject* raise_already_borrowed();

// A shared borrow held for a scope. Test it after construction: when it failed
// the RuntimeError is already set.
//   SharedBorrow borrow(object->borrow);
//   if (!borrow) return nullptr;
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag.try_shared() ? &flag : nullptr) {
    if (!flag_) raise_already_mutably_borrowed();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag.try_exclusive() ? &flag : nullptr) {
    if (!flag_) raise_already_borrowed();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace wkz::py
