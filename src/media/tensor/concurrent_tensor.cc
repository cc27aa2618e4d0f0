/*
 * Shares one tensor between handles through a reference-counted cell with its own lock. Operations
 * on the tensor build a Guard, then run their work through sparing_out_of_memory with that guard,
 * so that a failed allocation does not poison the cell. Handles themselves are not locked: only
 * the counts and the cell's contents are shared between threads.
 */
#include "media/tensor/concurrent_tensor.h"

#include <exception>
#include <functional>

#include "core/alloc/out_of_memory.h"
#include "media/tensor/container.h"
#include "media/torch/broken_invariant.h"

namespace wkz::media {

using torch_stable::Tensor;

struct ConcurrentTensor::Cell {
  explicit Cell(Tensor t) : tensor(std::move(t)) {}
  std::atomic<size_t> strong{1};
  // 1 while any strong reference exists; the memory goes when it reaches 0.
  std::atomic<size_t> weak{1};
  // 0 unlocked, 1 locked, 2 locked with waiters.
  std::atomic<uint32_t> lock_word{0};
  // Set when a broken invariant unwinds through a holder of the lock.
  std::atomic<bool> poisoned{false};
  Tensor tensor;

  // The fast path takes a free lock with 1. A thread that finds it held writes 2 before sleeping,
  // and keeps 2 once it gets the lock, since it cannot tell whether others still sleep; the cost
  // is at most a needless wake.
  void lock() {
    uint32_t expected = 0;
    if (lock_word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    while (lock_word.exchange(2, std::memory_order_acquire) != 0) lock_word.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    // One waiter is enough to wake, because it sets the word to 2 again and so its own unlock
    // wakes the next.
    if (lock_word.exchange(0, std::memory_order_release) == 2) lock_word.notify_one();
  }
};

// Holds one cell's lock; marks the cell poisoned when it is released while an
// exception that started after the lock was taken is unwinding, unless the
// guard was spared (see sparing_out_of_memory).
class ConcurrentTensor::Guard {
 public:
  enum class OnPoison { BrokenInvariant, Report };

  explicit Guard(Cell* cell, OnPoison on_poison = OnPoison::BrokenInvariant) : cell_(cell) {
    cell_->lock();
    // Counted at lock time so that a guard used inside a destructor during an earlier unwinding
    // does not poison its cell.
    unwinding_at_lock_ = std::uncaught_exceptions();
    if (cell_->poisoned.load(std::memory_order_relaxed)) {
      poisoned_ = true;
      if (on_poison == OnPoison::BrokenInvariant) {
        // A constructor that throws never gets its destructor run, so the lock must be released
        // here by hand.
        cell_->unlock();
        cell_ = nullptr;
        torch_stable::broken_invariant("mutex poisoned: PoisonError { .. }");
      }
    }
  }
  ~Guard() {
    if (!cell_) return;
    if (!spared_ && std::uncaught_exceptions() > unwinding_at_lock_) {
      // Stored before the unlock, whose release order shows it to the next holder; relaxed access
      // is enough under the lock.
      cell_->poisoned.store(true, std::memory_order_relaxed);
    }
    cell_->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool poisoned() const { return poisoned_; }
  void spare() { spared_ = true; }

 private:
  Cell* cell_;
  int unwinding_at_lock_ = 0;
  bool poisoned_ = false;
  bool spared_ = false;
};

ConcurrentTensor::ConcurrentTensor(Tensor tensor) : cell_(new Cell(std::move(tensor))) {}

ConcurrentTensor ConcurrentTensor::default_value() {
  return ConcurrentTensor(Tensor::zeros({torch_stable::Dtype::Float32, torch_stable::Device::cpu()}));
}

ConcurrentTensor::ConcurrentTensor(const ConcurrentTensor& other) noexcept : cell_(other.cell_) {
  // Relaxed is enough: the handle being copied already keeps the cell alive.
  if (cell_) cell_->strong.fetch_add(1, std::memory_order_relaxed);
}

ConcurrentTensor& ConcurrentTensor::operator=(const ConcurrentTensor& other) noexcept {
  // Handles of the same cell need no change of count, which covers self-assignment too.
  if (cell_ != other.cell_) {
    if (other.cell_) other.cell_->strong.fetch_add(1, std::memory_order_relaxed);
    drop();
    cell_ = other.cell_;
  }
  return *this;
}

ConcurrentTensor& ConcurrentTensor::operator=(ConcurrentTensor&& other) noexcept {
  if (this != &other) {
    drop();
    cell_ = other.cell_;
    other.cell_ = nullptr;
  }
  return *this;
}

// The release decrements and the acquire fence make every other handle's earlier use of the cell
// happen before its destruction. A moved-from handle holds null and drops nothing.
void ConcurrentTensor::drop() noexcept {
  Cell* cell = cell_;
  cell_ = nullptr;
  if (cell && cell->strong.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    release(cell);
  }
}

// Runs once, for the last strong reference, so no other handle can reach the tensor and no lock is
// taken.
void ConcurrentTensor::release(Cell* cell) noexcept {
  cell->tensor.delete_object();
  if (cell->weak.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    delete cell;
  }
}

Tensor ConcurrentTensor::tensor() const {
  Guard guard(cell_);
  return sparing_out_of_memory([&] { return cell_->tensor.shallow_clone(); }, guard);
}

int64_t ConcurrentTensor::size(size_t index) const {
  Guard guard(cell_);
  return sparing_out_of_memory(
      [&]() -> int64_t {
        std::vector<int64_t> sizes = cell_->tensor.size();
        return index < sizes.size() ? sizes[index] : 0;
      },
      guard);
}

bool ConcurrentTensor::eq(const ConcurrentTensor& other) const {
  // Besides being quick, this avoids locking one cell twice, which would deadlock.
  if (cell_ == other.cell_) return true;
  // A single order for all callers keeps a == b and b == a on two threads from each holding the
  // lock the other needs. std::less orders unrelated pointers, where a plain < need not.
  Cell* first = std::less<Cell*>()(cell_, other.cell_) ? cell_ : other.cell_;
  Cell* second = first == cell_ ? other.cell_ : cell_;
  Guard first_guard(first);
  Guard second_guard(second);  // released before first_guard
  return sparing_out_of_memory(
      [&] {
        const Tensor& a = cell_->tensor;
        const Tensor& b = other.cell_->tensor;
        if (a.size() != b.size()) return false;
        if (a.kind() != b.kind()) return false;
        return a.equal(b);
      },
      first_guard, second_guard);
}

void ConcurrentTensor::concat(int64_t dim, const ConcurrentTensor& other) {
  // The guards live inside this lambda so that they unlock before the assignment below, which may
  // free the old cell. If joining throws, this handle keeps its cell.
  Tensor joined = [&] {
    if (cell_ == other.cell_) {
      Guard guard(cell_);
      const Tensor* both[] = {&cell_->tensor, &cell_->tensor};
      return sparing_out_of_memory([&] { return Tensor::cat(both, dim); }, guard);
    }
    Cell* first = std::less<Cell*>()(cell_, other.cell_) ? cell_ : other.cell_;
    Cell* second = first == cell_ ? other.cell_ : cell_;
    Guard first_guard(first);
    Guard second_guard(second);
    // The tensors join in the order self, other, whichever cell was locked first.
    const Tensor* pair[] = {&cell_->tensor, &other.cell_->tensor};
    return sparing_out_of_memory([&] { return Tensor::cat(pair, dim); }, first_guard, second_guard);
  }();
  *this = ConcurrentTensor(std::move(joined));
}

StatusOr<std::vector<uint8_t>> ConcurrentTensor::to_container_bytes() const {
  // Report keeps the lock and lets the poisoned state be returned as a status instead of thrown.
  Guard guard(cell_, Guard::OnPoison::Report);
  if (guard.poisoned()) return internal_error("mutex poisoned");
  return sparing_out_of_memory([&] { return tensor_to_container_bytes(cell_->tensor); }, guard);
}

StatusOr<ConcurrentTensor> ConcurrentTensor::from_container_bytes(std::span<const uint8_t> bytes) {
  WKZ_ASSIGN_OR_RETURN(Tensor tensor, tensor_from_container_bytes(bytes));
  return ConcurrentTensor(std::move(tensor));
}

}  // namespace wkz::media
