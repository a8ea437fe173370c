// Histogram and summary series: the exact lines, number texts, and every
// refusal in its order, with nothing of the series left behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

// Feeds histogram and summary structs to the C emit calls and compares the buffer's whole text
// with literal expected lines. Vectors own the bucket and quantile data, and view() lends raw
// pointers to them for each call. The main success cases use both label forms, a JSON string and a
// label array, which must write the same text. Refusal cases put one line in the buffer first,
// then expect -1, the exact mexpo_last_error() text and that one line unchanged.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Listed with method before code, while the expected lines have code first, so the tests also pin
// the sorting by label name. The le label is not sorted in with them: it comes last, though "le"
// is less than "method".
const mexpo_label_t kCodeMethod[] = {{"method", "get"}, {"code", "200"}};
const char kCodeMethodJson[] = R"({"method":"get","code":"200"})";

struct Histogram {
    std::vector<double> bounds;
    // Cumulative, one per bound: counts[i] covers the observations up to bounds[i]. view() passes
    // bounds.size() as the only length, so this vector needs as many entries as bounds.
    std::vector<uint64_t> counts;
    uint64_t count;
    double sum;
    // The result borrows the vectors' storage, so it is valid only while this object lives and its
    // vectors are not resized.
    mexpo_histogram_t view() const {
        return {bounds.data(), counts.data(), bounds.size(), count, sum};
    }
};

struct Summary {
    std::vector<double> ranks;
    std::vector<double> values;
    uint64_t count;
    double sum;
    // Borrows like Histogram::view(); ranks.size() stands for both arrays, so values must be as
    // long as ranks.
    mexpo_summary_t view() const { return {ranks.data(), values.data(), ranks.size(), count, sum}; }
};

// Writes through both label forms and requires the same text from each.
std::string histogram_text(const char *name, const Histogram &h) {
    mexpo_histogram_t view = h.view();
    auto a = make_buffer(), b = make_buffer();
    // EXPECT and not ASSERT, because gtest's fatal macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(mexpo_emit_histogram_labels(a.get(), name, kCodeMethod, 2, &view), 0)
        << mexpo_last_error();
    EXPECT_EQ(mexpo_emit_histogram(b.get(), name, kCodeMethodJson, &view), 0) << mexpo_last_error();
    EXPECT_EQ(text(a.get()), text(b.get()));
    return text(a.get());
}

}  // namespace

TEST(Histogram, Lines) {
    // The bucket counts are printed as given, being cumulative already, and count fills both the
    // +Inf bucket and _count: with 6 up to the last bound and 7 in all, one observation lies above
    // 1.
    EXPECT_EQ(histogram_text("http_seconds", {{0.1, 0.5, 1}, {3, 5, 6}, 7, 4.25}),
              "http_seconds_bucket{code=\"200\",method=\"get\",le=\"0.1\"} 3\n"
              "http_seconds_bucket{code=\"200\",method=\"get\",le=\"0.5\"} 5\n"
              "http_seconds_bucket{code=\"200\",method=\"get\",le=\"1\"} 6\n"
              "http_seconds_bucket{code=\"200\",method=\"get\",le=\"+Inf\"} 7\n"
              "http_seconds_sum{code=\"200\",method=\"get\"} 4.25\n"
              "http_seconds_count{code=\"200\",method=\"get\"} 7\n");
    // No buckets: only +Inf. Counts are exact, past 14 digits and 2^53.
    EXPECT_EQ(histogram_text("h", {{}, {}, UINT64_MAX, kNaN}),
              "h_bucket{code=\"200\",method=\"get\",le=\"+Inf\"} 18446744073709551615\n"
              "h_sum{code=\"200\",method=\"get\"} NaN\n"
              "h_count{code=\"200\",method=\"get\"} 18446744073709551615\n");
}

TEST(Histogram, WithoutLabelsAndBoundTexts) {
    // Bounds must rise strictly, and their texts keep at most 14 significant digits:
    // 123456789.0123456 becomes 123456789.01235. 1e14 would need 15 digits written out, so it
    // turns to exponent form, as does 2.5e-05 at the small end.
    const std::vector<double> bounds = {-1e300, -2.5, -0.0, 2.5e-05, 0.1, 1, 123456789.0123456, 1e14,
                                        1.7976931348623157e308};
    // Equal neighbours are accepted, since an empty bucket adds nothing. 9007199254740993 is 2^53
    // + 1, which a double cannot hold: a count that passed through one would print as
    // 9007199254740992.
    const std::vector<uint64_t> counts = {0, 0, 1, 1, 2, 3, 9007199254740993ull,
                                          9007199254740993ull, 9007199254740995ull};
    // The total equals the last bucket count, the lowest value accepted, and the sum may be
    // infinite.
    mexpo_histogram_t h = {bounds.data(), counts.data(), bounds.size(), 9007199254740995ull, -kInf};
    auto b = make_buffer();
    // A null JSON string and a null array of length 0 both mean no labels. Both calls write to the
    // same buffer, so the text must be the series twice, with no braces on _sum and _count.
    ASSERT_EQ(mexpo_emit_histogram(b.get(), "h", nullptr, &h), 0) << mexpo_last_error();
    ASSERT_EQ(mexpo_emit_histogram_labels(b.get(), "h", nullptr, 0, &h), 0) << mexpo_last_error();
    const std::string series =
        "h_bucket{le=\"-1e+300\"} 0\n"
        "h_bucket{le=\"-2.5\"} 0\n"
        "h_bucket{le=\"0\"} 1\n"  // -0 and 0 are one bound: one text
        "h_bucket{le=\"2.5e-05\"} 1\n"
        "h_bucket{le=\"0.1\"} 2\n"
        "h_bucket{le=\"1\"} 3\n"
        "h_bucket{le=\"123456789.01235\"} 9007199254740993\n"
        "h_bucket{le=\"1e+14\"} 9007199254740993\n"
        "h_bucket{le=\"1.7976931348623e+308\"} 9007199254740995\n"
        "h_bucket{le=\"+Inf\"} 9007199254740995\n"
        "h_sum -Inf\n"
        "h_count 9007199254740995\n";
    EXPECT_EQ(text(b.get()), series + series);
}

TEST(Summary, Lines) {
    // Ranks 0 and 1 are both allowed, the ends of the valid range. The values are free: they may
    // be NaN or infinite and need not rise with the ranks, as the last one shows.
    Summary s = {{0, 0.5, 0.99, 1}, {kNaN, 0.1, 0.3, -kInf}, 7, 4.25};
    mexpo_summary_t view = s.view();
    auto a = make_buffer(), b = make_buffer();
    // Skips the method entry and passes one label, code, to match the JSON in the next call.
    ASSERT_EQ(mexpo_emit_summary_labels(a.get(), "rpc", kCodeMethod + 1, 1, &view), 0);
    ASSERT_EQ(mexpo_emit_summary(b.get(), "rpc", R"({"code":"200"})", &view), 0);
    const std::string series =
        "rpc{code=\"200\",quantile=\"0\"} NaN\n"
        "rpc{code=\"200\",quantile=\"0.5\"} 0.1\n"
        "rpc{code=\"200\",quantile=\"0.99\"} 0.3\n"
        "rpc{code=\"200\",quantile=\"1\"} -Inf\n"
        "rpc_sum{code=\"200\"} 4.25\n"
        "rpc_count{code=\"200\"} 7\n";
    EXPECT_EQ(text(a.get()), series);
    EXPECT_EQ(text(b.get()), series);

    // Null arrays are fine when the length is 0; the same nulls with a length of 2 are refused in
    // RefusalsInOrder.
    mexpo_summary_t empty = {nullptr, nullptr, 0, 0, 0};
    auto c = make_buffer();
    ASSERT_EQ(mexpo_emit_summary(c.get(), "rpc", nullptr, &empty), 0);
    EXPECT_EQ(text(c.get()), "rpc_sum 0\nrpc_count 0\n");
}

// Every refusal, in the order the checks run; each leaves the buffer alone.
TEST(Series, RefusalsInOrder) {
    const double bounds[] = {0.1, 1};
    const uint64_t counts[] = {1, 2};
    // Valid in itself, so that in the entries using it the reserved label is the only thing to
    // refuse. good_s serves the same purpose for summaries.
    const mexpo_histogram_t good_h = {bounds, counts, 2, 2, 1};
    const double ranks[] = {0.5, 0.9};
    const double values[] = {1, 2};
    const mexpo_summary_t good_s = {ranks, values, 2, 2, 1};
    // le stands second, so a check of the first label alone would miss it.
    const mexpo_label_t le[] = {{"a", "x"}, {"le", "1"}};
    const mexpo_label_t quantile[] = {{"quantile", "1"}};
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};

    auto h_with = [](std::vector<double> b, std::vector<uint64_t> c, uint64_t count) {
        return Histogram{std::move(b), std::move(c), count, 0};
    };
    // Each one breaks a single rule, except both. Bounds must be finite and strictly rising;
    // counts must not fall, and the total must not be below the last of them: below_last has 3
    // observations up to bound 2 but a total of 2.
    const Histogram nan_bound = h_with({0.1, kNaN}, {1, 1}, 1), inf_bound = h_with({kInf}, {1}, 1),
                    minus_inf = h_with({-kInf, 1}, {0, 1}, 1), equal = h_with({1, 1}, {1, 1}, 1),
                    falling = h_with({2, 1}, {1, 1}, 1), count_drop = h_with({1, 2}, {2, 1}, 2),
                    below_last = h_with({1, 2}, {1, 3}, 2),
                    // A bad bound is reported before falling counts.
                    both = h_with({2, 1}, {2, 1}, 0);
    // Ranks must lie within 0 to 1 and rise strictly, so a repeated 0.5 is refused as well as a
    // falling pair.
    const Summary nan_rank = {{kNaN}, {1}, 1, 1}, above_one = {{1.5}, {1}, 1, 1},
                  below_zero = {{-0.1}, {1}, 1, 1}, same = {{0.5, 0.5}, {1, 1}, 1, 1},
                  down = {{0.9, 0.5}, {1, 1}, 1, 1};
    // Length 2 with one array missing: each pointer is tested on its own, and the message is the
    // same as for a null struct.
    const mexpo_histogram_t null_bounds = {nullptr, counts, 2, 2, 1};
    const mexpo_histogram_t null_counts = {bounds, nullptr, 2, 2, 1};
    const mexpo_summary_t null_values = {ranks, nullptr, 2, 2, 1};
    const mexpo_summary_t null_ranks = {nullptr, values, 2, 2, 1};

    struct Refusal {
        std::function<int(mexpo_buffer_t *)> call;
        const char *message;
    };
    // The closure copies the view but not the vectors behind it, so it must be given a Histogram
    // that outlives the table, such as the named ones above; a temporary would leave dangling
    // pointers.
    auto hist = [](const Histogram &h) {
        return [v = h.view()](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, &v); };
    };
    auto summ = [](const Summary &s) {
        return [v = s.view()](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", nullptr, &v); };
    };
    // Many entries are wrong in several ways at once, and the expected message shows which check
    // comes first. The order is buffer, name, labels, reserved label, null struct or arrays, then
    // bounds or ranks, then counts. The first entry has a null buffer, a bad name, bad JSON and a
    // null struct, and must report the buffer.
    const Refusal refusals[] = {
        {[&](mexpo_buffer_t *) { return mexpo_emit_histogram(nullptr, "bad name", "[", nullptr); },
         messages::kNullBuffer},
        {[&](mexpo_buffer_t *) { return mexpo_emit_summary_labels(nullptr, "s", dup, 2, nullptr); },
         messages::kNullBuffer},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "bad name", "[", nullptr); },
         messages::kInvalidName},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary_labels(b, "", dup, 2, nullptr); },
         messages::kInvalidName},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", "[", nullptr); },
         messages::kParseLabels},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", R"({"a":1,"a":2})", nullptr); },
         messages::kDuplicateLabelName},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram_labels(b, "h", dup, 2, nullptr); },
         messages::kDuplicatePairName},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary_labels(b, "s", nullptr, 1, nullptr); },
         messages::kNullLabelArray},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram_labels(b, "h", le, 2, nullptr); },
         messages::kReservedLe},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", R"({"le":"1"})", &good_h); },
         messages::kReservedLe},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", R"({"quantile":0.5})", nullptr); },
         messages::kReservedQuantile},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary_labels(b, "s", quantile, 1, &good_s); },
         messages::kReservedQuantile},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, nullptr); },
         messages::kNullHistogram},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, &null_bounds); },
         messages::kNullHistogram},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, &null_counts); },
         messages::kNullHistogram},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", nullptr, nullptr); },
         messages::kNullSummary},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", nullptr, &null_values); },
         messages::kNullSummary},
        {[&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", nullptr, &null_ranks); },
         messages::kNullSummary},
        {hist(nan_bound), messages::kInvalidBounds},
        {hist(inf_bound), messages::kInvalidBounds},
        {hist(minus_inf), messages::kInvalidBounds},
        {hist(equal), messages::kInvalidBounds},
        {hist(falling), messages::kInvalidBounds},
        {hist(both), messages::kInvalidBounds},
        {hist(count_drop), messages::kCountsDecrease},
        {hist(below_last), messages::kCountsDecrease},
        {summ(nan_rank), messages::kInvalidQuantiles},
        {summ(above_one), messages::kInvalidQuantiles},
        {summ(below_zero), messages::kInvalidQuantiles},
        {summ(same), messages::kInvalidQuantiles},
        {summ(down), messages::kInvalidQuantiles},
    };
    for (const auto &r : refusals) {
        auto b = make_buffer();
        // A line already in the buffer shows both kinds of damage: text added by the refused call
        // and earlier text lost.
        ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 0, 0), 0);
        EXPECT_EQ(r.call(b.get()), -1) << r.message;
        EXPECT_STREQ(mexpo_last_error(), r.message);
        EXPECT_EQ(text(b.get()), "before 0\n") << r.message;
    }
}

// A series whose room cannot be had is refused whole: no bucket lines
// without their _sum and _count.
TEST(Series, GrowthFailureLeavesNothing) {
    std::vector<double> bounds(1000);
    std::vector<uint64_t> counts(1000);
    for (size_t i = 0; i < bounds.size(); ++i) {
        bounds[i] = static_cast<double>(i);
        // Counts run from 0 to 999 under a total of 1000, so the series is valid and only the
        // failed allocation can refuse it. Its bucket lines alone take over 20,000 bytes, which
        // forces the buffer to grow.
        counts[i] = i;
    }
    mexpo_histogram_t h = {bounds.data(), counts.data(), bounds.size(), 1000, 0};
    auto b = make_buffer();
    // Written before the failure is armed, so that its own allocations are not the ones to fail.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 0, 0), 0);
    testsupport::arm_allocation_failure(1);
    EXPECT_EQ(mexpo_emit_histogram(b.get(), "h", nullptr, &h), -1);
    // Disarmed before the remaining checks, which may allocate memory themselves.
    testsupport::disarm_allocation_failure();
    EXPECT_STREQ(mexpo_last_error(), messages::kExpandBuffer);
    EXPECT_EQ(text(b.get()), "before 0\n");
}
