#include "writer.h"

#include <climits>
#include <cstring>

#include "buffer.h"
#include "error.h"
#include "labels.h"
#include "text.h"

namespace mexpo {

namespace {

const char *type_word(mexpo_metric_type_t metric_type, std::size_t *length) {
    static const char *const kWords[] = {"untyped", "counter", "gauge", "histogram", "summary"};
    static const std::size_t kLengths[] = {7, 7, 5, 9, 7};
    // Any value outside the enumeration, negative ones included, is untyped.
    auto index = static_cast<unsigned>(metric_type);
    if (index > 4) index = 0;
    *length = kLengths[index];
    return kWords[index];
}

// The tests every line starts with: a buffer, then a valid metric name.
bool check_buffer_and_name(const mexpo_buffer_t *buffer, const char *name,
                           const char *invalid_name_message, std::size_t *name_len) {
    if (buffer == nullptr) {
        set_error(msg::kNullBuffer);
        return false;
    }
    if (!is_valid_metric_name(name, name_len)) {
        set_error(invalid_name_message);
        return false;
    }
    return true;
}

}  // namespace

int emit_sample(mexpo_buffer_t *buffer, const char *name, const char *labels_json, double value,
                std::int64_t timestamp_ms) {
    std::size_t name_len;
    if (!check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len)) return -1;
    label_set_t labels;
    if (label_set_parse(labels_json, &labels) != 0) return -1;

    char value_text[kNumberTextSize];
    std::size_t value_len = format_sample_value(value, value_text);
    char timestamp_text[kNumberTextSize];
    std::size_t timestamp_len = timestamp_ms > 0 ? format_integer(timestamp_ms, timestamp_text) : 0;

    // name{labels} value[ timestamp]\n
    std::size_t line_len = name_len + labels.block_len + 1 + value_len +
                           (timestamp_len != 0 ? 1 + timestamp_len : 0) + 1;
    char *out = buf_reserve(buffer, line_len);
    if (out == nullptr) return -1;  // the label set releases itself on every way out
    out = copy_bytes(out, name, name_len);
    out = label_set_append(out, &labels);
    *out++ = ' ';
    out = copy_bytes(out, value_text, value_len);
    if (timestamp_len != 0) {
        *out++ = ' ';
        out = copy_bytes(out, timestamp_text, timestamp_len);
    }
    *out = '\n';
    buf_commit(buffer, line_len);
    return 0;
}

int emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    std::size_t name_len;
    if (!check_buffer_and_name(buffer, name, msg::kInvalidNameHelp, &name_len)) return -1;
    if (help == nullptr) help = "";
    std::size_t help_len = std::strlen(help);
    std::size_t escaped_len = escaped_help_length(help, help_len);

    // # HELP name help\n
    std::size_t line_len = 7 + name_len + 1 + escaped_len + 1;
    char *out = buf_reserve(buffer, line_len);
    if (out == nullptr) return -1;
    out = copy_bytes(out, "# HELP ", 7);
    out = copy_bytes(out, name, name_len);
    *out++ = ' ';
    out = write_escaped_help(out, help, help_len);
    *out = '\n';
    buf_commit(buffer, line_len);
    return 0;
}

int emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type) {
    std::size_t name_len;
    if (!check_buffer_and_name(buffer, name, msg::kInvalidNameType, &name_len)) return -1;
    std::size_t word_len;
    const char *word = type_word(metric_type, &word_len);

    // # TYPE name word\n
    std::size_t line_len = 7 + name_len + 1 + word_len + 1;
    char *out = buf_reserve(buffer, line_len);
    if (out == nullptr) return -1;
    out = copy_bytes(out, "# TYPE ", 7);
    out = copy_bytes(out, name, name_len);
    *out++ = ' ';
    out = copy_bytes(out, word, word_len);
    *out = '\n';
    buf_commit(buffer, line_len);
    return 0;
}

int emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help,
                const char *labels_json, double value, mexpo_metric_type_t metric_type) {
    if (buffer == nullptr || name == nullptr) {
        set_error(msg::kNullBufferOrName);
        return -1;
    }
    // Lines already written stay when a later step fails; each step on its
    // own appends a whole line or nothing.
    if (help != nullptr && help[0] != '\0' && emit_help(buffer, name, help) != 0) return -1;
    if (emit_type(buffer, name, metric_type) != 0) return -1;
    return emit_sample(buffer, name, labels_json, value, 0);
}

int escape_label_value(const char *src, char *dest, std::size_t dest_size) {
    bool measure_only = dest == nullptr || dest_size == 0;
    if (src == nullptr) {
        if (!measure_only) dest[0] = '\0';
        return 0;
    }
    std::size_t src_len = std::strlen(src);
    std::size_t escaped_len = escaped_label_value_length(src, src_len);
    if (escaped_len > static_cast<std::size_t>(INT_MAX)) {
        set_error(msg::kEscapedValueTooLong);
        return -1;
    }
    if (measure_only) return static_cast<int>(escaped_len);
    if (dest_size < escaped_len + 1) {
        set_error(msg::kEscapeDestTooSmall);
        return -1;
    }
    char *end = write_escaped_label_value(dest, src, src_len);
    *end = '\0';
    return static_cast<int>(escaped_len);
}

}  // namespace mexpo
