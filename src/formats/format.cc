/*
 * Turns a format number into its table and builds a buffer's exposition state around it. Creation
 * checks format and flags before allocating, then hands the state to buffer_create; from there
 * style_of() finds the table through the buffer.
 */
#include "formats/format.h"

#include <new>

namespace mexpo {

// The table's rules must not be null, since families keeps a reference to them; a line buffer's
// table cannot serve here.
Exposition::Exposition(const Format &format_table, unsigned flags)
    : format(format_table), exact_values((flags & MEXPO_EXACT_VALUES) != 0), families(*format_table.rules) {}

void Exposition::reset() noexcept {
    finished = false;
    frame = {};
    families.reset();
}

const Format *format_table(mexpo_format_t format) {
    switch (format) {
        case MEXPO_FORMAT_TEXT: return &kTextFormat;
        case MEXPO_FORMAT_OPENMETRICS: return &kOpenMetricsFormat;
        case MEXPO_FORMAT_PROTOBUF: return &kProtobufFormat;
        default: return nullptr;
    }
}

// The first form found in this order wins, so a second format with a different form would go
// unused.
const BinaryLabelsForm *series_binary_labels_form() {
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF}) {
        if (const BinaryLabelsForm *form = format_table(format)->binary_labels) return form;
    }
    return nullptr;
}

mexpo_buffer_t *exposition_buffer_create(std::size_t initial_capacity, mexpo_format_t format,
                                         unsigned flags, Status *failure) {
    const Format *table = format_table(format);
    if (table == nullptr || (flags & ~MEXPO_EXACT_VALUES) != 0) {
        *failure = msg::kInvalidFormat;
        return nullptr;
    }
    auto *exposition = new (std::nothrow) Exposition(*table, flags);
    if (exposition == nullptr) {
        *failure = msg::kAllocBufferStruct;
        return nullptr;
    }
    return buffer_create(initial_capacity, exposition, failure);
}

mexpo_format_t buffer_format(const mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return MEXPO_FORMAT_TEXT;
    // A buffer without an exposition yields kLineFormat's id.
    return style_of(buffer).format.id;
}

}  // namespace mexpo
