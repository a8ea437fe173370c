// The registry: its families (an immutable list sorted by name, replaced
// whole at each registration), its collectors, and the list of objects
// waiting for their readers to go.
#ifndef MEXPO_SRC_METRICS_REGISTRY_H
#define MEXPO_SRC_METRICS_REGISTRY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/error.h"
#include "metrics/family.h"
#include "metrics/retire.h"
#include "mexpo_metrics.h"

namespace mexpo::metrics {

struct FamilyList : RetireNode {
    std::size_t n = 0;
    Family **items() { return reinterpret_cast<Family **>(this + 1); }
    Family *const *items() const { return reinterpret_cast<Family *const *>(this + 1); }
};

struct Collector {
    mexpo_collect_fn collect;
    void *user_data;
    void (*destroy)(void *);
};

struct CollectorList : RetireNode {
    std::size_t n = 0;
    Collector *items() { return reinterpret_cast<Collector *>(this + 1); }
};

struct Registry {
    std::mutex registering;
    std::atomic<FamilyList *> families{nullptr};
    std::atomic<CollectorList *> collectors{nullptr};
    RetireList retired;
    // Set by mexpo_registry_free: dropped children go whatever their count.
    bool freeing = false;
};

inline void retire(Family *f, RetireNode *node, void (*reclaim)(RetireNode *)) {
    f->registry->retired.retire(node, reclaim);
}

// Milliseconds since the epoch (CLOCK_REALTIME).
std::int64_t now_ms();

// The kinds' registrations (desc checked as the header lists).
Family *register_family(Registry *r, Kind kind, mexpo_metric_type_t type,
                        const mexpo_family_desc_t *desc, const double *bounds, std::size_t count,
                        const mexpo_native_options_t *native, mexpo_collect_fn collect,
                        void *user_data, void (*destroy)(void *), Status *failure);

Status add_collector(Registry *r, mexpo_collect_fn collect, void *user_data, void (*destroy)(void *));

Status registry_write(Registry *r, mexpo_buffer_t *buffer);

void registry_free(Registry *r);

// The process metrics' families (process.cc).
Status register_process_metrics(Registry *r);

}  // namespace mexpo::metrics

#endif
