// The native histogram state, held against models that share nothing with it
// but the library's bucket index: a map per side, filled with
// native_bucket_index, and the rule the bucket limit keeps (every
// observation since the last reset, bucketed afresh at the schema and zero
// threshold a snapshot reports, gives exactly its buckets).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "messages.h"
#include "metrics/native_state.h"
#include "mexpo.h"
#include "native/buckets.h"
#include "support.h"

namespace {

using mexpo::native_bucket_index;
using mexpo::native_upper_edge;
using mexpo::metrics::NativeOptions;
using mexpo::metrics::NativeSnapshot;
using mexpo::metrics::NativeState;

std::unique_ptr<NativeState> make(const NativeOptions &o) {
    mexpo::Status failure;
    std::unique_ptr<NativeState> s(NativeState::create(o, &failure));
    EXPECT_NE(s, nullptr) << failure.message();
    return s;
}

NativeOptions at_schema(std::int32_t schema) {
    NativeOptions o;
    o.bucket_factor = native_upper_edge(1, schema);
    return o;
}

// A snapshot as plain values.
struct View {
    std::int32_t schema = 0;
    double zero_threshold = 0;
    std::uint64_t zero = 0, count = 0;
    double sum = 0;
    std::map<std::int32_t, std::uint64_t> positive, negative;
    bool operator==(const View &o) const {
        return schema == o.schema && zero_threshold == o.zero_threshold && zero == o.zero && count == o.count &&
               positive == o.positive && negative == o.negative;
    }
};

std::ostream &operator<<(std::ostream &os, const View &v) {
    os << "schema " << v.schema << " zt " << v.zero_threshold << " zero " << v.zero << " count " << v.count
       << " sum " << v.sum << " +{";
    for (auto [i, c] : v.positive) os << i << ":" << c << " ";
    os << "} -{";
    for (auto [i, c] : v.negative) os << i << ":" << c << " ";
    return os << "}";
}

View view_of(const mexpo_native_histogram_t &h) {
    View v{h.schema, h.zero_threshold, h.zero_count, h.count, h.sum, {}, {}};
    for (std::size_t i = 0; i < h.positive_n; ++i) {
        if (i > 0) {
            EXPECT_LT(h.positive_index[i - 1], h.positive_index[i]);
        }
        EXPECT_GT(h.positive_count[i], 0u);
        v.positive[h.positive_index[i]] = h.positive_count[i];
    }
    for (std::size_t i = 0; i < h.negative_n; ++i) {
        if (i > 0) {
            EXPECT_LT(h.negative_index[i - 1], h.negative_index[i]);
        }
        EXPECT_GT(h.negative_count[i], 0u);
        v.negative[h.negative_index[i]] = h.negative_count[i];
    }
    return v;
}

View snap(NativeState &s, std::int64_t now_ms = 0) {
    NativeSnapshot scratch;
    mexpo_native_histogram_t h{};
    const mexpo::Status st = s.snapshot(&scratch, now_ms, &h);
    EXPECT_TRUE(st.ok()) << st.message();
    return view_of(h);
}

// The model: observations bucketed at a schema and zero threshold.
View model(const std::vector<double> &values, std::int32_t schema, double zero_threshold) {
    View v{schema, zero_threshold, 0, 0, 0, {}, {}};
    for (double x : values) {
        ++v.count;
        v.sum += x;
        if (std::isnan(x)) continue;
        const double m = std::fabs(x);
        if (m <= zero_threshold) {
            ++v.zero;
            continue;
        }
        const std::int32_t i = native_bucket_index(std::fmin(m, DBL_MAX), schema);
        ++(x > 0 ? v.positive : v.negative)[i];
    }
    return v;
}

std::int64_t g_now = 0;
std::int64_t fake_clock() { return g_now; }

TEST(NativeState, SchemaFromTheBucketFactorAsTheGoClientPicksIt) {
    struct Case {
        double factor;
        std::int32_t schema;
    };
    const Case cases[] = {{1.0001, 8}, {1.0027, 8}, {1.0028, 8}, {1.006, 7}, {1.1, 3}, {1.2, 2},
                          {1.5, 1},    {1.99, 1},   {2, 0},      {3.9, 0},   {4, -1},  {16, -2},
                          {256, -3},   {65535, -3}, {65536, -4}, {1e300, -4}, {INFINITY, -4}};
    for (const Case &c : cases) {
        EXPECT_EQ(mexpo::metrics::native_schema_for_factor(c.factor), c.schema) << c.factor;
        // The Go client's rule, away from the boundaries where its rounding decides.
        const double f = std::floor(std::log2(std::log2(c.factor)));
        const std::int32_t go = f <= -8 ? 8 : f >= 4 ? -4 : -static_cast<std::int32_t>(f);
        EXPECT_EQ(c.schema, go) << c.factor;
    }
    // Exactly at each width: that schema.
    for (std::int32_t s = -4; s <= 8; ++s)
        EXPECT_EQ(mexpo::metrics::native_schema_for_factor(native_upper_edge(1, s)), s);
}

TEST(NativeState, OptionsOutsideTheirRangesAreRefused) {
    const auto with = [](auto change) {
        NativeOptions o;
        change(o);
        return o;
    };
    const NativeOptions bad[] = {
        with([](NativeOptions &o) { o.bucket_factor = 1; }),
        with([](NativeOptions &o) { o.bucket_factor = 0.5; }),
        with([](NativeOptions &o) { o.bucket_factor = NAN; }),
        with([](NativeOptions &o) { o.zero_threshold = -1e-9; }),
        with([](NativeOptions &o) { o.zero_threshold = INFINITY; }),
        with([](NativeOptions &o) { o.zero_threshold = NAN; }),
        with([](NativeOptions &o) { o.max_zero_threshold = -1; }),
        with([](NativeOptions &o) { o.max_zero_threshold = NAN; }),
        with([](NativeOptions &o) { o.min_reset_ms = -1; }),
        with([](NativeOptions &o) { o.reset_interval_ms = -1; }),
    };
    for (const NativeOptions &o : bad) {
        EXPECT_EQ(NativeState::check(o).code(), MEXPO_ERROR_NATIVE_OPTIONS);
        mexpo::Status failure;
        EXPECT_EQ(NativeState::create(o, &failure), nullptr);
        EXPECT_STREQ(failure.message(), messages::kInvalidNativeOptions);
    }
    EXPECT_TRUE(NativeState::check(NativeOptions{}).ok());
    EXPECT_TRUE(NativeState::check(with([](NativeOptions &o) { o.bucket_factor = INFINITY; })).ok());
}

// Values on, just below and just above bucket edges, both signs, at every
// schema, each in the bucket the library's index gives.
TEST(NativeState, PlacementOnAndBesideBoundaries) {
    for (std::int32_t schema = -4; schema <= 8; ++schema) {
        auto s = make(at_schema(schema));
        std::vector<double> values;
        for (std::int32_t i : {-1000, -17, -1, 0, 1, 2, 3, 5, 64, 255, 256, 257, 1000}) {
            const double edge = native_upper_edge(i, schema);
            if (edge == 0 || std::isinf(edge)) continue;
            for (double v : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, INFINITY)}) {
                values.push_back(v);
                values.push_back(-v);
            }
        }
        values.push_back(DBL_MAX);
        values.push_back(0x1p-1074);  // below 2^-128: the zero bucket
        for (double v : values) s->observe(v);
        EXPECT_EQ(snap(*s), model(values, schema, 0x1p-128)) << "schema " << schema;
    }
}

TEST(NativeState, ZeroBucketNaNAndInfinities) {
    NativeOptions o = at_schema(3);
    o.zero_threshold = 1e-3;
    auto s = make(o);
    const double above = std::nextafter(1e-3, 1.0);
    for (double v : {0.0, -0.0, 1e-3, -1e-3, 1e-300, above, -above, double{NAN}, double{INFINITY}, -double{INFINITY}, DBL_MAX})
        s->observe(v);
    const View v = snap(*s);
    EXPECT_EQ(v.count, 11u);
    EXPECT_EQ(v.zero, 5u);
    EXPECT_EQ(v.zero_threshold, 1e-3);
    EXPECT_TRUE(std::isnan(v.sum));
    const std::int32_t top = mexpo::native_max_index(3);
    const std::int32_t low = native_bucket_index(above, 3);
    EXPECT_EQ(v.positive, (std::map<std::int32_t, std::uint64_t>{{low, 1}, {top, 2}}));
    EXPECT_EQ(v.negative, (std::map<std::int32_t, std::uint64_t>{{low, 1}, {top, 1}}));
    // NaN in count and sum only: count is one more than the buckets hold.
    std::uint64_t buckets = v.zero;
    for (auto [i, c] : v.positive) buckets += c;
    for (auto [i, c] : v.negative) buckets += c;
    EXPECT_EQ(v.count, buckets + 1);

    auto inf = make(at_schema(0));
    inf->observe(INFINITY);
    inf->observe(1);
    EXPECT_EQ(snap(*inf).sum, INFINITY);
}

// Past the limit with a reset due: only the observation that went past it
// stays, at the configured schema; before it is due, the pairs merge.
TEST(NativeState, LimitResetsAfterTheMinimumDuration) {
    g_now = 1000;
    NativeOptions o = at_schema(0);
    o.max_buckets = 2;
    o.min_reset_ms = 500;
    o.clock_ms = fake_clock;
    auto s = make(o);
    s->observe(1);  // index 0
    s->observe(2);  // 1
    g_now = 1499;
    s->observe(4);  // 2: over, no reset yet: schema -1, {0: 1, 1: 2}
    View v = snap(*s);
    EXPECT_EQ(v.schema, -1);
    EXPECT_EQ(v.positive, (std::map<std::int32_t, std::uint64_t>{{0, 1}, {1, 2}}));
    g_now = 1500;
    s->observe(16);  // schema -1 index 2: over, 500 ms since the creation
    v = snap(*s);
    EXPECT_EQ(v, (View{0, 0x1p-128, 0, 1, 16, {{4, 1}}, {}})) << v;
    EXPECT_EQ(v.sum, 16);
    s->observe(8);
    g_now = 1999;
    s->observe(32);  // over again, 499 ms after the reset: merged
    EXPECT_EQ(snap(*s).schema, -1);
}

// The zero bucket takes the lowest bucket of either side, while the new
// threshold stays within its maximum.
TEST(NativeState, LimitWidensTheZeroBucket) {
    NativeOptions o = at_schema(0);
    o.max_buckets = 2;
    o.max_zero_threshold = 1;
    auto s = make(o);
    for (double v : {0.5, 1.0, 3.0}) s->observe(v);  // indexes -1, 0, 2
    EXPECT_EQ(snap(*s), (View{0, 0.5, 1, 3, 0, {{0, 1}, {2, 1}}, {}}));
    s->observe(0.3);    // now in the zero bucket
    s->observe(-0.75);  // negative 0: over, the zero bucket takes both sides' 0
    EXPECT_EQ(snap(*s), (View{0, 1, 4, 5, 0, {{2, 1}}, {}}));
    s->observe(5);   // index 3
    s->observe(20);  // 5: over, and 4 > 1: the schema falls instead, twice
    EXPECT_EQ(snap(*s), (View{-2, 1, 4, 7, 0, {{1, 2}, {2, 1}}, {}}));
}

// Bucket i of schema s goes to ceil(i / 2): counts kept, indexes those the
// library gives at s - 1, on both sides; never below -4.
TEST(NativeState, LimitMergesBucketPairsExactly) {
    NativeOptions o = at_schema(2);
    o.max_buckets = 4;
    auto s = make(o);
    std::vector<double> values;
    int n = 1;
    for (std::int32_t i : {-3, -2, 1, 2, 3}) {
        const double mid = std::sqrt(native_upper_edge(i - 1, 2) * native_upper_edge(i, 2));
        ASSERT_EQ(native_bucket_index(mid, 2), i);
        for (int k = 0; k < n; ++k) values.push_back(i == -3 ? -mid : mid);
        ++n;
    }
    for (double v : values) s->observe(v);
    View v = snap(*s);
    EXPECT_EQ(v, model(values, 1, 0x1p-128)) << v;
    EXPECT_EQ(v.positive, (std::map<std::int32_t, std::uint64_t>{{-1, 2}, {1, 7}, {2, 5}}));
    EXPECT_EQ(v.negative, (std::map<std::int32_t, std::uint64_t>{{-1, 1}}));
    // New observations go to schema 1's buckets.
    values.push_back(1.9);
    s->observe(1.9);
    EXPECT_EQ(snap(*s), model(values, 1, 0x1p-128));

    // One bucket allowed, two far apart: merged down to -4 and no further.
    NativeOptions one = at_schema(0);
    one.max_buckets = 1;
    auto t = make(one);
    t->observe(1);
    t->observe(1e30);
    EXPECT_EQ(snap(*t), model({1, 1e30}, -4, 0x1p-128));
}

// A reduced schema (or widened zero bucket) comes back at the scheduled
// reset; an unreduced state is never reset.
TEST(NativeState, ScheduledResetRestoresTheSchema) {
    g_now = 0;
    NativeOptions o = at_schema(2);
    o.max_buckets = 1;
    o.reset_interval_ms = 10000;
    o.clock_ms = fake_clock;
    auto s = make(o);
    s->observe(1);
    s->observe(1.5);
    EXPECT_EQ(snap(*s, 9999), model({1, 1.5}, -4, 0x1p-128));  // two buckets at every schema
    EXPECT_EQ(snap(*s, 10000), (View{2, 0x1p-128, 0, 0, 0, {}, {}}));
    s->observe(1.5);
    EXPECT_EQ(snap(*s, 10001), model({1.5}, 2, 0x1p-128));

    NativeOptions w = at_schema(0);
    w.max_buckets = 1;
    w.max_zero_threshold = 1;
    w.reset_interval_ms = 10;
    w.clock_ms = fake_clock;
    auto z = make(w);
    z->observe(1);
    z->observe(2);
    EXPECT_EQ(snap(*z, 10).zero_threshold, 0x1p-128);

    auto kept = make(o);
    kept->observe(1);
    EXPECT_EQ(snap(*kept, 1'000'000).count, 1u);
}

// Random observations (both signs, zeros, NaN, infinities, magnitudes over
// the whole range and bunched ones), snapshots in between, with and without
// a limit: every snapshot equals the model at the schema and zero threshold
// it reports, and keeps the limit unless neither way can.
TEST(NativeState, RandomObservationsAgainstTheModel) {
    std::mt19937_64 rng(20240601);
    for (int round = 0; round < 60; ++round) {
        NativeOptions o = at_schema(static_cast<std::int32_t>(rng() % 13) - 4);
        o.zero_threshold = round % 3 == 0 ? 0 : std::ldexp(1.0, -static_cast<int>(rng() % 40));
        if (round % 2 == 1) {
            o.max_buckets = 1 + static_cast<std::uint32_t>(rng() % 40);
            o.max_zero_threshold = round % 4 == 1 ? std::ldexp(1.0, static_cast<int>(rng() % 8) - 4) : 0;
        }
        auto s = make(o);
        std::vector<double> values;
        const bool wide = rng() % 2 == 0;
        const int n = 1 + static_cast<int>(rng() % 3000);
        for (int k = 0; k < n; ++k) {
            double v;
            const unsigned kind = static_cast<unsigned>(rng() % 100);
            if (kind == 0) {
                v = NAN;
            } else if (kind == 1) {
                v = rng() % 2 ? INFINITY : -INFINITY;
            } else if (kind < 5) {
                v = 0;
            } else {
                const double e = wide ? std::uniform_real_distribution<double>(-1070, 1023)(rng)
                                      : std::uniform_real_distribution<double>(-20, 20)(rng);
                v = std::exp2(e) * (rng() % 4 == 0 ? -1 : 1);
            }
            values.push_back(v);
            s->observe(v);
            if (rng() % 500 == 0 || k == n - 1) {
                const View got = snap(*s);
                const View want = model(values, got.schema, got.zero_threshold);
                ASSERT_EQ(got, want) << "round " << round << " after " << values.size();
                if (o.max_buckets != 0 && got.positive.size() + got.negative.size() > o.max_buckets) {
                    EXPECT_EQ(got.schema, -4) << round;
                }
                if (o.max_buckets == 0) {
                    EXPECT_EQ(got.schema, mexpo::metrics::native_schema_for_factor(o.bucket_factor));
                }
            }
        }
    }
}

// A state's snapshot written into a protobuf buffer and read back by the
// strict reader: the bytes the Go client writes for these observations.
TEST(NativeState, SnapshotWrittenAsProtobuf) {
    auto s = make(at_schema(3));
    for (double v : {0.0, 0.5, 1.0, 1.5, 3.0, 3.0, 100.0, -2.0}) s->observe(v);
    NativeSnapshot scratch;
    mexpo_native_histogram_t h{};
    ASSERT_TRUE(s->snapshot(&scratch, 0, &h).ok());
    testsupport::Buffer b(mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0));
    ASSERT_EQ(mexpo_emit_native_histogram(b.get(), "obs", nullptr, 0, &h), 0) << mexpo_last_error();
    EXPECT_EQ(testsupport::decode_protobuf(b.get()),
              R"(name: "obs" type: HISTOGRAM metric { histogram { sample_count: 8 sample_sum: 107.0 schema: 3 )"
              R"(zero_threshold: 2.938735877055719e-39 zero_count: 1 negative_span { offset: 8 length: 1 } negative_delta: 1 )"
              R"(positive_span { offset: -8 length: 1 } positive_span { offset: 7 length: 1 } positive_span { offset: 4 length: 1 } )"
              R"(positive_span { offset: 7 length: 1 } positive_span { offset: 40 length: 1 } )"
              R"(positive_delta: 1 positive_delta: 0 positive_delta: 0 positive_delta: 1 positive_delta: -1 } })"
              "\n");
    // After a merge and a widening the writer still takes it.
    NativeOptions o = at_schema(3);
    o.max_buckets = 3;
    o.max_zero_threshold = 0.75;
    auto t = make(o);
    for (double v : {0.001, 0.5, 1.0, 1.5, 3.0, 100.0, -2.0, -1e-300}) t->observe(v);
    ASSERT_TRUE(t->snapshot(&scratch, 0, &h).ok());
    EXPECT_EQ(h.zero_threshold, 0.5);
    testsupport::Buffer c(mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0));
    ASSERT_EQ(mexpo_emit_native_histogram(c.get(), "obs", nullptr, 0, &h), 0) << mexpo_last_error();
    EXPECT_NO_THROW(testsupport::decode_protobuf(c.get()));
}

// Every allocation of creation, observations (stripes, window growth) and
// snapshots failed in turn: creation fails whole; an observation is never
// lost from count nor put in a wrong bucket; a failed snapshot loses nothing
// and the state goes on.
TEST(NativeState, AllocationFailures) {
    NativeOptions o = at_schema(3);
    o.max_buckets = 20;
    o.max_zero_threshold = 1e-6;
    const std::vector<double> values = {1, 2, -3, 1e-9, 1e6, 1e-6, 7, -1e12, 5e-7, 1e-3, 1e9, NAN};
    long total = 0;
    for (long fail_at = 1;; ++fail_at) {
        testsupport::arm_allocation_failure(fail_at);
        mexpo::Status failure;
        std::unique_ptr<NativeState> s(NativeState::create(o, &failure));
        NativeSnapshot scratch;
        mexpo_native_histogram_t h{};
        bool snapshot_failed = false;
        if (s != nullptr) {
            for (std::size_t k = 0; k < values.size(); ++k) {
                s->observe(values[k]);
                if (k == 5) snapshot_failed = !s->snapshot(&scratch, 0, &h).ok();
            }
            const mexpo::Status st = s->snapshot(&scratch, 0, &h);
            snapshot_failed = snapshot_failed || !st.ok();
            if (!st.ok()) {
                EXPECT_EQ(st.code(), MEXPO_ERROR_OOM_NATIVE_STATE);
            }
        }
        const long seen = testsupport::disarm_allocation_failure();
        if (s == nullptr) {
            EXPECT_STREQ(failure.message(), messages::kOomNativeState) << fail_at;
            continue;
        }
        const View got = snap(*s);
        const View want = model(values, got.schema, got.zero_threshold);
        EXPECT_EQ(got.count, values.size()) << fail_at;
        std::uint64_t in_buckets = got.zero;
        for (auto [i, c] : got.positive) {
            EXPECT_LE(c, want.positive.count(i) ? want.positive.at(i) : 0) << fail_at << " +" << i;
            in_buckets += c;
        }
        for (auto [i, c] : got.negative) {
            EXPECT_LE(c, want.negative.count(i) ? want.negative.at(i) : 0) << fail_at << " -" << i;
            in_buckets += c;
        }
        EXPECT_LE(in_buckets, got.count - 1) << fail_at;
        // And it goes on: a new observation is counted in its bucket.
        s->observe(2);
        const View after = snap(*s);
        EXPECT_EQ(after.count, got.count + 1);
        if (seen < fail_at) {  // nothing failed: everything exact
            EXPECT_EQ(got, want) << fail_at;
            EXPECT_FALSE(snapshot_failed);
            total = seen;
            break;
        }
    }
    EXPECT_GT(total, 5);
}

TEST(NativeState, MemoryAtRestAndBusy) {
    auto s = make(at_schema(3));
    const std::size_t rest = s->memory_bytes();
    EXPECT_LT(rest, 600u);
    for (double v = 1e-6; v < 100; v *= 1.01) s->observe(v);
    const std::size_t busy = s->memory_bytes();
    EXPECT_GT(busy, rest);
    // 213 indexes at schema 3 over 1e-6 .. 100, one thread: three blocks
    // of about 1.5 windows of 8 bytes.
    EXPECT_LT(busy, rest + 3 * (48 + 8 * 340) + 128);
    RecordProperty("rest_bytes", static_cast<int>(rest));
    RecordProperty("busy_bytes", static_cast<int>(busy));
}

}  // namespace
