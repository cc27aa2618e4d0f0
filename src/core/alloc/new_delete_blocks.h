// The blocks behind the extension module's own operator new and delete, taken
// from the allocator hook. Every standard container, string and boxed value the
// module makes lands here, so a host process that exports an allocator table
// sees them as it sees token-id buffers.
//
// A delete may arrive without the block's size (delete[] of a trivially
// destructible array, a plain unsized delete), but the hook releases by size.
// Which of two layouts the blocks use follows the hook's once-only choice:
// - private backend (no table): a bare block; an unsized release asks the
//   backend for the block's usable size, which it accepts as the size.
// - exported table: a header in front of the block keeps its full size, since a
//   foreign table has no way to tell it.
// Both are fixed for the life of the process, like the choice itself, so every
// block is released in the layout it was made in.
#pragma once

#include <cstddef>

namespace wkz {

// `align` is 1 for plain operator new (the fundamental alignment, never more
// than the size itself can need) or the alignment an aligned operator new was
// given. Null when the hook fails or the size cannot be represented.
void* new_block(size_t size, size_t align) noexcept;

// `size` and `align` are those given to new_block; null is ignored.
void delete_block(void* ptr, size_t size, size_t align) noexcept;

// For a release that does not know the size.
void delete_block_unsized(void* ptr, size_t align) noexcept;

// The alignment new_block asks of the private backend for (size, align).
size_t new_block_alignment(size_t size, size_t align) noexcept;

}  // namespace wkz
