// Counts heap allocations of the whole process (malloc, calloc, realloc and
// through them operator new) while counting is switched on. Works by
// defining the allocator entry points and forwarding to glibc's own.
#include "alloc_counter.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace alloc_counter {
bool g_counting = false;
long g_count = 0;
}  // namespace alloc_counter

extern "C" {
void *malloc(std::size_t size) {
    if (alloc_counter::g_counting) ++alloc_counter::g_count;
    return __libc_malloc(size);
}
void *calloc(std::size_t count, std::size_t size) {
    if (alloc_counter::g_counting) ++alloc_counter::g_count;
    return __libc_calloc(count, size);
}
void *realloc(void *block, std::size_t size) {
    if (alloc_counter::g_counting) ++alloc_counter::g_count;
    return __libc_realloc(block, size);
}
void free(void *block) { __libc_free(block); }
}
