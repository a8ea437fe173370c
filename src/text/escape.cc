// The label-value escaper offered to callers (mexpo_escape_label_value).
#include <cstring>

#include "text/escape.h"

namespace mexpo {

EscapeOutcome escape_label_value(const char *src, char *dest, std::size_t dest_size, int *escaped) {
    bool measure_only = dest == nullptr || dest_size == 0;
    // A null source counts as an empty text of escaped length 0.
    if (src == nullptr) {
        if (!measure_only) dest[0] = '\0';
        *escaped = 0;
        return EscapeOutcome::kDone;
    }
    std::size_t src_len = std::strlen(src);
    std::size_t escaped_len = scan_escaped(kLabelValueEscapes, src, src_len).escaped_len;
    // Checked even when only measuring, so that the cast to int below cannot overflow.
    if (escaped_len > kMaxEscapedValueLen) return EscapeOutcome::kTooLong;
    if (!measure_only) {
        // One more byte for the NUL: a"b escapes to 4 bytes and needs 5. Either error return
        // leaves dest and *escaped untouched.
        if (dest_size < escaped_len + 1) return EscapeOutcome::kDestTooSmall;
        *write_escaped(dest, kLabelValueEscapes, src, src_len) = '\0';
    }
    *escaped = static_cast<int>(escaped_len);
    return EscapeOutcome::kDone;
}

}  // namespace mexpo
