// A native histogram child's bucket state: the native-state store of
// native_state.h, behind the few calls the metric objects need.
#ifndef MEXPO_SRC_METRICS_NATIVE_CELL_H
#define MEXPO_SRC_METRICS_NATIVE_CELL_H

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "mexpo.h"
#include "mexpo_metrics.h"

namespace mexpo::metrics {

class NativeCell;
class NativeScratch;

// Checks options as mexpo_register_native_histogram documents.
bool native_options_valid(const mexpo_native_options_t &options);

NativeCell *native_cell_create(const mexpo_native_options_t &options);
void native_cell_free(NativeCell *cell);
void native_cell_observe(NativeCell *cell, double value);

// Scratch for snapshots, one per scrape.
NativeScratch *native_scratch_create();
void native_scratch_free(NativeScratch *scratch);

// The cell's histogram now (resets due at now_ms applied), valid until the
// scratch's next snapshot.
Status native_cell_snapshot(NativeCell *cell, NativeScratch *scratch, std::int64_t now_ms,
                            mexpo_native_histogram_t *out);

}  // namespace mexpo::metrics

#endif
