// Heap access for the library's own C-heap allocations.
//
// Every malloc/realloc of the library goes through here so that tests can
// make a chosen allocation fail and check that each call still fails cleanly.
// In a normal program the gate is null and these are plain malloc/realloc.
#ifndef MEXPO_SRC_CORE_HEAP_H
#define MEXPO_SRC_CORE_HEAP_H

#include <cstddef>
#include <cstdlib>

namespace mexpo {

// Returns false to make the allocation of `size` bytes fail.
using AllocationGate = bool (*)(std::size_t size);
extern AllocationGate g_allocation_gate;

inline bool allocation_allowed(std::size_t size) {
    return g_allocation_gate == nullptr || g_allocation_gate(size);
}

inline void *heap_malloc(std::size_t size) {
    return allocation_allowed(size) ? std::malloc(size) : nullptr;
}

inline void *heap_calloc(std::size_t count, std::size_t size) {
    return allocation_allowed(count * size) ? std::calloc(count, size) : nullptr;
}

inline void *heap_realloc(void *block, std::size_t size) {
    return allocation_allowed(size) ? std::realloc(block, size) : nullptr;
}

inline void heap_free(void *block) { std::free(block); }

}  // namespace mexpo

#endif
