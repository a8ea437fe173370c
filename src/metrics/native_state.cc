// The native histogram state: stripes of delta blocks for writers, totals
// for scrapes; see native_state.h for the protocol.
//
// Memory orders. A writer takes a stripe with a seq_cst compare-and-swap
// (even to odd) and then loads the stripe's block pointer (seq_cst); a
// scrape exchanges the pointer (seq_cst) and then loads the word (seq_cst).
// Of those two store-then-load pairs at least one sees the other's store:
// either the scrape sees the word odd and waits for it to change (the
// writer's release store of the next even value publishes its counts), or
// the writer loads the new block. A writer's release of the word also
// publishes its counts to the next holder (acquire on its compare-and-swap),
// which is what the structural changes, holding every word, rely on.
#include "metrics/native_state.h"

#include <time.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "core/heap.h"
#include "native/buckets.h"

namespace mexpo::metrics {

// A stripe's delta block or the totals: counts since the last scrape, or
// since the last reset. The bucket counts follow it in one allocation.
struct NativeState::Block {
    std::uint64_t count;  // every observation: NaN ones and unbucketed ones too
    std::uint64_t zero;
    double sum;
    std::uint64_t *positive;  // window positions of positive_
    std::uint64_t *negative;
};

// One cache line: the word writers take, the block they write.
struct alignas(64) NativeState::Stripe {
    std::atomic<std::uint64_t> seq{0};  // odd while held
    std::atomic<Block *> live{nullptr};
    void *allocation = nullptr;
};

namespace {

// Where an empty window's lo sits: no index (|index| < 2^19) falls in
// [lo, lo + capacity) for a capacity below 2^29.
constexpr std::int32_t kFarAway = -(std::int32_t{1} << 30);

std::atomic<unsigned> g_next_slot{0};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local unsigned t_slot_plus_one = 0;

// The calling thread's slot, given out in turn on its first use.
inline unsigned thread_slot() {
    unsigned s = t_slot_plus_one;
    if (__builtin_expect(s == 0, 0)) {
        s = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kNativeStripes + 1;
        t_slot_plus_one = s;
    }
    return s - 1;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins politely: a pause, then, after a while, giving the core away (the
// holder may have been preempted).
inline void back_off(unsigned *rounds) {
    if (++*rounds < 64) {
        cpu_relax();
    } else {
        std::this_thread::yield();
    }
}

// ceil(i / 2) for any sign: the index bucket i of schema s is in at s - 1.
inline std::int32_t ceil_half(std::int32_t i) { return i >= 0 ? (i + 1) / 2 : -((-i) / 2); }

std::size_t block_bytes(std::uint32_t positive, std::uint32_t negative) {
    return sizeof(NativeState::Block) + (std::size_t{positive} + negative) * sizeof(std::uint64_t);
}

void clear_block(NativeState::Block *b, std::uint32_t positive, std::uint32_t negative) {
    b->count = 0;
    b->zero = 0;
    b->sum = 0;
    std::memset(b->positive, 0, (std::size_t{positive} + negative) * sizeof(std::uint64_t));
}

std::atomic<std::uint64_t> *make_bits(std::uint32_t capacity) {
    const std::size_t words = (std::size_t{capacity} + 63) / 64;
    void *memory = heap_malloc(words * sizeof(std::atomic<std::uint64_t>));
    if (memory == nullptr) return nullptr;
    auto *bits = static_cast<std::atomic<std::uint64_t> *>(memory);
    for (std::size_t i = 0; i < words; ++i) new (bits + i) std::atomic<std::uint64_t>(0);
    return bits;
}

}  // namespace

std::int64_t native_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int32_t native_schema_for_factor(double bucket_factor) {
    // The widths grow as the schema falls: the first one from -4 up that
    // fits is the widest that fits.
    for (std::int32_t s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        if (native_upper_edge(1, s) <= bucket_factor) return s;
    }
    return kMaxNativeSchema;
}

// ---- Snapshot scratch --------------------------------------------------------

NativeSnapshot::~NativeSnapshot() {
    for (Side *side : {&positive_, &negative_}) {
        heap_free(side->index);
        heap_free(side->count);
    }
}

bool NativeSnapshot::reserve(Side *side, std::size_t n) {
    if (n <= side->capacity) return true;
    const std::size_t capacity = std::max<std::size_t>(n + n / 2, 16);
    auto *index = static_cast<std::int32_t *>(heap_malloc(capacity * sizeof(std::int32_t)));
    auto *count = static_cast<std::uint64_t *>(heap_malloc(capacity * sizeof(std::uint64_t)));
    if (index == nullptr || count == nullptr) {
        heap_free(index);
        heap_free(count);
        return false;
    }
    heap_free(side->index);
    heap_free(side->count);
    *side = Side{index, count, capacity};
    return true;
}

std::size_t NativeSnapshot::memory_bytes() const {
    return sizeof(*this) +
           (positive_.capacity + negative_.capacity) * (sizeof(std::int32_t) + sizeof(std::uint64_t));
}

// ---- Creation ----------------------------------------------------------------

Status NativeState::check(const NativeOptions &o) {
    const bool valid = o.bucket_factor > 1 &&  // NaN fails every comparison
                       o.zero_threshold >= 0 && std::isfinite(o.zero_threshold) &&
                       o.max_zero_threshold >= 0 && std::isfinite(o.max_zero_threshold) &&
                       o.min_reset_ms >= 0 && o.reset_interval_ms >= 0;
    return valid ? Status() : Status(msg::kInvalidNativeOptions);
}

NativeState::NativeState(const NativeOptions &options)
    : options_(options),
      configured_schema_(native_schema_for_factor(options.bucket_factor)),
      configured_zero_threshold_(native_zero_threshold(options.zero_threshold)),
      schema_(configured_schema_),
      zero_threshold_(configured_zero_threshold_),
      positive_{kFarAway},
      negative_{kFarAway},
      last_reset_ms_(options.clock_ms != nullptr ? options.clock_ms() : native_clock_ms()) {}

NativeState *NativeState::create(const NativeOptions &options, Status *failure) {
    const Status valid = check(options);
    if (!valid.ok()) {
        *failure = valid;
        return nullptr;
    }
    NativeState *state = new (std::nothrow) NativeState(options);
    if (state != nullptr) {
        state->totals_ = state->make_block();
        state->spare_ = state->make_block();
        if (state->totals_ != nullptr && state->spare_ != nullptr) return state;
        delete state;
    }
    *failure = msg::kOomNativeState;
    return nullptr;
}

NativeState::~NativeState() {
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s == nullptr) continue;
        heap_free(s->live.load(std::memory_order_relaxed));
        void *allocation = s->allocation;
        s->~Stripe();
        heap_free(allocation);
    }
    heap_free(totals_);
    heap_free(spare_);
    heap_free(positive_.populated);
    heap_free(negative_.populated);
}

NativeState::Block *NativeState::make_block() const {
    return make_block(positive_.capacity, negative_.capacity);
}

NativeState::Block *NativeState::make_block(std::uint32_t positive, std::uint32_t negative) {
    void *memory = heap_calloc(1, block_bytes(positive, negative));
    if (memory == nullptr) return nullptr;
    auto *b = new (memory) Block{};
    b->positive = reinterpret_cast<std::uint64_t *>(b + 1);
    b->negative = b->positive + positive;
    return b;
}

// ---- The common path -----------------------------------------------------------

inline NativeState::Outcome NativeState::record(Block *b, double value) {
    if (std::isnan(value)) {
        ++b->count;
        b->sum += value;
        return Outcome::kDone;
    }
    const double magnitude = std::fabs(value);
    if (magnitude <= zero_threshold_) {
        ++b->zero;
        ++b->count;
        b->sum += value;
        return Outcome::kDone;
    }
    // Infinities in the bucket of the largest doubles.
    const std::int32_t index = native_bucket_index(std::fmin(magnitude, DBL_MAX), schema_);
    const bool positive = value > 0;
    Window &w = positive ? positive_ : negative_;
    const std::uint32_t at = static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(w.lo);
    if (at >= w.capacity) return Outcome::kOutside;
    std::uint64_t &bucket = (positive ? b->positive : b->negative)[at];
    Outcome outcome = Outcome::kDone;
    if (bucket == 0 && w.populated != nullptr) {
        // The first in this block since the last scrape: maybe a new bucket.
        std::atomic<std::uint64_t> &word = w.populated[at / 64];
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if ((word.load(std::memory_order_relaxed) & bit) == 0 &&
            (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0 &&
            populated_count_.fetch_add(1, std::memory_order_relaxed) + 1 > options_.max_buckets) {
            outcome = Outcome::kOverLimit;
        }
    }
    ++bucket;
    ++b->count;
    b->sum += value;
    return outcome;
}

void NativeState::observe(double value) {
    const unsigned slot = thread_slot();
    Stripe *stripe = stripes_[slot].load(std::memory_order_acquire);
    if (__builtin_expect(stripe == nullptr, 0)) {
        observe_slowly(value, Outcome::kOutside, slot);
        return;
    }
    std::uint64_t seq = stripe->seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0 ||
        !stripe->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_seq_cst,
                                             std::memory_order_relaxed)) {
        stripe = hold_stripe(slot, &seq);
    }
    const Outcome outcome = record(stripe->live.load(std::memory_order_seq_cst), value);
    stripe->seq.store(seq + 2, std::memory_order_release);
    if (__builtin_expect(outcome != Outcome::kDone, 0)) observe_slowly(value, outcome, slot);
}

// Another writer holds the home stripe: the next free one, in turn.
NativeState::Stripe *NativeState::hold_stripe(unsigned slot, std::uint64_t *seq) {
    for (unsigned rounds = 0;; back_off(&rounds)) {
        for (unsigned i = 1; i <= kNativeStripes; ++i) {
            Stripe *s = stripes_[(slot + i) % kNativeStripes].load(std::memory_order_acquire);
            if (s == nullptr) continue;
            std::uint64_t v = s->seq.load(std::memory_order_relaxed);
            if ((v & 1) == 0 && s->seq.compare_exchange_strong(v, v + 1, std::memory_order_seq_cst,
                                                               std::memory_order_relaxed)) {
                *seq = v;
                return s;
            }
        }
    }
}

// ---- The rare path, under the mutex -------------------------------------------

// The observation found no home stripe (made here), a bucket outside the
// window (recorded here, after the window grows), or went past the bucket
// limit (recorded already).
void NativeState::observe_slowly(double value, Outcome outcome, unsigned slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    Stripe *home = stripes_[slot].load(std::memory_order_relaxed);
    if (home == nullptr) {
        void *allocation = heap_malloc(sizeof(Stripe) + alignof(Stripe));
        Block *live = allocation != nullptr ? make_block() : nullptr;
        if (live != nullptr) {
            const auto address = reinterpret_cast<std::uintptr_t>(allocation);
            const auto aligned = (address + alignof(Stripe) - 1) & ~std::uintptr_t{alignof(Stripe) - 1};
            home = new (reinterpret_cast<void *>(aligned)) Stripe;
            home->allocation = allocation;
            home->live.store(live, std::memory_order_relaxed);
            stripes_[slot].store(home, std::memory_order_release);
            lock.unlock();
            observe(value);
            return;
        }
        heap_free(allocation);
        // No stripe of its own: recorded here, under the mutex.
        outcome = Outcome::kOutside;
    }
    if (outcome == Outcome::kOverLimit &&
        populated_count_.load(std::memory_order_relaxed) <= options_.max_buckets) {
        return;  // another thread brought it back under the limit
    }
    hold_all();
    fold_held();
    if (outcome == Outcome::kOutside) record_held(value);
    enforce_limit(value);
    release_all();
}

// Swaps every stripe's live block for the spare one and folds it into the
// totals, once no writer is inside it.
void NativeState::fold_live() {
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s == nullptr) continue;
        Block *old = s->live.exchange(spare_, std::memory_order_seq_cst);
        const std::uint64_t seq = s->seq.load(std::memory_order_seq_cst);
        if ((seq & 1) != 0) {
            // A writer may be inside the old block: wait for it to leave.
            for (unsigned rounds = 0; s->seq.load(std::memory_order_acquire) == seq; back_off(&rounds)) {
            }
        }
        fold(old);
        spare_ = old;
    }
}

void NativeState::hold_all() {
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s == nullptr) continue;
        for (unsigned rounds = 0;; back_off(&rounds)) {
            std::uint64_t v = s->seq.load(std::memory_order_relaxed);
            if ((v & 1) == 0 && s->seq.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed)) {
                break;
            }
        }
    }
}

void NativeState::release_all() {
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s != nullptr) s->seq.store(s->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
}

// Adds a block of the current layout into the totals and zeroes it.
void NativeState::fold(Block *b) {
    if (b->count == 0) return;
    Block *t = totals_;
    t->count += b->count;
    t->zero += b->zero;
    t->sum += b->sum;
    const std::size_t n = std::size_t{positive_.capacity} + negative_.capacity;
    for (std::size_t i = 0; i < n; ++i) t->positive[i] += b->positive[i];
    clear_block(b, positive_.capacity, negative_.capacity);
}

void NativeState::fold_held() {
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s != nullptr) fold(s->live.load(std::memory_order_relaxed));
    }
}

// An observation straight into the totals (every stripe held, folded).
void NativeState::record_held(double value) {
    Block *t = totals_;
    ++t->count;
    t->sum += value;
    if (std::isnan(value)) return;
    const double magnitude = std::fabs(value);
    if (magnitude <= zero_threshold_) {
        ++t->zero;
        return;
    }
    const std::int32_t index = native_bucket_index(std::fmin(magnitude, DBL_MAX), schema_);
    const bool positive = value > 0;
    Window &w = positive ? positive_ : negative_;
    std::uint32_t at = static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(w.lo);
    if (at >= w.capacity) {
        if (!grow(positive, index)) return;  // out of memory: in count and sum only
        at = static_cast<std::uint32_t>(index) - static_cast<std::uint32_t>(w.lo);
        t = totals_;
    }
    std::uint64_t &bucket = (positive ? t->positive : t->negative)[at];
    if (bucket++ == 0 && w.populated != nullptr) {
        w.populated[at / 64].fetch_or(std::uint64_t{1} << (at % 64), std::memory_order_relaxed);
        populated_count_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Makes one side's window reach `index`: every block made anew (all are
// zero but the totals, which move over), or, for an empty window whose
// blocks are large enough, the window placed around the index.
bool NativeState::grow(bool positive, std::int32_t index) {
    Window &w = positive ? positive_ : negative_;
    std::int64_t first = index, last = index;
    if (!w.empty) {
        first = std::min<std::int64_t>(w.lo, index);
        last = std::max<std::int64_t>(std::int64_t{w.lo} + w.capacity - 1, index);
    }
    const std::int64_t needed = last - first + 1;
    if (w.empty && needed <= w.capacity) {
        w.lo = static_cast<std::int32_t>(std::int64_t{index} - w.capacity / 2);
        w.empty = false;
        return true;
    }
    const auto capacity = static_cast<std::uint32_t>((std::max<std::int64_t>(needed + needed / 2, 16) + 7) & ~7);
    std::int64_t lo = first;  // slack above
    if (w.empty) {
        lo = std::int64_t{index} - capacity / 2;  // around the first one
    } else if (index < w.lo) {
        lo = last - capacity + 1;  // slack below
    }
    const std::uint32_t pc = positive ? capacity : positive_.capacity;
    const std::uint32_t nc = positive ? negative_.capacity : capacity;

    // Everything new first: nothing changes when an allocation fails.
    Block *blocks[kNativeStripes + 2] = {};
    std::atomic<std::uint64_t> *bits = nullptr;
    bool made = options_.max_buckets == 0 || (bits = make_bits(capacity)) != nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; made && i < kNativeStripes + 2; ++i) {
        if (i < kNativeStripes && stripes_[i].load(std::memory_order_relaxed) == nullptr) continue;
        made = (blocks[n++] = make_block(pc, nc)) != nullptr;
    }
    if (!made) {
        for (std::size_t i = 0; i < n; ++i) heap_free(blocks[i]);
        heap_free(bits);
        return false;
    }
    // The totals move over: the other side as it was, this one shifted.
    Block *t = blocks[n - 1], *old = totals_;
    t->count = old->count;
    t->zero = old->zero;
    t->sum = old->sum;
    const std::uint64_t *from = positive ? old->positive : old->negative;
    std::uint64_t *to = positive ? t->positive : t->negative;
    if (!w.empty) std::memcpy(to + static_cast<std::size_t>(w.lo - lo), from, w.capacity * sizeof(std::uint64_t));
    if (positive) {
        std::memcpy(t->negative, old->negative, nc * sizeof(std::uint64_t));
    } else {
        std::memcpy(t->positive, old->positive, pc * sizeof(std::uint64_t));
    }
    heap_free(old);
    totals_ = t;
    heap_free(spare_);
    spare_ = blocks[n - 2];
    std::size_t next = 0;
    for (auto &slot : stripes_) {
        Stripe *s = slot.load(std::memory_order_relaxed);
        if (s == nullptr) continue;
        heap_free(s->live.load(std::memory_order_relaxed));
        s->live.store(blocks[next++], std::memory_order_relaxed);
    }
    if (bits != nullptr) {
        heap_free(w.populated);
        w.populated = bits;
    }
    w.lo = static_cast<std::int32_t>(lo);
    w.capacity = capacity;
    w.empty = false;
    rebuild_populated();
    return true;
}

void NativeState::enforce_limit(double value) {
    const std::uint32_t limit = options_.max_buckets;
    if (limit == 0 || populated_count_.load(std::memory_order_relaxed) <= limit) return;
    if (options_.min_reset_ms > 0) {
        const std::int64_t now = options_.clock_ms != nullptr ? options_.clock_ms() : native_clock_ms();
        if (now - last_reset_ms_ >= options_.min_reset_ms) {
            reset_held();
            last_reset_ms_ = now;
            record_held(value);  // the observation that went past the limit stays
            return;
        }
    }
    while (populated_count_.load(std::memory_order_relaxed) > limit) {
        if (!widen_zero_bucket() && !merge_pairs()) break;
    }
}

// The zero bucket takes the lowest populated bucket (of either side) and
// any other whose upper edge the new threshold reaches.
bool NativeState::widen_zero_bucket() {
    if (!(zero_threshold_ < options_.max_zero_threshold)) return false;
    std::int64_t lowest = INT64_MAX;
    for (const Window *w : {&positive_, &negative_}) {
        if (w->empty) continue;
        const std::uint64_t *counts = w == &positive_ ? totals_->positive : totals_->negative;
        for (std::uint32_t p = 0; p < w->capacity; ++p) {
            if (counts[p] != 0) {
                lowest = std::min<std::int64_t>(lowest, std::int64_t{w->lo} + p);
                break;
            }
        }
    }
    if (lowest == INT64_MAX) return false;
    const double threshold = native_upper_edge(static_cast<std::int32_t>(lowest), schema_);
    if (threshold > options_.max_zero_threshold) return false;
    for (Window *w : {&positive_, &negative_}) {
        if (w->empty) continue;
        std::uint64_t *counts = w == &positive_ ? totals_->positive : totals_->negative;
        for (std::uint32_t p = 0; p < w->capacity; ++p) {
            if (counts[p] == 0) continue;
            if (native_upper_edge(w->lo + static_cast<std::int32_t>(p), schema_) > threshold) break;
            totals_->zero += counts[p];
            counts[p] = 0;
        }
    }
    zero_threshold_ = threshold;
    rebuild_populated();
    return true;
}

// Schema s - 1: bucket i goes to ceil(i / 2), in place (a position only
// moves down).
bool NativeState::merge_pairs() {
    if (schema_ <= kMinNativeSchema) return false;
    --schema_;
    for (Window *w : {&positive_, &negative_}) {
        if (w->empty) continue;
        std::uint64_t *counts = w == &positive_ ? totals_->positive : totals_->negative;
        const std::int32_t lo = ceil_half(w->lo);
        for (std::uint32_t p = 0; p < w->capacity; ++p) {
            const std::uint64_t c = counts[p];
            if (c == 0) continue;
            counts[p] = 0;
            counts[ceil_half(w->lo + static_cast<std::int32_t>(p)) - lo] += c;
        }
        w->lo = lo;
    }
    rebuild_populated();
    return true;
}

// Back to nothing observed, at the configured schema and zero threshold
// (the blocks, all zero, keep their size).
void NativeState::reset_held() {
    clear_block(totals_, positive_.capacity, negative_.capacity);
    schema_ = configured_schema_;
    zero_threshold_ = configured_zero_threshold_;
    for (Window *w : {&positive_, &negative_}) {
        w->lo = kFarAway;
        w->empty = true;
    }
    rebuild_populated();
}

void NativeState::rebuild_populated() {
    std::uint32_t n = 0;
    for (Window *w : {&positive_, &negative_}) {
        if (w->populated == nullptr) continue;
        const std::uint64_t *counts = w == &positive_ ? totals_->positive : totals_->negative;
        for (std::uint32_t word = 0; word < (w->capacity + 63) / 64; ++word) {
            std::uint64_t bits = 0;
            for (std::uint32_t p = word * 64; p < std::min(w->capacity, word * 64 + 64); ++p) {
                if (counts[p] != 0) bits |= std::uint64_t{1} << (p % 64);
            }
            w->populated[word].store(bits, std::memory_order_relaxed);
            n += static_cast<std::uint32_t>(__builtin_popcountll(bits));
        }
    }
    populated_count_.store(n, std::memory_order_relaxed);
}

// ---- Snapshots -------------------------------------------------------------------

Status NativeState::snapshot(NativeSnapshot *scratch, std::int64_t now_ms, mexpo_native_histogram_t *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool reduced = schema_ != configured_schema_ || zero_threshold_ != configured_zero_threshold_;
    if (reduced && options_.reset_interval_ms > 0 && now_ms - last_reset_ms_ >= options_.reset_interval_ms) {
        hold_all();
        fold_held();
        reset_held();
        last_reset_ms_ = now_ms;
        release_all();
    } else {
        // A writer whose observation went past the bucket limit applies the
        // limit under this mutex once it has left its stripe, in the way the
        // options choose (a reset keeps that observation). Buckets folded in
        // between are over the limit: the writer goes first, and the
        // snapshot folds again (a bounded number of times, for a writer that
        // does not get to run).
        constexpr unsigned kLimitWaits = 1000;
        for (unsigned waits = 0;; ++waits) {
            fold_live();
            const bool limit_pending = options_.max_buckets != 0 && schema_ > kMinNativeSchema &&
                                       populated_count_.load(std::memory_order_relaxed) > options_.max_buckets;
            if (!limit_pending || waits == kLimitWaits) break;
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }

    std::size_t n[2] = {0, 0};
    const Window *windows[2] = {&positive_, &negative_};
    const std::uint64_t *counts[2] = {totals_->positive, totals_->negative};
    for (int side = 0; side < 2; ++side) {
        if (windows[side]->empty) continue;
        for (std::uint32_t p = 0; p < windows[side]->capacity; ++p) n[side] += counts[side][p] != 0;
    }
    NativeSnapshot::Side *sides[2] = {&scratch->positive_, &scratch->negative_};
    if (!NativeSnapshot::reserve(sides[0], n[0]) || !NativeSnapshot::reserve(sides[1], n[1])) {
        return msg::kOomNativeState;
    }
    for (int side = 0; side < 2; ++side) {
        std::size_t k = 0;
        if (!windows[side]->empty) {
            for (std::uint32_t p = 0; p < windows[side]->capacity; ++p) {
                if (counts[side][p] == 0) continue;
                sides[side]->index[k] = windows[side]->lo + static_cast<std::int32_t>(p);
                sides[side]->count[k] = counts[side][p];
                ++k;
            }
        }
    }
    out->schema = schema_;
    out->zero_threshold = zero_threshold_;
    out->zero_count = totals_->zero;
    out->count = totals_->count;
    out->sum = totals_->sum;
    out->positive_index = sides[0]->index;
    out->positive_count = sides[0]->count;
    out->positive_n = n[0];
    out->negative_index = sides[1]->index;
    out->negative_count = sides[1]->count;
    out->negative_n = n[1];
    return Status();
}

std::size_t NativeState::memory_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t stripes = 0;
    for (const auto &slot : stripes_) stripes += slot.load(std::memory_order_relaxed) != nullptr;
    std::size_t bytes = sizeof(*this) + stripes * (sizeof(Stripe) + alignof(Stripe)) +
                        (stripes + 2) * block_bytes(positive_.capacity, negative_.capacity);
    for (const Window *w : {&positive_, &negative_}) {
        if (w->populated != nullptr) bytes += (std::size_t{w->capacity} + 63) / 64 * sizeof(std::uint64_t);
    }
    return bytes;
}

}  // namespace mexpo::metrics
