// ConcurrentTensor: a shared handle to one libtorch tensor behind a mutex.
// Copies share one cell (reference counted); every use of the tensor holds the
// cell's lock, so a tensor reached from several spans and threads has one user
// at a time. The tensor of a cell is never replaced: concat makes a new cell.
// A moved-from handle may only be assigned to or destroyed.
//
// A broken invariant (torch_stable::BrokenInvariant) that unwinds while a
// cell's lock is held poisons the cell for good: later uses of it are broken
// invariants ("mutex poisoned: ..."), and to_container_bytes answers INTERNAL.
// Running out of memory (std::bad_alloc) does not: nothing done under the lock
// changes the tensor, so the cell stays usable.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "media/torch/tensor.h"

namespace wkz::media {

class ConcurrentTensor {
 public:
  explicit ConcurrentTensor(torch_stable::Tensor tensor);
  // A zero-dimensional Float32 tensor holding 0.
  static ConcurrentTensor default_value();

  ConcurrentTensor(const ConcurrentTensor& other) noexcept;
  ConcurrentTensor& operator=(const ConcurrentTensor& other) noexcept;
  ConcurrentTensor(ConcurrentTensor&& other) noexcept : cell_(other.cell_) { other.cell_ = nullptr; }
  ConcurrentTensor& operator=(ConcurrentTensor&& other) noexcept;
  ~ConcurrentTensor() { drop(); }

  // Under the lock, a second handle to the tensor; the caller uses it after
  // the lock is released.
  torch_stable::Tensor tensor() const;
  // Under the lock, the size of dimension `index`, or 0 past the last one.
  int64_t size(size_t index) const;
  // Equal sizes, dtypes and elements. Copies of one cell are equal without
  // locking; two cells are locked lower address first.
  bool eq(const ConcurrentTensor& other) const;
  bool operator==(const ConcurrentTensor& other) const { return eq(other); }
  // Replaces this handle's cell by a new one holding cat([self, other], dim).
  // Other copies of the old cell keep the old tensor.
  void concat(int64_t dim, const ConcurrentTensor& other);

  // Container bytes of the tensor, written under the lock. A poisoned cell
  // gives INTERNAL "mutex poisoned".
  StatusOr<std::vector<uint8_t>> to_container_bytes() const;
  static StatusOr<ConcurrentTensor> from_container_bytes(std::span<const uint8_t> bytes);

  bool shares_cell_with(const ConcurrentTensor& other) const { return cell_ == other.cell_; }
  // A fixed text; the content is never shown.
  static std::string debug_string() { return "ConcurrentTensor(<shared mutex-guarded tensor>)"; }

 private:
  struct Cell;
  class Guard;
  explicit ConcurrentTensor(Cell* cell) : cell_(cell) {}
  void drop() noexcept;
  static void release(Cell* cell) noexcept;

  Cell* cell_;
};

}  // namespace wkz::media
