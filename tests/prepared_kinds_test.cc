// Prepared series of every kind against the calls that take names and
// labels: random sequences of samples, counters, histograms, summaries and
// native histograms, each call made both ways on twin buffers of every
// format, must give the same results, the same messages in both slots and
// the same bytes after every call. Then what only prepared calls do: a
// native histogram with its classic twin, and the checks of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "messages.h"
#include "mexpo.h"
#include "support.h"

using testsupport::text;

namespace {

// A null pointer from a refused create never reaches this call, because unique_ptr skips the
// deleter when it holds nothing.
struct SeriesDeleter {
    void operator()(mexpo_series_t *s) const { mexpo_series_free(s); }
};
// Frees what mexpo_bounds_create and mexpo_quantiles_create return alike: histogram bounds and
// summary ranks share one type and one free function.
struct BoundsDeleter {
    void operator()(mexpo_bounds_t *b) const { mexpo_bounds_free(b); }
};
using Series = std::unique_ptr<mexpo_series_t, SeriesDeleter>;
using Bounds = std::unique_ptr<mexpo_bounds_t, BoundsDeleter>;

// kCount must stay last. Calls::next() takes it as the modulus of its draw, so a new kind placed
// before it is drawn at once, and a kind placed after it would not be.
enum class Kind { kSample, kCounter, kHistogram, kSummary, kNative, kCount };

// One call, with everything both ways of making it need.
struct Call {
    Kind kind;
    std::string name;
    std::vector<std::string> label_names, label_values;
    // The sample's or counter's value, the sum of a histogram, summary or native histogram, and
    // for a summary also the value reported at each rank.
    double value = 0;
    std::int64_t timestamp_ms = 0, created_ms = 0;
    // Upper bounds of a histogram without +Inf, or the ranks of a summary; the native kind leaves
    // them unread.
    std::vector<double> bounds;
    // Cumulative counts, one for each bound. Observations above the last bound show up only as the
    // difference between count and the last entry.
    std::vector<std::uint64_t> counts;
    std::uint64_t count = 0;
    // Read for counters and histograms; the other kinds pass no exemplar.
    bool exemplar = false;
    std::int32_t schema = 0;
    // Runs parallel to native_counts: entry i of one is the bucket number for entry i of the
    // other.
    std::vector<std::int32_t> index;
    std::vector<std::uint64_t> native_counts;

    // The pairs point into this Call's own strings, so the Call must outlive the returned vector
    // and its names and values must not change meanwhile.
    std::vector<mexpo_label_t> labels() const {
        std::vector<mexpo_label_t> out;
        for (std::size_t i = 0; i < label_names.size(); ++i)
            out.push_back({label_names[i].c_str(), label_values[i].c_str()});
        return out;
    }
};

// Has static storage, so the exemplars built in the two functions below can point at it without
// any question of lifetime.
const mexpo_label_t kTrace[] = {{"trace_id", "abc"}};

// The exemplars of a histogram: one on its first bucket and on +Inf.
std::vector<const mexpo_exemplar_t *> bucket_exemplars(const Call &c, const mexpo_exemplar_t *e) {
    // One slot more than there are bounds, the last for +Inf; null slots carry no exemplar. Three
    // bounds give four slots with the first and fourth set. With no bounds there is a single slot,
    // which front() and back() both set.
    std::vector<const mexpo_exemplar_t *> all(c.bounds.size() + 1, nullptr);
    all.front() = e;
    all.back() = e;
    return all;
}

mexpo_native_histogram_t native_of(const Call &c) {
    // The braces zero the fields that are not set below, so the histogram has no negative buckets
    // and no zero count. The arrays stay owned by the Call, which has to outlive the struct.
    mexpo_native_histogram_t h{};
    h.schema = c.schema;
    h.count = c.count;
    h.sum = c.value;
    h.positive_index = c.index.data();
    h.positive_count = c.native_counts.data();
    h.positive_n = c.index.size();
    return h;
}

// Returns the library's own code. The strings, arrays and structs are locals or belong to the
// Call, so they live just long enough for the one call made here.
int unprepared(mexpo_buffer_t *b, const Call &c) {
    const auto labels = c.labels();
    // The value is the smaller of the call's value and 0: 7 gives 0, -2 gives -2, and NaN gives 0
    // because fmin prefers the number. prepared() builds the same exemplar; change both together
    // or the twins' bytes part.
    const mexpo_exemplar_t exemplar{kTrace, 1, std::fmin(c.value, 0.0), 1700000000123};
    switch (c.kind) {
        case Kind::kSample:
            return mexpo_emit_sample_labels(b, c.name.c_str(), labels.data(), labels.size(), c.value, c.timestamp_ms);
        case Kind::kCounter:
            return mexpo_emit_counter_exemplar(b, c.name.c_str(), labels.data(), labels.size(), c.value, c.created_ms,
                                               c.exemplar ? &exemplar : nullptr);
        case Kind::kHistogram: {
            const mexpo_histogram_t h{c.bounds.data(), c.counts.data(), c.bounds.size(), c.count, c.value};
            // Built even when the call has no exemplar; the flag decides below whether the array
            // or null is passed.
            const auto exemplars = bucket_exemplars(c, &exemplar);
            return mexpo_emit_histogram_exemplars(b, c.name.c_str(), labels.data(), labels.size(), &h, c.created_ms,
                                                  c.exemplar ? exemplars.data() : nullptr);
        }
        case Kind::kSummary: {
            // All ranks report the same value, so the differences between the lines come from the
            // ranks alone.
            std::vector<double> values(c.bounds.size(), c.value);
            const mexpo_summary_t s{c.bounds.data(), values.data(), c.bounds.size(), c.count, c.value};
            return mexpo_emit_summary_labels(b, c.name.c_str(), labels.data(), labels.size(), &s);
        }
        case Kind::kNative: {
            const mexpo_native_histogram_t h = native_of(c);
            return mexpo_emit_native_histogram(b, c.name.c_str(), labels.data(), labels.size(), &h);
        }
        case Kind::kCount: break;
    }
    // Reached for kCount, which Calls::next() does not draw. The value differs from the -3 by
    // which prepared() reports a failed maker.
    return -2;
}

// The same call through a series and bounds made for it. A series or
// bounds that cannot be made give -3 with the message of their maker.
int prepared(mexpo_buffer_t *b, const Call &c) {
    const auto labels = c.labels();
    // The series is freed on return while the buffer goes on to later steps. A repeated series
    // therefore has to be recognised after the object that first wrote it is gone.
    Series series(mexpo_series_create(c.name.c_str(), labels.data(), labels.size()));
    // The buffer has not been touched at this point, so the message is found through
    // mexpo_last_error() and not in the buffer's own slot. The caller relies on -3 to tell the two
    // apart.
    if (series == nullptr) return -3;
    const mexpo_exemplar_t exemplar{kTrace, 1, std::fmin(c.value, 0.0), 1700000000123};
    switch (c.kind) {
        case Kind::kSample: return mexpo_emit_series(b, series.get(), c.value, c.timestamp_ms);
        case Kind::kCounter:
            return mexpo_emit_series_counter(b, series.get(), c.value, c.created_ms, c.exemplar ? &exemplar : nullptr);
        case Kind::kHistogram: {
            // Made after the series, so a bad name or label is reported before bad bounds.
            Bounds bounds(mexpo_bounds_create(c.bounds.data(), c.bounds.size()));
            if (bounds == nullptr) return -3;
            // The bounds pointer is null because the Bounds object supplies the values. The size
            // is still given, since it must agree with the number of prepared bounds.
            const mexpo_histogram_t h{nullptr, c.counts.data(), c.bounds.size(), c.count, c.value};
            const auto exemplars = bucket_exemplars(c, &exemplar);
            return mexpo_emit_series_histogram(b, series.get(), bounds.get(), &h, c.created_ms,
                                               c.exemplar ? exemplars.data() : nullptr);
        }
        case Kind::kSummary: {
            Bounds ranks(mexpo_quantiles_create(c.bounds.data(), c.bounds.size()));
            if (ranks == nullptr) return -3;
            std::vector<double> values(c.bounds.size(), c.value);
            const mexpo_summary_t s{nullptr, values.data(), c.bounds.size(), c.count, c.value};
            return mexpo_emit_series_summary(b, series.get(), ranks.get(), &s);
        }
        case Kind::kNative: {
            const mexpo_native_histogram_t h = native_of(c);
            // The two nulls say that there is no classic twin, which makes this the counterpart of
            // the plain native call. NativeHistogramWithItsClassicTwin covers the other form.
            return mexpo_emit_series_native_histogram(b, series.get(), &h, nullptr, nullptr);
        }
        case Kind::kCount: break;
    }
    return -2;
}

// Random calls over a few names and label sets, so that families meet,
// series repeat and the formats' refusals come up: reserved labels, bounds
// spelled alike (0.1 + 0.2 and 0.3 under 14 digits), falling counts,
// negative and NaN values.
class Calls {
public:
    explicit Calls(std::uint64_t seed) : rng_(seed) {}

    // The order of the draws is part of the test: one pick() added or removed changes everything a
    // seed yields afterwards, and with it the totals checked at the end of the comparison test.
    Call next() {
        Call c;
        c.kind = static_cast<Kind>(pick(static_cast<int>(Kind::kCount)));
        // The names are chosen to collide: a sample called "lat_bucket" can meet a histogram
        // called "lat", whose bucket lines bear that name. "9bad" breaks the name rule by its
        // leading digit.
        static const char *const kNames[] = {"m", "m_total", "lat", "lat_bucket", "rpc", "9bad", "_total"};
        c.name = kNames[pick(7)];
        static const char *const kLabelNames[] = {"code", "path", "le", "quantile", "a", "bad-name"};
        static const char *const kValues[] = {"200", "/", "x\"y", "a\\b\nc", "", "\xff"};
        // Up to three labels. Names are drawn independently, so one set can hold the same name
        // twice and be refused for it.
        for (int n = pick(4); n > 0; --n) {
            // Nine labels in sixteen on average are "code" or "path", four are "a", and three come
            // from the last four names, where the reserved and the malformed ones sit. Weighting
            // it this way lets many calls through while refusals still turn up.
            c.label_names.push_back(kLabelNames[pick(8) < 6 ? (pick(4) == 0 ? 2 + pick(4) : pick(2)) : 4]);
            // Half of the values come out as "200": four draws in ten take it outright and a sixth
            // of the other six do. The repeats help whole label sets to recur within a sequence.
            c.label_values.push_back(kValues[pick(10) < 6 ? pick(6) : 0]);
        }
        static const double kValuesNum[] = {1, 0.25, -2, 0, 1e300, 7};
        c.value = pick(20) == 0 ? std::numeric_limits<double>::quiet_NaN() : kValuesNum[pick(6)];
        c.timestamp_ms = pick(4) == 0 ? 1700000000123 : 0;
        c.created_ms = pick(2) == 0 ? 1700000000250 : 0;
        c.exemplar = pick(2) == 0;
        const bool ranks = c.kind == Kind::kSummary;
        // The step is added before the value is stored, so the first ordinary rank is 0.2 and the
        // first ordinary bound is -0.5.
        double at = ranks ? 0.1 : -1;
        for (int n = pick(4); n > 0; --n) {
            // The pair can be added once at most, because at is then moved above 0.3. Checking at
            // first also keeps the values rising: the pair comes after at most 0.2 among ranks and
            // 0 among bounds.
            if (pick(12) == 0 && at < 0.3) {
                // Two values one text format spells alike, OpenMetrics not.
                c.bounds.push_back(ranks ? 0.3 : 4);
                c.bounds.push_back(ranks ? 0.1 + 0.2 : 4.000000000000002);
                // Moves past the pair so that the next value is still larger: 0.45 after the
                // ranks, 5 after the bounds.
                at = ranks ? 0.35 : 4.5;
                continue;
            }
            at += ranks ? 0.1 : 0.5;
            if (ranks && at > 1) break;
            c.bounds.push_back(at);
        }
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < c.bounds.size(); ++i) {
            cumulative += static_cast<std::uint64_t>(pick(3));
            // Now and then the stored count is one too low while the running total stays as it
            // was. After a 2, an increment of 0 can thus store 1, a falling count.
            c.counts.push_back(pick(15) == 0 && cumulative > 0 ? cumulative - 1 : cumulative);
        }
        // The extra 0 or 1 is an observation above the last bound, counted in +Inf alone.
        c.count = cumulative + static_cast<std::uint64_t>(pick(2));
        // One call in ten on average takes schema 9; the others take one from -1 to 2.
        c.schema = pick(10) == 0 ? 9 : pick(4) - 1;
        for (int i = 0, n = pick(4); i < n; ++i) {
            // Gives -1, 1, 3: buckets with a gap between neighbours, unlike the adjacent -1 and 0
            // in the twin test below.
            c.index.push_back(i * 2 - 1);
            c.native_counts.push_back(1);
        }
        // Each native bucket holds one observation, so the total may not be below their number:
        // with a cumulative count of 1 and three buckets it becomes 3. For the classic kinds this
        // merely adds to +Inf.
        c.count = std::max<std::uint64_t>(c.count, c.index.size());
        return c;
    }

private:
    // Gives 0 to n - 1, and n must be positive. A plain remainder is used and not a standard
    // distribution, whose results differ between standard libraries, while the generator's output
    // is fixed by the standard.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    std::mt19937_64 rng_;
};

testsupport::Buffer buffer_of(int target) {
    // A negative target stands for the support library's default buffer, so that the loop below
    // can cover it beside the buffers created with a format.
    if (target < 0) return testsupport::make_buffer();
    return testsupport::Buffer(mexpo_buffer_create_format(0, static_cast<mexpo_format_t>(target), 0));
}

// Takes the length from the buffer because protobuf output can contain zero bytes, at which a C
// string would end.
std::string bytes(const mexpo_buffer_t *b) { return std::string(b->data, b->len); }

}  // namespace

// Both buffers live through a whole sequence, so each step is judged against the families and
// series that earlier steps left behind. A failure can therefore have its cause in an earlier step
// of the same seed.
TEST(PreparedKinds, SameResultsMessagesAndBytesAsTheUnpreparedCalls) {
    std::size_t compared = 0, refused = 0, written = 0;
    for (int target = -1; target <= MEXPO_FORMAT_PROTOBUF; ++target) {
        for (std::uint64_t seed = 1; seed <= 300; ++seed) {
            // Keeps the sequences of different targets apart as long as target + 1 is below 4:
            // seed 1 uses 4 for target -1 and 5 for target 0, and seed 2 starts at 8.
            Calls calls(seed * 4 + static_cast<std::uint64_t>(target + 1));
            auto plain = buffer_of(target), made = buffer_of(target);
            for (int step = 0; step < 12; ++step) {
                const Call c = calls.next();
                const int rc = unprepared(plain.get(), c);
                // Copied at once, because the prepared call that follows can overwrite the
                // process-wide slot.
                const std::string message = rc == 0 ? "" : mexpo_last_error();
                const int rc_made = prepared(made.get(), c);
                const std::string where = "target " + std::to_string(target) + " seed " + std::to_string(seed) +
                                          " step " + std::to_string(step);
                if (rc_made == -3) {
                    // The series or the bounds were refused as the call was;
                    // only a name that leaves its OpenMetrics family no
                    // name ("_total") is refused by the call first, as a
                    // series made for any buffer cannot know.
                    ASSERT_EQ(rc, -1) << where;
                    // The exception covers the message, not the refusal itself. "_total" with the
                    // label "bad-name", for example, is refused by the call for its name but by
                    // the maker for its label.
                    if (!(target == MEXPO_FORMAT_OPENMETRICS && c.name == "_total" && message == messages::kInvalidName)) {
                        ASSERT_EQ(std::string(mexpo_last_error()), message) << where;
                    }
                    // There is nothing to compare yet, as the made buffer was not written to. Had
                    // the refused call left bytes in the plain buffer, the next compared step
                    // would show it.
                    continue;
                }
                ASSERT_EQ(rc_made, rc) << where << ": " << message << " / " << mexpo_last_error();
                if (rc != 0) {
                    // Counts refusals met while writing; those of the makers have left the loop
                    // body above.
                    ++refused;
                    ASSERT_EQ(std::string(mexpo_last_error()), message) << where;
                    ASSERT_STREQ(mexpo_buffer_last_error(made.get()), mexpo_buffer_last_error(plain.get())) << where;
                    ASSERT_EQ(mexpo_buffer_last_error_code(made.get()), mexpo_buffer_last_error_code(plain.get()));
                }
                // Compares the whole buffers, after refusals too, so a refused call that leaves
                // half a line on one side is caught.
                ASSERT_EQ(bytes(made.get()), bytes(plain.get())) << where;
                ++compared;
                written += rc == 0;
            }
            // Reads back six of the 300 protobuf sequences, for seeds 50, 100 and so on up to 300.
            // One twin is enough because their bytes were compared on the way.
            if (target == MEXPO_FORMAT_PROTOBUF && seed % 50 == 0) testsupport::decode_protobuf(made.get());
        }
    }
    // Both ways were taken many times, refusals included.
    EXPECT_GT(written, 3000u);
    // The floors guard the random mix: each target makes 300 times 12, or 3600, calls, and a
    // change to Calls::next() that refused nearly all or nearly none would leave the comparison
    // with little to say.
    EXPECT_GT(refused, 2000u);
    std::printf("%zu calls compared: %zu written, %zu refused\n", compared, written, refused);
}

// Bounds are checked once, when made; their count and kind, and whether
// the buffer's format spells them apart, when written.
TEST(PreparedKinds, BoundsChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
    // A null refusal means that the values must be accepted. The rows fix the rules: bounds rise
    // strictly and are finite, ranks lie from 0 to 1 with both ends allowed, and an empty list of
    // bounds is fine.
    const struct {
        std::vector<double> values;
        bool quantiles;
        const char *refusal;
    } made[] = {
        {{}, false, nullptr},
        {{0.1, 1, 10}, false, nullptr},
        {{1, 1}, false, messages::kInvalidBounds},
        {{2, 1}, false, messages::kInvalidBounds},
        {{nan}, false, messages::kInvalidBounds},
        {{1, inf}, false, messages::kInvalidBounds},
        {{0, 0.5, 1}, true, nullptr},
        {{-0.1}, true, messages::kInvalidQuantiles},
        {{1.5}, true, messages::kInvalidQuantiles},
        {{0.5, nan}, true, messages::kInvalidQuantiles},
    };
    for (const auto &c : made) {
        Bounds b(c.quantiles ? mexpo_quantiles_create(c.values.data(), c.values.size())
                             : mexpo_bounds_create(c.values.data(), c.values.size()));
        if (c.refusal == nullptr) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(mexpo_bounds_count(b.get()), c.values.size());
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_STREQ(mexpo_last_error(), c.refusal);
        }
    }
    // A null array is refused when its count is not zero, and the message names the histogram or
    // the summary, depending on the maker.
    EXPECT_EQ(mexpo_bounds_create(nullptr, 1), nullptr);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullHistogram);
    EXPECT_EQ(mexpo_quantiles_create(nullptr, 2), nullptr);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullSummary);
    EXPECT_EQ(mexpo_bounds_count(nullptr), 0u);

    // The values in alike are two different doubles, so making bounds of them succeeds; whether
    // they can be told apart is a question for the format that writes them.
    const double two[] = {1, 2}, alike[] = {4, 4.000000000000002}, ranks[] = {0.5, 0.9};
    Bounds bounds(mexpo_bounds_create(two, 2)), close(mexpo_bounds_create(alike, 2)),
        quantiles(mexpo_quantiles_create(ranks, 2));
    Series s(mexpo_series_create("lat", nullptr, 0));
    const std::uint64_t counts[] = {1, 2};
    // h2 agrees with the two prepared bounds, h1 claims a single one and must be refused. s2 and
    // s1 below play the same parts for summaries.
    const mexpo_histogram_t h2{nullptr, counts, 2, 3, 1.5}, h1{nullptr, counts, 1, 3, 1.5};
    const double values[] = {1, 2};
    const mexpo_summary_t s2{nullptr, values, 2, 3, 1.5}, s1{nullptr, values, 1, 3, 1.5};
    for (int format = MEXPO_FORMAT_TEXT; format <= MEXPO_FORMAT_PROTOBUF; ++format) {
        auto b = buffer_of(format);
        mexpo_buffer_t *x = b.get();
        // Built anew for each format because the lambdas capture the loop's buffer pointer by
        // reference.
        const struct {
            std::function<int()> call;
            const char *refusal;
        } calls[] = {
            {[&] { return mexpo_emit_series_histogram(x, s.get(), nullptr, &h2, 0, nullptr); }, messages::kNullBounds},
            {[&] { return mexpo_emit_series_histogram(x, s.get(), bounds.get(), nullptr, 0, nullptr); },
             messages::kNullHistogram},
            {[&] { return mexpo_emit_series_histogram(x, s.get(), quantiles.get(), &h2, 0, nullptr); },
             messages::kInvalidBounds},
            {[&] { return mexpo_emit_series_histogram(x, s.get(), bounds.get(), &h1, 0, nullptr); },
             messages::kInvalidBounds},
            {[&] { return mexpo_emit_series_summary(x, s.get(), bounds.get(), &s2); }, messages::kInvalidQuantiles},
            {[&] { return mexpo_emit_series_summary(x, s.get(), quantiles.get(), &s1); }, messages::kInvalidQuantiles},
            {[&] { return mexpo_emit_series_summary(x, s.get(), nullptr, &s2); }, messages::kNullBounds},
            {[&] { return mexpo_emit_series_histogram(x, nullptr, bounds.get(), &h2, 0, nullptr); },
             messages::kNullSeries},
        };
        for (const auto &c : calls) {
            EXPECT_EQ(c.call(), -1) << format;
            EXPECT_STREQ(mexpo_buffer_last_error(x), c.refusal) << format;
        }
        // All eight refusals went to this one buffer, and none may leave a byte. The write that
        // follows uses the same series, so it also shows that a refusal does not count as having
        // written it.
        EXPECT_EQ(mexpo_buffer_len(b.get()), 0u);
        // 4 and 4.000000000000002 have one text under 14 digits only.
        const int rc = mexpo_emit_series_histogram(b.get(), s.get(), close.get(), &h2, 0, nullptr);
        EXPECT_EQ(rc, format == MEXPO_FORMAT_TEXT ? -1 : 0) << format;
    }
}

// A native histogram with its classic twin: protobuf writes one Metric of
// both, the text formats the classic histogram as its own call writes it.
TEST(PreparedKinds, NativeHistogramWithItsClassicTwin) {
    const double edges[] = {0.5, 1};
    Bounds bounds(mexpo_bounds_create(edges, 2));
    const mexpo_label_t path[] = {{"path", "/"}};
    Series s(mexpo_series_create("lat", path, 1));
    const std::int32_t index[] = {-1, 0};
    // The two views agree: the native buckets hold 1 + 2 = 3 observations, and the cumulative
    // counts end at 3.
    const std::uint64_t native_counts[] = {1, 2}, cumulative[] = {1, 3};
    mexpo_native_histogram_t native{};
    native.schema = 0;
    native.count = 3;
    native.sum = 2.25;
    native.positive_index = index;
    native.positive_count = native_counts;
    native.positive_n = 2;
    const mexpo_histogram_t classic{nullptr, cumulative, 2, 3, 2.25};
    // The same histogram with its bounds in the struct, as the call without prepared bounds needs
    // them.
    const mexpo_histogram_t with_bounds{edges, cumulative, 2, 3, 2.25};
    for (int format = MEXPO_FORMAT_TEXT; format <= MEXPO_FORMAT_OPENMETRICS; ++format) {
        auto twin = buffer_of(format), alone = buffer_of(format);
        ASSERT_EQ(mexpo_emit_series_native_histogram(twin.get(), s.get(), &native, bounds.get(), &classic), 0);
        ASSERT_EQ(mexpo_emit_histogram_labels(alone.get(), "lat", path, 1, &with_bounds), 0);
        EXPECT_EQ(text(twin.get()), text(alone.get())) << format;
    }
    auto pb = buffer_of(MEXPO_FORMAT_PROTOBUF);
    ASSERT_EQ(mexpo_emit_series_native_histogram(pb.get(), s.get(), &native, bounds.get(), &classic), 0);
    // The span starts at index -1 and covers two buckets. Counts are written as differences, so 1
    // and 2 become the deltas 1 and 1. The +Inf bucket is added from the total count, though only
    // two edges were given.
    EXPECT_EQ(testsupport::decode_protobuf(pb.get()),
              "name: \"lat\" type: HISTOGRAM metric { label { name: \"path\" value: \"/\" } histogram { "
              "sample_count: 3 sample_sum: 2.25 bucket { cumulative_count: 1 upper_bound: 0.5 } bucket { "
              "cumulative_count: 3 upper_bound: 1.0 } bucket { cumulative_count: 3 upper_bound: inf } schema: 0 "
              "zero_threshold: 2.938735877055719e-39 zero_count: 0 positive_span { offset: -1 length: 2 } "
              "positive_delta: 1 positive_delta: 1 } }\n");
    // The two must count the same observations.
    const mexpo_histogram_t other{nullptr, cumulative, 2, 4, 2.25};
    // This buffer already holds the same series, yet the expected message is about the histogram:
    // the disagreement of 3 and 4 is reported ahead of the repetition.
    EXPECT_EQ(mexpo_emit_series_native_histogram(pb.get(), s.get(), &native, bounds.get(), &other), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(pb.get()), messages::kInvalidNativeHistogram);
}

// A series is one series however it is given: labels as pairs, as JSON
// (plain, or with escapes written alike or decoded) and prepared are
// all the same series in a family, in every format.
TEST(PreparedKinds, OneSeriesHoweverGiven) {
    const char *const values[] = {"plain", "quo\"te", "back\\slash", "new\nline", "caf\xc3\xa9"};
    for (int format = MEXPO_FORMAT_TEXT; format <= MEXPO_FORMAT_PROTOBUF; ++format) {
        for (const char *v : values) {
            // The pairs are given with "b" first and the JSON below with "a" first, so the order
            // of labels must not matter to what counts as the same series.
            const mexpo_label_t labels[] = {{"b", "2"}, {"a", v}};
            std::string json = "{\"a\":\"";
            for (const char *c = v; *c != '\0'; ++c) {
                // Puts a backslash before quotes and backslashes; a newline is written as an
                // escape of two characters instead, since JSON allows no raw one in a string.
                if (*c == '"' || *c == '\\') json += '\\';
                if (*c == '\n') {
                    json += "\\n";
                    continue;
                }
                json += *c;
            }
            json += "\",\"b\":\"2\"}";
            // For "plain" one letter is spelled as a Unicode escape that decodes to the same text.
            // For the others the escaped value is cut out of json: 6 characters stand before it
            // and 10 after it, so a change to the wrapping there must change both numbers.
            const std::string unicode_json = std::string("{\"b\":\"2\",\"a\":\"") +
                                             (std::string(v) == "plain" ? "pl\\u0061in" : json.substr(6, json.size() - 6 - 10)) +
                                             "\"}";
            Series prepared(mexpo_series_create("m", labels, 2));
            Series from_json(mexpo_series_create_json("m", json.c_str()));
            const std::function<int(mexpo_buffer_t *)> ways[] = {
                [&](mexpo_buffer_t *b) { return mexpo_emit_sample_labels(b, "m", labels, 2, 1, 0); },
                [&](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "m", json.c_str(), 1, 0); },
                [&](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "m", unicode_json.c_str(), 1, 0); },
                [&](mexpo_buffer_t *b) { return mexpo_emit_series(b, prepared.get(), 1, 0); },
                [&](mexpo_buffer_t *b) { return mexpo_emit_series(b, from_json.get(), 1, 0); },
            };
            for (std::size_t first = 0; first < std::size(ways); ++first) {
                // Tries all 25 ordered pairs, a way against itself included, because recognition
                // could fail in one direction only.
                for (std::size_t second = 0; second < std::size(ways); ++second) {
                    // A fresh buffer, so that the first way's line is the one thing the second can
                    // collide with.
                    auto b = buffer_of(format);
                    ASSERT_EQ(ways[first](b.get()), 0) << format << " " << v << " " << first;
                    EXPECT_EQ(ways[second](b.get()), -1) << format << " " << v << " " << first << " " << second;
                    EXPECT_STREQ(mexpo_buffer_last_error(b.get()), messages::kSeriesAlreadyWritten);
                }
            }
        }
    }
}
