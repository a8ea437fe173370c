#include "labels.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "error.h"
#include "heap.h"
#include "text.h"

namespace mexpo {

namespace {

inline bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char *skip_json_blanks(const char *p) {
    while (is_json_blank(*p)) ++p;
    return p;
}

// Bytes that stand for themselves inside a JSON string and need no escaping
// in a label value: printable ASCII and DEL, but for the quote and backslash.
struct PlainStringBytes {
    bool plain[256] = {};
    constexpr PlainStringBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr PlainStringBytes kPlainStringBytes{};

inline bool is_plain_string_byte(char c) { return kPlainStringBytes.plain[static_cast<unsigned char>(c)]; }

// Whether the NUL-terminated text at p begins with `word`. Stops at the
// first difference, so it never reads past the text's NUL.
inline bool starts_with(const char *p, const char *word) {
    for (; *word != '\0'; ++p, ++word) {
        if (*p != *word) return false;
    }
    return true;
}

// ---- Values still in JSON string form ------------------------------------
//
// The fast scanner leaves short escapes in place; these turn "\t" into a
// tab, "\"" into \" and so on while the line is written, saving a copy.

inline std::size_t json_escaped_value_length(const char *text, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i, ++out) {
        if (text[i] != '\\') continue;
        char e = text[++i];
        out += (e == '"') | (e == '\\') | (e == 'n');  // these stay two bytes
    }
    return out;
}

inline char *write_json_escaped_value(char *out, const char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        switch (text[++i]) {
            case '"': *out++ = '\\'; *out++ = '"'; break;
            case '\\': *out++ = '\\'; *out++ = '\\'; break;
            case 'n': *out++ = '\\'; *out++ = 'n'; break;
            case '/': *out++ = '/'; break;
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'r': *out++ = '\r'; break;
            default: *out++ = '\t'; break;  // 't', the only one left
        }
    }
    return out;
}

// ---- Checks on the whole set ---------------------------------------------

std::uint64_t name_sort_key(const char *name, std::size_t length) {
    if (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, name, 8);
        return __builtin_bswap64(word);  // little-endian load -> big-endian order
    }
    // Built in registers: going through a stack copy stalls the load.
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < length; ++i) {
        key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
    return key;
}

// Per member in document order: the name rule, then the value's room in the
// line. The first member at fault decides the message.
int check_members(label_set_t *set) {
    for (std::size_t i = 0; i < set->pair_count; ++i) {
        label_pair_t &pair = set->pairs[i];
        if (!is_valid_label_name(pair.name, pair.name_len)) {
            set_error(msg::kInvalidLabelName);
            return -1;
        }
        pair.name_key = name_sort_key(pair.name, pair.name_len);
        switch (pair.form) {
            case ValueForm::kPlain: pair.escaped_len = pair.value_len; break;
            case ValueForm::kJsonEscaped:
                pair.escaped_len = json_escaped_value_length(pair.value, pair.value_len);
                break;
            case ValueForm::kDecoded:
                pair.escaped_len = escaped_label_value_length(pair.value, pair.value_len);
                break;
        }
        // Escaped values are handed around with int sizes (the escaper's
        // result); one that cannot be expressed so is refused.
        if (pair.escaped_len >= static_cast<std::size_t>(INT_MAX)) {
            set_error(msg::kEscapedValueTooLong);
            return -1;
        }
    }
    return 0;
}

struct PairLess {
    bool operator()(const label_pair_t &a, const label_pair_t &b) const {
        return label_pair_cmp(a, b) < 0;
    }
};

// Many labels: sort small (key, index) entries instead of the pairs, which
// are several times larger, then move each pair once to its place.
void sort_many_pairs(label_pair_t *pairs, std::size_t n) {
    struct Entry {
        std::uint64_t key;
        std::size_t index;
    };
    constexpr std::size_t kOnStack = 256;
    Entry on_stack[kOnStack];
    std::vector<Entry> on_heap;
    Entry *entries = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n);  // may throw std::bad_alloc; the caller reports it
        entries = on_heap.data();
    }
    for (std::size_t i = 0; i < n; ++i) entries[i] = {pairs[i].name_key, i};
    std::sort(entries, entries + n, [pairs](const Entry &a, const Entry &b) {
        if (a.key != b.key) return a.key < b.key;
        return label_pair_cmp(pairs[a.index], pairs[b.index]) < 0;
    });
    // Position i is to receive the pair now at entries[i].index; follow
    // each cycle of that permutation, marking places done as they fill.
    for (std::size_t i = 0; i < n; ++i) {
        if (entries[i].index == i) continue;
        label_pair_t held = pairs[i];
        std::size_t place = i;
        while (entries[place].index != i) {
            std::size_t from = entries[place].index;
            pairs[place] = pairs[from];
            entries[place].index = place;
            place = from;
        }
        pairs[place] = held;
        entries[place].index = place;
    }
}

// Up to this many pairs, insertion sort beats sorting compact entries.
constexpr std::size_t kInsertionSortMax = 8;

void sort_pairs(label_set_t *set) {
    label_pair_t *pairs = set->pairs;
    std::size_t n = set->pair_count;
    PairLess pair_less;
    if (n <= kInsertionSortMax) {
        // Insertion sort: the fastest for the few labels a sample usually
        // has, and linear when the caller already writes them in order.
        for (std::size_t i = 1; i < n; ++i) {
            if (!pair_less(pairs[i], pairs[i - 1])) continue;
            label_pair_t moving = pairs[i];
            std::size_t j = i;
            do {
                pairs[j] = pairs[j - 1];
                --j;
            } while (j > 0 && pair_less(moving, pairs[j - 1]));
            pairs[j] = moving;
        }
        return;
    }
    sort_many_pairs(pairs, n);
}

// Two labels of one name make a line the format's parsers reject.
bool has_duplicate_names(const label_set_t *set) {
    for (std::size_t i = 1; i < set->pair_count; ++i) {
        if (label_pair_cmp(set->pairs[i - 1], set->pairs[i]) == 0) return true;
    }
    return false;
}

std::size_t measure_block(const label_set_t *set) {
    if (set->pair_count == 0) return 0;
    // "{" + "}" + a comma between pairs + per pair: name="value"
    std::size_t length = 2 + (set->pair_count - 1);
    for (std::size_t i = 0; i < set->pair_count; ++i) {
        length += set->pairs[i].name_len + 3 + set->pairs[i].escaped_len;
    }
    return length;
}

}  // namespace

int label_pair_cmp(const label_pair_t &a, const label_pair_t &b) {
    if (a.name_key != b.name_key) return a.name_key < b.name_key ? -1 : 1;
    // Equal keys: both names share their first 8 bytes (or are equal and
    // shorter); names hold no NUL, so the zero padding orders shorter first.
    if (a.name_len > 8 && b.name_len > 8) {
        std::size_t common = (a.name_len < b.name_len ? a.name_len : b.name_len) - 8;
        int c = std::memcmp(a.name + 8, b.name + 8, common);
        if (c != 0) return c;
    }
    return (a.name_len > b.name_len) - (a.name_len < b.name_len);
}

namespace detail {

void label_set_grow(label_set_t *set) {
    // Four times the room each time: few growths for very large sets.
    std::size_t capacity = set->pair_capacity * 4;
    label_pair_t *heap = set->pairs == set->inline_pairs ? nullptr : set->pairs;
    if (capacity > SIZE_MAX / sizeof(label_pair_t)) throw std::bad_alloc();
    auto *grown = static_cast<label_pair_t *>(heap_realloc(heap, capacity * sizeof(label_pair_t)));
    if (grown == nullptr) throw std::bad_alloc();
    if (heap == nullptr) std::memcpy(grown, set->inline_pairs, set->pair_count * sizeof(label_pair_t));
    set->pairs = grown;
    set->pair_capacity = capacity;
}

// A recogniser for the label texts exporters write nearly always: one flat
// object whose names are plain ASCII and whose values are ASCII strings with
// at most the short escapes, integers of up to 18 digits, true, false or null.
// For exactly these texts it produces the members the full reader would;
// at the first byte outside that subset it gives up, and the full reader
// then decides, errors included. The text ends in a NUL, which matches none
// of the expected bytes and so stops every loop.
bool fast_label_scan(const char *text, label_set_t *set) {
    const char *p = text;
    if (*p != '{') return false;
    p = skip_json_blanks(p + 1);
    if (*p == '}') {
        ++p;
    } else {
        for (;;) {
            if (*p != '"') return false;
            label_pair_t &pair = *label_set_add(set);
            pair.name = ++p;
            while (is_plain_string_byte(*p)) ++p;
            if (*p != '"') return false;
            pair.name_len = static_cast<std::size_t>(p - pair.name);
            p = skip_json_blanks(p + 1);
            if (*p != ':') return false;
            p = skip_json_blanks(p + 1);

            char c = *p;
            if (c == '"') {
                pair.value = ++p;
                for (;;) {
                    while (is_plain_string_byte(*p)) ++p;
                    if (*p == '"') break;
                    if (*p != '\\') return false;  // a control byte, non-ASCII, or the NUL
                    char e = p[1];
                    if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                          e == 'r' || e == 't'))
                        return false;
                    pair.form = ValueForm::kJsonEscaped;
                    p += 2;
                }
                pair.value_len = static_cast<std::size_t>(p - pair.value);
                ++p;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                // The literal is its own decimal text, but for "-0", which
                // the reader holds as the signed integer 0.
                const char *start = p;
                if (*p == '-') ++p;
                const char *digits = p;
                while (*p >= '0' && *p <= '9') ++p;
                std::size_t count = static_cast<std::size_t>(p - digits);
                if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
                if (*p == '.' || *p == 'e' || *p == 'E') return false;
                if (p - start == 2 && *start == '-' && *digits == '0') {
                    pair.value = "0";
                    pair.value_len = 1;
                } else {
                    pair.value = start;
                    pair.value_len = static_cast<std::size_t>(p - start);
                }
            } else if (starts_with(p, "true")) {
                pair.value = p;
                pair.value_len = 4;
                p += 4;
            } else if (starts_with(p, "false")) {
                pair.value = p;
                pair.value_len = 5;
                p += 5;
            } else if (starts_with(p, "null")) {
                pair.value = p;
                pair.value_len = 0;
                p += 4;
            } else {
                return false;
            }

            p = skip_json_blanks(p);
            if (*p == ',') {
                p = skip_json_blanks(p + 1);
                continue;
            }
            if (*p != '}') return false;
            ++p;
            break;
        }
    }
    return *skip_json_blanks(p) == '\0';
}

int label_set_finish(label_set_t *set) {
    if (check_members(set) != 0) {
        label_set_free(set);
        return -1;
    }
    sort_pairs(set);
    if (has_duplicate_names(set)) {
        label_set_free(set);
        set_error(msg::kDuplicateLabelName);
        return -1;
    }
    set->block_len = measure_block(set);
    return 0;
}

}  // namespace detail

int label_set_parse(const char *labels_json, label_set_t *set) {
    if (labels_json == nullptr) return 0;
    const char *text = skip_json_blanks(labels_json);
    if (*text == '\0') return 0;
    // The JSON reader would skip a UTF-8 byte-order mark; a label text
    // starting with one is not standard JSON and is refused.
    if (static_cast<unsigned char>(*text) == 0xEF) {
        set_error(msg::kParseLabels);
        return -1;
    }
    try {
        if (!detail::fast_label_scan(text, set)) {
            label_set_free(set);
            if (detail::json_label_read(text, std::strlen(text), set) != 0) {
                label_set_free(set);
                return -1;
            }
        }
        return detail::label_set_finish(set);
    } catch (const std::bad_alloc &) {
        // Only the pair storage can throw here (growing the array, sorting
        // very many pairs); the full reader reports its own failures.
        label_set_free(set);
        set_error(msg::kOomLabelPairs);
        return -1;
    }
}

char *label_set_append(char *out, const label_set_t *set) {
    if (set->pair_count == 0) return out;
    *out++ = '{';
    for (std::size_t i = 0; i < set->pair_count; ++i) {
        const label_pair_t &pair = set->pairs[i];
        if (i != 0) *out++ = ',';
        out = copy_bytes(out, pair.name, pair.name_len);
        *out++ = '=';
        *out++ = '"';
        switch (pair.form) {
            case ValueForm::kPlain: out = copy_bytes(out, pair.value, pair.value_len); break;
            case ValueForm::kJsonEscaped:
                out = write_json_escaped_value(out, pair.value, pair.value_len);
                break;
            case ValueForm::kDecoded:
                out = write_escaped_label_value(out, pair.value, pair.value_len);
                break;
        }
        *out++ = '"';
    }
    *out++ = '}';
    return out;
}

void label_set_free(label_set_t *set) {
    set->pair_count = 0;
    set->block_len = 0;
    // Give the memory back now rather than at the end of the caller's scope.
    if (set->pair_capacity != kInlinePairs) {
        heap_free(set->pairs);
        set->pair_capacity = kInlinePairs;
    }
    set->pairs = set->inline_pairs;
    if (!set->text_storage.empty()) std::string().swap(set->text_storage);
}

label_set_t::~label_set_t() { label_set_free(this); }

}  // namespace mexpo
