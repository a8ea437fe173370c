// Protobuf buffers: every call's MetricFamily messages, read back by the
// protobuf runtime from metrics.proto (decode_protobuf), the framing after
// every call, and the calls refused with the buffer unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mexpo.h"
#include "mexpo.hpp"
#include "messages.h"
#include "support.h"

using testsupport::Buffer;
using testsupport::decode_protobuf;
using testsupport::text;

namespace {

Buffer protobuf_buffer(unsigned flags = 0) {
    return Buffer(mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, flags));
}

// The buffer's framing, walked in place: each message's length as a
// minimal varint, the last message ending at the last byte. Gives the
// number of messages, or -1.
long frames(const mexpo_buffer_t *b) {
    // The bytes are read where they lie in the buffer, so the walk tests the library's own
    // prefixes without help from a protobuf parser.
    const auto *p = reinterpret_cast<const unsigned char *>(mexpo_buffer_data(b));
    const std::size_t n = mexpo_buffer_len(b);
    long count = 0;
    // An empty buffer gives 0, since the loop body never runs. A message counts only once its
    // prefix and body have both passed, because the increment comes after the body of the loop.
    for (std::size_t at = 0; at < n; ++count) {
        std::uint64_t length = 0;
        int shift = 0;
        std::size_t start = at;
        do {
            // The end is tested before each byte is read, so a prefix whose last byte still has
            // its continuation bit set gives -1 instead of a read past the buffer. The shift takes
            // the values 0, 7, up to 63, which allows ten bytes; an eleventh is refused before it
            // could shift by 70.
            if (at == n || shift > 63) return -1;
            // Seven bits a byte, lowest first: the bytes 0x96 0x01 give 22 + (1 << 7) = 150.
            length |= std::uint64_t{p[at] & 0x7fu} << shift;
            shift += 7;
        } while (p[at++] & 0x80);
        // A last byte of zero adds no bits, so the same length fits in fewer bytes: 0x81 0x00 is
        // 1, which 0x01 alone says. A single zero byte is the shortest form of length 0 and
        // passes.
        if (at - start > 1 && p[at - 1] == 0) return -1;  // not minimal
        // The length is compared with the bytes left, not added to the position first, because a
        // huge length could wrap the sum around and pass.
        if (length > n - at) return -1;
        at += length;
    }
    return count;
}

// Passed together with a separate label count of 1 by the calls below.
const mexpo_label_t kCode200[] = {{"code", "200"}};

// Calls that name the same family in a row must land in one message, and a new name starts the
// next one. The decoded text therefore checks three things at once: the grouping, the field order,
// and the way that each call's labels, value and timestamps come out.
TEST(Protobuf, EveryCallDecodesToItsFamilies) {
    Buffer b = protobuf_buffer();
    mexpo_buffer_t *buf = b.get();
    ASSERT_EQ(mexpo_emit_help(buf, "req_total", "Requests \"served\"\nok"), 0);
    ASSERT_EQ(mexpo_emit_type(buf, "req_total", MEXPO_METRIC_COUNTER), 0);
    // The labels are given as path, code, q and must come out sorted by name. The JSON escapes are
    // undone on the way: "\/" in the path becomes a plain slash. The timestamp of 0 leaves no
    // timestamp_ms field.
    ASSERT_EQ(mexpo_emit_sample(buf, "req_total", R"({"path":"/a\"b\\c\/","code":"500","q":"a\"b\\c\nd"})", 5, 0), 0);
    const mexpo_label_t trace[] = {{"trace", "abc"}};
    // The exemplar's time is in milliseconds and is split for protobuf: 1700000000123 becomes
    // 1700000000 seconds and 123000000 nanos.
    const mexpo_exemplar_t exemplar = {trace, 1, 0.5, 1700000000123};
    // The 1600000000000 passed here has no counterpart in the expected text; only the exemplar's
    // own time appears there.
    ASSERT_EQ(mexpo_emit_counter_exemplar(buf, "req_total", kCode200, 1, 7, 1600000000000, &exemplar), 0);
    ASSERT_EQ(mexpo_emit_type(buf, "temp", MEXPO_METRIC_GAUGE), 0);
    // An empty help is still written as a field of its own, unlike "lat" below, which gets no HELP
    // call and shows no help at all. It also comes after the TYPE call and must still decode
    // before the type.
    ASSERT_EQ(mexpo_emit_help(buf, "temp", ""), 0);
    ASSERT_EQ(mexpo_emit_sample(buf, "temp", nullptr, -21.5, 1234), 0);
    const double bounds[] = {0.1, 1};
    const std::uint64_t cumulative[] = {1, 3};
    // The bounds leave out the +Inf bucket. It is added from the total, so two bounds with
    // cumulative counts 1 and 3 and a count of 4 give three buckets: 1, 3 and 4.
    const mexpo_histogram_t histogram = {bounds, cumulative, 2, 4, 2.5};
    // With no labels and a time of 0, the exemplar decodes to its value alone.
    const mexpo_exemplar_t slow = {nullptr, 0, 0.75, 0};
    // One entry a bucket, the added +Inf bucket included, so two bounds need three. A null entry
    // leaves its bucket without an exemplar.
    const mexpo_exemplar_t *bucket_exemplars[] = {nullptr, &slow, nullptr};
    ASSERT_EQ(mexpo_emit_histogram_exemplars(buf, "lat", kCode200, 1, &histogram, 0, bucket_exemplars), 0);
    // This has the same name with no labels, so it is a second series of the open family and not a
    // repeat of the first. No TYPE call came before either of them: the histogram call itself
    // types the family.
    ASSERT_EQ(mexpo_emit_histogram_labels(buf, "lat", nullptr, 0, &histogram), 0);
    // NaN is a legal quantile value and has to survive the round trip.
    const double ranks[] = {0.5, 0.9}, values[] = {1, NAN};
    const mexpo_summary_t summary = {ranks, values, 2, 10, 15};
    ASSERT_EQ(mexpo_emit_summary(buf, "size", R"({"k":"v"})", &summary), 0);
    // No series follows, so this family is closed with its help, the untyped type and no metric.
    ASSERT_EQ(mexpo_emit_help(buf, "only_help", "x"), 0);
    ASSERT_EQ(mexpo_emit_gauge(buf, "up", "Up.", nullptr, 1), 0);
    // The labels are given as b, a and have to come out as a, b, the same order that the sample
    // calls produce.
    mexpo_series_t *series = mexpo_series_create_json("queue", R"({"b":"x\\y\"z\n","a":"1"})");
    ASSERT_NE(series, nullptr);
    ASSERT_EQ(mexpo_emit_series(buf, series, 3, 99), 0);
    // A plain sample joins the family that the prepared series opened, so both end up as metrics
    // of one "queue" message.
    ASSERT_EQ(mexpo_emit_sample(buf, "queue", R"({"a":"2"})", 4, 0), 0);
    // The series is gone before the buffer is decoded, so the expected labels must come from the
    // buffer's own bytes.
    mexpo_series_free(series);
    // The call has to succeed, yet add no family: the count below stays at 7.
    ASSERT_EQ(mexpo_emit_unit(buf, "queue_bytes", "bytes"), 0);  // no units in this model
    ASSERT_EQ(mexpo_finish(buf), 0);
    // The seven are req_total, temp, lat, size, only_help, up and queue.
    EXPECT_EQ(frames(buf), 7);

    EXPECT_EQ(decode_protobuf(buf),
              R"(name: "req_total" help: "Requests \"served\"\nok" type: COUNTER )"
              R"(metric { label { name: "code" value: "500" } label { name: "path" value: "/a\"b\\c/" } label { name: "q" value: "a\"b\\c\nd" } counter { value: 5.0 } } )"
              R"(metric { label { name: "code" value: "200" } counter { value: 7.0 exemplar { label { name: "trace" value: "abc" } value: 0.5 timestamp { seconds: 1700000000 nanos: 123000000 } } } })"
              "\n"
              R"(name: "temp" help: "" type: GAUGE metric { gauge { value: -21.5 } timestamp_ms: 1234 })"
              "\n"
              R"(name: "lat" type: HISTOGRAM )"
              R"(metric { label { name: "code" value: "200" } histogram { sample_count: 4 sample_sum: 2.5 )"
              R"(bucket { cumulative_count: 1 upper_bound: 0.1 } )"
              R"(bucket { cumulative_count: 3 upper_bound: 1.0 exemplar { value: 0.75 } } )"
              R"(bucket { cumulative_count: 4 upper_bound: inf } } } )"
              R"(metric { histogram { sample_count: 4 sample_sum: 2.5 bucket { cumulative_count: 1 upper_bound: 0.1 } )"
              R"(bucket { cumulative_count: 3 upper_bound: 1.0 } bucket { cumulative_count: 4 upper_bound: inf } } })"
              "\n"
              R"(name: "size" type: SUMMARY metric { label { name: "k" value: "v" } summary { sample_count: 10 sample_sum: 15.0 )"
              R"(quantile { quantile: 0.5 value: 1.0 } quantile { quantile: 0.9 value: nan } } })"
              "\n"
              R"(name: "only_help" help: "x" type: UNTYPED)"
              "\n"
              R"(name: "up" help: "Up." type: GAUGE metric { gauge { value: 1.0 } })"
              "\n"
              R"(name: "queue" type: UNTYPED )"
              R"(metric { label { name: "a" value: "1" } label { name: "b" value: "x\\y\"z\n" } untyped { value: 3.0 } timestamp_ms: 99 } )"
              R"(metric { label { name: "a" value: "2" } untyped { value: 4.0 } })"
              "\n");
}

// A family that HELP opens is untyped until a TYPE or a series call types
// it; HELP after TYPE puts the help before the type.
TEST(Protobuf, MetadataInEitherOrder) {
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers. They ignore the
        // return codes of the calls: a call that is refused shows up as a difference in the
        // decoded text.
        void (*calls)(mexpo_buffer_t *);
        // One line without its newline, which the loop below adds.
        const char *decoded;
    };
    const Case cases[] = {
        {"HELP, TYPE",
         [](mexpo_buffer_t *b) {
             mexpo_emit_help(b, "g", "h");
             mexpo_emit_type(b, "g", MEXPO_METRIC_GAUGE);
         },
         R"(name: "g" help: "h" type: GAUGE)"},
        {"TYPE, HELP",
         [](mexpo_buffer_t *b) {
             mexpo_emit_type(b, "g", MEXPO_METRIC_SUMMARY);
             mexpo_emit_help(b, "g", "h");
         },
         R"(name: "g" help: "h" type: SUMMARY)"},
        {"HELP, counter call",
         [](mexpo_buffer_t *b) {
             mexpo_emit_help(b, "c_total", "h");
             // The counter call turns the family that HELP left untyped into a COUNTER, so the
             // type has to be settled after the help is already in the buffer.
             mexpo_emit_counter_exemplar(b, "c_total", nullptr, 0, 2, 0, nullptr);
         },
         R"(name: "c_total" help: "h" type: COUNTER metric { counter { value: 2.0 } })"},
        {"HELP, sample",
         [](mexpo_buffer_t *b) {
             mexpo_emit_help(b, "u", "h");
             // A plain sample, unlike the counter call above, carries no type of its own, so the
             // family stays UNTYPED.
             mexpo_emit_sample(b, "u", nullptr, 2, 0);
         },
         R"(name: "u" help: "h" type: UNTYPED metric { untyped { value: 2.0 } })"},
        {"gauge histogram",
         [](mexpo_buffer_t *b) {
             mexpo_emit_type(b, "gh", MEXPO_METRIC_GAUGEHISTOGRAM);
             // No bounds at all, with null arrays of length 0: only the +Inf bucket remains and
             // takes the whole count of 3.
             const mexpo_histogram_t h = {nullptr, nullptr, 0, 3, 1};
             mexpo_emit_histogram_labels(b, "gh", nullptr, 0, &h);
         },
         R"(name: "gh" type: GAUGE_HISTOGRAM metric { histogram { sample_count: 3 sample_sum: 1.0 bucket { cumulative_count: 3 upper_bound: inf } } })"},
        {"info and stateset are gauges",
         [](mexpo_buffer_t *b) {
             mexpo_emit_type(b, "i", MEXPO_METRIC_INFO);
             mexpo_emit_sample(b, "i", R"({"v":"1"})", 1, 0);
         },
         R"(name: "i" type: GAUGE metric { label { name: "v" value: "1" } gauge { value: 1.0 } })"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh buffer for each case, since two of them use the same family name "g" with
        // different types.
        Buffer b = protobuf_buffer();
        c.calls(b.get());
        EXPECT_EQ(decode_protobuf(b.get()), std::string(c.decoded) + "\n");
    }
}

// The open family's length prefix grows from one byte to two and three
// while its metrics come; every call leaves whole messages, and HELP after
// TYPE moves the family too.
TEST(Protobuf, FramingHoldsAsTheOpenFamilyGrows) {
    Buffer b = protobuf_buffer();
    mexpo_buffer_t *buf = b.get();
    // A closed family in front puts the growing one at an offset above 0, so that moving the open
    // family's bytes by a wrong amount would damage a neighbour or the framing.
    ASSERT_EQ(mexpo_emit_sample(buf, "first", nullptr, 1, 0), 0);
    ASSERT_EQ(mexpo_emit_type(buf, "big", MEXPO_METRIC_GAUGE), 0);
    // The help text alone is longer than 127 bytes, the largest length that a one-byte prefix can
    // hold, so the second prefix byte is needed at once.
    const std::string long_help(150, 'h');
    ASSERT_EQ(mexpo_emit_help(buf, "big", long_help.c_str()), 0);  // the prefix grows here
    EXPECT_EQ(frames(buf), 2);
    // A metric with a four-digit id takes 25 bytes: 12 for the label, 11 for the gauge and 2 for
    // its own tag and length. 1200 metrics therefore carry the family well past 16383, the largest
    // length that two prefix bytes can hold.
    for (int i = 0; i < 1200; ++i) {
        const std::string id = std::to_string(i);
        const mexpo_label_t labels[] = {{"id", id.c_str()}};
        // Still two families after every metric: a prefix that grew without its body moving along
        // would make the walk fail at that very step, and the message names the metric.
        ASSERT_EQ(mexpo_emit_sample_labels(buf, "big", labels, 1, i, 0), 0);
        ASSERT_EQ(frames(buf), 2) << "after metric " << i;
        // A repeated series is refused, and nothing moves.
        if (i % 300 == 0) {
            const std::string before = text(buf);
            // A series is known by its labels and not by its value: at i = 300 the accepted call
            // wrote 300, this one offers 0, and it must be refused all the same. The check runs at
            // 0, 300, 600 and 900, so it meets the family at different sizes.
            EXPECT_EQ(mexpo_emit_sample_labels(buf, "big", labels, 1, 0, 0), -1);
            EXPECT_EQ(text(buf), before);
        }
    }
    // A check on the test itself: a buffer no longer than this could not hold a message whose
    // prefix needs three bytes.
    EXPECT_GT(mexpo_buffer_len(buf), std::size_t{16384});
    // A new name closes the big family, whose prefix must then be final.
    ASSERT_EQ(mexpo_emit_sample(buf, "last", nullptr, 2, 0), 0);
    EXPECT_EQ(frames(buf), 3);
    const std::string decoded = decode_protobuf(buf);
    EXPECT_EQ(decoded.substr(0, decoded.find('\n')), R"(name: "first" type: UNTYPED metric { untyped { value: 1.0 } })");
    // The newline after the metric shows that id 1199 ends its family's line, with nothing lost or
    // reordered behind it.
    EXPECT_NE(decoded.find(R"(metric { label { name: "id" value: "1199" } gauge { value: 1199.0 } })" "\n"), std::string::npos);
    EXPECT_NE(decoded.find("help: \"" + long_help + "\" type: GAUGE metric"), std::string::npos);
}

// A reset buffer writes the same bytes again, and once filled and reset it
// allocates no more for the same calls.
TEST(Protobuf, ResetRefillsWithoutAllocating) {
    Buffer b = protobuf_buffer();
    // The ids have at most two characters, which the usual standard libraries keep inside the
    // std::string itself. The lambda's own strings therefore add nothing to the allocation count
    // further down.
    auto fill = [&b] {
        mexpo_emit_type(b.get(), "g", MEXPO_METRIC_GAUGE);
        for (int i = 0; i < 50; ++i) {
            const std::string id = std::to_string(i);
            const mexpo_label_t labels[] = {{"id", id.c_str()}};
            mexpo_emit_sample_labels(b.get(), "g", labels, 1, i, 0);
        }
        const mexpo_label_t trace[] = {{"t", "x"}};
        const mexpo_exemplar_t exemplar = {trace, 1, 1, 0};
        mexpo_emit_counter_exemplar(b.get(), "c_total", nullptr, 0, 2, 0, &exemplar);
        mexpo_finish(b.get());
    };
    fill();
    // A copy of the text, taken before the reset, to compare both refills with.
    const std::string first = text(b.get());
    mexpo_buffer_reset(b.get());
    fill();
    EXPECT_EQ(text(b.get()), first);
    mexpo_buffer_reset(b.get());
    // The first two fills have brought the buffer's storage to the size these calls need, so the
    // third must be served from it entirely. The count covers operator new as well as the
    // library's gated allocations, because support.cc sends both through one gate.
    EXPECT_EQ(testsupport::count_allocations(fill), 0);
    // The calls in the lambda ignore their results, so this also shows that the third fill did its
    // work and did not reach a count of zero by being refused.
    EXPECT_EQ(text(b.get()), first);
}

// ---- Native histograms ---------------------------------------------------------

struct Native {
    // Each power of two is split into 2^schema buckets. Bucket i ends at 2^(i / 2^schema), that
    // edge included: with schema 3, index 8 ends at 2 and index -1 at 2^(-1/8), about 0.917.
    std::int32_t schema;
    double zero_threshold;
    std::uint64_t zero_count, count;
    double sum;
    // Parallel to positive_count: entry k of one belongs to entry k of the other. The negative
    // pair works alike, with the edges mirrored below zero.
    std::vector<std::int32_t> positive_index;
    std::vector<std::uint64_t> positive_count;
    std::vector<std::int32_t> negative_index;
    std::vector<std::uint64_t> negative_count;
    // The result points into this object's vectors, so the object has to outlive it and keep its
    // vectors unchanged. The lengths are taken from the index vectors alone, which is why each
    // count vector must have as many entries as its index vector.
    mexpo_native_histogram_t view() const {
        return {schema,
                zero_threshold,
                zero_count,
                count,
                sum,
                positive_index.data(),
                positive_count.data(),
                positive_index.size(),
                negative_index.data(),
                negative_count.data(),
                negative_index.size()};
    }
};

// The buckets hold 1 + 15 + 2 = 18 observations while the count is 20. The two left over belong to
// no bucket and show up only in the total and in the classic +Inf bucket.
const Native kNative = {3, 0, 1, 20, 3.25, {-2, -1, 3, 7, 8}, {1, 2, 3, 4, 5}, {0}, {2}};

// A span's offset counts from the end of the span before it, and the first one's from index 0. The
// indexes -2, -1, 3, 7, 8 give (-2, length 2), which ends before 0, then 3 - 0 = 3 with length 1,
// then 7 - 4 = 3 with length 2. The counts 1 to 5 become the first count and four steps of 1. The
// threshold of 0 is written as 2^-128.
TEST(NativeHistogram, SpansAndDeltasInProtobuf) {
    Buffer b = protobuf_buffer();
    const mexpo_native_histogram_t h = kNative.view();
    ASSERT_EQ(mexpo_emit_native_histogram(b.get(), "nat", kCode200, 1, &h), 0);
    // Only negative buckets, at the lowest schema: -3 ends before -2, so index 2 has the offset 2
    // - (-2) = 4, and the counts 2, 1 become the deltas 2, -1. A threshold that is not 0 is kept
    // as given.
    Native wide = {-4, 0.5, 0, 3, -1, {}, {}, {-3, 2}, {2, 1}};
    const mexpo_native_histogram_t w = wide.view();
    ASSERT_EQ(mexpo_emit_native_histogram(b.get(), "nat", nullptr, 0, &w), 0);
    // With no buckets there are no spans and no deltas, but the schema, the threshold and the zero
    // count are still written.
    const Native empty = {0, 0, 0, 0, 0, {}, {}, {}, {}};
    const mexpo_native_histogram_t e = empty.view();
    ASSERT_EQ(mexpo_emit_native_histogram(b.get(), "empty", nullptr, 0, &e), 0);
    EXPECT_EQ(decode_protobuf(b.get()),
              R"(name: "nat" type: HISTOGRAM metric { label { name: "code" value: "200" } histogram { sample_count: 20 sample_sum: 3.25 )"
              R"(schema: 3 zero_threshold: 2.938735877055719e-39 zero_count: 1 negative_span { offset: 0 length: 1 } negative_delta: 2 )"
              R"(positive_span { offset: -2 length: 2 } positive_span { offset: 3 length: 1 } positive_span { offset: 3 length: 2 } )"
              R"(positive_delta: 1 positive_delta: 1 positive_delta: 1 positive_delta: 1 positive_delta: 1 } } )"
              R"(metric { histogram { sample_count: 3 sample_sum: -1.0 schema: -4 zero_threshold: 0.5 zero_count: 0 )"
              R"(negative_span { offset: -3 length: 1 } negative_span { offset: 4 length: 1 } negative_delta: 2 negative_delta: -1 } })"
              "\n"
              R"(name: "empty" type: HISTOGRAM metric { histogram { sample_count: 0 sample_sum: 0.0 schema: 0 zero_threshold: 2.938735877055719e-39 zero_count: 0 } })"
              "\n");
}

// Observations counted by the C++ builder come out as the Go client writes
// the same histogram: one span per run of populated buckets, deltas.
TEST(NativeHistogram, BuilderObservationsAsTheGoClientWritesThem) {
    mexpo::native_histogram_builder builder(3);
    // At schema 3 the positive values fall in the indexes -8 (0.5), 0 (1.0), 5 (1.5), 13 (3.0,
    // twice) and 54 (100.0); 0.0 goes to the zero bucket and -2.0 to the negative index 8. The
    // gaps are 0 - (-7) = 7, 5 - 1 = 4, 13 - 6 = 7 and 54 - 14 = 40. The counts 1, 1, 1, 2, 1 give
    // the deltas 1, 0, 0, 1, -1.
    for (double v : {0.0, 0.5, 1.0, 1.5, 3.0, 3.0, 100.0, -2.0}) builder.observe(v);
    Buffer b = protobuf_buffer();
    const mexpo_native_histogram_t h = builder.view();
    ASSERT_EQ(mexpo_emit_native_histogram(b.get(), "obs", nullptr, 0, &h), 0);
    EXPECT_EQ(decode_protobuf(b.get()),
              R"(name: "obs" type: HISTOGRAM metric { histogram { sample_count: 8 sample_sum: 107.0 schema: 3 )"
              R"(zero_threshold: 2.938735877055719e-39 zero_count: 1 negative_span { offset: 8 length: 1 } negative_delta: 1 )"
              R"(positive_span { offset: -8 length: 1 } positive_span { offset: 7 length: 1 } positive_span { offset: 4 length: 1 } )"
              R"(positive_span { offset: 7 length: 1 } positive_span { offset: 40 length: 1 } )"
              R"(positive_delta: 1 positive_delta: 0 positive_delta: 0 positive_delta: 1 positive_delta: -1 } })"
              "\n");
}

// Outside protobuf the observations become a classic histogram: the
// populated buckets' upper edges as bounds, rising, cumulative.
TEST(NativeHistogram, ClassicBucketsInTextAndOpenMetrics) {
    const mexpo_native_histogram_t h = kNative.view();
    Buffer text_buffer(mexpo_buffer_create(0));
    // The negative bucket 0 spans -1 to -0.917, so its upper edge is the one nearer to zero. It
    // comes first with 2, the zero bucket makes 3, and the positive counts 1 to 5 raise that to 4,
    // 6, 9, 13 and 18.
    ASSERT_EQ(mexpo_emit_native_histogram(text_buffer.get(), "nat", nullptr, 0, &h), 0);
    EXPECT_EQ(text(text_buffer.get()),
              "nat_bucket{le=\"-0.91700404320467\"} 2\n"
              "nat_bucket{le=\"2.9387358770557e-39\"} 3\n"
              "nat_bucket{le=\"0.84089641525371\"} 4\n"
              "nat_bucket{le=\"0.91700404320467\"} 6\n"
              "nat_bucket{le=\"1.296839554651\"} 9\n"
              "nat_bucket{le=\"1.8340080864093\"} 13\n"
              "nat_bucket{le=\"2\"} 18\n"
              "nat_bucket{le=\"+Inf\"} 20\n"
              "nat_sum 3.25\n"
              "nat_count 20\n");
    // A zero threshold and an edge that the text format writes alike are
    // refused there as two equal bounds; OpenMetrics tells them apart.
    const Native close = {0, 1 - 0x1p-52, 1, 2, 1.5, {0}, {1}, {}, {}};
    // With schema 0, bucket 0 ends at 1, just above the threshold 0.9999999999999998. At the 14
    // digits of the text format both would read le="1".
    const mexpo_native_histogram_t c = close.view();
    EXPECT_EQ(mexpo_emit_native_histogram(text_buffer.get(), "close", nullptr, 0, &c), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidBounds);
    // OpenMetrics: a negative bucket leaves no _sum and _count; the
    // largest doubles' bucket (upper edge 2^1024) goes into +Inf.
    Buffer om(mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0));
    ASSERT_EQ(mexpo_emit_native_histogram(om.get(), "nat", nullptr, 0, &h), 0);
    // With schema 0, index 1023 ends at 2^1023, about 8.99e307, which is still a double. Index
    // 1024 ends at 2^1024, which is not, so its observation is seen only in the step from 1 to 2
    // at +Inf.
    const Native top = {0, 0, 0, 2, 1e308, {1023, 1024}, {1, 1}, {}, {}};
    const mexpo_native_histogram_t t = top.view();
    ASSERT_EQ(mexpo_emit_native_histogram(om.get(), "top", nullptr, 0, &t), 0);
    ASSERT_EQ(mexpo_emit_native_histogram(om.get(), "close", nullptr, 0, &c), 0);
    ASSERT_EQ(mexpo_finish(om.get()), 0);
    EXPECT_EQ(text(om.get()),
              "# TYPE nat histogram\n"
              "nat_bucket{le=\"-0.9170040432046712\"} 2\n"
              "nat_bucket{le=\"2.938735877055719e-39\"} 3\n"
              "nat_bucket{le=\"0.8408964152537145\"} 4\n"
              "nat_bucket{le=\"0.9170040432046712\"} 6\n"
              "nat_bucket{le=\"1.2968395546510096\"} 9\n"
              "nat_bucket{le=\"1.8340080864093424\"} 13\n"
              "nat_bucket{le=\"2.0\"} 18\n"
              "nat_bucket{le=\"+Inf\"} 20\n"
              "# TYPE top histogram\n"
              "top_bucket{le=\"8.98846567431158e+307\"} 1\n"
              "top_bucket{le=\"+Inf\"} 2\n"
              "top_sum 1e+308\n"
              "top_count 2\n"
              "# TYPE close histogram\n"
              "close_bucket{le=\"0.9999999999999998\"} 1\n"
              "close_bucket{le=\"1.0\"} 2\n"
              "close_bucket{le=\"+Inf\"} 2\n"
              "close_sum 1.5\n"
              "close_count 2\n"
              "# EOF\n");
}

TEST(NativeHistogram, RefusedWithTheBufferUnchanged) {
    struct Case {
        const char *what;
        Native h;
        const char *message;
    };
    const char *invalid = messages::kInvalidNativeHistogram;
    // Some rows sit just past a limit. The smallest double is 2^-1074, so at schema 0 the index
    // -1075 is one too low, and 1025 is one too high. A threshold of 1 swallows bucket 0 whole, as
    // that ends at 1. The counts 1 + 1 + 2 = 4 exceed 3. In the last row 1 + UINT64_MAX wraps to
    // 0, which a plain sum would take to be within the count.
    const Case cases[] = {
        {"schema above 8", {9, 0, 0, 0, 0, {}, {}, {}, {}}, invalid},
        {"schema below -4", {-5, 0, 0, 0, 0, {}, {}, {}, {}}, invalid},
        {"indexes not rising", {0, 0, 0, 2, 0, {3, 3}, {1, 1}, {}, {}}, invalid},
        {"negative indexes falling", {0, 0, 0, 2, 0, {}, {}, {2, 1}, {1, 1}}, invalid},
        {"index above the largest double's", {0, 0, 0, 1, 0, {1025}, {1}, {}, {}}, invalid},
        {"index below the smallest double's", {0, 0, 0, 1, 0, {}, {}, {-1075}, {1}}, invalid},
        {"negative zero threshold", {0, -1, 0, 0, 0, {}, {}, {}, {}}, invalid},
        {"NaN zero threshold", {0, NAN, 0, 0, 0, {}, {}, {}, {}}, invalid},
        {"infinite zero threshold", {0, INFINITY, 0, 0, 0, {}, {}, {}, {}}, invalid},
        {"positive bucket inside the zero bucket", {0, 1, 0, 1, 0, {0}, {1}, {}, {}}, invalid},
        {"counts above count", {0, 0, 1, 3, 0, {1}, {1}, {2}, {2}}, invalid},
        {"counts overflowing", {0, 0, 1, UINT64_MAX, 0, {1}, {UINT64_MAX}, {}, {}}, invalid},
    };
    for (int format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF}) {
        Buffer b(mexpo_buffer_create_format(0, static_cast<mexpo_format_t>(format), 0));
        // Something has to be in the buffer already, so that a refusal which cut off too much
        // shows as clearly as one which left bytes behind.
        ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 1, 0), 0);
        const std::string before = text(b.get());
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in format " + std::to_string(format));
            const mexpo_native_histogram_t h = c.h.view();
            EXPECT_EQ(mexpo_emit_native_histogram(b.get(), "nat", nullptr, 0, &h), -1);
            EXPECT_STREQ(mexpo_last_error(), c.message);
            EXPECT_EQ(text(b.get()), before);
        }
        // The line checks come first, then the data's.
        const mexpo_native_histogram_t bad = cases[0].h.view();
        const mexpo_label_t le[] = {{"le", "1"}};
        // The histogram is bad as well, since its schema is 9. Getting the message about the
        // reserved label shows that the labels are checked before the data.
        EXPECT_EQ(mexpo_emit_native_histogram(b.get(), "nat", le, 1, &bad), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kReservedLe);
        EXPECT_EQ(mexpo_emit_native_histogram(b.get(), "nat", nullptr, 0, nullptr), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kNullHistogram);
        mexpo_native_histogram_t null_arrays = kNative.view();
        // The length stays at 5, so a null array here is an error, unlike the null arrays of
        // length 0 that a histogram without buckets may have.
        null_arrays.positive_count = nullptr;
        EXPECT_EQ(mexpo_emit_native_histogram(b.get(), "nat", nullptr, 0, &null_arrays), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kNullHistogram);
        EXPECT_EQ(text(b.get()), before);
    }
}

}  // namespace
