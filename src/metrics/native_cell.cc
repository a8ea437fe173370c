#include "metrics/native_cell.h"

#include <cmath>

#if __has_include("metrics/native_state.h")
#define MEXPO_HAVE_NATIVE_STATE 1
#include "metrics/native_state.h"
#else
#define MEXPO_HAVE_NATIVE_STATE 0
#endif

namespace mexpo::metrics {

bool native_options_valid(const mexpo_native_options_t &o) {
    return o.bucket_factor > 1 && std::isfinite(o.bucket_factor) && o.zero_threshold >= 0 &&
           std::isfinite(o.zero_threshold) && o.min_reset_ms >= 0 && o.reset_interval_ms >= 0 &&
           std::isfinite(o.max_zero_threshold) &&
           (o.max_zero_threshold == 0 || o.max_zero_threshold >= o.zero_threshold);
}

#if !MEXPO_HAVE_NATIVE_STATE

bool native_available() { return false; }
NativeCell *native_cell_create(const mexpo_native_options_t &) { return nullptr; }
void native_cell_free(NativeCell *) {}
void native_cell_observe(NativeCell *, double) {}
std::size_t native_cell_memory(const NativeCell *) { return 0; }
NativeScratch *native_scratch_create() { return nullptr; }
void native_scratch_free(NativeScratch *) {}
Status native_cell_snapshot(NativeCell *, NativeScratch *, std::int64_t, mexpo_native_histogram_t *) {
    return msg::kInternal;
}

#endif

}  // namespace mexpo::metrics
