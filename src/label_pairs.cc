// Labels given as an array of C string pairs -> the label set. The pairs
// point at the caller's texts, which stay put for the whole call, so nothing
// is copied: values are escaped straight from them while the line is
// written.
#include <cstdint>
#include <cstring>

#include "error.h"
#include "labels.h"

namespace mexpo::detail {

namespace {

// Whether any of the n bytes at text is a backslash, quote or line feed,
// tested eight bytes at a time: a byte equal to c leaves a zero byte in
// word ^ (c in every byte), which (x - 0x01..) & ~x & 0x80.. detects.
inline bool needs_escaping(const char *text, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = kOnes * 0x80;
    auto to_escape = [](std::uint64_t word) {
        std::uint64_t a = word ^ (kOnes * '\\'), b = word ^ (kOnes * '"'), c = word ^ (kOnes * '\n');
        return ((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((c - kOnes) & ~c);
    };
    std::uint64_t found = 0;
    if (n >= 8) {
        std::uint64_t word;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&word, text + i, 8);
            found |= to_escape(word);
        }
        std::memcpy(&word, text + n - 8, 8);  // the last bytes, overlapping the ones before
        found |= to_escape(word);
    } else if (n >= 4) {
        std::uint32_t head, tail;  // overlapping: together they cover every byte
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + n - 4, 4);
        found = to_escape(head | std::uint64_t{tail} << 32);
    } else if (n > 0) {
        // Bytes 0, n/2 and n-1 are all of them; the zero padding is no byte to escape.
        auto byte = [text](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(text[i])}; };
        found = to_escape(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    }
    return (found & kHighs) != 0;
}

// Most values need no escaping; they are then plain and are copied as they
// are, with no further look at their bytes.
inline ValueForm value_form(const char *value, std::size_t length) {
    return needs_escaping(value, length) ? ValueForm::kDecoded : ValueForm::kPlain;
}

}  // namespace

int label_pairs_read(const mexpo_label_t *labels, std::size_t label_count, label_set_t *set) {
    if (label_count == 0) return 0;
    if (labels == nullptr) {
        set_error(msg::kNullLabelArray);
        return -1;
    }
    for (std::size_t i = 0; i < label_count; ++i) {
        // A NULL name stays empty, which the name rule refuses in its turn,
        // so the first pair at fault still decides the message.
        const char *name = labels[i].name != nullptr ? labels[i].name : "";
        const char *value = labels[i].value != nullptr ? labels[i].value : "";
        std::size_t name_len = std::strlen(name);
        std::size_t value_len = std::strlen(value);
        ValueForm form = value_form(value, value_len);
        // Measured first and stored in one go: the pair is written once.
        label_pair_t &pair = *label_set_add(set);
        pair.name = name;
        pair.name_len = name_len;
        pair.value = value;
        pair.value_len = value_len;
        pair.form = form;
    }
    return 0;
}

}  // namespace mexpo::detail
