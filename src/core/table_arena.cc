#include "core/table_arena.h"

#include <cstring>

#include "core/huge_pages.h"

namespace wkz {

std::shared_ptr<TableArena> TableArena::make(size_t bytes) {
  auto* block = static_cast<char*>(allocate_table_memory(bytes));
  std::memset(block, 0, bytes);
  return std::shared_ptr<TableArena>(new TableArena(block, bytes));
}

TableArena::~TableArena() { free_table_memory(block_, size_); }

void* TableArena::take(size_t bytes) {
  const size_t start = (used_ + 63) & ~size_t{63};
  if (start > size_ || bytes > size_ - start) return nullptr;
  used_ = start + bytes;
  return block_ + start;
}

}  // namespace wkz
