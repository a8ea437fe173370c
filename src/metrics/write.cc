#include "metrics/write.h"

#include <cstring>
#include <new>

#include "metrics/registry.h"

namespace mexpo::metrics {

Status emit_failure(const mexpo_buffer_t *buffer) {
    mexpo_error_t code = mexpo_buffer_last_error_code(buffer);
    if (code == MEXPO_OK) return msg::kInternal;
    return Message{code, message_text(code)};
}

Status run_collector(mexpo_collect_fn collect, void *user_data, mexpo_buffer_t *buffer) {
    const mexpo_error_t before = mexpo_buffer_last_error_code(buffer);
    if (collect(buffer, user_data) == 0) return {};
    const mexpo_error_t after = mexpo_buffer_last_error_code(buffer);
    return after != MEXPO_OK && after != before ? emit_failure(buffer) : Status(msg::kCollectorFailed);
}

double counter_value(const CounterChild *c) {
    std::uint64_t n = c->own_n.load(std::memory_order_relaxed) + c->shared_n.load(std::memory_order_relaxed);
    double d = 0;
    if (auto *x = static_cast<const CounterExt *>(c->ext.load(std::memory_order_acquire))) {
        d = double_of(x->own_d.load(std::memory_order_relaxed)) +
            double_of(x->shared_d.load(std::memory_order_relaxed));
        if (const CounterStripe *s = x->stripes.load(std::memory_order_acquire)) {
            for (std::uint32_t i = 0, k = stripe_count(); i < k; ++i) {
                n += s[i].n.load(std::memory_order_relaxed);
                d += double_of(s[i].d.load(std::memory_order_relaxed));
            }
        }
    }
    return static_cast<double>(n) + d;
}

// One writer, one shard (the common case): read straight into counts,
// cumulative on the way when asked. False when the child has more shards.
inline bool read_single_shard(const ObserverChild *c, std::uint64_t *counts, double *sum, bool cumulative) {
    if (c->ext.load(std::memory_order_acquire) != nullptr) return false;
    const std::size_t slots = c->shape->slots;
    const Shard *s = own_shard(c);
    const auto *cells = shard_counts(s);
    for (int tries = 0;; ++tries) {
        std::uint64_t s1 = s->seq.load(std::memory_order_acquire);
        *sum = double_of(s->sum.load(std::memory_order_relaxed));
        std::uint64_t running = 0;
        for (std::size_t i = 0; i < slots; ++i) {
            std::uint64_t n = cells[i].load(std::memory_order_relaxed);
            running = cumulative ? running + n : n;
            counts[i] = running;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        std::uint64_t s2 = s->seq.load(std::memory_order_relaxed);
        if ((s1 == s2 && (s1 & 1) == 0) || tries == 15) return true;
    }
}

void observer_read(const ObserverChild *c, std::uint64_t *counts, double *sum, std::uint64_t *tmp) {
    const std::size_t slots = c->shape->slots;
    if (read_single_shard(c, counts, sum, false)) return;
    auto *x = static_cast<const ObserverExt *>(c->ext.load(std::memory_order_acquire));
    for (std::size_t i = 0; i < slots; ++i) counts[i] = 0;
    *sum = 0;
    shard_read(own_shard(c), slots, counts, sum, tmp);
    {
        shard_read(x->shared, slots, counts, sum, tmp);
        if (const std::uint8_t *s = x->stripes.load(std::memory_order_acquire)) {
            for (std::uint32_t i = 0, k = stripe_count(); i < k; ++i)
                shard_read(reinterpret_cast<const Shard *>(s + i * c->shape->stripe_stride), slots, counts,
                           sum, tmp);
        }
    }
}

namespace {

inline Status emitted(const mexpo_buffer_t *buffer, int rc) {
    return rc == 0 ? Status{} : emit_failure(buffer);
}

Status write_counter(Family *f, CounterChild *c, mexpo_buffer_t *b) {
    const double value = counter_value(c);
    auto *x = static_cast<CounterExt *>(c->ext.load(std::memory_order_acquire));
    const std::int64_t created = x != nullptr && (f->flags & MEXPO_FAMILY_CREATED) != 0 ? x->created_ms : 0;
    const StoredExemplar *e = x != nullptr ? x->exemplar.load(std::memory_order_acquire) : nullptr;
    if (created == 0 && e == nullptr) return emitted(b, mexpo_emit_series(b, c->series, value, 0));
    return emitted(b, mexpo_emit_series_counter(b, c->series, value, created, e != nullptr ? &e->exemplar : nullptr));
}

Status write_gauge(GaugeChild *c, mexpo_buffer_t *b) {
    return emitted(b, mexpo_emit_series(b, c->series, double_of(c->bits.load(std::memory_order_relaxed)), 0));
}

// Reads the child's counts into s.counts (cumulative afterwards when
// `cumulative`) and returns the sum.
Status read_counts(const ObserverChild *c, WriteScratch &s, bool cumulative, double *sum) {
    const std::size_t slots = c->shape->slots;
    try {
        if (s.counts.size() < slots) s.counts.resize(slots);
        if (s.tmp.size() < slots) s.tmp.resize(slots);
    } catch (const std::bad_alloc &) {
        return msg::kOomScrape;
    }
    if (read_single_shard(c, s.counts.data(), sum, cumulative)) return {};
    observer_read(c, s.counts.data(), sum, s.tmp.data());
    if (cumulative) {
        for (std::size_t i = 1; i < slots; ++i) s.counts[i] += s.counts[i - 1];
    }
    return {};
}

// Reads a classic histogram child into s: cumulative counts, and the
// exemplars (exemplars stays null when it has none).
Status read_classic(Family *f, ObserverChild *c, WriteScratch &s, mexpo_histogram_t *h, std::int64_t *created,
                    const mexpo_exemplar_t *const **exemplars) {
    double sum;
    if (Status st = read_counts(c, s, true, &sum); !st.ok()) return st;
    const HistogramShape &shape = f->shape;
    *h = {shape.bounds, s.counts.data(), shape.count, s.counts[shape.count], sum};
    auto *x = static_cast<ObserverExt *>(c->ext.load(std::memory_order_acquire));
    *created = x != nullptr && (f->flags & MEXPO_FAMILY_CREATED) != 0 ? x->created_ms : 0;
    *exemplars = nullptr;
    if (x == nullptr || x->exemplars == nullptr) return {};
    bool any = false;
    try {
        s.exemplars.resize(shape.slots);
    } catch (const std::bad_alloc &) {
        return msg::kOomScrape;
    }
    for (std::size_t i = 0; i < shape.slots; ++i) {
        const StoredExemplar *e = x->exemplars[i].load(std::memory_order_acquire);
        s.exemplars[i] = e != nullptr ? &e->exemplar : nullptr;
        any = any || e != nullptr;
    }
    if (any) *exemplars = s.exemplars.data();
    return {};
}

Status write_classic(Family *f, ObserverChild *c, mexpo_buffer_t *b, WriteScratch &s) {
    mexpo_histogram_t h;
    std::int64_t created;
    const mexpo_exemplar_t *const *exemplars;
    if (Status st = read_classic(f, c, s, &h, &created, &exemplars); !st.ok()) return st;
    return emitted(b, mexpo_emit_series_histogram(b, c->series, f->classic_bounds, &h, created, exemplars));
}

// A native histogram child, with its classic buckets when the family has
// them: both forms in one protobuf metric, the classic one in the others.
Status write_native(Family *f, ObserverChild *c, mexpo_buffer_t *b, WriteScratch &s) {
    // Text and OpenMetrics buffers write the classic buckets only: with
    // their created time and exemplars, which the native call has no place
    // for.
    if (f->shape.classic && mexpo_buffer_format(b) != MEXPO_FORMAT_PROTOBUF) return write_classic(f, c, b, s);
    if (s.native == nullptr && (s.native = native_scratch_create()) == nullptr) return msg::kOomScrape;
    mexpo_native_histogram_t nh;
    if (Status st = native_cell_snapshot(c->native, s.native, s.now_ms, &nh); !st.ok()) return st;
    if (!f->shape.classic) return emitted(b, mexpo_emit_series_native_histogram(b, c->series, &nh, nullptr, nullptr));
    mexpo_histogram_t h;
    std::int64_t created;  // not written in protobuf
    const mexpo_exemplar_t *const *exemplars;  // no place in the native call
    if (Status st = read_classic(f, c, s, &h, &created, &exemplars); !st.ok()) return st;
    // One metric, one count. Each observation reaches the classic shard
    // first and the native state after, and the native state was read
    // first: the classic count is at least the native one, the difference
    // being observations in flight, which the native buckets get at the
    // next scrape. Both forms take the classic count and sum (the native
    // form then counts them as observations in no bucket yet, as it counts
    // NaN ones).
    if (h.count >= nh.count) {
        nh.count = h.count;
        nh.sum = h.sum;
    } else {
        h.count = nh.count;  // cannot happen; the extra ones in +Inf
        h.sum = nh.sum;
    }
    return emitted(b, mexpo_emit_series_native_histogram(b, c->series, &nh, f->classic_bounds, &h));
}

Status write_summary(Family *f, ObserverChild *c, mexpo_buffer_t *b, WriteScratch &s) {
    double sum;
    if (Status st = read_counts(c, s, false, &sum); !st.ok()) return st;
    mexpo_summary_t summary{nullptr, nullptr, 0, s.counts[0], sum};
    // The summary calls take no created time.
    return emitted(b, mexpo_emit_series_summary(b, c->series, f->quantiles, &summary));
}

Status write_metadata(const Family *f, mexpo_buffer_t *b) {
    if (!f->help.empty() && mexpo_emit_help(b, f->name.c_str(), f->help.c_str()) != 0) return emit_failure(b);
    if (mexpo_emit_type(b, f->name.c_str(), f->type) != 0) return emit_failure(b);
    if (!f->unit.empty() && mexpo_emit_unit(b, f->name.c_str(), f->unit.c_str()) != 0) return emit_failure(b);
    return {};
}

bool is_live(const Child *c) { return (c->refs.load(std::memory_order_relaxed) & kDead) == 0; }

}  // namespace

Status write_family(Family *f, mexpo_buffer_t *b, WriteScratch &s) {
    if (f->kind == Kind::collected) {
        if (Status st = write_metadata(f, b); !st.ok()) return st;
        return run_collector(f->collect, f->user_data, b);
    }
    if (Status st = family_prepare_scrape(f, s.now_ms); !st.ok()) return st;
    Order *o = f->order.load(std::memory_order_acquire);
    if (o == nullptr) return {};
    Child **items = o->items();
    std::size_t first = 0;
    while (first < o->n && !is_live(items[first])) ++first;
    if (first == o->n) return {};
    if (Status st = write_metadata(f, b); !st.ok()) return st;
    for (std::size_t i = first; i < o->n; ++i) {
        Child *c = items[i];
        if (!is_live(c)) continue;
        Status st;
        switch (f->kind) {
            case Kind::counter: st = write_counter(f, static_cast<CounterChild *>(c), b); break;
            case Kind::gauge: st = write_gauge(static_cast<GaugeChild *>(c), b); break;
            case Kind::histogram:
                st = f->shape.native ? write_native(f, static_cast<ObserverChild *>(c), b, s)
                                     : write_classic(f, static_cast<ObserverChild *>(c), b, s);
                break;
            case Kind::summary: st = write_summary(f, static_cast<ObserverChild *>(c), b, s); break;
            case Kind::collected: break;
        }
        if (!st.ok()) return st;
    }
    return {};
}

}  // namespace mexpo::metrics
