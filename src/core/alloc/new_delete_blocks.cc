#include "core/alloc/new_delete_blocks.h"

#include <algorithm>
#include <bit>

#include "core/alloc/allocator_table.h"
#include "core/alloc/hook_malloc.h"
#include "core/alloc/hook_state.h"
#include "core/alloc/jemalloc_dispatch.h"
#include "core/alloc/private_backend.h"

namespace wkz {
namespace {

constexpr size_t kFundamental = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Without a table the backend is called here directly, the hook's choice read
// inline: this is the path of every new and delete of the module.
using Backend = alloc::JemallocDispatch<alloc::PrivateBackend>;

// The header in front of a table block: as wide as the block's alignment, so
// the pointer after it keeps that alignment; its first bytes hold the full size.
// It depends on the operator's alignment only, never on the size, so an unsized
// release finds it.
constexpr size_t header_size(size_t align) { return std::max(align, kFundamental); }

void* new_table_block(size_t size, size_t align) { return header_block_alloc(size, header_size(align)); }

void delete_table_block(void* ptr, size_t align) { header_block_free(ptr, header_size(align)); }

}  // namespace

size_t new_block_alignment(size_t size, size_t align) noexcept {
  // An object of n bytes never needs more alignment than the largest power of
  // two not above n, so small blocks take the backend's plain path.
  const size_t natural = size >= kFundamental ? kFundamental : size == 0 ? 1 : std::bit_floor(size);
  return std::max(align, natural);
}

void* new_block(size_t size, size_t align) noexcept {
  if (alloc::chosen_table() != nullptr) return new_table_block(size, align);
  return Backend::alloc(size, new_block_alignment(size, align));
}

void delete_block(void* ptr, size_t size, size_t align) noexcept {
  if (ptr == nullptr) return;
  if (alloc::chosen_table() != nullptr) return delete_table_block(ptr, align);
  Backend::dealloc(ptr, size, new_block_alignment(size, align));
}

void delete_block_unsized(void* ptr, size_t align) noexcept {
  if (ptr == nullptr) return;
  if (alloc::chosen_table() != nullptr) return delete_table_block(ptr, align);
  const size_t usable = alloc::PrivateBackend::usable_size(ptr);
  Backend::dealloc(ptr, usable, new_block_alignment(usable, align));
}

}  // namespace wkz
