// TableArena: one block of table memory (huge_pages.h) that several small
// tables share, so that tables read at random for every piece of text sit
// under one 2 MiB page and one address translation instead of hundreds of
// small pages. Tables take zeroed, 64-byte aligned room from it in turn;
// whoever holds a table holds the arena too (shared ownership), so it lives
// as long as its last table. Taking room is not thread-safe; reading and
// writing the tables is the tables' own business.
#pragma once

#include <cstddef>
#include <memory>

namespace wkz {

class TableArena {
 public:
  // An arena of `bytes` bytes (table memory: a block of kHugePageMinBytes or
  // more lies on huge pages where the kernel allows).
  static std::shared_ptr<TableArena> make(size_t bytes);
  // `arena` where its next take of `bytes` would succeed (the tables that
  // share it take their room in pieces of whole lines, so that is room for
  // all of them), else a new arena of `bytes`.
  static std::shared_ptr<TableArena> with_room(std::shared_ptr<TableArena> arena, size_t bytes);

  ~TableArena();
  TableArena(const TableArena&) = delete;
  TableArena& operator=(const TableArena&) = delete;

  // `bytes` of zeroed room aligned to 64, or nullptr when too few are left.
  void* take(size_t bytes);
  size_t left() const { return size_ - used_; }

 private:
  TableArena(char* block, size_t size) : block_(block), size_(size) {}
  // Where the next take starts: the first 64-byte boundary at or after used_.
  size_t next_start() const { return (used_ + 63) & ~size_t{63}; }
  bool fits(size_t bytes) const;  // whether take(bytes) would succeed

  char* block_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace wkz
