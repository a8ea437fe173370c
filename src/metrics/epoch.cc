#include "metrics/epoch.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace mexpo::metrics {

thread_local std::uint32_t t_thread_number MEXPO_TLS_INITIAL_EXEC = 0;
thread_local ThreadRecord *t_thread_record MEXPO_TLS_INITIAL_EXEC = nullptr;

std::atomic<std::uint64_t> g_epoch{1};

namespace {

constexpr std::uint32_t kPoolSize = 1024;

// Records 1 .. kPoolSize live here; later ones on the heap, in a list.
// Never destroyed: threads may still end (and hand their record back)
// while static objects are being torn down.
ThreadRecord s_pool[kPoolSize];
// How many pool records have ever been handed out: scans stop there.
std::atomic<std::uint32_t> s_pool_used{0};
std::atomic<ThreadRecord *> s_overflow{nullptr};
std::atomic<std::uint32_t> s_overflow_numbers{kPoolSize};

// Set once a thread's exit handler ran: a thread that updates a metric
// after that (from another thread_local's destructor) gets a record of
// its own that it never hands back.
thread_local bool t_exited MEXPO_TLS_INITIAL_EXEC = false;

void hand_back(ThreadRecord *r) {
    // Release: whichever thread takes this record next sees every store
    // this one made to the cells it owned.
    r->in_use.store(false, std::memory_order_release);
}

struct RecordOwner {
    ~RecordOwner() {
        ThreadRecord *r = t_thread_record;
        t_exited = true;
        t_thread_record = nullptr;
        t_thread_number = 0;
        if (r != nullptr) hand_back(r);
    }
};

bool take(ThreadRecord *r) {
    bool expected = false;
    return !r->in_use.load(std::memory_order_relaxed) &&
           r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

ThreadRecord *take_record() {
    // The lowest free number first, so that numbers stay dense.
    std::uint32_t used = s_pool_used.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < used; ++i) {
        if (take(&s_pool[i])) {
            s_pool[i].number = i + 1;
            return &s_pool[i];
        }
    }
    for (;;) {
        used = s_pool_used.load(std::memory_order_acquire);
        if (used >= kPoolSize) break;
        if (take(&s_pool[used])) {
            s_pool[used].number = used + 1;
            // Grow the scanned range past this record (others may have
            // grown it meanwhile).
            std::uint32_t seen = used;
            while (seen < used + 1 &&
                   !s_pool_used.compare_exchange_weak(seen, used + 1, std::memory_order_acq_rel)) {
            }
            return &s_pool[used];
        }
        // Taken by another thread between the two loads: try the next one.
        std::uint32_t seen = used;
        s_pool_used.compare_exchange_strong(seen, used + 1, std::memory_order_acq_rel);
    }
    for (ThreadRecord *r = s_overflow.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        if (take(r)) return r;
    }
    // Infrastructure, not a metric: a thread must have a record to touch
    // any shared structure, and no caller could do anything else when
    // there is no memory left for 64 bytes.
    void *block = std::aligned_alloc(alignof(ThreadRecord), sizeof(ThreadRecord));
    if (block == nullptr) std::abort();
    auto *r = new (block) ThreadRecord;
    r->in_use.store(true, std::memory_order_relaxed);
    r->number = s_overflow_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
    ThreadRecord *head = s_overflow.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!s_overflow.compare_exchange_weak(head, r, std::memory_order_release,
                                               std::memory_order_relaxed));
    return r;
}

}  // namespace

ThreadRecord *thread_record_slow() {
    ThreadRecord *r = take_record();
    r->depth = 0;
    t_thread_record = r;
    t_thread_number = r->number;
    if (!t_exited) {
        // Constructs the owner, whose destructor hands the record back when
        // the thread ends.
        static thread_local RecordOwner owner;
        (void)owner;
    }
    return r;
}

std::uint32_t thread_number_slow() {
    if (t_thread_record == nullptr) thread_record_slow();
    return t_thread_number;
}

std::uint64_t epoch_quiet_before() {
    // Pairs with the exchange of epoch_enter: a section that this scan does
    // not see began after the objects stamped so far were unlinked, so it
    // cannot reach them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint64_t lowest = UINT64_MAX;
    const std::uint32_t used = s_pool_used.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < used; ++i) {
        std::uint64_t a = s_pool[i].active.load(std::memory_order_seq_cst);
        if (a != 0 && a < lowest) lowest = a;
    }
    for (ThreadRecord *r = s_overflow.load(std::memory_order_acquire); r != nullptr; r = r->next) {
        std::uint64_t a = r->active.load(std::memory_order_seq_cst);
        if (a != 0 && a < lowest) lowest = a;
    }
    return lowest;
}

std::uint32_t stripe_count() {
    static const std::uint32_t count = [] {
        // Twice the CPUs: thread numbers past the stripes write the shared
        // cell in the child's own line, which every other thread reads.
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        std::uint32_t n = 16;
        while (n < 128 && static_cast<long>(n) < 2 * cpus) n *= 2;
        return n;
    }();
    return count;
}

}  // namespace mexpo::metrics
