/*
 * Holds one table of words, suffixes and rules per output format, and the functions that turn
 * bounds, sample values and timestamps into text. The tables' rows are picked by metric type,
 * after kept_type has replaced a type the format lacks by the one it is kept as. The bound
 * formatter is reached through the table's bound_text pointer. The number formatters write into
 * the caller's array without a terminating null and return the length, so the caller must supply
 * the room and use that length.
 */
#include "lines/vocabulary.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mexpo {

namespace {
// The count is 1, not 0: the empty suffix stands for a sample under the family's own name.
constexpr TypeSuffixes kBare{{""}, 1, ""};
}  // namespace

// The type words and the suffix rows are both indexed by type_index, so their order must stay that
// of the enumeration in each of the three tables.
const Vocabulary kTextVocabulary{
    MEXPO_FORMAT_TEXT,
    {"untyped", "counter", "gauge", "histogram", "summary", "gauge", "gauge", "histogram"},
    kHelpEscapes,
    {
        kBare,                                             // untyped
        kBare,                                             // counter: named with _total by the caller
        kBare,                                             // gauge
        {{"_bucket", "_sum", "_count"}, 3, ""},            // histogram
        {{"", "_sum", "_count"}, 3, ""},                   // summary
        kBare,                                             // info, written as a gauge
        kBare,                                             // stateset, written as a gauge
        {{"_bucket", "_sum", "_count"}, 3, ""},            // gaugehistogram, written as a histogram
    },
    format_bound_text,
    false,
};

// The counter's row strips "_total" from the metadata: samples of jobs_total belong to the family
// jobs.
const Vocabulary kOpenMetricsVocabulary{
    MEXPO_FORMAT_OPENMETRICS,
    {"unknown", "counter", "gauge", "histogram", "summary", "info", "stateset", "gaugehistogram"},
    kOpenMetricsHelpEscapes,
    {
        kBare,
        {{"_total", "_created"}, 2, "_total"},
        kBare,
        {{"_bucket", "_sum", "_count", "_created"}, 4, ""},
        {{"", "_sum", "_count", "_created"}, 4, ""},
        {{"_info"}, 1, "_info"},
        kBare,
        {{"_bucket", "_gsum", "_gcount"}, 3, ""},
    },
    format_bound_openmetrics,
    true,
};

const Vocabulary kProtobufVocabulary{
    MEXPO_FORMAT_PROTOBUF,
    {"untyped", "counter", "gauge", "histogram", "summary", "gauge", "gauge", "gaugehistogram"},
    kHelpEscapes,
    {
        kBare,
        kBare,
        kBare,
        {{"_bucket", "_sum", "_count"}, 3, ""},
        {{"", "_sum", "_count"}, 3, ""},
        kBare,
        kBare,
        {{"_bucket", "_sum", "_count"}, 3, ""},
    },
    // Bounds are written as doubles: distinct ones stay distinct, as in
    // OpenMetrics' shortest texts.
    format_bound_openmetrics,
    false,
};

// Going through type_index first turns a value outside the enumeration into untyped, so the result
// can index the tables.
mexpo_metric_type_t Vocabulary::kept_type(mexpo_metric_type_t metric_type) const {
    auto type = static_cast<mexpo_metric_type_t>(type_index(metric_type));
    if (openmetrics) return type;
    switch (type) {
        case MEXPO_METRIC_INFO:
        case MEXPO_METRIC_STATESET: return MEXPO_METRIC_GAUGE;
        case MEXPO_METRIC_GAUGEHISTOGRAM:
            return format == MEXPO_FORMAT_PROTOBUF ? type : MEXPO_METRIC_HISTOGRAM;
        default: return type;
    }
}

std::size_t format_bound_openmetrics(double value, char *out) {
    value += 0.0;  // -0 is 0
    char digits[kMaxNumberTextLen];
    char *p = digits;
    // Shortest digits in scientific form: d[.ddd]e[+-]XX
    char *end = std::to_chars(digits, digits + sizeof digits, std::fabs(value),
                              std::chars_format::scientific)
                    .ptr;
    // The value must be finite: the texts "inf" and "nan" hold no 'e' to find.
    const char *e = static_cast<const char *>(std::memchr(digits, 'e', static_cast<std::size_t>(end - digits)));
    int exponent = 0;
    // Starts 2 past the 'e' to skip the exponent's sign, which to_chars always writes.
    for (const char *d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    // The significant digits without the point.
    char sig[20];
    // Shortest digits of a double number at most 17, so they fit in sig.
    std::size_t n = 0;
    for (p = digits; p < e; ++p) {
        if (*p != '.') sig[n++] = *p;
    }
    char *o = out;
    if (value < 0) *o++ = '-';
    // Plain notation covers exponents -4 to 5: 0.0001 and 100000.0 stay plain, while 0.00001
    // becomes 1e-05 and 1000000 becomes 1e+06.
    if (exponent < -4 || exponent >= 6) {
        *o++ = sig[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, sig + 1, n - 1);
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
        // Pads the exponent to two digits; one of three, as in 1e+100, is written whole.
        if (magnitude < 10) *o++ = '0';
        o = std::to_chars(o, o + 4, magnitude).ptr;
        return static_cast<std::size_t>(o - out);
    }
    if (exponent < 0) {  // 0.000ddd
        *o++ = '0';
        *o++ = '.';
        // The zeros between the point and the first digit are one fewer than the exponent's size:
        // 0.0025 has exponent -3 and digits "25", so two zeros give 0.0025.
        for (int i = -1; i > exponent; --i) *o++ = '0';
        std::memcpy(o, sig, n);
        return static_cast<std::size_t>(o + n - out);
    }
    // Digits before the point: 250 has exponent 2, so 3 of them, and its digits "25" are filled up
    // with one zero to 250.0. Zero has the single digit "0" and becomes 0.0.
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (n <= whole) {  // ddd000.0
        std::memcpy(o, sig, n);
        o += n;
        for (std::size_t i = n; i < whole; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
        return static_cast<std::size_t>(o - out);
    }
    // 12.5 has digits "125" and exponent 1: two go before the point and the rest after it.
    std::memcpy(o, sig, whole);  // ddd.ddd
    o += whole;
    *o++ = '.';
    std::memcpy(o, sig + whole, n - whole);
    return static_cast<std::size_t>(o + (n - whole) - out);
}

std::size_t format_exact_value(double value, char *out) {
    // A length of 0 means the value is not a special one, and to_chars writes it.
    if (std::size_t length = format_special_value(value, out)) return length;
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxNumberTextLen, value).ptr - out);
}

std::size_t format_seconds(std::int64_t milliseconds, char *out) {
    std::int64_t seconds = milliseconds / 1000;
    auto fraction = static_cast<unsigned>(milliseconds % 1000);  // callers give only positive times
    char *o = std::to_chars(out, out + kMaxNumberTextLen, seconds).ptr;
    // Trailing zeros are dropped but leading ones kept: 1050 ms leaves fraction 50 and gives 1.05,
    // and 1005 ms gives 1.005.
    if (fraction != 0) {
        *o++ = '.';
        *o++ = static_cast<char>('0' + fraction / 100);
        if (fraction % 100 != 0) {
            *o++ = static_cast<char>('0' + fraction / 10 % 10);
            if (fraction % 10 != 0) *o++ = static_cast<char>('0' + fraction % 10);
        }
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace mexpo
