// The live state of one native (sparse, exponential) histogram child: the
// observations' buckets as they come in from any thread, and a consistent
// view of them for each scrape, as a mexpo_native_histogram_t.
//
// Buckets follow native/buckets.h: bucket i of schema s holds |v| in
// (base^(i-1), base^i], base = 2^(2^-s); |v| <= zero threshold counts in the
// zero bucket. NaN counts in count and sum only (the sum turns NaN), +Inf
// and -Inf in the bucket of +-DBL_MAX on their side (its upper edge, 2^1024,
// is written as +Inf).
//
// How updates and scrapes meet:
// - Observations go to stripes (up to kNativeStripes per child). A thread
//   has a home stripe (its thread slot, given out in turn, modulo the stripe
//   count), made on its first observation of the child. A stripe is a word
//   that a writer takes with one compare-and-swap (odd while held) and a
//   pointer to the stripe's delta block: count, zero count, sum and dense
//   bucket counts since the last scrape. A writer that finds its stripe
//   taken by another writer takes the next one; no writer ever waits for a
//   scrape.
// - A scrape (under the child's mutex, which writers do not take on the
//   common path) swaps each stripe's delta block for a zeroed spare with one
//   atomic exchange, waits for the one writer that may still be inside the
//   old block to leave it (tens of nanoseconds), and adds the block into the
//   child's totals. The totals are what it reports: every observation is in
//   them whole or not at all, so count == zero_count + the bucket counts +
//   the NaN observations (and those a failed allocation kept out of the
//   buckets, see observe), and count only rises from scrape to scrape,
//   except at a reset.
// - Structural changes are the rare path, under the mutex with every stripe
//   held (writers spin meanwhile): a bucket index outside the bucket window
//   (the window grows: every block is made anew, the only allocations after
//   the first observation), a stripe to make, and the bucket limit. Only the
//   limit path reads the clock.
//
// Memory per child: 416 bytes at rest, before any observation (the state
// and two empty blocks). Once observed from T threads (T <= 16): T stripes
// of 64 bytes (plus alignment), and T + 2 blocks (the stripes', the spare,
// the totals) of 40 bytes plus 8 bytes per index in each side's bucket
// window, which spans the populated indexes with up to half again as slack
// (16 at least); with a bucket limit, one bit per window index as well.
// Measured (bench/native_bench.cc, memory_bytes): schema 3, values over
// 100 us .. 10 s (134 populated buckets) take 6.0 KB from one thread and
// 33 KB from 16; schema 3 over 1 us .. 100 s (213 indexes), 8.3 KB from
// one thread. The snapshot scratch holds 12 bytes per populated bucket.
#ifndef MEXPO_SRC_METRICS_NATIVE_STATE_H
#define MEXPO_SRC_METRICS_NATIVE_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/error.h"
#include "mexpo.h"

namespace mexpo::metrics {

inline constexpr unsigned kNativeStripes = 16;

struct NativeOptions {
    // > 1 (+Inf allowed): the schema is the lowest one (the widest buckets)
    // whose bucket width factor 2^(2^-schema) is <= bucket_factor, as the Go
    // client chooses it; 8 when even schema 8's factor (2^(1/256)) is above.
    double bucket_factor = 1.1;
    // >= 0, finite: |v| <= it counts in the zero bucket; 0 means 2^-128.
    double zero_threshold = 0;
    // Populated buckets (both sides, the zero bucket aside) allowed; 0 = no
    // limit. Past it, in this order:
    std::uint32_t max_buckets = 0;
    // >= 0: reset when the last reset (or the creation) is at least this
    // old, keeping only the observation that went past the limit (0: never);
    std::int64_t min_reset_ms = 0;
    // >= 0, finite: else widen the zero bucket to the upper edge of the
    // lowest populated bucket, as long as that stays <= this (0: never);
    // else lower the schema by one and merge bucket pairs (never below -4).
    // Widening and merging repeat until the limit holds or neither can.
    double max_zero_threshold = 0;
    // >= 0: at a snapshot, when the schema or the zero threshold is no
    // longer the configured one and the last reset is at least this old,
    // reset: the configured schema and zero threshold come back (0: never).
    std::int64_t reset_interval_ms = 0;
    // The clock of the limit path (and of the creation's "last reset"), in
    // milliseconds; snapshot's now_ms must come from the same clock. Null:
    // native_clock_ms.
    std::int64_t (*clock_ms)() = nullptr;
};

// CLOCK_MONOTONIC in milliseconds.
std::int64_t native_clock_ms();

// The schema a valid bucket factor gives (see NativeOptions).
std::int32_t native_schema_for_factor(double bucket_factor);

// Scratch for snapshots: the populated buckets' arrays a snapshot hands
// out, kept and reused from one snapshot to the next (no allocation once it
// has held the largest). One per scraping thread; not shared.
class NativeSnapshot {
public:
    NativeSnapshot() = default;
    ~NativeSnapshot();
    NativeSnapshot(const NativeSnapshot &) = delete;
    NativeSnapshot &operator=(const NativeSnapshot &) = delete;
    std::size_t memory_bytes() const;

private:
    friend class NativeState;
    struct Side {
        std::int32_t *index = nullptr;
        std::uint64_t *count = nullptr;
        std::size_t capacity = 0;
    };
    static bool reserve(Side *side, std::size_t n);
    Side positive_, negative_;
};

class NativeState {
public:
    // "invalid native histogram options" for a value outside the ranges
    // NativeOptions gives, else ok.
    static Status check(const NativeOptions &options);
    // A new state (delete it when done), or null with *failure set: the
    // options' check, or "out of memory for native histogram state".
    static NativeState *create(const NativeOptions &options, Status *failure);
    ~NativeState();
    NativeState(const NativeState &) = delete;
    NativeState &operator=(const NativeState &) = delete;

    // Any thread, any value. Never waits for a snapshot; allocates only when
    // the value's bucket is outside the bucket window or on the thread's
    // first observation of the state. When that allocation fails the
    // observation counts in count and sum only, like NaN (and a thread whose
    // stripe could not be made shares another).
    void observe(double value);

    // A consistent view for one scrape (see the file's comment) in *out,
    // whose bucket arrays live in *scratch until its next use. now_ms, from
    // options.clock_ms's clock, decides the scheduled reset. Any thread;
    // snapshots of one state are serialised. Returns ok, or "out of memory
    // for native histogram state" when the scratch cannot grow (*out is then
    // untouched and no observation is lost: the next snapshot has them).
    Status snapshot(NativeSnapshot *scratch, std::int64_t now_ms, mexpo_native_histogram_t *out);

    // Bytes held by the state now (the scratch not included).
    std::size_t memory_bytes() const;

    struct Block;
    struct Stripe;

private:
    explicit NativeState(const NativeOptions &options);
    // One side's bucket window: indexes [lo, lo + capacity) in every block.
    struct Window {
        std::int32_t lo;
        std::uint32_t capacity = 0;
        bool empty = true;  // nothing populated: lo is then far from any index
        std::atomic<std::uint64_t> *populated = nullptr;  // bits, with a limit only
    };
    enum class Outcome { kDone, kOutside, kOverLimit };

    Outcome record(Block *block, double value);
    Stripe *hold_stripe(unsigned slot, std::uint64_t *seq);
    void observe_slowly(double value, Outcome outcome, unsigned slot);

    // Under mutex_:
    void fold_live();
    void hold_all();
    void release_all();
    void fold(Block *block);
    void fold_held();
    void record_held(double value);
    bool grow(bool positive, std::int32_t index);
    void enforce_limit(double value);
    bool widen_zero_bucket();
    bool merge_pairs();
    void reset_held();
    void rebuild_populated();
    Block *make_block() const;
    static Block *make_block(std::uint32_t positive, std::uint32_t negative);

    const NativeOptions options_;
    const std::int32_t configured_schema_;
    const double configured_zero_threshold_;
    // The layout: written only under mutex_ with every stripe held, so a
    // writer holding a stripe reads it unchanged.
    std::int32_t schema_;
    double zero_threshold_;
    Window positive_, negative_;
    std::atomic<std::uint32_t> populated_count_{0};

    mutable std::mutex mutex_;
    Block *totals_ = nullptr;  // under mutex_
    Block *spare_ = nullptr;   // under mutex_: a zeroed block to swap in
    std::int64_t last_reset_ms_;
    std::atomic<Stripe *> stripes_[kNativeStripes] = {};
};

}  // namespace mexpo::metrics

#endif
