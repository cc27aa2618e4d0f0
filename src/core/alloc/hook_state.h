// The hook's process-wide choice, readable inline by the code that allocates
// most often (operator new): after the once-only lookup, one flag test and one
// pointer load.
#pragma once

#include <atomic>

#include "core/alloc/allocator_table.h"

namespace wkz::alloc {

extern std::atomic<bool> g_lookup_done;
extern std::atomic<const AllocatorTable*> g_table;

// Runs the lookup once (a concurrent first caller waits) and returns the choice.
const AllocatorTable* run_lookup();

// The table every entry point forwards to, or null for the private backend.
inline const AllocatorTable* chosen_table() {
  if (!g_lookup_done.load(std::memory_order_acquire)) [[unlikely]] return run_lookup();
  return g_table.load(std::memory_order_relaxed);
}

}  // namespace wkz::alloc
