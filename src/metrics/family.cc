#include "metrics/family.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "metrics/hash.h"
#include "lines/lines.h"
#include "metrics/native_cell.h"
#include "text/names.h"
#include "metrics/registry.h"

namespace mexpo::metrics {

namespace {

constexpr std::uintptr_t kPointerMask = (std::uintptr_t{1} << 48) - 1;
constexpr unsigned kTagShift = 48;

inline const char *value_or_empty(const char *v) { return v != nullptr ? v : ""; }

// ---- Hashes and comparisons against series texts ------------------------------

std::uint64_t hash_of_values(const Family *f, const char *const *values) {
    ValueHasher h;
    for (const LabelStep &s : f->steps) {
        if (s.value_index < 0) continue;
        const char *v = value_or_empty(values[s.value_index]);
        h.value(v, std::strlen(v));
    }
    return h.result();
}

// Decodes one byte of an escaped value at text[*pos]; -1 at its closing quote.
inline int next_raw(const char *text, std::size_t *pos) {
    char c = text[*pos];
    if (c == '"') return -1;
    if (c == '\\') {
        char e = text[*pos + 1];
        *pos += 2;
        return e == 'n' ? '\n' : static_cast<unsigned char>(e);
    }
    *pos += 1;
    return static_cast<unsigned char>(c);
}

// Calls at_value(step, &pos) at each of the family's label values in a
// child's series text, pos where the escaped value starts, in the text's label
// order (constant labels passed over); at_value moves pos past the value's
// closing quote, or returns false to stop the walk, which then returns
// false.
template <typename AtValue>
bool each_value(const Family *f, AtValue &&at_value) {
    std::size_t pos = f->name.size() + 1;
    for (const LabelStep &s : f->steps) {
        pos += s.name_len + 2;
        if (s.value_index < 0) {
            pos += s.escaped_len + 2;
            continue;
        }
        if (!at_value(s, &pos)) return false;
        pos += 1;  // the ',' or '}'
    }
    return true;
}

std::uint64_t hash_of_text(const Family *f, const char *text) {
    ValueHasher h;
    each_value(f, [&](const LabelStep &, std::size_t *pos) {
        h.begin();
        for (int c; (c = next_raw(text, pos)) >= 0;) h.byte(static_cast<unsigned char>(c));
        h.end();
        *pos += 1;  // the closing quote
        return true;
    });
    return h.result();
}

// Whether the escaped value at text + pos is raw value v; advances pos past
// the value's closing quote.
inline bool escaped_equals(const char *text, std::size_t *pos, const char *v) {
    const char *t = text + *pos;
    for (const char *p = v; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\\' || c == '"' || c == '\n') {
            if (t[0] != '\\' || t[1] != (c == '\n' ? 'n' : c)) return false;
            t += 2;
        } else {
            if (*t != c) return false;
            ++t;
        }
    }
    if (*t != '"') return false;
    *pos = static_cast<std::size_t>(t - text) + 1;
    return true;
}

bool child_matches(const Family *f, const Child *c, const char *const *values) {
    const char *text = mexpo_series_text(c->series);
    return each_value(f, [&](const LabelStep &s, std::size_t *pos) {
        return escaped_equals(text, pos, value_or_empty(values[s.value_index]));
    });
}

// Whether the child's value of the label at step `step` is v.
bool child_value_is(const Family *f, const Child *c, std::size_t step, const char *v) {
    const char *text = mexpo_series_text(c->series);
    std::size_t pos = f->name.size() + 1;
    for (std::size_t i = 0; i < f->steps.size(); ++i) {
        const LabelStep &s = f->steps[i];
        pos += s.name_len + 2;
        if (i == step) return escaped_equals(text, &pos, v);
        if (s.value_index < 0) {
            pos += s.escaped_len + 2;
            continue;
        }
        while (next_raw(text, &pos) >= 0) {
        }
        pos += 2;
    }
    return false;
}

// The step of a variable label, by name; SIZE_MAX when the family has none.
std::size_t step_of_label(const Family *f, const char *name) {
    for (std::size_t i = 0; i < f->steps.size(); ++i) {
        const LabelStep &s = f->steps[i];
        if (s.value_index >= 0 && f->label_names[static_cast<std::size_t>(s.value_index)] == name) return i;
    }
    return SIZE_MAX;
}

// ---- The table ----------------------------------------------------------------

Index *index_alloc(std::size_t slots) {
    void *block = heap_calloc(1, sizeof(Index) + slots * sizeof(std::atomic<std::uintptr_t>));
    if (block == nullptr) return nullptr;
    auto *ix = new (block) Index;
    ix->mask = slots - 1;
    // calloc's zeroes are empty slots.
    return ix;
}

void index_reclaim(RetireNode *n) { heap_free(static_cast<Index *>(n)); }

inline std::uintptr_t tagged(const Child *c, std::uint64_t h) {
    return reinterpret_cast<std::uintptr_t>(c) | (static_cast<std::uintptr_t>(h >> kTagShift) << kTagShift);
}
inline Child *untag(std::uintptr_t slot) { return reinterpret_cast<Child *>(slot & kPointerMask); }

// The child of these values in ix, and its slot; nullptr when none.
Child *probe(const Family *f, Index *ix, std::uint64_t h, const char *const *values,
             std::size_t *slot_out) {
    const std::uintptr_t tag = static_cast<std::uintptr_t>(h >> kTagShift);
    auto *slots = ix->slots();
    for (std::size_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        std::uintptr_t s = slots[i].load(std::memory_order_acquire);
        if (s == 0) return nullptr;
        if (s != kTombstone && (s >> kTagShift) == tag) {
            Child *c = untag(s);
            if (child_matches(f, c, values)) {
                if (slot_out != nullptr) *slot_out = i;
                return c;
            }
        }
    }
}

// The slot that holds child c (under the member lock), found by its hash.
std::size_t slot_of(const Family *f, Index *ix, const Child *c) {
    std::uint64_t h = hash_of_text(f, mexpo_series_text(c->series));
    auto *slots = ix->slots();
    for (std::size_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        std::uintptr_t s = slots[i].load(std::memory_order_relaxed);
        if (s != 0 && s != kTombstone && untag(s) == c) return i;
        if (s == 0) return SIZE_MAX;  // not there: cannot happen for a member
    }
}

void place(Index *ix, std::uintptr_t entry, std::uint64_t h) {
    auto *slots = ix->slots();
    for (std::size_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        std::uintptr_t s = slots[i].load(std::memory_order_relaxed);
        if (s == 0 || s == kTombstone) {
            if (s == 0) ++ix->used;
            slots[i].store(entry, std::memory_order_release);
            return;
        }
    }
}

// Makes room for one more member (under the member lock): a new table when
// this one would pass three quarters full, with room for twice the members.
// *old is the table replaced (to retire once the lock is released).
Status index_reserve(Family *f, std::size_t members, Index **old) {
    Index *ix = f->index.load(std::memory_order_relaxed);
    if (ix != nullptr && (ix->used + 1) * 4 <= (ix->mask + 1) * 3) return {};
    std::size_t want = 4;
    while (want < (members + 1) * 2) want *= 2;
    Index *fresh = index_alloc(want);
    if (fresh == nullptr) return msg::kOomChild;
    if (ix != nullptr) {
        auto *slots = ix->slots();
        for (std::size_t i = 0; i <= ix->mask; ++i) {
            std::uintptr_t s = slots[i].load(std::memory_order_relaxed);
            if (s == 0 || s == kTombstone) continue;
            place(fresh, s, hash_of_text(f, mexpo_series_text(untag(s)->series)));
        }
    }
    f->index.store(fresh, std::memory_order_release);
    *old = ix;
    return {};
}

// ---- References -------------------------------------------------------------------
//
// A child's word counts the family's reference and its handles'. Once
// lookups collide on the word, the child gets reference stripes: thread
// number n then counts its acquisitions and releases in stripe n - 1 with
// plain stores, and the word holds kStripeBias besides. A removed child
// with stripes is folded in two steps, each after every epoch section that
// could still see the step before: kFolded set (releases go to the word
// from then on), then the stripes added into the word, less the bias and
// the family's reference.

void *ext_alloc(Kind kind, const HistogramShape *shape);
void ext_free(Kind kind, void *ext);


void install_ref_stripes(Kind kind, Child *c, std::uint32_t failures) {
    auto *x = static_cast<ExtBase *>(child_ext(kind, c));
    if (x == nullptr) return;
    if (x->collisions.fetch_add(failures, std::memory_order_relaxed) + failures < kStripeAfterCollisions ||
        x->ref_stripes.load(std::memory_order_relaxed) != nullptr)
        return;
    const std::size_t bytes = stripe_count() * sizeof(RefStripe);
    if (!allocation_allowed(bytes)) return;
    auto *rs = static_cast<RefStripe *>(std::aligned_alloc(alignof(RefStripe), bytes));
    if (rs == nullptr) return;
    for (std::uint32_t i = 0; i < stripe_count(); ++i) new (&rs[i]) RefStripe;
    // The bias first: whoever sees the stripes sees it in the word.
    c->refs.fetch_add(kStripeBias, std::memory_order_acq_rel);
    RefStripe *expected = nullptr;
    if (!x->ref_stripes.compare_exchange_strong(expected, rs, std::memory_order_acq_rel)) {
        c->refs.fetch_sub(kStripeBias, std::memory_order_acq_rel);
        std::free(rs);
    }
}

inline RefStripe *ref_stripes_of(const Child *c) {
    auto *x = static_cast<const ExtBase *>(c->ext.load(std::memory_order_acquire));
    return x != nullptr ? x->ref_stripes.load(std::memory_order_acquire) : nullptr;
}

inline void stripe_add(RefStripe *rs, std::uint32_t me, std::int64_t n) {
    std::atomic<std::int64_t> &cell = rs[me - 1].n;
    cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Takes a reference to a child found by a lookup (in an epoch section),
// unless it is being removed.
bool try_acquire(Kind kind, Child *c) {
    if (RefStripe *rs = ref_stripes_of(c)) {
        if ((c->refs.load(std::memory_order_acquire) & kDead) != 0) return false;
        const std::uint32_t me = thread_number();
        if (me <= stripe_count()) {
            stripe_add(rs, me, 1);
            return true;
        }
    }
    std::uint32_t r = c->refs.load(std::memory_order_relaxed), failures = 0;
    for (;;) {
        if ((r & kDead) != 0) return false;
        if (c->refs.compare_exchange_weak(r, r + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
        ++failures;
    }
    if (failures != 0) install_ref_stripes(kind, c, failures);
    return true;
}

// Drops one reference from the word; true when it was the last of a
// removed child.
inline bool drop(Child *c) {
    const std::uint32_t prev = c->refs.fetch_sub(1, std::memory_order_acq_rel);
    return (prev & kDead) != 0 && (prev & kCountMask) == 1;
}

// ---- Making children ------------------------------------------------------------

std::size_t child_bytes(const Family *f) {
    switch (f->kind) {
        case Kind::counter: return sizeof(CounterChild);
        case Kind::gauge: return sizeof(GaugeChild);
        default: return observer_child_bytes(f->shape.slots);
    }
}

Child *child_alloc(const Family *f, mexpo_series_t *series) {
    void *block = heap_calloc(1, child_bytes(f));
    if (block == nullptr) return nullptr;
    Child *c;
    switch (f->kind) {
        case Kind::counter: c = new (block) CounterChild; break;
        case Kind::gauge: c = new (block) GaugeChild; break;
        default: {
            auto *o = new (block) ObserverChild;
            o->shape = &f->shape;
            o->native = nullptr;
            shard_init(own_shard(o), f->shape.slots);
            c = o;
        }
    }
    c->series = series;
    return c;
}

void ext_free(Kind kind, void *ext) {
    if (ext == nullptr) return;
    std::free(static_cast<ExtBase *>(ext)->ref_stripes.load(std::memory_order_relaxed));
    if (kind == Kind::counter) {
        auto *x = static_cast<CounterExt *>(ext);
        std::free(x->stripes.load(std::memory_order_relaxed));
        heap_free(x->exemplar.load(std::memory_order_relaxed));
    } else if (kind == Kind::histogram || kind == Kind::summary) {
        auto *x = static_cast<ObserverExt *>(ext);
        std::free(x->stripes.load(std::memory_order_relaxed));
        if (x->exemplars != nullptr) {
            // The family's shape says how many; the array ends where the
            // shared shard begins.
            auto *end = reinterpret_cast<std::atomic<StoredExemplar *> *>(x->shared);
            for (auto *e = x->exemplars; e != end; ++e) heap_free(e->load(std::memory_order_relaxed));
        }
    }
    heap_free(ext);
}

// Histograms with classic buckets keep an exemplar per bucket.
inline std::size_t exemplar_slots(const HistogramShape &shape) { return shape.classic ? shape.slots : 0; }

std::size_t ext_bytes(Kind kind, const HistogramShape *shape) {
    switch (kind) {
        case Kind::counter: return sizeof(CounterExt);
        case Kind::gauge: return sizeof(ExtBase);
        default:
            return sizeof(ObserverExt) + exemplar_slots(*shape) * sizeof(std::atomic<StoredExemplar *>) +
                   shard_bytes(shape->slots);
    }
}

// shape: the observer's (nullptr for counters and gauges).
void *ext_alloc(Kind kind, const HistogramShape *shape) {
    void *block = heap_calloc(1, ext_bytes(kind, shape));
    if (block == nullptr) return nullptr;
    switch (kind) {
        case Kind::counter: return new (block) CounterExt;
        case Kind::gauge: return new (block) ExtBase;
        default: {
            auto *x = new (block) ObserverExt;
            auto *after = reinterpret_cast<std::atomic<StoredExemplar *> *>(x + 1);
            const std::size_t exemplars = exemplar_slots(*shape);
            if (exemplars > 0) {
                x->exemplars = after;
                for (std::size_t i = 0; i < exemplars; ++i) new (&after[i]) std::atomic<StoredExemplar *>(nullptr);
            }
            x->shared = reinterpret_cast<Shard *>(after + exemplars);
            shard_init(x->shared, shape->slots);
            return x;
        }
    }
}

inline Kind ext_kind(Kind kind) { return kind == Kind::summary ? Kind::histogram : kind; }

// The pairs of a new child's series: constant labels, then the values.
struct SeriesPairs {
    mexpo_label_t inline_pairs[16];
    mexpo_label_t *pairs = inline_pairs;
    ~SeriesPairs() {
        if (pairs != inline_pairs) heap_free(pairs);
    }
};

Status make_series(const Family *f, const char *const *values, mexpo_series_t **out) {
    SeriesPairs p;
    std::size_t total = f->const_labels.size() + f->label_names.size();
    if (total > 16) {
        p.pairs = static_cast<mexpo_label_t *>(heap_malloc(total * sizeof(mexpo_label_t)));
        if (p.pairs == nullptr) return msg::kOomChild;
    }
    std::size_t k = 0;
    for (const auto &cl : f->const_labels) p.pairs[k++] = {cl.first.c_str(), cl.second.c_str()};
    for (std::size_t i = 0; i < f->label_names.size(); ++i)
        p.pairs[k++] = {f->label_names[i].c_str(), values[i]};
    *out = nullptr;
    const Status failure = guarded([&] {
        Status made;
        *out = series_create(f->name.c_str(), label_input_t::of_pairs(p.pairs, total), &made);
        return made;
    });
    if (*out != nullptr) return {};
    return failure.code() == MEXPO_ERROR_OOM_SERIES ? Status(msg::kOomChild) : failure;
}

bool needs_ext_at_birth(const Family *f) {
    return (f->flags & MEXPO_FAMILY_CREATED) != 0 || (f->idle_expiry_ms > 0 && has_labels(f));
}

// Makes a child of these values, not yet a member (refs 1).
Status new_child(Family *f, const char *const *values, Child **out) {
    mexpo_series_t *series;
    if (Status s = make_series(f, values, &series); !s.ok()) return s;
    Child *c = child_alloc(f, series);
    if (c == nullptr) {
        mexpo_series_free(series);
        return msg::kOomChild;
    }
    if (reinterpret_cast<std::uintptr_t>(c) > kPointerMask) {
        // The table keeps part of the hash in a pointer's top 16 bits.
        child_free(f->kind, c);
        return msg::kInternal;
    }
    if (f->shape.native) {
        auto *o = static_cast<ObserverChild *>(c);
        o->native = native_cell_create(f->native);
        if (o->native == nullptr) {
            child_free(f->kind, c);
            return msg::kOomChild;
        }
    }
    if (needs_ext_at_birth(f)) {
        auto *x = static_cast<ExtBase *>(ext_alloc(ext_kind(f->kind), &f->shape));
        if (x == nullptr) {
            child_free(f->kind, c);
            return msg::kOomChild;
        }
        std::int64_t now = has_labels(f) ? now_ms() : f->registered_ms;
        x->created_ms = now;
        x->idle_since_ms = now;
        c->ext.store(x, std::memory_order_relaxed);
    }
    *out = c;
    return {};
}

// Under the member lock: makes c a member. *old: a replaced table.
Status add_member(Family *f, Child *c, std::uint64_t h, Index **old) {
    if (f->pending.size() == f->pending.capacity()) {
        try {
            f->pending.reserve(std::max<std::size_t>(16, f->pending.capacity() * 2));
        } catch (const std::bad_alloc &) {
            return msg::kOomChild;
        }
    }
    std::size_t members = f->child_count.load(std::memory_order_relaxed);
    if (Status s = index_reserve(f, members, old); !s.ok()) return s;
    place(f->index.load(std::memory_order_relaxed), tagged(c, h), h);
    f->pending.push_back(c);
    f->child_count.store(members + 1, std::memory_order_relaxed);
    return {};
}

void retire_index(Family *f, Index *old) {
    if (old != nullptr) retire(f, old, index_reclaim);
}

// ---- Removing --------------------------------------------------------------------

// Under the member lock: takes member c (found at slot) out.
void unlink_member(Family *f, Child *c, std::size_t slot) {
    f->index.load(std::memory_order_relaxed)->slots()[slot].store(kTombstone, std::memory_order_release);
    c->refs.fetch_or(kDead, std::memory_order_acq_rel);
    f->child_count.fetch_sub(1, std::memory_order_relaxed);
    ++f->removed_since_merge;
}

Status merge(Family *f);

// After removals: merges when removed children outnumber the members (and
// 64), so that their memory goes even if nothing scrapes.
void merge_if_many_removed(Family *f) {
    {
        std::lock_guard<std::mutex> lock(f->members);
        std::size_t removed = f->removed_since_merge;
        if (removed < 64 || removed < f->child_count.load(std::memory_order_relaxed)) return;
    }
    std::lock_guard<std::mutex> lock(f->merging);
    (void)merge(f);  // out of memory: the next scrape merges
}

// ---- The scrape order -------------------------------------------------------------

// What a replaced order leaves to do once no section can reach it: free
// it, and drop the family's reference of the removed children it held
// (for children with reference stripes, in two steps: see References).
struct OrderDrop : RetireNode {
    Family *family;
    Order *old;
    std::size_t n;
    bool folding = false;  // the second step
    Child **items() { return reinterpret_cast<Child **>(this + 1); }
};

void order_drop_reclaim(RetireNode *node) {
    auto *d = static_cast<OrderDrop *>(node);
    const Kind kind = d->family->kind;
    if (d->family->registry->freeing) {
        for (std::size_t i = 0; i < d->n; ++i) child_free(kind, d->items()[i]);
        heap_free(d->old);
        heap_free(d);
        return;
    }
    if (!d->folding) {
        heap_free(d->old);
        d->old = nullptr;
        std::size_t folding = 0;
        for (std::size_t i = 0; i < d->n; ++i) {
            Child *c = d->items()[i];
            if (ref_stripes_of(c) != nullptr) {
                c->refs.fetch_or(kFolded, std::memory_order_acq_rel);
                d->items()[folding++] = c;
            } else if (drop(c)) {
                child_free(kind, c);
            }
        }
        if (folding == 0) {
            heap_free(d);
            return;
        }
        d->n = folding;
        d->folding = true;
        retire(d->family, d, order_drop_reclaim);
        return;
    }
    for (std::size_t i = 0; i < d->n; ++i) {
        Child *c = d->items()[i];
        RefStripe *rs = ref_stripes_of(c);
        std::int64_t held = 0;
        for (std::uint32_t k = 0; k < stripe_count(); ++k) held += rs[k].n.load(std::memory_order_acquire);
        // The word's count becomes the handles' alone.
        const auto delta = static_cast<std::uint32_t>(held - static_cast<std::int64_t>(kStripeBias) - 1);
        const std::uint32_t prev = c->refs.fetch_add(delta, std::memory_order_acq_rel);
        if (((prev + delta) & kCountMask) == 0) child_free(kind, c);
    }
    heap_free(d);
}

bool is_dead(const Child *c) { return (c->refs.load(std::memory_order_acquire) & kDead) != 0; }

Status merge(Family *f) {
    std::vector<Child *> fresh;
    std::size_t removed;
    try {
        std::lock_guard<std::mutex> lock(f->members);
        if (f->pending.empty() && f->removed_since_merge == 0) return {};
        fresh = f->pending;
        removed = f->removed_since_merge;
    } catch (const std::bad_alloc &) {
        return msg::kOomScrape;
    }
    Order *old = f->order.load(std::memory_order_acquire);
    const std::size_t old_n = old != nullptr ? old->n : 0;
    Child **old_items = old != nullptr ? old->items() : nullptr;

    // Which children are dead is read once: one removed after this stays,
    // dead, in the new order for the next merge (its removal is counted
    // after `removed`), and is never dropped twice.
    std::vector<char> old_dead;
    std::vector<Child *> adding, fresh_dead;
    try {
        old_dead.resize(old_n);
        adding.reserve(fresh.size());
        for (Child *c : fresh) (is_dead(c) ? fresh_dead : adding).push_back(c);
    } catch (const std::bad_alloc &) {
        return msg::kOomScrape;
    }
    std::size_t dead = 0;
    for (std::size_t i = 0; i < old_n; ++i) dead += (old_dead[i] = is_dead(old_items[i])) != 0;
    const std::size_t n = old_n - dead + adding.size();
    auto *o = static_cast<Order *>(heap_malloc(sizeof(Order) + n * sizeof(Child *)));
    if (o == nullptr) return msg::kOomScrape;
    new (o) Order;
    o->family = f;
    o->n = n;
    const std::size_t dropped = dead + fresh_dead.size();
    auto *d = static_cast<OrderDrop *>(heap_malloc(sizeof(OrderDrop) + dropped * sizeof(Child *)));
    if (d == nullptr) {
        heap_free(o);
        return msg::kOomScrape;
    }
    new (d) OrderDrop;
    d->family = f;
    d->old = old;
    d->n = dropped;

    std::sort(adding.begin(), adding.end(),
              [f](const Child *a, const Child *b) { return compare_children(f, a, b) < 0; });
    // Each new child goes where a binary search over the old order (removed
    // children included: they keep their places) puts it.
    Child **out = o->items();
    Child **drop_out = d->items();
    std::size_t from = 0;
    auto copy_old_until = [&](std::size_t end) {
        for (; from < end; ++from) {
            if (old_dead[from]) *drop_out++ = old_items[from];
            else *out++ = old_items[from];
        }
    };
    for (Child *c : adding) {
        std::size_t lo = from, hi = old_n;
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (compare_children(f, old_items[mid], c) < 0) lo = mid + 1;
            else hi = mid;
        }
        copy_old_until(lo);
        *out++ = c;
    }
    copy_old_until(old_n);
    for (Child *c : fresh_dead) *drop_out++ = c;
    f->order.store(o, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(f->members);
        f->pending.erase(f->pending.begin(), f->pending.begin() + static_cast<std::ptrdiff_t>(fresh.size()));
        if (f->pending.empty() && f->pending.capacity() > 64) std::vector<Child *>().swap(f->pending);
        f->removed_since_merge -= removed;
    }
    retire(f, d, order_drop_reclaim);
    return {};
}

// Removes the idle children of a family with expiry (under the merge lock).
void remove_idle(Family *f, std::int64_t now) {
    Order *o = f->order.load(std::memory_order_acquire);
    if (o == nullptr) return;
    for (std::size_t i = 0; i < o->n; ++i) {
        Child *c = o->items()[i];
        if (is_dead(c)) continue;
        auto *x = static_cast<ExtBase *>(c->ext.load(std::memory_order_acquire));
        std::uint64_t seen = child_activity(f, c);
        if (seen != x->idle_seen) {
            x->idle_seen = seen;
            x->idle_since_ms = now;
            continue;
        }
        if (now - x->idle_since_ms < f->idle_expiry_ms) continue;
        std::lock_guard<std::mutex> lock(f->members);
        // Only a child no handle holds: marking it dead with one compare-and-
        // swap from "just the family" fails if a lookup took it meanwhile
        // (and always for a child with reference stripes, which many
        // threads look up: it is not idle).
        std::uint32_t one = 1;
        if (!c->refs.compare_exchange_strong(one, kDead | 1u, std::memory_order_acq_rel)) continue;
        // A handle released just before: its updates are seen now.
        if (child_activity(f, c) != seen) {
            c->refs.store(1, std::memory_order_release);
            continue;
        }
        Index *ix = f->index.load(std::memory_order_relaxed);
        std::size_t slot = slot_of(f, ix, c);
        if (slot == SIZE_MAX) {  // every member is in the table: cannot happen
            c->refs.store(1, std::memory_order_release);
            continue;
        }
        unlink_member(f, c, slot);  // kDead is set already; setting it again changes nothing
    }
}

}  // namespace

// ---- Children's kinds ---------------------------------------------------------------

void *child_ext(Kind kind, Child *c) {
    void *x = c->ext.load(std::memory_order_acquire);
    if (x != nullptr) return x;
    kind = ext_kind(kind);
    const HistogramShape *shape = kind == Kind::histogram ? static_cast<ObserverChild *>(c)->shape : nullptr;
    void *fresh = ext_alloc(kind, shape);
    if (fresh == nullptr) return nullptr;
    if (c->ext.compare_exchange_strong(x, fresh, std::memory_order_acq_rel)) return fresh;
    ext_free(kind, fresh);
    return x;
}

RetireList &exemplar_retired() {
    // Never destroyed (threads may retire exemplars while statics go), and
    // made in static storage: no allocation to fail.
    alignas(RetireList) static unsigned char storage[sizeof(RetireList)];
    static RetireList *list = new (storage) RetireList;
    return *list;
}

void child_free(Kind kind, Child *c) {
    ext_free(kind, c->ext.load(std::memory_order_relaxed));
    if (kind == Kind::histogram || kind == Kind::summary) {
        auto *o = static_cast<ObserverChild *>(c);
        if (o->native != nullptr) native_cell_free(o->native);
    }
    mexpo_series_free(c->series);
    heap_free(c);
}

int compare_children(const Family *f, const Child *a, const Child *b) {
    const char *ta = mexpo_series_text(a->series);
    const char *tb = mexpo_series_text(b->series);
    // The texts agree up to the first value that differs: same name, same
    // label names, same constant values.
    std::size_t pa = f->name.size() + 1, pb = pa;
    for (const LabelStep &s : f->steps) {
        pa += s.name_len + 2;
        pb += s.name_len + 2;
        if (s.value_index < 0) {
            pa += s.escaped_len + 2;
            pb += s.escaped_len + 2;
            continue;
        }
        for (;;) {
            int ca = next_raw(ta, &pa), cb = next_raw(tb, &pb);
            if (ca != cb) return ca < cb ? -1 : 1;
            if (ca < 0) break;
        }
        pa += 2;
        pb += 2;
    }
    return 0;
}

std::uint64_t child_activity(const Family *f, const Child *c) {
    switch (f->kind) {
        case Kind::counter: {
            auto *k = static_cast<const CounterChild *>(c);
            std::uint64_t n = k->own_n.load(std::memory_order_relaxed) +
                              k->shared_n.load(std::memory_order_relaxed);
            if (auto *x = static_cast<CounterExt *>(c->ext.load(std::memory_order_acquire))) {
                n += x->own_d.load(std::memory_order_relaxed) + x->shared_d.load(std::memory_order_relaxed);
                if (auto *s = x->stripes.load(std::memory_order_acquire)) {
                    for (std::uint32_t i = 0; i < stripe_count(); ++i)
                        n += s[i].n.load(std::memory_order_relaxed) + s[i].d.load(std::memory_order_relaxed);
                }
            }
            return n;
        }
        case Kind::gauge:
            return static_cast<const GaugeChild *>(c)->bits.load(std::memory_order_relaxed);
        default: {
            // Every observation adds 1 to a count of some shard.
            auto *o = static_cast<const ObserverChild *>(c);
            const std::size_t slots = f->shape.slots;
            std::uint64_t n = 0;
            auto sum_counts = [&](const Shard *s) {
                for (std::size_t i = 0; i < slots; ++i) n += shard_counts(s)[i].load(std::memory_order_relaxed);
            };
            sum_counts(own_shard(o));
            if (auto *x = static_cast<ObserverExt *>(c->ext.load(std::memory_order_acquire))) {
                sum_counts(x->shared);
                if (auto *s = x->stripes.load(std::memory_order_acquire)) {
                    for (std::uint32_t i = 0; i < stripe_count(); ++i)
                        sum_counts(reinterpret_cast<const Shard *>(s + i * f->shape.stripe_stride));
                }
            }
            return n;
        }
    }
}

// ---- Lookups ------------------------------------------------------------------------

namespace {
// The values of a lookup or a removal: one per label name, in an array.
Status check_values(const Family *f, const char *const *values, std::size_t count) {
    if (count != f->label_names.size()) return msg::kLabelValueCount;
    if (count > 0 && values == nullptr) return msg::kNullLabelArray;
    return {};
}
}  // namespace

Child *family_child(Family *f, const char *const *values, std::size_t count, Status *failure) {
    if (Status s = check_values(f, values, count); !s.ok()) {
        *failure = s;
        return nullptr;
    }
    const std::uint64_t h = hash_of_values(f, values);
    {
        EpochGuard guard;
        if (Index *ix = f->index.load(std::memory_order_acquire)) {
            Child *c = probe(f, ix, h, values, nullptr);
            if (c != nullptr && try_acquire(f->kind, c)) return c;
        }
    }
    Child *made;
    if (Status s = new_child(f, values, &made); !s.ok()) {
        *failure = s;
        return nullptr;
    }
    Index *old = nullptr;
    Child *result = nullptr;
    Status status;
    {
        std::lock_guard<std::mutex> lock(f->members);
        Index *ix = f->index.load(std::memory_order_relaxed);
        Child *existing = ix != nullptr ? probe(f, ix, h, values, nullptr) : nullptr;
        if (existing != nullptr) {
            // Made meanwhile by another thread; members are never dead here
            // (the word, whether or not the child has stripes).
            existing->refs.fetch_add(1, std::memory_order_relaxed);
            result = existing;
        } else if (f->max_children > 0 &&
                   f->child_count.load(std::memory_order_relaxed) >= f->max_children) {
            status = msg::kChildLimit;
        } else {
            // The family's reference and the caller's, before the table
            // publishes the child: a lookup may take it at once.
            made->refs.store(2, std::memory_order_relaxed);
            if (status = add_member(f, made, h, &old); status.ok()) {
                result = made;
                made = nullptr;
            }
        }
    }
    retire_index(f, old);
    if (made != nullptr) child_free(f->kind, made);
    if (result == nullptr) *failure = status;
    return result;
}

Status family_make_only_child(Family *f) {
    Child *c;
    if (Status s = new_child(f, nullptr, &c); !s.ok()) return s;
    Index *old = nullptr;
    Status s;
    {
        std::lock_guard<std::mutex> lock(f->members);
        s = add_member(f, c, hash_of_values(f, nullptr), &old);
    }
    retire_index(f, old);
    if (!s.ok()) child_free(f->kind, c);
    return s;
}

void child_release(Kind kind, Child *c) {
    // Without stripes the handle was taken in the word. With them, the
    // choice between the stripe and the word must not straddle a fold step.
    if (RefStripe *rs = ref_stripes_of(c)) {
        EpochGuard guard;
        const std::uint32_t me = thread_number();
        if ((c->refs.load(std::memory_order_acquire) & kFolded) == 0 && me <= stripe_count()) {
            stripe_add(rs, me, -1);
            return;
        }
    }
    if (drop(c)) child_free(kind, c);
}

long family_remove(Family *f, const char *const *values, std::size_t count, Status *failure) {
    if (Status s = check_values(f, values, count); !s.ok()) {
        *failure = s;
        return -1;
    }
    const std::uint64_t h = hash_of_values(f, values);
    long removed = 0;
    {
        std::lock_guard<std::mutex> lock(f->members);
        if (Index *ix = f->index.load(std::memory_order_relaxed)) {
            std::size_t slot;
            if (Child *c = probe(f, ix, h, values, &slot)) {
                unlink_member(f, c, slot);
                removed = 1;
            }
        }
    }
    if (removed > 0) merge_if_many_removed(f);
    return removed;
}

namespace {

// Takes every member `removes(child)` says out of the family, under its
// members' lock; the removed children's memory goes later (see retire.h).
template <typename Removes>
long remove_members(Family *f, Removes &&removes) {
    long removed = 0;
    {
        std::lock_guard<std::mutex> lock(f->members);
        Index *ix = f->index.load(std::memory_order_relaxed);
        for (std::size_t i = 0; ix != nullptr && i <= ix->mask; ++i) {
            std::uintptr_t s = ix->slots()[i].load(std::memory_order_relaxed);
            if (s == 0 || s == kTombstone) continue;
            Child *c = untag(s);
            if (!removes(c)) continue;
            unlink_member(f, c, i);
            ++removed;
        }
    }
    if (removed > 0) merge_if_many_removed(f);
    return removed;
}

}  // namespace

long family_remove_matching(Family *f, const mexpo_label_t *match, std::size_t count, Status *failure) {
    if (count > 0 && match == nullptr) {
        *failure = msg::kNullLabelArray;
        return -1;
    }
    // Every name checked first; a name the family lacks matches nothing.
    bool matches_none = false;
    for (std::size_t k = 0; k < count; ++k) {
        const char *name = match[k].name;
        if (name == nullptr || valid_label_name_length(name) == 0) {
            *failure = msg::kInvalidPairName;
            return -1;
        }
        if (step_of_label(f, name) == SIZE_MAX) matches_none = true;
    }
    if (matches_none) return 0;
    return remove_members(f, [&](Child *c) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!child_value_is(f, c, step_of_label(f, match[k].name), value_or_empty(match[k].value)))
                return false;
        }
        return true;
    });
}

long family_clear(Family *f) {
    return remove_members(f, [](Child *) { return true; });
}

Status family_prepare_scrape(Family *f, std::int64_t now) {
    std::lock_guard<std::mutex> lock(f->merging);
    if (Status s = merge(f); !s.ok()) return s;
    if (f->idle_expiry_ms > 0 && has_labels(f)) {
        remove_idle(f, now);
        // Drops what it removed, memory permitting (else the next scrape
        // does): the scrape goes on either way.
        (void)merge(f);
    }
    return {};
}

void family_free_members(Family *f) {
    // Every child is in the order or pending (dropped ones went with the
    // registry's retired list, reclaimed before this).
    if (Order *o = f->order.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < o->n; ++i) child_free(f->kind, o->items()[i]);
        heap_free(o);
    }
    for (Child *c : f->pending) child_free(f->kind, c);
    f->pending.clear();
    heap_free(f->index.load(std::memory_order_relaxed));
}

}  // namespace mexpo::metrics
