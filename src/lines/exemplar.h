// Exemplars of counters and buckets: checked in every format, rendered by
// the formats that write them (OpenMetrics, protobuf) before the series is
// written, into the exposition buffer's scratch room.
#ifndef MEXPO_SRC_LINES_EXEMPLAR_H
#define MEXPO_SRC_LINES_EXEMPLAR_H

#include <string>

#include "core/error.h"
#include "formats/format.h"
#include "labels/label_set.h"
#include "mexpo.h"

namespace mexpo {

// Checks an exemplar (labels as a line's, then at most 128 code points of
// names and values, no '}' in a value, a value not above `bound`), its
// labels read into *labels.
Status check_exemplar_fields(const mexpo_exemplar_t &exemplar, double bound, label_set_t *labels);

// check_exemplar_fields and, when render is given, appends the format's
// rendering of the exemplar.
Status check_exemplar(const mexpo_exemplar_t &exemplar, double bound, const BufferStyle &style,
                      std::string *render);

// Where a call's exemplars are rendered: the exposition buffer's scratch
// text, emptied, when the format writes exemplars; null otherwise.
inline std::string *exemplar_render(const BufferStyle &style) {
    if (style.exposition == nullptr || style.format.render_exemplar == nullptr) return nullptr;
    style.exposition->scratch_text.clear();
    return &style.exposition->scratch_text;
}

}  // namespace mexpo

#endif
