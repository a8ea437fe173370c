/*
 * Keeps a registry's families and collectors in immutable arrays, which registrations replace and
 * scrapes read without taking the registration lock. A registration checks its description and
 * rehearses the output first, then takes the lock, looks for conflicts and publishes a longer copy
 * of the array with a release store. The array it replaces is retired, not freed, since a scrape
 * may still be walking it. A scrape loads the arrays inside an epoch guard, writes the families in
 * name order and then runs the collectors, and reclaims retired memory once the guard is gone.
 * Teardown runs the destroy hooks before it frees a family, and needs the registry to itself.
 */
#include "metrics/registry.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/heap.h"
#include "lines/lines.h"
#include "text/escape.h"
#include "metrics/native_cell.h"
#include "metrics/write.h"

namespace mexpo::metrics {

// Wall clock time cut to whole milliseconds: 5 s and 1999999 ns give 5001. It can step backwards,
// and it does not share a zero point with CLOCK_MONOTONIC, so times from the two clocks must not
// be compared.
std::int64_t now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// ---- Checking a family description ------------------------------------------------

bool is_oom(mexpo_error_t code) {
    switch (code) {
        case MEXPO_ERROR_ALLOC_BUFFER_STRUCT:
        case MEXPO_ERROR_ALLOC_BUFFER_DATA:
        case MEXPO_ERROR_EXPAND_BUFFER:
        case MEXPO_ERROR_OOM_LABEL_PAIRS:
        case MEXPO_ERROR_OOM_LABEL_VALUE:
        case MEXPO_ERROR_OOM_SERIES:
        case MEXPO_ERROR_OOM_FAMILIES:
        case MEXPO_ERROR_OOM_EXEMPLAR:
        case MEXPO_ERROR_OOM_NATIVE_HISTOGRAM:
        case MEXPO_ERROR_OOM_BOUNDS: return true;
        default: return false;
    }
}

// A registration's failure from a public call's code.
Status registration_failure(mexpo_error_t code) {
    // The checks work on throwaway buffers and series, so their many allocation codes are folded
    // into the one message about registering, and the HELP and TYPE name errors into the plain
    // invalid name.
    if (is_oom(code)) return msg::kOomRegister;
    if (code == MEXPO_ERROR_INVALID_NAME_FOR_HELP || code == MEXPO_ERROR_INVALID_NAME_FOR_TYPE)
        return msg::kInvalidName;
    // Callers come here only after something failed. Passing MEXPO_OK on would report that failure
    // as success.
    if (code == MEXPO_OK) return msg::kInternal;
    return Message{code, message_text(code)};
}

// Whether a series of this name and these pairs could be made: the checks
// of mexpo_series_create, their failure as registration reports it.
Status check_series_of(const char *name, const mexpo_label_t *pairs, std::size_t count) {
    // The lambda fills this in by reference, and its being null is what decides failure below; the
    // status only supplies the reason. A series that could be made is freed at once.
    mexpo_series_t *probe = nullptr;
    const Status failure = guarded([&] {
        Status made;
        probe = series_create(name, label_input_t::of_pairs(pairs, count), &made);
        return made;
    });
    if (probe == nullptr) return registration_failure(failure.code());
    series_free(probe);
    return {};
}

// Frees the scratch buffer on each way out. A return expression that reads the buffer's last error
// code is evaluated before this destructor runs, so the code is still there to read.
struct BufferOwner {
    mexpo_buffer_t *b = nullptr;
    ~BufferOwner() { mexpo_buffer_free(b); }
};

// The type word a kind's family is written with.
mexpo_metric_type_t type_of(Kind kind, mexpo_metric_type_t collected) {
    switch (kind) {
        case Kind::counter: return MEXPO_METRIC_COUNTER;
        case Kind::gauge: return MEXPO_METRIC_GAUGE;
        case Kind::histogram: return MEXPO_METRIC_HISTOGRAM;
        case Kind::summary: return MEXPO_METRIC_SUMMARY;
        // Only a collected family brings its own type; for the other kinds the caller's type
        // argument has no effect.
        case Kind::collected: return collected;
    }
    return MEXPO_METRIC_UNTYPED;
}

// Writes what a scrape of the family would write, with every label "" and
// nothing observed, into a buffer of each format: whatever a format refuses
// is refused now, so that scrapes never meet it.
Status rehearse_in(const Family &f, mexpo_format_t format, bool native, const mexpo_label_t *pairs,
                   std::size_t pair_count, const std::uint64_t *zeros) {
    BufferOwner owner;
    owner.b = mexpo_buffer_create_format(0, format, 0);
    if (owner.b == nullptr) return msg::kOomRegister;
    mexpo_buffer_t *b = owner.b;
    const char *name = f.name.c_str();
    // Once rc is nonzero each later step is skipped, so the error code read at the end belongs to
    // the step that failed.
    int rc = 0;
    if (!f.help.empty()) rc = mexpo_emit_help(b, name, f.help.c_str());
    if (rc == 0) rc = mexpo_emit_type(b, name, f.type);
    if (rc == 0 && !f.unit.empty()) rc = mexpo_emit_unit(b, name, f.unit.c_str());
    if (rc == 0) {
        if (native) {
            // Count, sum and buckets stay zero from the value initialisation; the zero threshold
            // is the family's own.
            mexpo_native_histogram_t h{};
            h.schema = 0;
            h.zero_threshold = f.native.zero_threshold;
            rc = mexpo_emit_native_histogram(b, name, pairs, pair_count, &h);
        } else if (f.kind == Kind::histogram) {
            mexpo_histogram_t h{f.bounds.data(), zeros, f.bounds.size(), 0, 0};
            rc = mexpo_emit_histogram_labels(b, name, pairs, pair_count, &h);
        } else if (f.kind == Kind::summary) {
            mexpo_summary_t sm{nullptr, nullptr, 0, 0, 0};
            rc = mexpo_emit_summary_labels(b, name, pairs, pair_count, &sm);
        } else {
            // Counters and gauges end here, and so does a collected family of whatever type: its
            // callback is not run, so a single sample under its name stands for what it may emit.
            rc = mexpo_emit_sample_labels(b, name, pairs, pair_count, 0, 0);
        }
    }
    return rc == 0 ? Status{} : registration_failure(mexpo_buffer_last_error_code(b));
}

// Runs one rehearsal per format and form. A histogram with both forms gets four (classic in all
// three formats, native in protobuf); one with native buckets alone gets three, all native.
Status rehearse(const Family &f, const mexpo_label_t *pairs, std::size_t pair_count) {
    static const mexpo_format_t formats[] = {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF};
    std::vector<std::uint64_t> zeros;
    try {
        // One count more than there are bounds, for values above the last: bounds {1, 5} need 3.
        // It also means the array has an element when there are no bounds.
        zeros.assign(f.bounds.size() + 1, 0);
    } catch (const std::bad_alloc &) {
        return msg::kOomRegister;
    }
    for (mexpo_format_t format : formats) {
        // A native histogram's classic form changes with its buckets; its
        // classic buckets (when it has them) are rehearsed as a histogram's.
        bool classic = !(f.kind == Kind::histogram && !f.shape.classic);
        if (classic) {
            if (Status st = rehearse_in(f, format, false, pairs, pair_count, zeros.data()); !st.ok()) return st;
        }
        // When classic buckets exist the native form is rehearsed for protobuf only; without them
        // it is the family's only form, so it is tried in each format.
        if (f.shape.native && (format == MEXPO_FORMAT_PROTOBUF || !f.shape.classic)) {
            if (Status st = rehearse_in(f, format, true, pairs, pair_count, zeros.data()); !st.ok()) return st;
        }
    }
    return {};
}

// The names a family's lines take in any format (and, in OpenMetrics, its
// metadata's name), for collisions between families.
std::vector<std::string> line_names_of(const std::string &name, Kind kind, mexpo_metric_type_t type) {
    std::vector<std::string> names{name};
    // A collected family is treated as the kind whose suffixes its type implies; gauges and
    // untyped families have no name but their own.
    if (kind == Kind::collected) {
        switch (type) {
            case MEXPO_METRIC_COUNTER: kind = Kind::counter; break;
            case MEXPO_METRIC_HISTOGRAM: kind = Kind::histogram; break;
            case MEXPO_METRIC_SUMMARY: kind = Kind::summary; break;
            default: return names;
        }
    }
    switch (kind) {
        case Kind::counter: {
            std::string base = name;
            // "jobs_total" and "jobs" both end up with jobs, jobs_created and jobs_total, so the
            // two cannot be registered side by side. A name that is nothing but "_total" is left
            // whole, as its base would be empty.
            if (base.size() > 6 && base.compare(base.size() - 6, 6, "_total") == 0) base.resize(base.size() - 6);
            names.push_back(base);
            names.push_back(base + "_total");
            names.push_back(base + "_created");
            break;
        }
        case Kind::histogram:
            for (const char *suffix : {"_bucket", "_sum", "_count", "_created"}) names.push_back(name + suffix);
            break;
        case Kind::summary:
            for (const char *suffix : {"_sum", "_count", "_created"}) names.push_back(name + suffix);
            break;
        default: break;
    }
    // collides searches this list by bisection, so it must be sorted. Duplicates are normal for
    // counters, whose own name is pushed again as the base or as the _total form.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A histogram "lat" owns lat_count, for example, so a gauge of that name is refused. One direction
// is enough, since a shared name is in both lists.
bool collides(const Family &a, const Family &b) {
    for (const std::string &n : a.line_names) {
        if (std::binary_search(b.line_names.begin(), b.line_names.end(), n)) return true;
    }
    return false;
}

// Decides whether a repeated registration gets the existing family back. Variable label names are
// compared in the order given, because children are addressed by position; constant labels were
// sorted by check_desc, so their order in the description does not matter. The destroy hook is not
// compared.
bool same_metadata(const Family &a, const Family &b) {
    return a.kind == b.kind && a.type == b.type && a.help == b.help && a.unit == b.unit &&
           a.label_names == b.label_names && a.const_labels == b.const_labels &&
           a.max_children == b.max_children && a.idle_expiry_ms == b.idle_expiry_ms && a.flags == b.flags &&
           a.bounds == b.bounds && a.shape.classic == b.shape.classic && a.shape.native == b.shape.native &&
           std::memcmp(&a.native, &b.native, sizeof a.native) == 0 && a.collect == b.collect &&
           a.user_data == b.user_data;
}

// The label steps: every label (constant and variable) in name order, as the
// series text has them.
void make_steps(Family &f) {
    // Holds pointers into f.label_names and f.const_labels, so both vectors must be final before
    // make_steps runs. Steps are appended, so it may run only once per family.
    struct Entry {
        const std::string *name;
        std::int32_t index;
        const std::string *value;
    };
    std::vector<Entry> all;
    // Index -1 marks a constant label; a variable one carries its position in label_names.
    // Constant env with variables {zone, code} sorts to code (1), env (-1), zone (0).
    for (const auto &cl : f.const_labels) all.push_back({&cl.first, -1, &cl.second});
    for (std::size_t i = 0; i < f.label_names.size(); ++i)
        all.push_back({&f.label_names[i], static_cast<std::int32_t>(i), nullptr});
    std::sort(all.begin(), all.end(), [](const Entry &a, const Entry &b) { return *a.name < *b.name; });
    for (const Entry &e : all) {
        LabelStep step{static_cast<std::uint32_t>(e.name->size()), e.index, 0};
        // Only a constant label's value is known now, so only its escaped length can be worked out
        // ahead; a variable label's step keeps 0.
        if (e.value != nullptr)
            step.escaped_len =
                static_cast<std::uint32_t>(escaped_length(kLabelValueEscapes, e.value->data(), e.value->size()));
        f.steps.push_back(step);
    }
}

// Everything of a family description checked before the registry is locked; fills f.
Status check_desc(Family &f, const mexpo_family_desc_t *desc, const double *bounds, std::size_t count,
                  const mexpo_native_options_t *native) {
    // The name.
    if (Status status = check_series_of(desc->name, nullptr, 0); !status.ok()) return status;
    f.name = desc->name;
    // HELP and UNIT, each on its own.
    if (desc->help != nullptr && desc->help[0] != '\0') {
        BufferOwner owner;
        if ((owner.b = mexpo_buffer_create(0)) == nullptr) return msg::kOomRegister;
        if (mexpo_emit_help(owner.b, desc->name, desc->help) != 0)
            return registration_failure(mexpo_buffer_last_error_code(owner.b));
        f.help = desc->help;
    }
    // Unlike HELP, where an empty string counts as absent, an empty unit still goes through the
    // emit call and its verdict.
    if (desc->unit != nullptr) {
        BufferOwner owner;
        if ((owner.b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0)) == nullptr)
            return msg::kOomRegister;
        // The unit is tried after a TYPE line for the same name, the order rehearse_in uses as
        // well.
        if (mexpo_emit_type(owner.b, desc->name, f.type) != 0 ||
            mexpo_emit_unit(owner.b, desc->name, desc->unit) != 0)
            return registration_failure(mexpo_buffer_last_error_code(owner.b));
        f.unit = desc->unit;
    }
    // Labels: the pairs of a series with every value "".
    if ((desc->label_count > 0 && desc->label_names == nullptr) ||
        (desc->const_label_count > 0 && desc->const_labels == nullptr))
        return msg::kNullLabelArray;
    // Constant and variable labels are put in one list because a series carries them together. The
    // entries borrow the caller's strings, which is enough as the list does not outlive this call.
    std::vector<mexpo_label_t> pairs;
    pairs.reserve(desc->const_label_count + desc->label_count);
    for (std::size_t i = 0; i < desc->const_label_count; ++i) pairs.push_back(desc->const_labels[i]);
    for (std::size_t i = 0; i < desc->label_count; ++i) pairs.push_back({desc->label_names[i], ""});
    if (Status status = check_series_of(desc->name, pairs.data(), pairs.size()); !status.ok()) return status;
    const bool histogram = f.kind == Kind::histogram ||
                           (f.kind == Kind::collected && f.type == MEXPO_METRIC_HISTOGRAM);
    const bool summary = f.kind == Kind::summary ||
                         (f.kind == Kind::collected && f.type == MEXPO_METRIC_SUMMARY);
    // Histograms and summaries use these label names for their own bucket and quantile lines.
    // Collected families of those types are held to the same rule, and so are histograms with
    // native buckets alone.
    for (const mexpo_label_t &p : pairs) {
        if (histogram && std::strcmp(p.name, "le") == 0) return msg::kReservedLe;
        if (summary && std::strcmp(p.name, "quantile") == 0) return msg::kReservedQuantile;
    }
    for (std::size_t i = 0; i < desc->label_count; ++i) f.label_names.emplace_back(desc->label_names[i]);
    for (std::size_t i = 0; i < desc->const_label_count; ++i) {
        const mexpo_label_t &l = desc->const_labels[i];
        // A null constant value is kept as "", so later code has a string to work with.
        f.const_labels.emplace_back(l.name, l.value != nullptr ? l.value : "");
    }
    std::sort(f.const_labels.begin(), f.const_labels.end());
    // Options.
    if ((desc->flags & ~MEXPO_FAMILY_CREATED) != 0 || desc->idle_expiry_ms < 0) return msg::kFamilyOptions;
    if (f.kind == Kind::collected) {
        // Here the type is the caller's own and may be any number; for the other kinds type_of has
        // already set it.
        switch (f.type) {
            case MEXPO_METRIC_COUNTER:
            case MEXPO_METRIC_GAUGE:
            case MEXPO_METRIC_HISTOGRAM:
            case MEXPO_METRIC_SUMMARY:
            case MEXPO_METRIC_UNTYPED: break;
            default: return msg::kFamilyOptions;
        }
    }
    f.max_children = desc->max_children;
    f.idle_expiry_ms = desc->idle_expiry_ms;
    f.flags = desc->flags;
    // Bounds and native options.
    if (f.kind == Kind::histogram) {
        if (count > 0 && bounds == nullptr) return msg::kNullHistogram;
        if (native != nullptr) {
            if (!native_options_valid(*native)) return msg::kInvalidNativeOptions;
            f.native = *native;
            f.shape.native = true;
            // Native options without bounds give a histogram of native buckets alone; with bounds
            // it keeps both forms. Without native options this flag is left at its default.
            f.shape.classic = count > 0;
        }
        // With a count of 0 bounds may be null, and the range is then simply empty.
        f.bounds.assign(bounds, bounds + count);
    }
    make_steps(f);
    // Comes last because it reads the name, help, unit, bounds and form flags set above. It runs
    // before fill_shape, so it must not use the shape's bounds, slots or stride.
    return rehearse(f, pairs.data(), pairs.size());
}

// Must follow check_desc: shape.bounds points into f.bounds, so that vector may not change from
// here on.
void fill_shape(Family &f) {
    HistogramShape &shape = f.shape;
    if (f.kind == Kind::histogram) {
        shape.bounds = f.bounds.data();
        shape.count = f.bounds.size();
        // The extra slot is for values above the highest bound.
        shape.slots = shape.count + 1;
        // Without a negative bound OpenMetrics writes a _sum, which must not
        // fall; native buckets alone have a side for negative values.
        shape.negative_allowed = shape.classic ? shape.count > 0 && f.bounds[0] < 0 : true;
    } else if (f.kind == Kind::summary) {
        shape.slots = 1;
        shape.negative_allowed = false;
        shape.classic = false;
    }
    // Rounds up to a multiple of 64, a common cache line size, so that stripes laid out at this
    // stride do not share a line when the first is aligned: 72 becomes 128, while 64 stays 64.
    shape.stripe_stride = (shard_bytes(shape.slots) + 63) & ~std::size_t{63};
}

// The members go before the bounds, since the children's series are written over them.
void free_family(Family *f) {
    family_free_members(f);
    mexpo_bounds_free(f->classic_bounds);
    mexpo_bounds_free(f->quantiles);
    delete f;
}

// Frees the array alone, as its entries live on in the array that replaced it. The node's address
// is passed straight to heap_free, so RetireNode must sit at the very start of both list types.
void list_reclaim(RetireNode *n) { heap_free(n); }

// The list with f inserted in name order (nullptr: out of memory).
FamilyList *list_with(const FamilyList *old, Family *f) {
    // Builds a new array instead of inserting in place, because scrapes may be reading the old
    // one. The caller must hold the registering lock and have ruled out an equal name.
    const std::size_t n = old != nullptr ? old->n : 0;
    // Header and pointers share one allocation, so a single heap_free releases the list.
    auto *list = static_cast<FamilyList *>(heap_malloc(sizeof(FamilyList) + (n + 1) * sizeof(Family *)));
    if (list == nullptr) return nullptr;
    new (list) FamilyList;
    list->n = n + 1;
    Family **out = list->items();
    std::size_t i = 0;
    // Entries below f's name are copied, then f, then the rest: adding b to {a, c} gives {a, b,
    // c}. That order is the one families are written in.
    for (; i < n && old->items()[i]->name < f->name; ++i) *out++ = old->items()[i];
    *out++ = f;
    for (; i < n; ++i) *out++ = old->items()[i];
    return list;
}

}  // namespace

Family *register_family(Registry *r, Kind kind, mexpo_metric_type_t type, const mexpo_family_desc_t *desc,
                        const double *bounds, std::size_t count, const mexpo_native_options_t *native,
                        mexpo_collect_fn collect, void *user_data, void (*destroy)(void *), Status *failure) {
    // A refused collected family still hands its user data back.
    struct DestroyOnFailure {
        // This guard is declared before the lock, so it is destroyed after it: on a failure the
        // hook runs with the registry already unlocked. Clearing destroy disarms it.
        void (*destroy)(void *);
        void *data;
        ~DestroyOnFailure() {
            if (destroy != nullptr) destroy(data);
        }
    } on_failure{destroy, user_data};
    if (desc == nullptr) {
        *failure = msg::kNullFamilyDesc;
        return nullptr;
    }
    if (kind == Kind::collected && collect == nullptr) {
        *failure = msg::kNullCollector;
        return nullptr;
    }
    std::unique_ptr<Family> f;
    try {
        f.reset(new Family);
        f->registry = r;
        f->kind = kind;
        f->type = type_of(kind, type);
        if (Status st = check_desc(*f, desc, bounds, count, native); !st.ok()) {
            *failure = st;
            return nullptr;
        }
        fill_shape(*f);
        f->line_names = line_names_of(f->name, kind, f->type);
    } catch (const std::bad_alloc &) {
        *failure = msg::kOomRegister;
        return nullptr;
    }
    // The bounds every child's series is written over, prepared once.
    struct BoundsOwner {
        // Deleting a Family does not free its prepared bounds, as free_family does that by hand;
        // this covers the failures in between. Being declared after f, it runs while the Family
        // still exists.
        Family *f;
        ~BoundsOwner() {
            if (f != nullptr) {
                mexpo_bounds_free(f->classic_bounds);
                mexpo_bounds_free(f->quantiles);
            }
        }
    } bounds_owner{f.get()};
    // bounds_make catches what it allocates; nothing else there throws.
    Status made;
    if (kind == Kind::histogram && f->shape.classic &&
        (f->classic_bounds = bounds_create(f->bounds.data(), f->bounds.size(), false, &made)) == nullptr) {
        *failure = registration_failure(made.code());
        return nullptr;
    }
    if (kind == Kind::summary && (f->quantiles = bounds_create(nullptr, 0, true, &made)) == nullptr) {
        *failure = registration_failure(made.code());
        return nullptr;
    }
    f->collect = collect;
    f->user_data = user_data;
    f->registered_ms = now_ms();

    // Held until the return, since the conflict checks and the publishing must be one step.
    // Otherwise two threads could copy the same old list, and the second store would drop the
    // first one's family.
    std::lock_guard<std::mutex> lock(r->registering);
    // Relaxed is enough, because the list is replaced only under this lock, which already orders
    // the load.
    FamilyList *old = r->families.load(std::memory_order_relaxed);
    for (std::size_t i = 0; old != nullptr && i < old->n; ++i) {
        Family *other = old->items()[i];
        if (other->name == f->name) {
            if (!same_metadata(*other, *f)) {
                *failure = msg::kFamilyConflict;
                return nullptr;
            }
            // The same family again: this call's user data is the caller's
            // to keep (it is the registered one).
            on_failure.destroy = nullptr;
            return other;
        }
    }
    // A separate pass, so that a family registered again has already been returned above and is
    // not reported as colliding with its own names.
    for (std::size_t i = 0; old != nullptr && i < old->n; ++i) {
        if (collides(*old->items()[i], *f)) {
            *failure = msg::kNameCollision;
            return nullptr;
        }
    }
    // A family without labels gets its single child before it is published, so a scrape that finds
    // the family finds the child too.
    if (kind != Kind::collected && !has_labels(f.get())) {
        if (Status st = family_make_only_child(f.get()); !st.ok()) {
            *failure = st.code() == MEXPO_ERROR_OOM_CHILD ? Status(msg::kOomRegister) : st;
            family_free_members(f.get());
            return nullptr;
        }
    }
    // The last step that can fail; after it the registration only hands over ownership.
    FamilyList *list = list_with(old, f.get());
    if (list == nullptr) {
        family_free_members(f.get());
        *failure = msg::kOomRegister;
        return nullptr;
    }
    // The registry owns the user data from here on and calls this hook in registry_free. Both
    // guards must be disarmed before the return, or they would free what the published family
    // still uses.
    f->destroy = destroy;
    on_failure.destroy = nullptr;
    bounds_owner.f = nullptr;
    // Pairs with the acquire load in registry_write: a scrape that sees this list also sees the
    // families in it fully built. The old list is retired only afterwards, when no new reader can
    // pick it up.
    r->families.store(list, std::memory_order_release);
    if (old != nullptr) r->retired.retire(old, list_reclaim);
    return f.release();
}

// Collectors have no name to compare, so the same callback added twice runs twice per scrape. They
// are kept and run in the order added. On failure the user data is handed to destroy at once, as
// nothing else will do so.
Status add_collector(Registry *r, mexpo_collect_fn collect, void *user_data, void (*destroy)(void *)) {
    std::lock_guard<std::mutex> lock(r->registering);
    CollectorList *old = r->collectors.load(std::memory_order_relaxed);
    const std::size_t n = old != nullptr ? old->n : 0;
    auto *list = static_cast<CollectorList *>(heap_malloc(sizeof(CollectorList) + (n + 1) * sizeof(Collector)));
    if (list == nullptr) {
        if (destroy != nullptr) destroy(user_data);
        return msg::kOomRegister;
    }
    new (list) CollectorList;
    list->n = n + 1;
    // Entries are copied by value and the old array is left as it was, since a scrape may be going
    // through it.
    for (std::size_t i = 0; i < n; ++i) list->items()[i] = old->items()[i];
    list->items()[n] = {collect, user_data, destroy};
    r->collectors.store(list, std::memory_order_release);
    if (old != nullptr) r->retired.retire(old, list_reclaim);
    return {};
}

Status registry_write(Registry *r, mexpo_buffer_t *buffer) {
    // Noted before anything is written: a failed scrape may clear the buffer only if it held
    // nothing of the caller's. Otherwise the part written so far stays behind the earlier content.
    const bool was_empty = mexpo_buffer_len(buffer) == 0;
    Status status;
    {
        WriteScratch scratch;
        // Read once, so that all families of a scrape are judged by the same time.
        scratch.now_ms = now_ms();
        // Must be in place before the lists are loaded, as it is what keeps a list replaced during
        // the scrape from being freed under the loops.
        EpochGuard guard;
        try {
            if (FamilyList *families = r->families.load(std::memory_order_acquire)) {
                // The first failure ends the scrape: the remaining families are skipped, and so
                // are all collectors.
                for (std::size_t i = 0; i < families->n && status.ok(); ++i)
                    status = write_family(families->items()[i], buffer, scratch);
            }
            CollectorList *collectors = r->collectors.load(std::memory_order_acquire);
            for (std::size_t i = 0; collectors != nullptr && i < collectors->n && status.ok(); ++i) {
                const Collector &c = collectors->items()[i];
                status = run_collector(c.collect, c.user_data, buffer);
            }
        } catch (const std::bad_alloc &) {
            status = msg::kOomScrape;
        }
    }
    // Placed after the inner block on purpose: this scrape's own guard has ended, so it does not
    // hold back the memory being reclaimed.
    r->retired.reclaim_quiet();
    exemplar_retired().reclaim_quiet();
    if (!status.ok() && was_empty) mexpo_buffer_reset(buffer);
    return status;
}

// No lock and no epoch guard are taken, so no scrape or registration may be running or start
// later.
void registry_free(Registry *r) {
    // The destroy hooks first: they may release handles of the registry's
    // children (a collector's own histogram, say).
    FamilyList *families = r->families.load(std::memory_order_relaxed);
    for (std::size_t i = 0; families != nullptr && i < families->n; ++i) {
        Family *f = families->items()[i];
        if (f->destroy != nullptr) f->destroy(f->user_data);
    }
    CollectorList *collectors = r->collectors.load(std::memory_order_relaxed);
    for (std::size_t i = 0; collectors != nullptr && i < collectors->n; ++i) {
        const Collector &c = collectors->items()[i];
        if (c.destroy != nullptr) c.destroy(c.user_data);
    }
    // The current array was never retired, so it is freed directly; those it replaced are left to
    // reclaim_all.
    heap_free(collectors);
    r->freeing = true;
    r->retired.reclaim_all();
    // A second loop over the same list, because a hook may use a child of a family other than its
    // own; no family may go until each hook has run. The array itself is freed last, as this loop
    // reads it.
    for (std::size_t i = 0; families != nullptr && i < families->n; ++i) free_family(families->items()[i]);
    heap_free(families);
    delete r;
}

}  // namespace mexpo::metrics
