// Labels given as an array of C string pairs -> the label set. The pairs
// point at the caller's texts, which stay put for the whole call, so nothing
// is copied: values are escaped straight from them while the line is
// written.
#include "labels/label_set.h"

namespace mexpo::detail {

Status label_pairs_read(const mexpo_label_t *labels, std::size_t label_count, label_set_t *set) {
    if (label_count == 0) return {};
    if (labels == nullptr) return msg::kNullLabelArray;
    for (std::size_t i = 0; i < label_count; ++i) {
        // A NULL name is empty, which the name rule refuses in its turn, so
        // the first pair at fault still decides the message; a NULL value
        // is "".
        const char *name = labels[i].name != nullptr ? labels[i].name : "";
        const char *value = labels[i].value != nullptr ? labels[i].value : "";
        if (Status status = label_set_add_texts(set, name, value, kPairLabelMessages); !status.ok())
            return status;
    }
    return {};
}

}  // namespace mexpo::detail
