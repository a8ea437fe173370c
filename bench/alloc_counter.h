#ifndef MEXPO_BENCH_ALLOC_COUNTER_H
#define MEXPO_BENCH_ALLOC_COUNTER_H

namespace alloc_counter {
extern bool g_counting;
extern long g_count;

// Counts the allocations made between construction and count().
class Scope {
public:
    Scope() : start_(g_count) { g_counting = true; }
    ~Scope() { g_counting = false; }
    long count() const { return g_count - start_; }

private:
    long start_;
};
}  // namespace alloc_counter

#endif
