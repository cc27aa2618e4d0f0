// malloc-style access to the allocator hook, for C libraries whose allocation
// callbacks release a block without its size (zlib's zalloc/zfree). The hook
// needs the size and alignment at release, so each block carries its size in a
// header just in front of the pointer handed out.
#pragma once

#include <cstddef>

namespace wkz {

// A block of `size` bytes aligned for any scalar type, or null when the hook
// fails or the size with its header does not fit.
void* hook_malloc(size_t size);

// Releases a block from hook_malloc; null is ignored.
void hook_free(void* ptr);

// The layout under both: `header` bytes (a power of two, at least
// sizeof(size_t)) in front of the block keep the full size, and the pointer
// after them has the header's alignment. Null when the hook fails or the size
// with its header does not fit.
void* header_block_alloc(size_t size, size_t header);
// Releases a non-null block from header_block_alloc with the same `header`.
void header_block_free(void* ptr, size_t header);

}  // namespace wkz
