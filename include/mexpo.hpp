/*
 * mexpo for C++17: the C interface of mexpo.h with an owning buffer type and
 * exceptions instead of return codes. Header-only; link libmexpo as for C.
 *
 *   mexpo::buffer b;
 *   b.help("http_requests_total", "Requests served.")
 *    .type("http_requests_total", mexpo::metric_type::counter)
 *    .sample("http_requests_total", {{"code", "200"}, {"method", "get"}}, 1027);
 *   std::string_view scrape = b.text();
 *
 *   // A series written on every scrape, prepared once:
 *   const mexpo::series ok("http_requests_total", {{"code", "200"}, {"method", "get"}});
 *   b.sample(ok, 1028);
 *
 * Every method calls one C function and throws mexpo::error when it fails;
 * the buffer is then exactly as that C call left it (for the emit calls:
 * unchanged, except that gauge() and counter() keep the whole HELP and TYPE
 * lines they wrote before a failing sample step). The rules and messages of
 * mexpo.h apply unchanged. The message an error carries is the buffer's own
 * (mexpo_buffer_last_error), so threads that each use their own buffers
 * need no serialising; only a failed construction reads the process-wide
 * mexpo_last_error().
 */
#ifndef MEXPO_HPP
#define MEXPO_HPP

#if !defined(__cplusplus)
#error "mexpo.hpp is the C++ header; C programs include mexpo.h"
#elif __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "mexpo.hpp needs C++17 or later: compile with -std=c++17 (CMake: link mexpo::mexpo, which asks for C++17)"
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mexpo.h"

namespace mexpo {

/* A failed call. what() is the library's fixed message (mexpo.h lists them),
 * copied when the error is made, so later calls do not change it; code() is
 * its mexpo_error_t. */
class error : public std::runtime_error {
public:
    explicit error(const char *message, mexpo_error_t code = MEXPO_OK)
        : std::runtime_error(message), code_(code) {}
    mexpo_error_t code() const noexcept { return code_; }

private:
    mexpo_error_t code_;
};

/* The metric types of mexpo_emit_type, with the values of the C enumeration. */
enum class metric_type : int {
    untyped = MEXPO_METRIC_UNTYPED,
    counter = MEXPO_METRIC_COUNTER,
    gauge = MEXPO_METRIC_GAUGE,
    histogram = MEXPO_METRIC_HISTOGRAM,
    summary = MEXPO_METRIC_SUMMARY,
    info = MEXPO_METRIC_INFO,
    stateset = MEXPO_METRIC_STATESET,
    gaugehistogram = MEXPO_METRIC_GAUGEHISTOGRAM
};

/* The output formats of mexpo_format_t. */
enum class format : int {
    text = MEXPO_FORMAT_TEXT,
    openmetrics = MEXPO_FORMAT_OPENMETRICS,
    protobuf = MEXPO_FORMAT_PROTOBUF
};

/* The format to answer a scrape with, from its Accept header (mexpo_negotiate):
 * text or OpenMetrics. */
inline format negotiate(const char *accept) noexcept {
    return static_cast<format>(mexpo_negotiate(accept));
}
inline format negotiate(const std::string &accept) noexcept { return negotiate(accept.c_str()); }

/* A format's bit in the masks of negotiate_among (MEXPO_FORMAT_MASK). */
constexpr unsigned format_mask(format f) noexcept { return MEXPO_FORMAT_MASK(static_cast<unsigned>(f)); }

/* The format to answer a scrape with among those whose format_mask() bits
 * `formats` holds (mexpo_negotiate_among), e.g.
 *   negotiate_among(accept, format_mask(format::text) | format_mask(format::protobuf))
 * protobuf only when the header names it with its proto and encoding. */
inline format negotiate_among(const char *accept, unsigned formats) noexcept {
    return static_cast<format>(mexpo_negotiate_among(accept, formats));
}
inline format negotiate_among(const std::string &accept, unsigned formats) noexcept {
    return negotiate_among(accept.c_str(), formats);
}

/* The Content-Type to serve a buffer of this format with. */
inline const char *content_type(format f) noexcept {
    return mexpo_content_type(static_cast<mexpo_format_t>(f));
}

/*
 * A NUL-terminated text argument: a const char * (passed to the C call as it
 * is, NULL included) or a std::string (its c_str()). Only a parameter type:
 * it refers to the caller's text and keeps nothing.
 */
class zstring {
public:
    zstring(const char *text) noexcept : text_(text) {}
    zstring(const std::string &text) noexcept : text_(text.c_str()) {}
    const char *c_str() const noexcept { return text_; }

private:
    const char *text_;
};

/*
 * Labels as the methods take them: a braced list of {name, value} pairs,
 * e.g. {{"code", "200"}, {"path", path.c_str()}}, or a vector of them. Only
 * a parameter type: it refers to the caller's pairs for the call and keeps
 * nothing. A NULL value means "".
 */
class label_list {
public:
    label_list(const std::initializer_list<mexpo_label_t> &pairs) noexcept
        : data_(std::data(pairs)), size_(pairs.size()) {}
    label_list(const std::vector<mexpo_label_t> &pairs) noexcept
        : data_(pairs.data()), size_(pairs.size()) {}
    const mexpo_label_t *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    const mexpo_label_t *data_;
    std::size_t size_;
};

namespace detail {
/* Turns a C result into an exception carrying the buffer's own message. A
 * NULL buffer (a moved-from one) stores no message of its own: the C call
 * then failed with "null buffer pointer". */
inline void check(const mexpo_buffer_t *buffer, int rc) {
    if (rc == 0) return;
    const char *message = mexpo_buffer_last_error(buffer);
    if (message == nullptr) throw error("null buffer pointer", MEXPO_ERROR_NULL_BUFFER);
    throw error(message, mexpo_buffer_last_error_code(buffer));
}

// A failure of a call given no buffer, from the process-wide slot.
[[noreturn]] inline void throw_last_error() { throw error(mexpo_last_error(), mexpo_last_error_code()); }
}  // namespace detail

/*
 * Owns one prepared series (mexpo_series_create): a name and labels checked,
 * sorted and escaped once, written with buffer::sample(series, value) as
 * often as needed. Move-only; a moved-from series holds NULL: it may be
 * destroyed, assigned to and read with text() (""), and writing it throws
 * "null series pointer". It never changes once made, so threads may write
 * one series at once, each into its own buffer.
 *
 * The constructors take the labels as buffer::sample does (a braced list of
 * pairs or a vector of them, or none); from_json takes the text of a JSON
 * object, as sample_json does. They throw the C function's message, read
 * from the process-wide mexpo_last_error().
 */
class series {
public:
    series(zstring name, label_list pairs)
        : series(adopt, mexpo_series_create(name.c_str(), pairs.data(), pairs.size())) {}
    explicit series(zstring name) : series(adopt, mexpo_series_create(name.c_str(), nullptr, 0)) {}
    static series from_json(zstring name, zstring labels_json) {
        return series(adopt, mexpo_series_create_json(name.c_str(), labels_json.c_str()));
    }
    ~series() { mexpo_series_free(series_); }

    series(series &&other) noexcept : series_(std::exchange(other.series_, nullptr)) {}
    series &operator=(series &&other) noexcept {
        if (this != &other) {
            mexpo_series_free(series_);
            series_ = std::exchange(other.series_, nullptr);
        }
        return *this;
    }
    series(const series &) = delete;
    series &operator=(const series &) = delete;

    /* name{labels} as the series' lines start (mexpo_series_text); valid as
     * long as the series. */
    std::string_view text() const noexcept { return mexpo_series_text(series_); }

    /* The C series, for the functions of mexpo.h; still owned by this object. */
    const mexpo_series_t *get() const noexcept { return series_; }

private:
    struct adopt_t {};
    static constexpr adopt_t adopt{};
    series(adopt_t, mexpo_series_t *made) : series_(made) {
        if (series_ == nullptr) detail::throw_last_error();
    }

    mexpo_series_t *series_;
};

/*
 * Owns prepared bounds (mexpo_bounds_create) or ranks
 * (mexpo_quantiles_create): a histogram family's bucket bounds or a
 * summary's ranks, their texts made once, for buffer::histogram() and
 * buffer::summary() with a series. Move-only; never changes once made.
 * Throws the C function's message.
 */
class bounds {
public:
    static bounds buckets(std::initializer_list<double> values) { return buckets(values.begin(), values.size()); }
    static bounds buckets(const double *values, std::size_t count) {
        return bounds(mexpo_bounds_create(values, count));
    }
    static bounds quantiles(std::initializer_list<double> values) {
        return bounds(mexpo_quantiles_create(values.begin(), values.size()));
    }
    ~bounds() { mexpo_bounds_free(bounds_); }

    bounds(bounds &&other) noexcept : bounds_(std::exchange(other.bounds_, nullptr)) {}
    bounds &operator=(bounds &&other) noexcept {
        if (this != &other) {
            mexpo_bounds_free(bounds_);
            bounds_ = std::exchange(other.bounds_, nullptr);
        }
        return *this;
    }
    bounds(const bounds &) = delete;
    bounds &operator=(const bounds &) = delete;

    std::size_t size() const noexcept { return mexpo_bounds_count(bounds_); }
    const mexpo_bounds_t *get() const noexcept { return bounds_; }

private:
    explicit bounds(mexpo_bounds_t *made) : bounds_(made) {
        if (bounds_ == nullptr) detail::throw_last_error();
    }

    mexpo_bounds_t *bounds_;
};

/*
 * Owns one mexpo_buffer_t. Move-only; a moved-from buffer holds NULL: it may
 * be destroyed, assigned to, reset() and read with text() (""); its emit
 * methods throw "null buffer pointer".
 *
 * Labels are given as a label_list (a braced list of pairs, or a vector of
 * them). The *_json methods take the labels as the text of a JSON object
 * instead, as mexpo_emit_sample does (NULL or blank: no labels).
 */
class buffer {
public:
    // The braced-list form of label_list, named as earlier releases did.
    using labels = std::initializer_list<mexpo_label_t>;

    /* A new empty buffer with room for initial_capacity bytes (at least 64).
     * Throws "failed to allocate mexpo_buffer_t struct" or
     * "failed to allocate buffer data memory". */
    explicit buffer(std::size_t initial_capacity = 0)
        : buffer_(mexpo_buffer_create(initial_capacity)) {
        if (buffer_ == nullptr) detail::throw_last_error();
    }

    /* A new exposition buffer of the format (mexpo_buffer_create_format):
     * families kept whole until reset(); flags 0 or MEXPO_EXACT_VALUES.
     * Throws "invalid buffer format" or the allocation messages. */
    explicit buffer(mexpo::format output, unsigned flags = 0, std::size_t initial_capacity = 0)
        : buffer_(mexpo_buffer_create_format(initial_capacity,
                                             static_cast<mexpo_format_t>(output), flags)) {
        if (buffer_ == nullptr) detail::throw_last_error();
    }
    ~buffer() { mexpo_buffer_free(buffer_); }

    buffer(buffer &&other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    buffer &operator=(buffer &&other) noexcept {
        if (this != &other) {
            mexpo_buffer_free(buffer_);
            buffer_ = std::exchange(other.buffer_, nullptr);
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;

    /* "# HELP name text" (mexpo_emit_help); a NULL text means "". */
    buffer &help(zstring name, zstring text) {
        check(mexpo_emit_help(buffer_, name.c_str(), text.c_str()));
        return *this;
    }

    /* "# TYPE name word" (mexpo_emit_type). */
    buffer &type(zstring name, metric_type metric) {
        check(
            mexpo_emit_type(buffer_, name.c_str(), static_cast<mexpo_metric_type_t>(metric)));
        return *this;
    }

    /* One sample line with labels (mexpo_emit_sample_labels); the timestamp
     * is written when greater than 0. */
    buffer &sample(zstring name, label_list pairs, double value, std::int64_t timestamp_ms = 0) {
        check(mexpo_emit_sample_labels(buffer_, name.c_str(), pairs.data(), pairs.size(), value,
                                       timestamp_ms));
        return *this;
    }

    /* One sample line without labels or timestamp. */
    buffer &sample(zstring name, double value) {
        check(mexpo_emit_sample_labels(buffer_, name.c_str(), nullptr, 0, value, 0));
        return *this;
    }

    /* One sample line of a prepared series (mexpo_emit_series): the same
     * line as sample() with its name and labels; the timestamp is written
     * when greater than 0. */
    buffer &sample(const series &prepared, double value, std::int64_t timestamp_ms = 0) {
        check(mexpo_emit_series(buffer_, prepared.get(), value, timestamp_ms));
        return *this;
    }

    /* One sample line with the labels as JSON text (mexpo_emit_sample). */
    buffer &sample_json(zstring name, zstring labels_json, double value,
                        std::int64_t timestamp_ms = 0) {
        check(
            mexpo_emit_sample(buffer_, name.c_str(), labels_json.c_str(), value, timestamp_ms));
        return *this;
    }

    /* A whole gauge or counter: HELP (unless help is NULL or empty), TYPE and
     * one sample line (mexpo_emit_gauge_labels, mexpo_emit_counter_labels).
     * In a line buffer, when a later step fails, the HELP and TYPE lines
     * stay; an exposition buffer writes all three or none. */
    buffer &gauge(zstring name, zstring help, label_list pairs, double value) {
        check(mexpo_emit_gauge_labels(buffer_, name.c_str(), help.c_str(), pairs.data(),
                                      pairs.size(), value));
        return *this;
    }
    buffer &counter(zstring name, zstring help, label_list pairs, double value) {
        check(mexpo_emit_counter_labels(buffer_, name.c_str(), help.c_str(), pairs.data(),
                                        pairs.size(), value));
        return *this;
    }

    /* One whole histogram series: name_bucket lines (le last), name_sum and
     * name_count (mexpo_emit_histogram_labels, mexpo_emit_histogram). HELP and
     * TYPE are written once per family with help() and type(). */
    buffer &histogram(zstring name, label_list pairs, const mexpo_histogram_t &series) {
        check(mexpo_emit_histogram_labels(buffer_, name.c_str(), pairs.data(), pairs.size(),
                                          &series));
        return *this;
    }
    buffer &histogram_json(zstring name, zstring labels_json, const mexpo_histogram_t &series) {
        check(mexpo_emit_histogram(buffer_, name.c_str(), labels_json.c_str(), &series));
        return *this;
    }

    /* One native histogram series (mexpo_emit_native_histogram): in a
     * protobuf buffer with its buckets as they are, in the text formats as a
     * classic histogram series of the populated buckets. A
     * native_histogram_builder's view() is such a series. */
    buffer &native_histogram(zstring name, label_list pairs, const mexpo_native_histogram_t &series) {
        check(mexpo_emit_native_histogram(buffer_, name.c_str(), pairs.data(), pairs.size(),
                                          &series));
        return *this;
    }

    /* A counter series with a created time (written when > 0) and an
     * exemplar (nullptr: none), as mexpo_emit_counter_exemplar writes it. */
    buffer &counter(zstring name, label_list pairs, double value, std::int64_t created_ms,
                    const mexpo_exemplar_t *exemplar = nullptr) {
        check(mexpo_emit_counter_exemplar(buffer_, name.c_str(), pairs.data(), pairs.size(), value,
                                          created_ms, exemplar));
        return *this;
    }

    /* A histogram series with a created time and bucket exemplars (nullptr,
     * or bucket_count + 1 entries each nullptr or one), as
     * mexpo_emit_histogram_exemplars writes it. */
    buffer &histogram(zstring name, label_list pairs, const mexpo_histogram_t &series,
                      std::int64_t created_ms,
                      const mexpo_exemplar_t *const *bucket_exemplars = nullptr) {
        check(mexpo_emit_histogram_exemplars(buffer_, name.c_str(), pairs.data(), pairs.size(),
                                             &series, created_ms, bucket_exemplars));
        return *this;
    }

    /* A prepared series as a counter, histogram, summary or native
     * histogram: the lines the calls above write for its name and labels
     * (mexpo_emit_series_counter, mexpo_emit_series_histogram,
     * mexpo_emit_series_summary, mexpo_emit_series_native_histogram). The
     * histogram's and summary's bounds come from `with`; their
     * upper_bounds and quantiles are not read. */
    buffer &counter(const series &prepared, double value, std::int64_t created_ms = 0,
                    const mexpo_exemplar_t *exemplar = nullptr) {
        check(mexpo_emit_series_counter(buffer_, prepared.get(), value, created_ms, exemplar));
        return *this;
    }
    buffer &histogram(const series &prepared, const bounds &with, const mexpo_histogram_t &counts,
                      std::int64_t created_ms = 0, const mexpo_exemplar_t *const *bucket_exemplars = nullptr) {
        check(mexpo_emit_series_histogram(buffer_, prepared.get(), with.get(), &counts, created_ms,
                                          bucket_exemplars));
        return *this;
    }
    buffer &summary(const series &prepared, const bounds &with, const mexpo_summary_t &values) {
        check(mexpo_emit_series_summary(buffer_, prepared.get(), with.get(), &values));
        return *this;
    }
    buffer &native_histogram(const series &prepared, const mexpo_native_histogram_t &native) {
        check(mexpo_emit_series_native_histogram(buffer_, prepared.get(), &native, nullptr, nullptr));
        return *this;
    }
    /* The same with a classic histogram of the same observations beside it. */
    buffer &native_histogram(const series &prepared, const mexpo_native_histogram_t &native,
                             const bounds &classic_bounds, const mexpo_histogram_t &classic) {
        check(mexpo_emit_series_native_histogram(buffer_, prepared.get(), &native, classic_bounds.get(),
                                                 &classic));
        return *this;
    }

    /* "# UNIT name unit" in OpenMetrics; checked, and nothing written, in
     * the text format (mexpo_emit_unit). */
    buffer &unit(zstring name, zstring unit_text) {
        check(mexpo_emit_unit(buffer_, name.c_str(), unit_text.c_str()));
        return *this;
    }

    /* Ends the exposition (mexpo_finish): OpenMetrics' # EOF; later lines
     * are refused until reset(). */
    buffer &finish() {
        check(mexpo_finish(buffer_));
        return *this;
    }

    /* The buffer's format. */
    mexpo::format output_format() const noexcept {
        return static_cast<mexpo::format>(mexpo_buffer_format(buffer_));
    }

    /* One whole summary series: a line per quantile (quantile last), name_sum
     * and name_count (mexpo_emit_summary_labels, mexpo_emit_summary). */
    buffer &summary(zstring name, label_list pairs, const mexpo_summary_t &series) {
        check(mexpo_emit_summary_labels(buffer_, name.c_str(), pairs.data(), pairs.size(),
                                        &series));
        return *this;
    }
    buffer &summary_json(zstring name, zstring labels_json, const mexpo_summary_t &series) {
        check(mexpo_emit_summary(buffer_, name.c_str(), labels_json.c_str(), &series));
        return *this;
    }

    /* The text written so far ("" for a moved-from buffer). Valid until the
     * next call that appends to the buffer (growth may move the storage) or
     * frees it; reset() keeps it valid, and empty. */
    std::string_view text() const noexcept {
        return std::string_view(mexpo_buffer_data(buffer_), mexpo_buffer_len(buffer_));
    }

    /* Empties the text and keeps the storage. */
    void reset() noexcept { mexpo_buffer_reset(buffer_); }

    /* The C buffer, for the functions of mexpo.h; still owned by this object. */
    mexpo_buffer_t *get() const noexcept { return buffer_; }

private:
    void check(int rc) const { detail::check(buffer_, rc); }

    mexpo_buffer_t *buffer_;
};

/*
 * Counts observations into the buckets of one native histogram series, for
 * buffer::native_histogram(). Not thread-safe: observe() and view() must
 * not run at once on one builder; threads that observe one histogram lock
 * around both.
 *
 *   mexpo::native_histogram_builder latency(3);  // schema 3, zero threshold 2^-128
 *   latency.observe(0.042);
 *   b.native_histogram("latency_seconds", {}, latency.view());
 *
 * Every observation adds to count and sum. Beyond that:
 *   NaN                 nothing more (the sum is NaN from then on)
 *   |v| <= threshold    the zero bucket; a threshold of 0 stands for 2^-128,
 *                       as in mexpo_native_histogram_t
 *   other finite v      the bucket of |v| (mexpo_native_bucket_index),
 *                       among the positive or the negative buckets by sign
 *   +Inf, -Inf          the positive or negative bucket of the largest
 *                       double: its upper boundary, 2^1024, is +Inf as a
 *                       double, so it is the one bucket an infinite value
 *                       is not above, and written as a classic histogram it
 *                       is the le="+Inf" bucket. Only NaN observations are
 *                       then outside every bucket.
 */
class native_histogram_builder {
public:
    /* Throws mexpo::error "invalid native histogram" for a schema outside
     * -4 .. 8 or a zero threshold that is negative, NaN or infinite. */
    explicit native_histogram_builder(std::int32_t schema, double zero_threshold = 0)
        : schema_(schema), zero_threshold_(zero_threshold),
          zero_limit_(zero_threshold == 0 ? 0x1p-128 : zero_threshold) {
        if (!(zero_threshold >= 0) || zero_threshold > std::numeric_limits<double>::max() ||
            mexpo_native_bucket_index(std::numeric_limits<double>::max(), schema, &top_index_) != 0) {
            throw error("invalid native histogram", MEXPO_ERROR_NATIVE_HISTOGRAM);
        }
    }

    /* Counts one observation, as the class comment says. When it throws
     * (std::bad_alloc for a new bucket), nothing was counted. */
    void observe(double v) {
        if (!std::isnan(v)) {
            const double magnitude = std::fabs(v);
            if (magnitude <= zero_limit_) {
                ++zero_count_;
            } else {
                std::int32_t index = top_index_;
                if (magnitude <= std::numeric_limits<double>::max() &&
                    mexpo_native_bucket_index(magnitude, schema_, &index) != 0) {
                    throw error("invalid native histogram", MEXPO_ERROR_NATIVE_HISTOGRAM);  // not for a positive finite value
                }
                (v > 0 ? positive_ : negative_).add(index);
            }
        }
        ++count_;
        sum_ += v;
    }

    /* The series so far: its bucket arrays point into this builder, indexes
     * rising, and stay valid until the next observe() or the builder's end. */
    mexpo_native_histogram_t view() const noexcept {
        mexpo_native_histogram_t h{};
        h.schema = schema_;
        h.zero_threshold = zero_threshold_;
        h.zero_count = zero_count_;
        h.count = count_;
        h.sum = sum_;
        h.positive_index = positive_.index.data();
        h.positive_count = positive_.count.data();
        h.positive_n = positive_.index.size();
        h.negative_index = negative_.index.data();
        h.negative_count = negative_.count.data();
        h.negative_n = negative_.index.size();
        return h;
    }

private:
    // The populated buckets of one sign: indexes rising, each with its count.
    struct buckets {
        std::vector<std::int32_t> index;
        std::vector<std::uint64_t> count;
        void add(std::int32_t i) {
            const auto at = std::lower_bound(index.begin(), index.end(), i);
            const auto offset = at - index.begin();
            if (at != index.end() && *at == i) {
                ++count[static_cast<std::size_t>(offset)];
                return;
            }
            // Room first: the inserts that follow cannot throw, so both
            // arrays grow or neither does.
            index.reserve(index.size() + 1);
            count.reserve(count.size() + 1);
            index.insert(index.begin() + offset, i);
            count.insert(count.begin() + offset, 1);
        }
    };

    std::int32_t schema_;
    double zero_threshold_, zero_limit_;
    std::int32_t top_index_ = 0;
    std::uint64_t zero_count_ = 0, count_ = 0;
    double sum_ = 0;
    buckets positive_, negative_;
};

}  // namespace mexpo

#endif /* MEXPO_HPP */
