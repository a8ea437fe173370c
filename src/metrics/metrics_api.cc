// The C face of the metric objects (mexpo_metrics.h), hot paths included:
// each update's common case (the calling thread owns the child) is a
// thread-local read, a compare and plain stores, inline here; everything
// else goes to a slow path out of line.
#include <time.h>

#include <cmath>
#include <cstring>
#include <new>

#include "core/error.h"
#include "core/heap.h"
#include "lines/exemplar.h"
#include "metrics/family.h"
#include "metrics/native_cell.h"
#include "metrics/registry.h"
#include "metrics/write.h"
#include "mexpo_metrics.h"

using namespace mexpo;
using namespace mexpo::metrics;

namespace {

// A handle is the child's own address under an opaque C type, so these casts do no lookup or
// check. The handle's type is the sole record of the child's kind here, which is why child_of
// checks the kind before it hands one out.
inline CounterChild *as_child(mexpo_counter_t *h) { return reinterpret_cast<CounterChild *>(h); }
inline const CounterChild *as_child(const mexpo_counter_t *h) { return reinterpret_cast<const CounterChild *>(h); }
inline GaugeChild *as_child(mexpo_gauge_t *h) { return reinterpret_cast<GaugeChild *>(h); }
inline const GaugeChild *as_child(const mexpo_gauge_t *h) { return reinterpret_cast<const GaugeChild *>(h); }
// One observer handle type serves histograms and summaries alike; code that must tell them apart
// looks at the child's shape.
inline ObserverChild *as_child(mexpo_observer_t *h) { return reinterpret_cast<ObserverChild *>(h); }
inline const ObserverChild *as_child(const mexpo_observer_t *h) {
    return reinterpret_cast<const ObserverChild *>(h);
}
inline Registry *as_registry(mexpo_registry_t *r) { return reinterpret_cast<Registry *>(r); }
inline Family *as_family(mexpo_family_t *f) { return reinterpret_cast<Family *>(f); }

// Records a failure that has no buffer to go with it and passes on record_failure's result, so int
// calls can end in "return fail(...)".
inline int fail(Status s) { return record_failure(nullptr, s); }
// The same for calls that return a pointer: the recorded failure carries the reason, the caller
// just sees null.
template <typename T>
T *fail_null(Status s) {
    record_failure(nullptr, s);
    return nullptr;
}

// ---- Stripes ----------------------------------------------------------------------

void *aligned_zeroed(std::size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up to
    // whole 64-byte blocks: 100 becomes (100 + 63) with the low six bits cleared, 128. The result
    // comes from std::aligned_alloc and goes back through std::free, not heap_free.
    bytes = (bytes + 63) & ~std::size_t{63};
    if (!allocation_allowed(bytes)) return nullptr;
    void *p = std::aligned_alloc(64, bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

// Counts collisions on a child's shared cell; past kStripeAfterCollisions
// the child gets stripes (when memory allows: else it keeps the shared
// cell, which is only slower).
void counter_collided(CounterChild *c, std::uint32_t failures) {
    auto *x = static_cast<CounterExt *>(child_ext(Kind::counter, c));
    if (x == nullptr) return;
    // fetch_add returns the count before this call, so failures is added again to get the new
    // total. Several threads can pass this test before the first stripes are published; the
    // compare-exchange below settles which of them wins.
    if (x->collisions.fetch_add(failures, std::memory_order_relaxed) + failures < kStripeAfterCollisions ||
        x->stripes.load(std::memory_order_relaxed) != nullptr)
        return;
    auto *s = static_cast<CounterStripe *>(aligned_zeroed(stripe_count() * sizeof(CounterStripe)));
    if (s == nullptr) return;
    CounterStripe *expected = nullptr;
    // One thread's stripes are installed and that thread alone calls retire_owner; a loser still
    // holds an unpublished block and can free it directly. The release half of the exchange pairs
    // with the acquire loads in the add paths, so a thread that sees the pointer also sees the
    // zeroed cells.
    if (x->stripes.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) retire_owner(c);
    else std::free(s);
}

// The observers' form of counter_collided. The ext is passed in because observe_slow has already
// needed it for the shared shard.
void observer_collided(ObserverChild *c, ObserverExt *x, std::uint32_t failures) {
    if (x->collisions.fetch_add(failures, std::memory_order_relaxed) + failures < kStripeAfterCollisions ||
        x->stripes.load(std::memory_order_relaxed) != nullptr)
        return;
    // A shard's size depends on the family's bucket count, so stripes are laid out by a stride
    // read from the shape, not by sizeof: with a stride of 192, thread 3's shard starts at byte
    // 384.
    const std::size_t stride = c->shape->stripe_stride;
    auto *s = static_cast<std::uint8_t *>(aligned_zeroed(stripe_count() * stride));
    if (s == nullptr) return;
    // Each shard must be initialised before the exchange publishes the block, since other threads
    // may write to their stripe as soon as they can load the pointer.
    for (std::uint32_t i = 0; i < stripe_count(); ++i) shard_init(s + i * stride, c->shape->slots);
    std::uint8_t *expected = nullptr;
    if (x->stripes.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) retire_owner(c);
    else std::free(s);
}

// ---- Counters -------------------------------------------------------------------

__attribute__((noinline)) void counter_add_slow(CounterChild *c, std::uint64_t n) {
    const std::uint32_t me = thread_number();
    if (claim_owner(c, me)) {
        owner_add(c->own_n, n);
        return;
    }
    // The ext is looked up but not made here: whole amounts need it just for stripes, and
    // counter_collided makes it once there are collisions to count. This path therefore has no
    // failure to report.
    if (auto *x = static_cast<CounterExt *>(c->ext.load(std::memory_order_acquire))) {
        CounterStripe *s = x->stripes.load(std::memory_order_acquire);
        // Stripes are indexed by thread number less one, so thread 3 writes s[2]. A thread
        // numbered above stripe_count() has no stripe of its own and falls through to the shared
        // cell; without this test it would write past the block.
        if (s != nullptr && me <= stripe_count()) {
            owner_add(s[me - 1].n, n);
            return;
        }
    }
    // shared_add has already added the amount when it returns; its result is the number of failed
    // attempts, which is nonzero under contention and feeds the count that leads to stripes.
    if (std::uint32_t failures = shared_add(c->shared_n, n)) counter_collided(c, failures);
}

inline void counter_add(CounterChild *c, std::uint64_t n) {
    if (__builtin_expect(c->owner.load(std::memory_order_relaxed) == t_thread_number, 1)) {
        owner_add(c->own_n, n);
        return;
    }
    counter_add_slow(c, n);
}

// A fractional amount; the child's ext exists.
void counter_add_fraction(CounterChild *c, CounterExt *x, double v) {
    const std::uint32_t me = thread_number();
    if (claim_owner(c, me)) {
        owner_add_double(x->own_d, v);
        return;
    }
    CounterStripe *s = x->stripes.load(std::memory_order_acquire);
    if (s != nullptr && me <= stripe_count()) {
        owner_add_double(s[me - 1].d, v);
        return;
    }
    if (std::uint32_t failures = shared_add_double(x->shared_d, v)) counter_collided(c, failures);
}

constexpr double kTwo53 = 9007199254740992.0;

// True for amounts that can go to the integer cells: up to 2^53 a double holds whole numbers
// exactly, so the cast to uint64 loses nothing. 3.0 passes; 2.5, 1e16, infinity and NaN do not.
// Negative whole numbers pass as well, so callers must refuse those before casting.
inline bool integral(double v) { return v <= kTwo53 && v == std::floor(v); }

// ---- Exemplars --------------------------------------------------------------------

// Checks an exemplar as the emit calls do (labels, 128 code points, no '}'
// in a value, value at most bound) and copies it into one block.
Status store_exemplar(const mexpo_exemplar_t &e, double bound, StoredExemplar **out) {
    label_set_t set;
    if (Status status = guarded([&] { return check_exemplar_fields(e, bound, &set); }); !status.ok()) {
        // The checker's own out-of-memory codes are turned into the one for storing exemplars;
        // other failures reach the caller as they are.
        const mexpo_error_t code = status.code();
        if (code == MEXPO_ERROR_OOM_LABEL_PAIRS || code == MEXPO_ERROR_OOM_LABEL_VALUE) return msg::kOomExemplarStore;
        return status;
    }
    // The set's pairs are the caller's, in the caller's order, measured.
    std::size_t text = 0;
    // The 2 is for the two terminating zeros: a label trace_id="abc" takes 8 + 3 + 2 = 13 bytes.
    for (std::size_t i = 0; i < set.pair_count; ++i) text += set.pairs[i].name_len + set.pairs[i].value_len + 2;
    // The block holds the struct, then the label array, then the text, so a single heap_free
    // releases the lot and readers never see an exemplar with part of it gone.
    const std::size_t bytes = sizeof(StoredExemplar) + e.label_count * sizeof(mexpo_label_t) + text;
    void *block = heap_malloc(bytes);
    if (block == nullptr) return msg::kOomExemplarStore;
    auto *s = new (block) StoredExemplar;
    auto *labels = reinterpret_cast<mexpo_label_t *>(s + 1);
    char *at = reinterpret_cast<char *>(labels + e.label_count);
    for (std::size_t i = 0; i < set.pair_count; ++i) {
        const label_pair_t &pair = set.pairs[i];
        labels[i].name = at;
        std::memcpy(at, pair.name, pair.name_len);
        at += pair.name_len;
        *at++ = '\0';
        labels[i].value = at;
        std::memcpy(at, pair.value, pair.value_len);
        at += pair.value_len;
        *at++ = '\0';
    }
    // The stored exemplar points at the copied labels, not at e's, so the caller's strings need
    // not outlive the call.
    s->exemplar = {labels, e.label_count, e.value, e.timestamp_ms};
    *out = s;
    return {};
}

// Frees the block through its node's address, which works as long as RetireNode stays at the very
// start of StoredExemplar.
void exemplar_reclaim(RetireNode *n) { heap_free(n); }

// Counts replacements across all children, for the periodic reclaim below. Wrapping is harmless
// because 64 divides 2^32.
std::atomic<std::uint32_t> g_exemplars_retired{0};

// Takes ownership of fresh. The exchange gives each old exemplar to exactly one thread, so it is
// retired once even when several replace the same slot; it is retired, not freed, because a scrape
// may still be reading it. The reclaim runs on every 64th replacement, when the old count is 63,
// 127 and so on.
void replace_exemplar(std::atomic<StoredExemplar *> &slot, StoredExemplar *fresh) {
    if (StoredExemplar *old = slot.exchange(fresh, std::memory_order_acq_rel)) {
        exemplar_retired().retire(old, exemplar_reclaim);
        // Scrapes reclaim them too; this keeps a program that never scrapes
        // from piling them up.
        if ((g_exemplars_retired.fetch_add(1, std::memory_order_relaxed) & 63) == 63)
            exemplar_retired().reclaim_quiet();
    }
}

// ---- Observers ------------------------------------------------------------------------

inline bool observation_valid(const HistogramShape &shape, double v) {
    return !std::isnan(v) && (v >= 0 || shape.negative_allowed);
}

// Without classic buckets, every observation goes to slot 0, and the shard serves for the count
// and sum alone.
inline std::size_t slot_of(const HistogramShape &shape, double v) {
    return shape.classic ? bucket_index(shape, v) : 0;
}

// Follows the order of counter_add_slow: own shard, stripe, shared shard. Unlike there, the ext
// must exist before the shared step because it holds the shared shard, so this path can fail for
// lack of memory, and then nothing has been written.
__attribute__((noinline)) int observe_slow(ObserverChild *c, std::size_t slot, double v) {
    const std::uint32_t me = thread_number();
    if (claim_owner(c, me)) {
        shard_write(own_shard(c), slot, v);
        return 0;
    }
    auto *x = static_cast<ObserverExt *>(child_ext(Kind::histogram, c));
    if (x == nullptr) return fail(msg::kOomChild);
    if (std::uint8_t *s = x->stripes.load(std::memory_order_acquire); s != nullptr && me <= stripe_count()) {
        shard_write(reinterpret_cast<Shard *>(s + (me - 1) * c->shape->stripe_stride), slot, v);
        return 0;
    }
    if (std::uint32_t failures = shard_write_shared(x->shared, slot, v)) observer_collided(c, x, failures);
    return 0;
}

// Validity comes first so that a refused value touches no cell and is never given a slot.
inline int observe(ObserverChild *c, double v) {
    const HistogramShape &shape = *c->shape;
    if (__builtin_expect(!observation_valid(shape, v), 0)) return fail(msg::kObservation);
    const std::size_t slot = slot_of(shape, v);
    int rc = 0;
    if (__builtin_expect(c->owner.load(std::memory_order_relaxed) == t_thread_number, 1))
        shard_write(own_shard(c), slot, v);
    else
        rc = observe_slow(c, slot, v);
    // The native cell is updated only after the shard write succeeded; otherwise an observation
    // reported as failed would still show up in the native buckets.
    if (c->native != nullptr && rc == 0) native_cell_observe(c->native, v);
    return rc;
}

// ---- Families' children ------------------------------------------------------------

template <typename Handle>
Handle *child_of(mexpo_family_t *family, const char *const *values, std::size_t count,
                 bool (*kind_ok)(Kind)) {
    // Each refusal has its own failure. The kind test cannot be left to family_child, which relies
    // on its caller for it: a wrong kind would return, say, a gauge's child under a counter
    // handle.
    if (family == nullptr) return fail_null<Handle>(msg::kNullFamily);
    Family *f = as_family(family);
    if (f->kind == Kind::collected) return fail_null<Handle>(msg::kFamilyCollected);
    if (!kind_ok(f->kind)) return fail_null<Handle>(msg::kFamilyKind);
    Status failure;
    Child *c = family_child(f, values, count, &failure);
    if (c == nullptr) return fail_null<Handle>(failure);
    // The reference that family_child took for the caller travels with the handle, and the
    // matching release call gives it back.
    return reinterpret_cast<Handle *>(c);
}

// The failure is taken by reference because callers write the register_family call as the other
// argument: it fills in the Status before this body reads it, whereas a copy could be made too
// early.
mexpo_family_t *registered(Family *f, const Status &failure) {
    if (f == nullptr) record_failure(nullptr, failure);
    return reinterpret_cast<mexpo_family_t *>(f);
}

// Common path of the kinds whose values the library keeps; the three null arguments are the
// collect function, its user data and its destroy, which belong to collected families.
mexpo_family_t *register_kind(mexpo_registry_t *registry, Kind kind, const mexpo_family_desc_t *desc,
                              const double *bounds, std::size_t count, const mexpo_native_options_t *native) {
    if (registry == nullptr) return fail_null<mexpo_family_t>(msg::kNullRegistry);
    Status failure;
    return registered(register_family(as_registry(registry), kind, MEXPO_METRIC_UNTYPED, desc, bounds, count,
                                      native, nullptr, nullptr, nullptr, &failure),
                      failure);
}

const double kDefaultBuckets[] = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};

}  // namespace

extern "C" {

// ---- Registry -------------------------------------------------------------------------

MEXPO_API mexpo_registry_t *mexpo_registry_create(void) {
    // With std::nothrow a failed allocation of the registry gives null, which is then reported,
    // instead of an exception in a C caller.
    auto *r = new (std::nothrow) Registry;
    if (r == nullptr) return fail_null<mexpo_registry_t>(msg::kOomRegistry);
    return reinterpret_cast<mexpo_registry_t *>(r);
}

MEXPO_API void mexpo_registry_free(mexpo_registry_t *registry) {
    if (registry != nullptr) registry_free(as_registry(registry));
}

MEXPO_API int mexpo_registry_write(mexpo_registry_t *registry, mexpo_buffer_t *buffer) {
    // Here the failure can be recorded on the caller's buffer too. If both arguments are null, the
    // registry is the one reported.
    if (registry == nullptr) return record_failure(buffer, msg::kNullRegistry);
    if (buffer == nullptr) return fail(msg::kNullBuffer);
    return to_result(buffer, registry_write(as_registry(registry), buffer));
}

// ---- Registration ------------------------------------------------------------------------

MEXPO_API mexpo_family_t *mexpo_register_counter(mexpo_registry_t *registry, const mexpo_family_desc_t *desc) {
    return register_kind(registry, Kind::counter, desc, nullptr, 0, nullptr);
}

MEXPO_API mexpo_family_t *mexpo_register_gauge(mexpo_registry_t *registry, const mexpo_family_desc_t *desc) {
    return register_kind(registry, Kind::gauge, desc, nullptr, 0, nullptr);
}

MEXPO_API mexpo_family_t *mexpo_register_summary(mexpo_registry_t *registry, const mexpo_family_desc_t *desc) {
    return register_kind(registry, Kind::summary, desc, nullptr, 0, nullptr);
}

MEXPO_API mexpo_family_t *mexpo_register_histogram(mexpo_registry_t *registry, const mexpo_family_desc_t *desc,
                                                   const double *bounds, size_t count) {
    return register_kind(registry, Kind::histogram, desc, bounds, count, nullptr);
}

MEXPO_API mexpo_family_t *mexpo_register_native_histogram(mexpo_registry_t *registry,
                                                          const mexpo_family_desc_t *desc,
                                                          const mexpo_native_options_t *options,
                                                          const double *classic_bounds, size_t classic_count) {
    static const mexpo_native_options_t missing{};  // fails the option checks
    // A null native argument is how mexpo_register_histogram asks for classic buckets alone, so
    // null options must not be passed through: they would quietly register a different kind of
    // histogram.
    return register_kind(registry, Kind::histogram, desc, classic_bounds, classic_count,
                         options != nullptr ? options : &missing);
}

MEXPO_API mexpo_family_t *mexpo_register_collected(mexpo_registry_t *registry, const mexpo_family_desc_t *desc,
                                                   mexpo_metric_type_t type, mexpo_collect_fn collect,
                                                   void *user_data, void (*destroy)(void *user_data)) {
    if (registry == nullptr) {
        // The call takes over user_data even when it fails, so this early exit has to run destroy
        // itself; past this point destroy is handed to register_family.
        if (destroy != nullptr) destroy(user_data);
        return fail_null<mexpo_family_t>(msg::kNullRegistry);
    }
    Status failure;
    return registered(register_family(as_registry(registry), Kind::collected, type, desc, nullptr, 0, nullptr,
                                      collect, user_data, destroy, &failure),
                      failure);
}

MEXPO_API int mexpo_registry_add_collector(mexpo_registry_t *registry, mexpo_collect_fn collect, void *user_data,
                                           void (*destroy)(void *user_data)) {
    Status s;
    if (registry == nullptr) s = msg::kNullRegistry;
    else if (collect == nullptr) s = msg::kNullCollector;
    // Both argument errors meet here so that destroy runs exactly once on either of them before
    // the failure is returned.
    if (!s.ok()) {
        if (destroy != nullptr) destroy(user_data);
        return fail(s);
    }
    return to_result(nullptr, add_collector(as_registry(registry), collect, user_data, destroy));
}

MEXPO_API int mexpo_register_process_metrics(mexpo_registry_t *registry) {
    if (registry == nullptr) return fail(msg::kNullRegistry);
    return to_result(nullptr, register_process_metrics(as_registry(registry)));
}

MEXPO_API size_t mexpo_family_child_count(const mexpo_family_t *family) {
    if (family == nullptr) return 0;
    // A relaxed read without the member lock: while children are being added or removed, the
    // figure may be out of date by the time it is returned.
    return reinterpret_cast<const Family *>(family)->child_count.load(std::memory_order_relaxed);
}

// ---- Buckets -----------------------------------------------------------------------------

MEXPO_API const double *mexpo_default_buckets(size_t *count) {
    // The array is static, so the caller must not free it; count may be null, and otherwise
    // receives 11.
    if (count != nullptr) *count = sizeof kDefaultBuckets / sizeof kDefaultBuckets[0];
    return kDefaultBuckets;
}

MEXPO_API int mexpo_linear_buckets(double start, double width, size_t count, double *out) {
    // Written as !(width > 0), though NaN is already refused by isfinite. A width above zero keeps
    // the bounds rising.
    if (out == nullptr || count == 0 || !std::isfinite(start) || !std::isfinite(width) || !(width > 0))
        return fail(msg::kInvalidBounds);
    // All bounds are checked before the first is written, so a failure leaves out untouched.
    for (size_t i = 0; i < count; ++i) {
        if (!std::isfinite(start + static_cast<double>(i) * width)) return fail(msg::kInvalidBounds);
    }
    // Each bound is computed from start, not from the one before, so rounding errors do not build
    // up: start 1, width 2, count 3 gives 1, 3, 5.
    for (size_t i = 0; i < count; ++i) out[i] = start + static_cast<double>(i) * width;
    return 0;
}

MEXPO_API int mexpo_exponential_buckets(double start, double factor, size_t count, double *out) {
    if (out == nullptr || count == 0 || !std::isfinite(start) || !(start > 0) || !std::isfinite(factor) ||
        !(factor > 1))
        return fail(msg::kInvalidBounds);
    double v = start;
    // A dry run of the multiplications, starting at 1 because start itself was checked above. An
    // overflow is found here, before out is written.
    for (size_t i = 1; i < count; ++i) {
        v *= factor;
        if (!std::isfinite(v)) return fail(msg::kInvalidBounds);
    }
    v = start;
    // Repeats the same products, so the checked values are the ones written: start 1, factor 2,
    // count 4 gives 1, 2, 4, 8. The last step multiplies once more than needed, and that product
    // is not used.
    for (size_t i = 0; i < count; ++i, v *= factor) out[i] = v;
    return 0;
}

// ---- Children ---------------------------------------------------------------------------

MEXPO_API mexpo_counter_t *mexpo_counter_child(mexpo_family_t *family, const char *const *values, size_t count) {
    return child_of<mexpo_counter_t>(family, values, count, [](Kind k) { return k == Kind::counter; });
}

MEXPO_API mexpo_gauge_t *mexpo_gauge_child(mexpo_family_t *family, const char *const *values, size_t count) {
    return child_of<mexpo_gauge_t>(family, values, count, [](Kind k) { return k == Kind::gauge; });
}

MEXPO_API mexpo_observer_t *mexpo_observer_child(mexpo_family_t *family, const char *const *values,
                                                 size_t count) {
    return child_of<mexpo_observer_t>(family, values, count,
                                      [](Kind k) { return k == Kind::histogram || k == Kind::summary; });
}

MEXPO_API void mexpo_counter_release(mexpo_counter_t *counter) {
    if (counter != nullptr) child_release(Kind::counter, as_child(counter));
}

MEXPO_API void mexpo_gauge_release(mexpo_gauge_t *gauge) {
    if (gauge != nullptr) child_release(Kind::gauge, as_child(gauge));
}

MEXPO_API void mexpo_observer_release(mexpo_observer_t *observer) {
    // Summaries are released as histograms too, since Kind::histogram stands for every observer.
    if (observer != nullptr) child_release(Kind::histogram, as_child(observer));
}

MEXPO_API long mexpo_family_remove(mexpo_family_t *family, const char *const *values, size_t count) {
    if (family == nullptr) return fail(msg::kNullFamily);
    Status failure;
    long n = family_remove(as_family(family), values, count, &failure);
    // A negative count marks a failure and is replaced by the recorded one; 0 is a normal answer
    // meaning that nothing matched.
    return n >= 0 ? n : fail(failure);
}

MEXPO_API long mexpo_family_remove_matching(mexpo_family_t *family, const mexpo_label_t *match,
                                            size_t match_count) {
    if (family == nullptr) return fail(msg::kNullFamily);
    Status failure;
    long n = family_remove_matching(as_family(family), match, match_count, &failure);
    return n >= 0 ? n : fail(failure);
}

MEXPO_API long mexpo_family_clear(mexpo_family_t *family) {
    if (family == nullptr) return fail(msg::kNullFamily);
    return family_clear(as_family(family));
}

// ---- Counters -------------------------------------------------------------------------------

MEXPO_API void mexpo_counter_inc(mexpo_counter_t *counter) {
    // There is no result to report through, so a null handle is ignored without recording a
    // failure, unlike in mexpo_counter_add.
    if (counter != nullptr) counter_add(as_child(counter), 1);
}

MEXPO_API void mexpo_counter_add_int(mexpo_counter_t *counter, uint64_t amount) {
    if (counter != nullptr) counter_add(as_child(counter), amount);
}

MEXPO_API int mexpo_counter_add(mexpo_counter_t *counter, double amount) {
    if (counter == nullptr) return fail(msg::kNullMetric);
    // NaN needs its own test because NaN < 0 is false. Infinity is let through and takes the
    // fractional path.
    if (std::isnan(amount) || amount < 0) return fail(msg::kCounterIncrement);
    CounterChild *c = as_child(counter);
    // Whole amounts skip the ext, so adding 1.0 or 5.0 cannot fail for lack of memory.
    if (integral(amount)) {
        counter_add(c, static_cast<std::uint64_t>(amount));
        return 0;
    }
    auto *x = static_cast<CounterExt *>(child_ext(Kind::counter, c));
    if (x == nullptr) return fail(msg::kOomChild);
    counter_add_fraction(c, x, amount);
    return 0;
}

MEXPO_API int mexpo_counter_add_exemplar(mexpo_counter_t *counter, double amount, const mexpo_exemplar_t *exemplar) {
    if (exemplar == nullptr) return mexpo_counter_add(counter, amount);
    if (counter == nullptr) return fail(msg::kNullMetric);
    if (std::isnan(amount) || amount < 0) return fail(msg::kCounterIncrement);
    CounterChild *c = as_child(counter);
    StoredExemplar *stored;
    // A counter has no bucket to bound the exemplar's value, hence INFINITY. The copy and the ext
    // are both obtained before the amount is added, so a failed call leaves the counter as it was
    // and can be repeated without counting twice.
    if (Status s = store_exemplar(*exemplar, INFINITY, &stored); !s.ok()) return fail(s);
    auto *x = static_cast<CounterExt *>(child_ext(Kind::counter, c));
    if (x == nullptr) {
        heap_free(stored);
        return fail(msg::kOomExemplarStore);
    }
    if (integral(amount)) counter_add(c, static_cast<std::uint64_t>(amount));
    else counter_add_fraction(c, x, amount);
    // Ownership of the stored exemplar passes to the slot here; nothing after this may free it.
    replace_exemplar(x->exemplar, stored);
    return 0;
}

MEXPO_API double mexpo_counter_value(const mexpo_counter_t *counter) {
    return counter != nullptr ? counter_value(as_child(counter)) : 0;
}

// ---- Gauges -----------------------------------------------------------------------------------

MEXPO_API void mexpo_gauge_set(mexpo_gauge_t *gauge, double value) {
    if (gauge != nullptr) as_child(gauge)->bits.store(bits_of(value), std::memory_order_relaxed);
}

MEXPO_API void mexpo_gauge_add(mexpo_gauge_t *gauge, double amount) {
    // Gauges have a single cell and no stripes, so the number of failed attempts that
    // shared_add_double returns is of no use and is dropped.
    if (gauge != nullptr) shared_add_double(as_child(gauge)->bits, amount);
}

MEXPO_API void mexpo_gauge_inc(mexpo_gauge_t *gauge) { mexpo_gauge_add(gauge, 1); }

MEXPO_API void mexpo_gauge_dec(mexpo_gauge_t *gauge) { mexpo_gauge_add(gauge, -1); }

MEXPO_API void mexpo_gauge_set_to_current_time(mexpo_gauge_t *gauge) {
    if (gauge == nullptr) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds become one number: 12 s and 500000000 ns give 12.5.
    mexpo_gauge_set(gauge, static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
}

MEXPO_API double mexpo_gauge_value(const mexpo_gauge_t *gauge) {
    return gauge != nullptr ? double_of(as_child(gauge)->bits.load(std::memory_order_relaxed)) : 0;
}

// ---- Observers ------------------------------------------------------------------------------------

MEXPO_API int mexpo_observe(mexpo_observer_t *observer, double value) {
    if (observer == nullptr) return fail(msg::kNullMetric);
    return observe(as_child(observer), value);
}

MEXPO_API int mexpo_observe_exemplar(mexpo_observer_t *observer, double value, const mexpo_exemplar_t *exemplar) {
    if (exemplar == nullptr) return mexpo_observe(observer, value);
    if (observer == nullptr) return fail(msg::kNullMetric);
    ObserverChild *c = as_child(observer);
    const HistogramShape &shape = *c->shape;
    // Tested before slot_of, so that a bad value is reported as such and is not looked up among
    // the buckets.
    if (!observation_valid(shape, value)) return fail(msg::kObservation);
    // Summaries and native histograms without classic buckets have no
    // place for exemplars.
    if (!shape.classic || shape.slots < 2) return fail(msg::kInvalidExemplar);
    const std::size_t slot = slot_of(shape, value);
    StoredExemplar *stored;
    // The exemplar may not exceed the upper bound of the bucket it will sit in. With bounds 1 and
    // 5, slot 1 gives 5; slot 2 lies past the last bound and gives infinity.
    const double bound = slot < shape.count ? shape.bounds[slot] : INFINITY;
    if (Status s = store_exemplar(*exemplar, bound, &stored); !s.ok()) return fail(s);
    auto *x = static_cast<ObserverExt *>(child_ext(Kind::histogram, c));
    if (x == nullptr) {
        heap_free(stored);
        return fail(msg::kOomExemplarStore);
    }
    // Observing comes before the exemplar is shown, and a failed observation leaves the old
    // exemplar in place. The block still belongs to this call at that point, so it is freed here.
    if (int rc = observe(c, value); rc != 0) {
        heap_free(stored);
        return rc;
    }
    replace_exemplar(x->exemplars[slot], stored);
    return 0;
}

MEXPO_API int mexpo_observer_read(const mexpo_observer_t *observer, uint64_t *count, double *sum) {
    if (observer == nullptr || count == nullptr || sum == nullptr) return fail(msg::kNullMetric);
    const ObserverChild *c = as_child(observer);
    const std::size_t slots = c->shape->slots;
    // A shard at a time, each consistent on its own.
    std::uint64_t total = 0;
    double s = 0;
    // Up to 64 slots the two arrays live on the stack, which spares common reads an allocation.
    std::uint64_t local[64], tmp[64];
    if (slots <= 64) {
        observer_read(c, local, &s, tmp);
        for (std::size_t i = 0; i < slots; ++i) total += local[i];
    } else {
        // One block serves as both arrays: for 100 slots it holds 200 words, the counts in the
        // first half and observer_read's scratch space from word 100 on.
        auto *counts = static_cast<std::uint64_t *>(heap_malloc(2 * slots * sizeof(std::uint64_t)));
        if (counts == nullptr) return fail(msg::kOomScrape);
        observer_read(c, counts, &s, counts + slots);
        // Slots hold separate counts, not cumulative ones, so their sum is the number of
        // observations. The caller's count and sum are written just once the read has succeeded.
        for (std::size_t i = 0; i < slots; ++i) total += counts[i];
        heap_free(counts);
    }
    *count = total;
    *sum = s;
    return 0;
}

}  // extern "C"
