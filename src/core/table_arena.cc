/*
 * Hands out zeroed pieces of one block by moving an offset forward; pieces are never returned
 * singly, and the whole block is freed with the arena.
 */
#include "core/table_arena.h"

#include <cstring>

#include "core/huge_pages.h"

namespace wkz {

std::shared_ptr<TableArena> TableArena::make(size_t bytes) {
  auto* block = static_cast<char*>(allocate_table_memory(bytes));
  std::memset(block, 0, bytes);
  return std::shared_ptr<TableArena>(new TableArena(block, bytes));
}

std::shared_ptr<TableArena> TableArena::with_room(std::shared_ptr<TableArena> arena, size_t bytes) {
  if (arena && arena->fits(bytes)) return arena;
  return make(bytes);
}

TableArena::~TableArena() { free_table_memory(block_, size_); }

bool TableArena::fits(size_t bytes) const {
  const size_t start = next_start();
  // The first test guards the unsigned subtraction: with size 100 and 70 used, start is 128, and
  // 100 - 128 would wrap to a huge room.
  return start <= size_ && bytes <= size_ - start;
}

void* TableArena::take(size_t bytes) {
  if (!fits(bytes)) return nullptr;
  const size_t start = next_start();
  used_ = start + bytes;
  return block_ + start;
}

}  // namespace wkz
