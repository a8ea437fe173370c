// What every line writer shares: the checks a line starts with, and the one
// way a described line reaches the buffer (measure, reserve once, write,
// commit), so a refused or failed call leaves the buffer exactly as it was.
#ifndef MEXPO_SRC_LINES_LINE_H
#define MEXPO_SRC_LINES_LINE_H

#include <cstddef>

#include "core/buffer.h"
#include "core/error.h"
#include "core/sink.h"
#include "mexpo.h"
#include "text/names.h"

namespace mexpo {

// The checks every line starts with: a buffer, then a valid metric name,
// whose length goes to *name_len.
inline Status check_buffer_and_name(const mexpo_buffer_t *buffer, const char *name,
                                    Message invalid_name, std::size_t *name_len) {
    if (buffer == nullptr) return msg::kNullBuffer;
    if (!is_valid_metric_name(name, name_len)) return invalid_name;
    return {};
}

// Appends what describe(out) puts, all of it or nothing: describe runs once
// over a Measure for the room, once over a Write into that room.
template <typename Describe>
Status append_described(mexpo_buffer_t *buffer, Describe &&describe) {
    Measure measure;
    describe(measure);
    Status failure;
    char *room = buffer_reserve(buffer, measure.size(), &failure);
    if (room == nullptr) return failure;
    Write write(room);
    describe(write);
    buffer_commit(buffer, write.end());
    return {};
}

}  // namespace mexpo

#endif
