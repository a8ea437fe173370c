/*
 * Casts opaque cell and scratch handles to NativeState and NativeSnapshot and forwards each call.
 * Options are converted first, and creation checks them again.
 */
#include "metrics/native_cell.h"

#include <new>

#include "metrics/native_state.h"

namespace mexpo::metrics {

namespace {

NativeOptions native_options_of(const mexpo_native_options_t &o) {
    NativeOptions n;
    n.bucket_factor = o.bucket_factor;
    n.zero_threshold = o.zero_threshold;
    n.max_buckets = o.max_buckets;
    n.min_reset_ms = o.min_reset_ms;
    n.max_zero_threshold = o.max_zero_threshold;
    n.reset_interval_ms = o.reset_interval_ms;
    return n;
}

// A cell is the native state itself, a scratch its snapshot scratch.
NativeState *state(NativeCell *c) { return reinterpret_cast<NativeState *>(c); }

}  // namespace

bool native_options_valid(const mexpo_native_options_t &options) {
    return NativeState::check(native_options_of(options)).ok();
}

// Null means either rejected options or no memory; native_options_valid tells the two apart.
NativeCell *native_cell_create(const mexpo_native_options_t &options) {
    Status failure;
    return reinterpret_cast<NativeCell *>(NativeState::create(native_options_of(options), &failure));
}

// The destructor takes no lock, so no thread may still be observing or snapshotting.
void native_cell_free(NativeCell *cell) { delete state(cell); }

void native_cell_observe(NativeCell *cell, double value) { state(cell)->observe(value); }


NativeScratch *native_scratch_create() {
    return reinterpret_cast<NativeScratch *>(new (std::nothrow) NativeSnapshot);
}

void native_scratch_free(NativeScratch *scratch) { delete reinterpret_cast<NativeSnapshot *>(scratch); }

// The arrays in out belong to the scratch, so freeing it also ends their validity.
Status native_cell_snapshot(NativeCell *cell, NativeScratch *scratch, std::int64_t /*now_ms*/,
                            mexpo_native_histogram_t *out) {
    // Resets are timed on the state's own clock.
    Status s = state(cell)->snapshot(reinterpret_cast<NativeSnapshot *>(scratch), native_clock_ms(), out);
    // Running out of memory here leaves out unwritten, but counts already folded stay in the
    // totals for the next scrape.
    return s.code() == MEXPO_ERROR_OOM_NATIVE_STATE ? Status(msg::kOomScrape) : s;
}

}  // namespace mexpo::metrics
