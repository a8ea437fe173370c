// A scrape's writing of families and their children, through the public
// emit calls only (mexpo.h): one function per kind of child.
#ifndef MEXPO_SRC_METRICS_WRITE_H
#define MEXPO_SRC_METRICS_WRITE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "metrics/family.h"
#include "metrics/native_cell.h"
#include "mexpo.h"

namespace mexpo::metrics {

// What one scrape reuses from child to child; allocations fail as
// kOomScrape.
struct WriteScratch {
    std::vector<std::uint64_t> counts, tmp;
    std::vector<const mexpo_exemplar_t *> exemplars;
    NativeScratch *native = nullptr;
    std::int64_t now_ms = 0;
    ~WriteScratch() { native_scratch_free(native); }
};

// The status of a failed emit call: the buffer's own message.
Status emit_failure(const mexpo_buffer_t *buffer);

// Runs a collector: ok, the message of the emit call it failed on, or
// "collector failed" when it returned -1 of its own.
Status run_collector(mexpo_collect_fn collect, void *user_data, mexpo_buffer_t *buffer);

// Writes one family whole (nothing for a family with no child).
Status write_family(Family *f, mexpo_buffer_t *buffer, WriteScratch &scratch);

// Reads a counter's value (the cells added up).
double counter_value(const CounterChild *c);

// Reads an observer's counts (shape->slots of them, per bucket, not
// cumulative) and sum, adding every shard.
void observer_read(const ObserverChild *c, std::uint64_t *counts, double *sum, std::uint64_t *tmp);

}  // namespace mexpo::metrics

#endif
