// Threads as the metric objects see them: a small number per thread (the
// single writer of the cells it owns), and epochs that let readers walk
// shared structures without locks while writers retire what they unlink.
//
// Thread numbers start at 1 and are handed back when a thread ends, so
// they stay dense: number n is the only writer of stripe n - 1 of every
// striped cell, and a thread that takes a number over from one that ended
// also takes over its cells (the handover runs through a mutex, so the new
// thread sees every store of the old one).
//
// Epochs: a reader enters a section (announcing the global epoch it saw),
// reads, and leaves. A writer unlinks an object, stamps it with the epoch
// (which moves the epoch on) and retires it; the object may be freed once
// every thread is outside any section or inside one entered after the
// stamp. Sections nest. Nothing ever waits for a reader: retired objects
// wait in their list until a later pass finds them free.
#ifndef MEXPO_SRC_METRICS_EPOCH_H
#define MEXPO_SRC_METRICS_EPOCH_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#define MEXPO_TLS_INITIAL_EXEC __attribute__((tls_model("initial-exec")))

namespace mexpo::metrics {

struct alignas(64) ThreadRecord {
    // 0 outside any section, else the epoch seen when the outermost
    // section began.
    std::atomic<std::uint64_t> active{0};
    std::uint32_t depth = 0;  // nesting, touched by the owning thread only
    std::uint32_t number = 0;
    std::atomic<bool> in_use{false};
    ThreadRecord *next = nullptr;  // every record ever made, never unlinked
};

// The calling thread's number, 0 until the thread first needs one (see
// thread_number()). Initial-exec, so reading it is one instruction.
extern thread_local std::uint32_t t_thread_number MEXPO_TLS_INITIAL_EXEC;
extern thread_local ThreadRecord *t_thread_record MEXPO_TLS_INITIAL_EXEC;

// Gives the thread its number and record (at the first call) and returns
// the number. Records come from a static pool of 1024 (threads alive at
// once), then from the heap; they are reused, never freed.
std::uint32_t thread_number_slow();
inline std::uint32_t thread_number() {
    std::uint32_t n = t_thread_number;
    return n != 0 ? n : thread_number_slow();
}

ThreadRecord *thread_record_slow();

extern std::atomic<std::uint64_t> g_epoch;

// A reader's section: structures retired after it began stay allocated
// until it ends.
inline void epoch_enter() {
    ThreadRecord *r = t_thread_record;
    if (r == nullptr) r = thread_record_slow();
    if (r->depth++ == 0) {
        // The exchange is a full barrier: the announcement is visible before
        // any pointer the section reads (a fence would cost more here).
        r->active.exchange(g_epoch.load(std::memory_order_acquire), std::memory_order_seq_cst);
    }
}

inline void epoch_exit() {
    ThreadRecord *r = t_thread_record;
    if (--r->depth == 0) r->active.store(0, std::memory_order_release);
}

class EpochGuard {
public:
    EpochGuard() { epoch_enter(); }
    ~EpochGuard() { epoch_exit(); }
    EpochGuard(const EpochGuard &) = delete;
    EpochGuard &operator=(const EpochGuard &) = delete;
};

// The stamp of an object just unlinked: it may be freed once
// epoch_quiet_before() returns a value above it.
inline std::uint64_t epoch_stamp() { return g_epoch.fetch_add(1, std::memory_order_seq_cst); }

// The lowest epoch any thread's section began in, or UINT64_MAX when no
// thread is inside one: every object stamped below it is free to go.
std::uint64_t epoch_quiet_before();

// How many stripes striped cells have: twice the CPUs (a power of two, 16
// to 128).
std::uint32_t stripe_count();

}  // namespace mexpo::metrics

#endif
