// The state of children: one struct per kind, with the cells updates write.
//
// Every kind keeps one inline cell (or shard) that a single thread writes
// with plain stores: the first thread that updates the child (its owner).
// Other threads write a shared cell with atomic read-modify-writes; once
// they keep colliding there (compare-and-swap failures), the child gets
// stripes: one cache line (or shard) per thread number, each written by
// its one thread with plain stores. A scrape adds the cells up.
//
// Histogram and summary shards are read through a sequence counter, so a
// scrape sees a shard's sum and buckets of the same observations; its
// count is always the sum of the buckets it read, and every cell only
// grows, so no scrape sees a count below an earlier one.
#ifndef MEXPO_SRC_METRICS_CELLS_H
#define MEXPO_SRC_METRICS_CELLS_H

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "metrics/epoch.h"
#include "metrics/retire.h"
#include "mexpo.h"

namespace mexpo::metrics {

struct Family;
class NativeCell;

constexpr std::uint32_t kNoOwner = 0xffffffffu;
// The owner of a child with stripes: no thread, so that every thread
// (its first owner too) writes its own stripe and the child's line stays
// unwritten, shared by every reader.
constexpr std::uint32_t kStripedOwner = 0xfffffffeu;

// A child's reference word: the count in the low bits, and two flags.
// Set once the child is removed from its family.
constexpr std::uint32_t kDead = 0x80000000u;
// Set once the counts of the reference stripes are no longer written
// (releases then go to the word).
constexpr std::uint32_t kFolded = 0x40000000u;
constexpr std::uint32_t kCountMask = kFolded - 1;
// Held in the word while a child has reference stripes, so that releases
// counted in the word for handles taken in a stripe never bring it to 0.
constexpr std::uint32_t kStripeBias = 0x10000000u;
// Compare-and-swap failures on a child's shared cell before it gets stripes.
constexpr std::uint32_t kStripeAfterCollisions = 16;

inline std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline double double_of(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// A plain read-modify-write of a cell only its owner writes: two relaxed
// accesses, no lock prefix.
inline void owner_add(std::atomic<std::uint64_t> &cell, std::uint64_t n) {
    cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void owner_add_double(std::atomic<std::uint64_t> &cell, double v) {
    cell.store(bits_of(double_of(cell.load(std::memory_order_relaxed)) + v),
               std::memory_order_relaxed);
}
// Returns the number of compare-and-swap failures (collisions).
inline std::uint32_t shared_add_double(std::atomic<std::uint64_t> &cell, double v) {
    std::uint32_t failures = 0;
    std::uint64_t old = cell.load(std::memory_order_relaxed);
    while (!cell.compare_exchange_weak(old, bits_of(double_of(old) + v), std::memory_order_relaxed)) {
        ++failures;
    }
    return failures;
}
inline std::uint32_t shared_add(std::atomic<std::uint64_t> &cell, std::uint64_t n) {
    std::uint32_t failures = 0;
    std::uint64_t old = cell.load(std::memory_order_relaxed);
    while (!cell.compare_exchange_weak(old, old + n, std::memory_order_relaxed)) ++failures;
    return failures;
}

// ---- Exemplars ------------------------------------------------------------

// One exemplar, copied into one block: the public struct pointing at the
// labels, the labels pointing at their texts, all inside the block.
struct StoredExemplar : RetireNode {
    mexpo_exemplar_t exemplar;
    std::size_t bytes;  // the block's size
    // mexpo_label_t labels[label_count]; then the texts
};

// ---- The parts every child has ----------------------------------------------

struct Child {
    mexpo_series_t *series;
    // Kind-specific extension (shared cells, stripes, exemplars, created time,
    // idle tracking), made when first needed; never replaced once set.
    std::atomic<void *> ext{nullptr};
    // 1 for the family while the child is a member, 1 per handle; kDead
    // once removed.
    std::atomic<std::uint32_t> refs{1};
    // The thread number of the single writer of the inline cells.
    std::atomic<std::uint32_t> owner{kNoOwner};
};

// Per-thread reference counts of a child that many threads look up: thread
// number n adds and subtracts in stripe n - 1 with plain stores.
struct alignas(64) RefStripe {
    std::atomic<std::int64_t> n{0};
};

// What every extension starts with.
struct ExtBase {
    std::atomic<std::uint32_t> collisions{0};
    std::atomic<RefStripe *> ref_stripes{nullptr};
    std::int64_t created_ms = 0;
    // Idle expiry, touched by the scrape that holds the family's merge lock:
    // the activity seen last, and since when it has been the same.
    std::uint64_t idle_seen = 0;
    std::int64_t idle_since_ms = 0;
};

// Whether the caller owns the child's inline cells; takes the ownership of a
// child nobody owns yet.
inline bool claim_owner(Child *c, std::uint32_t me) {
    std::uint32_t o = c->owner.load(std::memory_order_relaxed);
    if (o == me) return true;
    if (o != kNoOwner) return false;
    return c->owner.compare_exchange_strong(o, me, std::memory_order_acq_rel) || o == me;
}

// After a child's stripes are published: its owner too writes a stripe
// from now on (its inline cells keep what it wrote, and scrapes add them).
inline void retire_owner(Child *c) { c->owner.store(kStripedOwner, std::memory_order_release); }

// ---- Counters --------------------------------------------------------------

struct alignas(64) CounterStripe {
    std::atomic<std::uint64_t> n{0};
    std::atomic<std::uint64_t> d{0};
};

struct CounterExt : ExtBase {
    std::atomic<std::uint64_t> own_d{0};     // the owner's fractional part
    std::atomic<std::uint64_t> shared_d{0};  // others', compare-and-swap
    std::atomic<CounterStripe *> stripes{nullptr};
    std::atomic<StoredExemplar *> exemplar{nullptr};
};

struct CounterChild : Child {
    std::atomic<std::uint64_t> own_n{0};
    std::atomic<std::uint64_t> shared_n{0};
};
static_assert(sizeof(CounterChild) == 40, "a counter child fits a 48-byte malloc chunk");

// ---- Gauges -----------------------------------------------------------------

struct GaugeChild : Child {
    std::atomic<std::uint64_t> bits{0};
};

// ---- Histograms and summaries ------------------------------------------------

// A single-writer shard: sequence, sum, then the counts (a histogram's per
// bucket, +Inf last; a summary's one count), `slots` of them right after
// the header.
struct Shard {
    std::atomic<std::uint64_t> seq;
    std::atomic<std::uint64_t> sum;
};
inline std::atomic<std::uint64_t> *shard_counts(Shard *s) {
    return reinterpret_cast<std::atomic<std::uint64_t> *>(s + 1);
}
inline const std::atomic<std::uint64_t> *shard_counts(const Shard *s) {
    return reinterpret_cast<const std::atomic<std::uint64_t> *>(s + 1);
}
inline std::size_t shard_bytes(std::size_t slots) {
    return sizeof(Shard) + slots * sizeof(std::atomic<std::uint64_t>);
}
// Makes the shard's fields in zeroed memory.
inline void shard_init(void *at, std::size_t slots) {
    auto *s = new (at) Shard;
    s->seq.store(0, std::memory_order_relaxed);
    s->sum.store(0, std::memory_order_relaxed);
    auto *c = shard_counts(s);
    for (std::size_t i = 0; i < slots; ++i) new (&c[i]) std::atomic<std::uint64_t>(0);
}

inline void shard_write(Shard *s, std::size_t slot, double v) {
    std::uint64_t seq = s->seq.load(std::memory_order_relaxed);
    s->seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    owner_add(shard_counts(s)[slot], 1);
    owner_add_double(s->sum, v);
    s->seq.store(seq + 2, std::memory_order_release);
}

// The shared shard: every field with atomic read-modify-writes. Returns the
// collisions met.
inline std::uint32_t shard_write_shared(Shard *s, std::size_t slot, double v) {
    shard_counts(s)[slot].fetch_add(1, std::memory_order_relaxed);
    return shared_add_double(s->sum, v);
}

// Adds a shard's counts and sum to counts[] and *sum, read consistently when
// the writer lets it (a bounded number of tries: a writer never waits, so a
// very busy one may leave the last try's sum off by the observations in
// flight; the counts are each what they were at some moment, so they never
// fall). scratch holds `slots` values.
inline void shard_read(const Shard *s, std::size_t slots, std::uint64_t *counts, double *sum,
                       std::uint64_t *scratch) {
    const auto *c = shard_counts(s);
    for (int tries = 0;; ++tries) {
        std::uint64_t s1 = s->seq.load(std::memory_order_acquire);
        double total = double_of(s->sum.load(std::memory_order_relaxed));
        for (std::size_t i = 0; i < slots; ++i) scratch[i] = c[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        std::uint64_t s2 = s->seq.load(std::memory_order_relaxed);
        if ((s1 == s2 && (s1 & 1) == 0) || tries == 15) {
            for (std::size_t i = 0; i < slots; ++i) counts[i] += scratch[i];
            *sum += total;
            return;
        }
    }
}

// What a histogram family's children share: bounds and the layout of their
// shards.
struct HistogramShape {
    const double *bounds = nullptr;  // count finite bounds
    std::size_t count = 0;
    std::size_t slots = 1;  // count + 1 for histograms (+Inf last), 1 for summaries
    bool negative_allowed = true;
    bool classic = true;
    bool native = false;
    std::size_t stripe_stride = 0;  // shard size rounded up to 64
};

// The first bound not below v (le: bucket i holds v <= bounds[i]), else count.
inline std::size_t bucket_index(const HistogramShape &shape, double v) {
    const double *b = shape.bounds;
    std::size_t n = shape.count;
    if (n <= 32) {
        std::size_t index = 0;
        for (std::size_t i = 0; i < n; ++i) index += b[i] < v;
        return index;
    }
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if (b[mid] < v) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

struct ObserverExt : ExtBase {
    std::atomic<std::uint8_t *> stripes{nullptr};  // stripe_count() shards, stripe_stride apart
    std::atomic<StoredExemplar *> *exemplars = nullptr;  // one per bucket, histograms only
    Shard *shared = nullptr;  // in the same block, after the exemplar pointers
};

// The owner's shard follows the struct in the child's block.
struct ObserverChild : Child {
    const HistogramShape *shape;
    NativeCell *native;  // native histograms only
};
static_assert(sizeof(ObserverChild) % alignof(Shard) == 0, "the shard follows the child");
inline Shard *own_shard(ObserverChild *c) { return reinterpret_cast<Shard *>(c + 1); }
inline const Shard *own_shard(const ObserverChild *c) { return reinterpret_cast<const Shard *>(c + 1); }
inline std::size_t observer_child_bytes(std::size_t slots) {
    return sizeof(ObserverChild) + shard_bytes(slots);
}

}  // namespace mexpo::metrics

#endif
