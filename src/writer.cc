#include "writer.h"

#include <climits>
#include <cmath>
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

namespace {

// name{labels} value[ timestamp]\n, for a label set that passed its checks.
int write_sample(mexpo_buffer_t *buffer, const char *name, std::size_t name_len,
                 const label_set_t &labels, double value, std::int64_t timestamp_ms) {
    char value_text[kNumberTextSize];
    std::size_t value_len = format_sample_value(value, value_text);
    char timestamp_text[kNumberTextSize];
    std::size_t timestamp_len = timestamp_ms > 0 ? format_integer(timestamp_ms, timestamp_text) : 0;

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

// ---- Histogram and summary series -----------------------------------------
//
// A series is several lines written in one go. Their number texts are
// formatted while writing, so the room reserved is an upper bound that every
// number text fits: 21 bytes for a 14-digit real ("-1.2345678901234e-308")
// or a special value, 20 for an unsigned 64-bit count. Only the bytes
// written are committed.
constexpr std::size_t kMaxRealLen = 21;
constexpr std::size_t kMaxCountLen = 20;

// A bound or rank as the le/quantile text. -0 prints as "0": equal numbers
// must give one text, or one series would be split in two.
std::size_t format_rank(double value, char *out) { return format_real(value + 0.0, out); }

// name<suffix>{labels,extra="<extra value>"} <value>\n
char *write_line_with(char *out, const char *name, std::size_t name_len, const char *suffix,
                      std::size_t suffix_len, const label_set_t &labels, const char *extra_name,
                      std::size_t extra_name_len, const char *extra_value,
                      std::size_t extra_value_len, const char *value, std::size_t value_len) {
    out = copy_bytes(out, name, name_len);
    out = copy_bytes(out, suffix, suffix_len);
    out = label_set_append_with(out, &labels, extra_name, extra_name_len, extra_value,
                                extra_value_len);
    *out++ = ' ';
    out = copy_bytes(out, value, value_len);
    *out++ = '\n';
    return out;
}

// name<suffix>{labels} <value>\n
char *write_line(char *out, const char *name, std::size_t name_len, const char *suffix,
                 std::size_t suffix_len, const label_set_t &labels, const char *value,
                 std::size_t value_len) {
    out = copy_bytes(out, name, name_len);
    out = copy_bytes(out, suffix, suffix_len);
    out = label_set_append(out, &labels);
    *out++ = ' ';
    out = copy_bytes(out, value, value_len);
    *out++ = '\n';
    return out;
}

// Reserves the room of a whole series: `lines` lines of at most `per_line`
// bytes, then _sum and _count. Null (message stored) when it cannot be had;
// a size too large even to express is refused as no heap could satisfy it.
char *reserve_series(mexpo_buffer_t *buffer, std::size_t lines, std::size_t per_line,
                     std::size_t name_len, const label_set_t &labels) {
    // name_sum{labels} sum\n and name_count{labels} count\n
    std::size_t sum_count = (name_len + 4 + labels.block_len + 1 + kMaxRealLen + 1) +
                            (name_len + 6 + labels.block_len + 1 + kMaxCountLen + 1);
    std::size_t room;
    if (__builtin_mul_overflow(lines, per_line, &room) ||
        __builtin_add_overflow(room, sum_count, &room)) {
        set_error(msg::kExpandBuffer);
        return nullptr;
    }
    return buf_reserve(buffer, room);
}

char *write_sum_count(char *out, const char *name, std::size_t name_len,
                      const label_set_t &labels, double sum, std::uint64_t count) {
    char text[kNumberTextSize];
    out = write_line(out, name, name_len, "_sum", 4, labels, text, format_sample_value(sum, text));
    return write_line(out, name, name_len, "_count", 6, labels, text, format_integer(count, text));
}

bool check_histogram(const mexpo_histogram_t *histogram) {
    if (histogram == nullptr ||
        (histogram->bucket_count > 0 &&
         (histogram->upper_bounds == nullptr || histogram->cumulative_counts == nullptr))) {
        set_error(msg::kNullHistogram);
        return false;
    }
    const double *bounds = histogram->upper_bounds;
    for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
        // !(a < b) also catches NaN; the +Inf bucket is always written
        // by the library, so no bound may be infinite.
        if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
            set_error(msg::kInvalidBounds);
            return false;
        }
    }
    const std::uint64_t *counts = histogram->cumulative_counts;
    for (std::size_t i = 1; i < histogram->bucket_count; ++i) {
        if (counts[i] < counts[i - 1]) {
            set_error(msg::kCountsDecrease);
            return false;
        }
    }
    if (histogram->bucket_count > 0 && histogram->count < counts[histogram->bucket_count - 1]) {
        set_error(msg::kCountsDecrease);
        return false;
    }
    return true;
}

bool check_summary(const mexpo_summary_t *summary) {
    if (summary == nullptr || (summary->quantile_count > 0 &&
                               (summary->quantiles == nullptr || summary->values == nullptr))) {
        set_error(msg::kNullSummary);
        return false;
    }
    const double *ranks = summary->quantiles;
    for (std::size_t i = 0; i < summary->quantile_count; ++i) {
        // Written so that NaN fails every comparison.
        if (!(ranks[i] >= 0.0 && ranks[i] <= 1.0) || (i > 0 && !(ranks[i - 1] < ranks[i]))) {
            set_error(msg::kInvalidQuantiles);
            return false;
        }
    }
    return true;
}

// The checks every series starts with: buffer, name, then the labels, none
// of which may take the name the library writes itself.
bool check_series_start(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                        const char *reserved, std::size_t reserved_len,
                        const char *reserved_message, std::size_t *name_len,
                        label_set_t *labels) {
    if (!check_buffer_and_name(buffer, name, msg::kInvalidName, name_len)) return false;
    if (label_set_fill(input, labels) != 0) return false;
    if (label_set_has(labels, reserved, reserved_len)) {
        set_error(reserved_message);
        return false;
    }
    return true;
}

}  // namespace

int emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                double value, std::int64_t timestamp_ms) {
    std::size_t name_len;
    if (!check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len)) return -1;
    label_set_t labels;
    if (label_set_fill(input, &labels) != 0) return -1;
    return write_sample(buffer, name, name_len, labels, value, timestamp_ms);
}

int emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                   const mexpo_histogram_t *histogram) {
    std::size_t name_len;
    label_set_t labels;
    if (!check_series_start(buffer, name, input, "le", 2, msg::kReservedLe, &name_len, &labels) ||
        !check_histogram(histogram))
        return -1;

    // One name_bucket{...,le="bound"} count line per bound and one for +Inf,
    // then _sum and _count.
    std::size_t bucket_line = name_len + 7 + label_block_len_with(&labels, 2, kMaxRealLen) + 1 +
                              kMaxCountLen + 1;
    char *start = reserve_series(buffer, histogram->bucket_count + 1, bucket_line, name_len, labels);
    if (start == nullptr) return -1;

    char *out = start;
    char bound[kNumberTextSize];
    char count[kNumberTextSize];
    for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
        out = write_line_with(out, name, name_len, "_bucket", 7, labels, "le", 2, bound,
                              format_rank(histogram->upper_bounds[i], bound), count,
                              format_integer(histogram->cumulative_counts[i], count));
    }
    out = write_line_with(out, name, name_len, "_bucket", 7, labels, "le", 2, "+Inf", 4, count,
                          format_integer(histogram->count, count));
    out = write_sum_count(out, name, name_len, labels, histogram->sum, histogram->count);
    buf_commit(buffer, static_cast<std::size_t>(out - start));
    return 0;
}

int emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                 const mexpo_summary_t *summary) {
    std::size_t name_len;
    label_set_t labels;
    if (!check_series_start(buffer, name, input, "quantile", 8, msg::kReservedQuantile,
                            &name_len, &labels) ||
        !check_summary(summary))
        return -1;

    // One name{...,quantile="rank"} value line per rank, then _sum and _count.
    std::size_t quantile_line =
        name_len + label_block_len_with(&labels, 8, kMaxRealLen) + 1 + kMaxRealLen + 1;
    char *start = reserve_series(buffer, summary->quantile_count, quantile_line, name_len, labels);
    if (start == nullptr) return -1;

    char *out = start;
    char rank[kNumberTextSize];
    char value[kNumberTextSize];
    for (std::size_t i = 0; i < summary->quantile_count; ++i) {
        out = write_line_with(out, name, name_len, "", 0, labels, "quantile", 8, rank,
                              format_rank(summary->quantiles[i], rank), value,
                              format_sample_value(summary->values[i], value));
    }
    out = write_sum_count(out, name, name_len, labels, summary->sum, summary->count);
    buf_commit(buffer, static_cast<std::size_t>(out - start));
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
                const label_input_t &labels, double value, mexpo_metric_type_t metric_type) {
    if (buffer == nullptr || name == nullptr) {
        set_error(msg::kNullBufferOrName);
        return -1;
    }
    // Lines already written stay when a later step fails; each step on its
    // own appends a whole line or nothing.
    if (help != nullptr && help[0] != '\0' && emit_help(buffer, name, help) != 0) return -1;
    if (emit_type(buffer, name, metric_type) != 0) return -1;
    return emit_sample(buffer, name, labels, value, 0);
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
