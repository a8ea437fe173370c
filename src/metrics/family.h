// Families: metadata, the children's lookup table and scrape order, and
// everything that adds or removes children.
//
// Lookups walk an open-addressing table of child pointers (16 bits of the
// hash kept in each slot's top bits) inside an epoch section, with no lock
// and no store: a miss (or a child being removed) takes the family's
// member lock and looks again before making a child. The table is replaced
// whole when it fills up (the old one retired), so a reader always walks a
// table that was complete when it loaded it.
//
// The scrape order is an immutable sorted array, also replaced whole: a
// scrape merges the children made since the last one (sorted) into it and
// drops removed ones, outside the member lock, under the family's merge
// lock (one scrape at a time per family; the others then find nothing to
// merge). A removed child keeps its place in the order until that merge;
// its family reference is dropped once the order that held it is retired.
#ifndef MEXPO_SRC_METRICS_FAMILY_H
#define MEXPO_SRC_METRICS_FAMILY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "metrics/cells.h"
#include "metrics/retire.h"
#include "mexpo.h"
#include "mexpo_metrics.h"

namespace mexpo::metrics {

struct Registry;

enum class Kind : std::uint8_t { counter, gauge, histogram, summary, collected };

// The lookup table: mask + 1 slots, each 0 (empty), kTombstone, or a child
// pointer with 16 bits of its hash on top.
struct Index : RetireNode {
    std::size_t mask = 0;
    std::size_t used = 0;  // slots not empty (tombstones included)
    std::atomic<std::uintptr_t> *slots() { return reinterpret_cast<std::atomic<std::uintptr_t> *>(this + 1); }
};
constexpr std::uintptr_t kTombstone = 1;

// The scrape order: n children sorted by label values.
struct Order : RetireNode {
    Family *family = nullptr;
    std::size_t n = 0;
    // When this order is retired, these children (removed, and not in the
    // order that replaced it) lose their family reference.
    std::size_t dropped = 0;
    Child **items() { return reinterpret_cast<Child **>(this + 1); }  // n, then dropped
};

// One label of the series text, in the text's (sorted) order.
struct LabelStep {
    std::uint32_t name_len;      // the label's name; then =" follows
    std::int32_t value_index;    // the value's place in mexpo_*_child's values, -1 for a constant label
    std::uint32_t escaped_len;   // a constant label's escaped value
};

struct Family {
    Registry *registry = nullptr;
    Kind kind = Kind::counter;
    mexpo_metric_type_t type = MEXPO_METRIC_COUNTER;  // as written by TYPE
    std::string name, help, unit;
    std::vector<std::string> label_names;
    std::vector<std::pair<std::string, std::string>> const_labels;
    std::size_t max_children = 0;
    std::int64_t idle_expiry_ms = 0;
    unsigned flags = 0;
    // Histograms: bounds (classic), native options.
    std::vector<double> bounds;
    mexpo_bounds_t *classic_bounds = nullptr;  // prepared once, for every child
    mexpo_bounds_t *quantiles = nullptr;       // a summary's: none
    HistogramShape shape;
    mexpo_native_options_t native{};
    // Collected families.
    mexpo_collect_fn collect = nullptr;
    void *user_data = nullptr;
    void (*destroy)(void *) = nullptr;
    // Every name this family's lines (or, in OpenMetrics, its metadata) take.
    std::vector<std::string> line_names;
    std::int64_t registered_ms = 0;

    // How to compare values with a child's series text.
    std::vector<LabelStep> steps;

    std::atomic<Index *> index{nullptr};
    std::atomic<Order *> order{nullptr};
    std::atomic<std::size_t> child_count{0};

    std::mutex members;  // index writes, pending, removed_since_merge
    std::vector<Child *> pending;  // made since the last merge, in no order yet
    std::size_t removed_since_merge = 0;

    std::mutex merging;  // one merge (and idle pass) at a time
};

inline bool has_labels(const Family *f) { return !f->label_names.empty(); }

// Runs one of the library's own calls (series, bounds, exemplar checks),
// which report failures as a Status; an exception it throws all the same
// becomes an internal failure here, never one at the C interface, as the
// public forms of those calls make it.
template <typename Call>
Status guarded(Call &&call) noexcept {
    try {
        return call();
    } catch (...) {
        return msg::kInternal;
    }
}

// Finds or makes the child of these values and returns it with a reference
// for the caller. The kind was checked by the caller.
Child *family_child(Family *f, const char *const *values, std::size_t count, Status *failure);

// Drops a handle's reference; frees the child when it was the last one of
// a removed child.
void child_release(Kind kind, Child *c);

// Removal: exact values (1 removed, 0 none), partial match, all.
long family_remove(Family *f, const char *const *values, std::size_t count, Status *failure);
long family_remove_matching(Family *f, const mexpo_label_t *match, std::size_t count, Status *failure);
long family_clear(Family *f);

// The scrape's step before writing the family: its idle children removed
// (families with expiry), new children merged into the order, removed ones
// dropped. Returns ok, or kOomScrape with the family as it was.
Status family_prepare_scrape(Family *f, std::int64_t now_ms);

// Makes the one child of a family without labels.
Status family_make_only_child(Family *f);

// Frees every child, table and order of the family (the registry is being
// freed: nothing else runs).
void family_free_members(Family *f);

// A child's ext, made when missing (nullptr when memory runs out). Kind
// histogram stands for every observer.
void *child_ext(Kind kind, Child *c);

// Exemplars replaced while scrapes may read them wait here (they belong to
// no registry).
RetireList &exemplar_retired();

// Frees a child and everything it holds.
void child_free(Kind kind, Child *c);

// The value order of two children of a family (their series texts):
// negative, 0 or positive.
int compare_children(const Family *f, const Child *a, const Child *b);

// The scrape's activity measure of a child (changes whenever it is updated).
std::uint64_t child_activity(const Family *f, const Child *c);

}  // namespace mexpo::metrics

#endif
