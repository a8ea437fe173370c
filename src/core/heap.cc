/*
 * Holds the single process-wide allocation gate, which starts out null.
 */
#include "core/heap.h"

namespace mexpo {
AllocationGate g_allocation_gate = nullptr;
}
