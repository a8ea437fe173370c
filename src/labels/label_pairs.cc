// Labels given as an array of C string pairs -> the label set. The pairs
// point at the caller's texts, which stay put for the whole call, so nothing
// is copied: values are escaped straight from them while the line is
// written.
#include "labels/label_set.h"

namespace mexpo::detail {

Status label_pairs_read(const mexpo_label_t *labels, std::size_t label_count, label_set_t *set) {
    if (label_count == 0) return {};
    if (labels == nullptr) return msg::kNullLabelArray;
    return label_set_add_texts(set, labels, label_count, kPairLabelMessages);
}

}  // namespace mexpo::detail
