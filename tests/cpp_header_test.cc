// The C++ header against the shared library: the line of each method, every
// failure as mexpo::error with the C message and the buffer as the C call
// left it, move semantics, text() and reset().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "messages.h"
#include "mexpo.hpp"

#ifdef MEXPO_UNDER_SANITIZER
// An impossible allocation must fail as it does in a plain build, not stop
// the process, for the constructor's failure to be seen.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Checks the C++ wrapper's output and exceptions against literal text and the messages of the C
// library. Tables of closures run on a fresh buffer per row, so rows cannot affect one another;
// the table of successful calls is then run again on a moved-from buffer, where each row must
// throw. Later tests follow ownership through moves, compare native histogram buckets with an
// independent count, and compare prepared series with the plain calls. The assertions here fix the
// ownership properties at compile time.
static_assert(std::is_base_of_v<std::runtime_error, mexpo::error>);
// Since copying is ruled out, a std::vector of buffers has to move its elements when it grows, and
// a move that cannot throw keeps the vector intact if that growth fails.
static_assert(std::is_nothrow_move_constructible_v<mexpo::buffer>);
static_assert(std::is_nothrow_move_assignable_v<mexpo::buffer>);
// A buffer releases its C handle on destruction. A memberwise copy would leave two owners and
// release the same handle twice.
static_assert(!std::is_copy_constructible_v<mexpo::buffer>);
static_assert(!std::is_copy_assignable_v<mexpo::buffer>);
static_assert(std::is_nothrow_destructible_v<mexpo::buffer>);
static_assert(std::is_nothrow_move_constructible_v<mexpo::series>);
static_assert(std::is_nothrow_move_assignable_v<mexpo::series>);
static_assert(!std::is_copy_constructible_v<mexpo::series>);
static_assert(!std::is_copy_assignable_v<mexpo::series>);
// A name alone is not taken for a series where a buffer method wants one.
static_assert(!std::is_convertible_v<const char *, mexpo::series>);

using Call = std::function<void(mexpo::buffer &)>;

// Upper bounds, paired by position with the cumulative counts below: 3 up to 0.1, 5 up to 1 and
// still 5 up to 2.5, so nothing lies between 1 and 2.5. The total of 7 leaves two observations
// above 2.5.
const double kBounds[] = {0.1, 1, 2.5};
const uint64_t kCounts[] = {3, 5, 5};
const mexpo_histogram_t kHistogram{kBounds, kCounts, 3, 7, 4.25};
const double kRanks[] = {0.5, 0.99};
const double kValues[] = {0.125, 0.3};
// The struct points at the two arrays, so they must live as long as it is used. The order is
// ranks, values, their number, the total count and the sum.
const mexpo_summary_t kSummary{kRanks, kValues, 2, 9, 1.5};

// The labels are sorted by name, code before method, but le comes after them although it would
// sort before method. The list, vector and JSON rows must all give this same text.
const char kHistogramLines[] =
    "h_bucket{code=\"200\",method=\"get\",le=\"0.1\"} 3\n"
    "h_bucket{code=\"200\",method=\"get\",le=\"1\"} 5\n"
    "h_bucket{code=\"200\",method=\"get\",le=\"2.5\"} 5\n"
    "h_bucket{code=\"200\",method=\"get\",le=\"+Inf\"} 7\n"
    "h_sum{code=\"200\",method=\"get\"} 4.25\n"
    "h_count{code=\"200\",method=\"get\"} 7\n";
const char kSummaryLines[] =
    "s{method=\"get\",quantile=\"0.5\"} 0.125\n"
    "s{method=\"get\",quantile=\"0.99\"} 0.3\n"
    "s_sum{method=\"get\"} 1.5\n"
    "s_count{method=\"get\"} 9\n";

// One call and the text it must leave. The rows run twice, in MethodLines and on a moved-from
// buffer in MoveLeavesNullBehind, so a row's closure must emit something: one that wrote nothing
// would not throw in the second run and would be reported there.
struct LineCase {
    const char *what;
    Call call;
    std::string text;  // the whole text the call leaves in a new buffer
};

// Held with method first, so a correct line shows that the vector overloads sort as well. The
// struct stores bare pointers, here to string literals.
const std::vector<mexpo_label_t> kPairs = {{"method", "get"}, {"code", "200"}};
const std::string kName = "from_string";

// In label values the quote, backslash and newline are escaped, while a tab and UTF-8 bytes pass
// unchanged; in help text the row shows backslash and newline escaped. A null or empty help makes
// gauge and counter leave out the HELP line, whereas help() itself with null writes one with empty
// text. Null JSON means no labels.
const LineCase kLines[] = {
    {"help", [](mexpo::buffer &b) { b.help("m", "a \\ b\nc"); }, "# HELP m a \\\\ b\\nc\n"},
    {"help NULL text", [](mexpo::buffer &b) { b.help("m", nullptr); }, "# HELP m \n"},
    {"type", [](mexpo::buffer &b) { b.type("m", mexpo::metric_type::counter); },
     "# TYPE m counter\n"},
    {"sample list",
     [](mexpo::buffer &b) { b.sample("m", {{"z", "q\"\\\n\t\xc3\xa9"}, {"a", nullptr}}, 1.5, 17); },
     "m{a=\"\",z=\"q\\\"\\\\\\n\t\xc3\xa9\"} 1.5 17\n"},
    {"sample empty list", [](mexpo::buffer &b) { b.sample("m", {}, -2); }, "m -2\n"},
    {"sample vector", [](mexpo::buffer &b) { b.sample("m", kPairs, 3, 1700000000000); },
     "m{code=\"200\",method=\"get\"} 3 1700000000000\n"},
    {"sample value only", [](mexpo::buffer &b) { b.sample("m", 0.25); }, "m 0.25\n"},
    {"sample_json", [](mexpo::buffer &b) { b.sample_json("m", R"({"b":"x","a":2})", 1, 5); },
     "m{a=\"2\",b=\"x\"} 1 5\n"},
    {"sample_json NULL", [](mexpo::buffer &b) { b.sample_json("m", nullptr, 1); }, "m 1\n"},
    {"gauge", [](mexpo::buffer &b) { b.gauge("g", "Load.", {{"host", "a"}}, 0.5); },
     "# HELP g Load.\n# TYPE g gauge\ng{host=\"a\"} 0.5\n"},
    {"gauge vector, no help", [](mexpo::buffer &b) { b.gauge("g", "", kPairs, 1); },
     "# TYPE g gauge\ng{code=\"200\",method=\"get\"} 1\n"},
    {"counter", [](mexpo::buffer &b) { b.counter("c_total", "Done.", {}, 4); },
     "# HELP c_total Done.\n# TYPE c_total counter\nc_total 4\n"},
    {"counter vector, NULL help", [](mexpo::buffer &b) { b.counter("c_total", nullptr, kPairs, 4); },
     "# TYPE c_total counter\nc_total{code=\"200\",method=\"get\"} 4\n"},
    {"histogram list",
     [](mexpo::buffer &b) { b.histogram("h", {{"method", "get"}, {"code", "200"}}, kHistogram); },
     kHistogramLines},
    {"histogram vector", [](mexpo::buffer &b) { b.histogram("h", kPairs, kHistogram); },
     kHistogramLines},
    {"histogram_json",
     [](mexpo::buffer &b) { b.histogram_json("h", R"({"method":"get","code":200})", kHistogram); },
     kHistogramLines},
    {"histogram without buckets or labels",
     [](mexpo::buffer &b) { b.histogram("h", {}, mexpo_histogram_t{nullptr, nullptr, 0, 2, 0}); },
     "h_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 2\n"},
    {"summary list", [](mexpo::buffer &b) { b.summary("s", {{"method", "get"}}, kSummary); },
     kSummaryLines},
    {"summary vector",
     [](mexpo::buffer &b) { b.summary("s", std::vector<mexpo_label_t>{{"method", "get"}}, kSummary); },
     kSummaryLines},
    {"summary_json", [](mexpo::buffer &b) { b.summary_json("s", R"({"method":"get"})", kSummary); },
     kSummaryLines},
    {"std::string arguments",
     [](mexpo::buffer &b) {
         // These strings die when the closure returns, and the text is compared afterwards, so the
         // lines must have been copied into the buffer by then.
         const std::string help = "From a string.", json = R"({"k":"v"})";
         b.help(kName, help).sample_json(kName, json, 1);
     },
     "# HELP from_string From a string.\nfrom_string{k=\"v\"} 1\n"},
    {"chained",
     [](mexpo::buffer &b) {
         // Chaining works because the methods return the buffer. Writing the series m twice is
         // accepted here, in a default buffer; ExpositionBuffers shows a buffer made with a format
         // refusing a repeated series.
         b.help("m", "M.").type("m", mexpo::metric_type::gauge).sample("m", 1).sample("m", 2);
     },
     "# HELP m M.\n# TYPE m gauge\nm 1\nm 2\n"},
    {"series list",
     [](mexpo::buffer &b) {
         // One prepared series serves two lines with different values, with and without a
         // timestamp. It is destroyed before the text is compared, so the buffer cannot depend on
         // it.
         const mexpo::series s("m", {{"z", "q\"\\\n"}, {"a", nullptr}});
         b.sample(s, 1.5, 17).sample(s, 2);
     },
     "m{a=\"\",z=\"q\\\"\\\\\\n\"} 1.5 17\nm{a=\"\",z=\"q\\\"\\\\\\n\"} 2\n"},
    {"series vector and name only",
     [](mexpo::buffer &b) { b.sample(mexpo::series(kName, kPairs), 3).sample(mexpo::series("m"), -1); },
     "from_string{code=\"200\",method=\"get\"} 3\nm -1\n"},
    {"series from_json",
     [](mexpo::buffer &b) { b.sample(mexpo::series::from_json("m", R"({"b":"x","a":2})"), 1, 5); },
     "m{a=\"2\",b=\"x\"} 1 5\n"},
};

TEST(CppHeader, MethodLines) {
    for (const auto &c : kLines) {
        mexpo::buffer b;
        try {
            c.call(b);
        } catch (const mexpo::error &e) {
            ADD_FAILURE() << c.what << ": " << e.what();
            // Skips the comparison, which would report the same broken row a second time.
            continue;
        }
        EXPECT_EQ(b.text(), c.text) << c.what;
    }
}

TEST(CppHeader, TypeValuesAreTheCValues) {
    const struct { mexpo::metric_type type; const char *line; } cases[] = {
        {mexpo::metric_type::untyped, "# TYPE m untyped\n"},
        {mexpo::metric_type::counter, "# TYPE m counter\n"},
        {mexpo::metric_type::gauge, "# TYPE m gauge\n"},
        {mexpo::metric_type::histogram, "# TYPE m histogram\n"},
        {mexpo::metric_type::summary, "# TYPE m summary\n"},
    };
    // Starts at the first C enumerator and rises by one per row, so the rows must keep the order
    // of the C values without gaps. A row inserted out of order fails from that point on.
    int c_value = MEXPO_METRIC_UNTYPED;
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c_value++);
        mexpo::buffer b;
        b.type("m", c.type);
        EXPECT_EQ(b.text(), c.line);
    }
}

// One call that must throw, with the expected message. Most rows append nothing, but gauge and
// counter write HELP and TYPE before the sample, so when the labels are refused those header lines
// stay in the buffer.
struct FailureCase {
    const char *what;
    Call call;
    const char *message;
    std::string appended;  // what the failing C call leaves after the first line
};

// Bounds must rise, so 2 followed by 1 is refused.
const double kFalling[] = {2, 1};
// These counts rise by themselves. The row using them gives a total of 1, so the fall is from 2 in
// the last finite bucket to 1 in the +Inf bucket.
const uint64_t kFallingCounts[] = {1, 2};
// The second rank, 1.5, is above 1 and so cannot be a quantile.
const double kBadRanks[] = {0.5, 1.5};

// Which message a null name gives depends on the method: sample reports an invalid name, gauge a
// null buffer or name. The histogram bounds row passes valid counts, 3 and 5 under a total of 9,
// so that the bounds alone can cause its error.
const FailureCase kFailures[] = {
    {"help name", [](mexpo::buffer &b) { b.help("9m", "x"); },
     messages::kInvalidNameHelp, ""},
    {"type name", [](mexpo::buffer &b) { b.type("a-b", mexpo::metric_type::gauge); },
     messages::kInvalidNameType, ""},
    {"sample name", [](mexpo::buffer &b) { b.sample("a.b", {{"a", "1"}}, 1); },
     messages::kInvalidName, ""},
    {"sample NULL name", [](mexpo::buffer &b) { b.sample(nullptr, 1); }, messages::kInvalidName, ""},
    {"sample label name", [](mexpo::buffer &b) { b.sample("m", {{"a", "1"}, {"b-c", "2"}}, 1); },
     messages::kInvalidPairName, ""},
    {"sample NULL label name", [](mexpo::buffer &b) { b.sample("m", {{nullptr, "1"}}, 1); },
     messages::kInvalidPairName, ""},
    {"sample __name__", [](mexpo::buffer &b) { b.sample("m", {{"__name__", "x"}}, 1); },
     messages::kInvalidPairName, ""},
    {"sample duplicate",
     [](mexpo::buffer &b) { b.sample("m", std::vector<mexpo_label_t>{{"a", "1"}, {"a", "2"}}, 1); },
     messages::kDuplicatePairName, ""},
    {"sample_json parse", [](mexpo::buffer &b) { b.sample_json("m", "{\"a\":", 1); },
     messages::kParseLabels, ""},
    {"sample_json not object", [](mexpo::buffer &b) { b.sample_json("m", "[1]", 1); },
     messages::kLabelsNotObject, ""},
    {"gauge NULL name", [](mexpo::buffer &b) { b.gauge(nullptr, "x", {}, 1); },
     messages::kNullBufferOrName, ""},
    {"gauge sample step", [](mexpo::buffer &b) { b.gauge("g", "G.", {{"a", "1"}, {"a", "2"}}, 1); },
     messages::kDuplicatePairName, "# HELP g G.\n# TYPE g gauge\n"},
    {"gauge vector sample step",
     [](mexpo::buffer &b) { b.gauge("g", "", std::vector<mexpo_label_t>{{"1a", "x"}}, 1); },
     messages::kInvalidPairName, "# TYPE g gauge\n"},
    {"counter sample step", [](mexpo::buffer &b) { b.counter("c", "C.", {{"__name__", "x"}}, 1); },
     messages::kInvalidPairName, "# HELP c C.\n# TYPE c counter\n"},
    {"counter vector sample step",
     [](mexpo::buffer &b) { b.counter("c", nullptr, std::vector<mexpo_label_t>{{"", "x"}}, 1); },
     messages::kInvalidPairName, "# TYPE c counter\n"},
    {"histogram le", [](mexpo::buffer &b) { b.histogram("h", {{"le", "1"}}, kHistogram); },
     messages::kReservedLe, ""},
    {"histogram bounds",
     [](mexpo::buffer &b) { b.histogram("h", kPairs, {kFalling, kCounts, 2, 9, 0}); },
     messages::kInvalidBounds, ""},
    {"histogram counts",
     [](mexpo::buffer &b) { b.histogram("h", {}, {kBounds, kFallingCounts, 2, 1, 0}); },
     messages::kCountsDecrease, ""},
    {"histogram_json NULL data",
     [](mexpo::buffer &b) { b.histogram_json("h", nullptr, {nullptr, kCounts, 1, 9, 0}); },
     messages::kNullHistogram, ""},
    {"histogram_json labels", [](mexpo::buffer &b) { b.histogram_json("h", "{\"a\":1,\"a\":2}", kHistogram); },
     messages::kDuplicateLabelName, ""},
    {"summary quantile", [](mexpo::buffer &b) { b.summary("s", {{"quantile", "1"}}, kSummary); },
     messages::kReservedQuantile, ""},
    {"summary ranks",
     [](mexpo::buffer &b) { b.summary("s", kPairs, {kBadRanks, kValues, 2, 1, 0}); },
     messages::kInvalidQuantiles, ""},
    {"summary_json NULL data",
     [](mexpo::buffer &b) { b.summary_json("s", "{}", {kRanks, nullptr, 2, 1, 0}); },
     messages::kNullSummary, ""},
    {"summary_json name", [](mexpo::buffer &b) { b.summary_json("", "{}", kSummary); },
     messages::kInvalidName, ""},
};

TEST(CppHeader, FailuresThrowTheCMessageAndLeaveTheCResult) {
    for (const auto &c : kFailures) {
        mexpo::buffer b;
        // Gives the buffer earlier content, so the final comparison also shows that a failing call
        // leaves existing lines untouched.
        b.sample("before", 1);
        try {
            c.call(b);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const mexpo::error &e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
            // The exception carries a code as well as a copied message, and looking the code up in
            // the C library must lead to the same text.
            EXPECT_STREQ(mexpo_error_message(e.code()), c.message) << c.what;
        }
        EXPECT_EQ(b.text(), "before 1\n" + c.appended) << c.what;
    }
}

TEST(CppHeader, SeriesFailuresThrowTheCMessage) {
    // The closures build a series and discard it. Names, label names and UTF-8 are checked when
    // the series is made, so the error appears before any buffer is involved. The byte 0xff cannot
    // occur in valid UTF-8.
    const struct {
        const char *what;
        std::function<void()> make;
        const char *message;
    } cases[] = {
        {"name", [] { mexpo::series("9m", {{"a", "1"}}); }, messages::kInvalidName},
        {"name only", [] { mexpo::series(std::string("a-b")); }, messages::kInvalidName},
        {"label name", [] { mexpo::series("m", {{"b-c", "2"}}); }, messages::kInvalidPairName},
        {"UTF-8", [] { mexpo::series("m", {{"a", "\xff"}}); }, messages::kLabelValueNotUtf8},
        {"duplicate", [] { mexpo::series("m", std::vector<mexpo_label_t>{{"a", "1"}, {"a", "2"}}); },
         messages::kDuplicatePairName},
        {"JSON", [] { mexpo::series::from_json("m", "[1]"); }, messages::kLabelsNotObject},
    };
    for (const auto &c : cases) {
        try {
            c.make();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const mexpo::error &e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

TEST(CppHeader, SeriesMoveLeavesNullBehind) {
    mexpo::series a("m", {{"a", "x"}});
    // The raw handle is kept for comparison: finding the same pointer in the target proves that
    // the move passed the handle on instead of building a second series.
    const mexpo_series_t *const held = a.get();
    EXPECT_EQ(a.text(), "m{a=\"x\"}");
    mexpo::series b(std::move(a));
    EXPECT_EQ(b.get(), held);
    EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): what is tested
    EXPECT_EQ(a.text(), "");
    mexpo::buffer out;
    out.sample("before", 1);
    try {
        // A moved-from series holds a null handle, and using it must end in an exception with the
        // null series message and no new text in the buffer.
        out.sample(a, 1);
        ADD_FAILURE() << "no exception";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kNullSeries);
    }
    EXPECT_EQ(out.text(), "before 1\n");
    // Assignment releases the target's own series (LeakSanitizer would see it).
    mexpo::series c("c");
    c = std::move(b);
    EXPECT_EQ(c.get(), held);
    // The object emptied by the first move takes the handle back and must work again as a normal
    // series.
    a = std::move(c);
    out.sample(a, 2);
    EXPECT_EQ(out.text(), "before 1\nm{a=\"x\"} 2\n");
}

TEST(CppHeader, MessageIsCopiedWhenThrown) {
    mexpo::buffer b;
    try {
        // The name 9 is refused for its leading digit. Inside the handler the C function is called
        // directly, so the second failure, about labels this time, raises no exception while the
        // first is still being examined.
        b.sample("9", 1);
        FAIL() << "no exception";
    } catch (const mexpo::error &first) {
        // A later failure rewrites the C slot in place; the error keeps its text.
        EXPECT_EQ(mexpo_emit_sample(b.get(), "m", "[", 1, 0), -1);
        EXPECT_STREQ(first.what(), messages::kInvalidName);
    }
}

TEST(CppHeader, Construction) {
    mexpo::buffer small;
    // The default request gives the 64-byte minimum, while a larger request such as 100000 is
    // granted exactly.
    EXPECT_EQ(small.get()->cap, 64u);
    mexpo::buffer large(100000);
    EXPECT_EQ(large.get()->cap, 100000u);
    EXPECT_EQ(large.text(), "");
    try {
        // No allocator can supply this many bytes, so the constructor has to throw instead of
        // handing out an object without storage. The expected message is the one for the data
        // block.
        mexpo::buffer impossible(std::numeric_limits<std::size_t>::max());
        FAIL() << "no exception";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kAllocBufferData);
    }
}

TEST(CppHeader, TextAndReset) {
    mexpo::buffer b;
    b.sample("m", {{"a", "x"}}, 1).sample("n", 2);
    const mexpo_buffer_t *c = b.get();
    // Pointers are compared, not contents: text() is a view straight into the C storage. A view
    // taken earlier must not be used once the buffer has grown, been reset or been destroyed.
    EXPECT_EQ(b.text().data(), c->data);
    EXPECT_EQ(b.text().size(), c->len);
    EXPECT_EQ(b.text(), "m{a=\"x\"} 1\nn 2\n");
    // Grow past the first storage, then reset: the storage stays.
    for (int i = 0; i < 20; ++i) b.sample("filler_metric_name", i);
    // Read after the loop because growing may move the storage. The 20 filler lines take at least
    // 21 bytes each, 420 in all, well past the initial 64.
    const std::size_t cap = c->cap;
    const char *data = c->data;
    ASSERT_GT(cap, 64u);
    b.reset();
    EXPECT_EQ(b.text(), "");
    // The view is empty, so this looks at the byte just behind it, the terminator that C callers
    // of the data pointer rely on. Reset must rewrite it, or they would still see the old text.
    EXPECT_EQ(b.text().data()[0], '\0');
    EXPECT_EQ(c->cap, cap);
    EXPECT_EQ(c->data, data);
    b.sample("again", 1);
    EXPECT_EQ(b.text(), "again 1\n");
}

TEST(CppHeader, MoveLeavesNullBehind) {
    mexpo::buffer a;
    a.sample("a", 1);
    mexpo_buffer_t *const held = a.get();

    mexpo::buffer b(std::move(a));
    EXPECT_EQ(b.get(), held);
    EXPECT_EQ(b.text(), "a 1\n");
    EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): what is tested
    EXPECT_EQ(a.text(), "");
    // Reset on an emptied buffer has to be harmless: an exception or a crash here would end the
    // test.
    a.reset();

    // Every emit method on a moved-from buffer throws the C null-buffer message.
    for (const auto &c : kLines) {
        try {
            c.call(a);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const mexpo::error &e) {
            const std::string message = e.what();
            // Two messages are accepted because the C functions word the null buffer differently;
            // gauge, for one, reports a null buffer and a null name with the same text.
            EXPECT_TRUE(message == messages::kNullBuffer || message == messages::kNullBufferOrName)
                << c.what << ": " << message;
        }
    }

    // Assignment releases the target's own buffer (LeakSanitizer would see it)
    // and takes the source's; a moved-from buffer can be assigned to again.
    mexpo::buffer c(1000);
    // Gives the target content of its own, so the comparison after the assignment shows that this
    // text is gone and not merged with the source's.
    c.sample("c", 3);
    c = std::move(b);
    EXPECT_EQ(c.get(), held);
    EXPECT_EQ(c.text(), "a 1\n");
    EXPECT_EQ(b.get(), nullptr);
    a = std::move(c);
    EXPECT_EQ(a.get(), held);
    a.sample("more", 2);
    EXPECT_EQ(a.text(), "a 1\nmore 2\n");
}

}  // namespace

// Exposition buffers from C++: the format, OpenMetrics lines with units,
// exemplars and created times, the end, and the buffer's own message when
// a family rule refuses a line.
TEST(CppHeader, ExpositionBuffers) {
    mexpo::buffer om(mexpo::format::openmetrics);
    EXPECT_EQ(om.output_format(), mexpo::format::openmetrics);
    const mexpo_label_t trace[] = {{"trace_id", "t1"}};
    // One label, the value 0.3 and a timestamp of 0, which leaves the timestamp out of the written
    // exemplar.
    const mexpo_exemplar_t ex = {trace, 1, 0.3, 0};
    // One entry per bucket including +Inf, so one more than there are bounds; null means no
    // exemplar for that bucket. No length is passed along, so the array must match the histogram.
    const mexpo_exemplar_t *on_inf[] = {nullptr, &ex};
    const double bounds[] = {0.5};
    const std::uint64_t counts[] = {1};
    // The family name in HELP and TYPE loses the _total suffix, while the sample keeps it. The
    // created time goes in as milliseconds, 1700000000000, and comes out as seconds, 1700000000.
    // The histogram passes 0 and gets no _created line. Finish must come last, since it writes the
    // EOF line and closes the buffer to further lines.
    om.help("jobs_total", "Jobs.")
        .type("jobs_total", mexpo::metric_type::counter)
        .counter("jobs_total", {{"q", "a"}}, 3, 1700000000000, &ex)
        .unit("latency_seconds", "seconds")
        .histogram("latency_seconds", {}, mexpo_histogram_t{bounds, counts, 1, 2, 0.75}, 0, on_inf)
        .finish();
    EXPECT_EQ(om.text(),
              "# HELP jobs Jobs.\n# TYPE jobs counter\n"
              "jobs_total{q=\"a\"} 3 # {trace_id=\"t1\"} 0.3\njobs_created{q=\"a\"} 1700000000\n"
              "# UNIT latency_seconds seconds\n# TYPE latency_seconds histogram\n"
              "latency_seconds_bucket{le=\"0.5\"} 1\n"
              "latency_seconds_bucket{le=\"+Inf\"} 2 # {trace_id=\"t1\"} 0.3\n"
              "latency_seconds_sum 0.75\nlatency_seconds_count 2\n# EOF\n");
    try {
        om.sample("more", 1);
        ADD_FAILURE() << "a finished buffer took a line";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kBufferFinished);
    }

    mexpo::buffer text(mexpo::format::text, MEXPO_EXACT_VALUES);
    // Both calls pass the help text, but HELP and TYPE appear once, because the second sample
    // continues the family already open. The large value keeps all fifteen digits.
    text.gauge("g", "G.", {{"d", "a"}}, 123456789012345.0).gauge("g", "G.", {{"d", "b"}}, 2);
    EXPECT_EQ(text.text(), "# HELP g G.\n# TYPE g gauge\ng{d=\"a\"} 123456789012345\ng{d=\"b\"} 2\n");
    try {
        // The value differs from the first time, yet the call is refused: a series is identified
        // by its name and labels.
        text.sample("g", {{"d", "a"}}, 3);
        ADD_FAILURE() << "a series written twice";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kSeriesAlreadyWritten);
    }
    EXPECT_THROW(mexpo::buffer(static_cast<mexpo::format>(9)), mexpo::error);
}

// The protobuf format and the choice among formats, as the C calls give them.
TEST(CppHeader, FormatsAndNegotiateAmong) {
    EXPECT_EQ(static_cast<int>(mexpo::format::protobuf), MEXPO_FORMAT_PROTOBUF);
    EXPECT_EQ(mexpo::format_mask(mexpo::format::openmetrics), MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS));
    // Masks hold one bit per format, so they combine with a bitwise or, and a format is withdrawn
    // below by clearing its bit.
    const unsigned all = mexpo::format_mask(mexpo::format::text) | mexpo::format_mask(mexpo::format::openmetrics) |
                         mexpo::format_mask(mexpo::format::protobuf);
    const std::string native =
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
        "application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.3,*/*;q=0.2";
    // With all three formats on offer the highest weight wins, protobuf at 0.7. Without protobuf
    // the next is OpenMetrics at 0.5. A null header falls back to text.
    EXPECT_EQ(mexpo::negotiate_among(native, all), mexpo::format::protobuf);
    EXPECT_EQ(mexpo::negotiate_among(native.c_str(), all & ~mexpo::format_mask(mexpo::format::protobuf)),
              mexpo::format::openmetrics);
    EXPECT_EQ(mexpo::negotiate_among(nullptr, all), mexpo::format::text);
}

// Copies of one side's buckets. The two vectors run in parallel, so count[i] belongs to index[i],
// and whole sides can be compared with ==.
struct Observed {
    std::vector<std::int32_t> index;
    std::vector<std::uint64_t> count;
};
// Copies the ranges the view points at, so the result stays usable after the builder changes. A
// side with no buckets gives two empty vectors.
Observed positive_of(const mexpo_native_histogram_t &h) {
    return {{h.positive_index, h.positive_index + h.positive_n}, {h.positive_count, h.positive_count + h.positive_n}};
}
Observed negative_of(const mexpo_native_histogram_t &h) {
    return {{h.negative_index, h.negative_index + h.negative_n}, {h.negative_count, h.negative_count + h.negative_n}};
}

// Where the builder puts each observation: zero bucket, buckets of either
// sign in rising order of index whatever the order observed, NaN in count
// and sum only, infinities in the bucket of the largest double.
TEST(CppHeader, NativeHistogramBuilderBuckets) {
    const double inf = std::numeric_limits<double>::infinity();
    // In the first row 1, 2 and 3 land in buckets 0, 1 and 2, since an upper bound belongs to its
    // bucket and 3 lies in (2, 4]. Four values count as zero, and NaN makes up the difference to
    // 14. In the schema 3 row 0.75 gives ceil(8 * log2 0.75) = ceil(-3.32) = -3. Schema -4
    // multiplies the bound by 2^16 per bucket, so 2^16 is in bucket 1 and the next double above it
    // in bucket 2.
    const struct {
        std::int32_t schema;
        double zero_threshold;
        std::vector<double> observed;
        std::uint64_t zero_count;
        Observed positive, negative;
        double sum;  // NaN: NaN
    } cases[] = {
        // Schema 0: bucket i is (2^(i-1), 2^i]; 1e-40 is below 2^-128.
        {0, 0, {3, -inf, 1e-40, 1, -4, 0.0, 1e300, inf, -0.5, 2, -0.0, std::nan(""), 1, -1e-40}, 4,
         {{0, 1, 2, 997, 1024}, {2, 1, 1, 1, 1}}, {{-1, 2, 1024}, {1, 1, 1}}, std::nan("")},
        // Schema 3: eight buckets an octave; |v| <= 0.5 is in the zero bucket.
        {3, 0.5, {2, 0.5, 1, -3, -0.25, 0.75, 2}, 2, {{-3, 0, 8}, {1, 1, 2}}, {{13}, {1}}, 3.0},
        // The smallest threshold there is: only 2^-1074 itself is in the zero bucket.
        {-4, 0x1p-1074, {0x1p16, 0x1.0000000000001p16, -0x1p-1073, 0x1p-1074}, 1, {{1, 2}, {1, 1}}, {{-67}, {1}},
         0x1p16 + 0x1.0000000000001p16},
        {8, 0, {inf, -inf}, 0, {{262144}, {1}}, {{262144}, {1}}, std::nan("")},
        {1, 0, {}, 0, {}, {}, 0},
    };
    for (const auto &c : cases) {
        mexpo::native_histogram_builder builder(c.schema, c.zero_threshold);
        for (double v : c.observed) builder.observe(v);
        // Taken after the last observation, because the view is a plain struct of pointers and
        // lengths describing the state at this moment.
        const mexpo_native_histogram_t h = builder.view();
        EXPECT_EQ(h.schema, c.schema);
        // The threshold is handed back as given: 0 stays 0, although 1e-40 was counted in the zero
        // bucket under it.
        EXPECT_EQ(h.zero_threshold, c.zero_threshold);
        // NaN is counted here but in no bucket, so the buckets and the zero count may add up to
        // less than this.
        EXPECT_EQ(h.count, c.observed.size());
        EXPECT_EQ(h.zero_count, c.zero_count);
        EXPECT_EQ(positive_of(h).index, c.positive.index) << "schema " << c.schema;
        EXPECT_EQ(positive_of(h).count, c.positive.count) << "schema " << c.schema;
        EXPECT_EQ(negative_of(h).index, c.negative.index) << "schema " << c.schema;
        EXPECT_EQ(negative_of(h).count, c.negative.count) << "schema " << c.schema;
        // NaN is unequal to itself, so an equality check would fail even on the right result.
        if (std::isnan(c.sum)) {
            EXPECT_TRUE(std::isnan(h.sum));
        } else {
            EXPECT_EQ(h.sum, c.sum);
        }
    }
}

// Many observations of both signs and all sizes: each bucket holds what
// mexpo_native_bucket_index puts in it, and the buckets and the zero bucket
// hold every observation.
TEST(CppHeader, NativeHistogramBuilderAgainstCounting) {
    // Covers both ends of the schema range, -4 and 8, and values between them, negative schemas
    // having the coarser buckets.
    for (std::int32_t schema : {-4, -1, 0, 2, 5, 8}) {
        mexpo::native_histogram_builder builder(schema, 1e-3);
        std::map<std::int32_t, std::uint64_t> positive, negative;
        std::uint64_t zero = 0;
        // A fixed seed per schema makes a failure repeatable; adding 100 keeps the seeds positive
        // and distinct.
        std::mt19937_64 rng(static_cast<std::uint64_t>(schema + 100));
        for (int k = 0; k < 20000; ++k) {
            // Magnitudes run from 2^-30 to just under 2^30 with either sign, so about a third fall
            // within the threshold. The same v goes to the builder and to the count, so the result
            // does not depend on the order in which the rng() calls are evaluated.
            const double v = std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000, static_cast<int>(rng() % 60) - 30) *
                             (rng() % 2 == 0 ? 1 : -1);
            builder.observe(v);
            // The threshold itself belongs to the zero bucket, hence <= and not <.
            if (std::fabs(v) <= 1e-3) {
                ++zero;
                continue;
            }
            std::int32_t index = 0;
            // The index is computed from the magnitude, and the sign then picks the map. A failed
            // call must stop the test, or the value would be counted under index 0.
            ASSERT_EQ(mexpo_native_bucket_index(std::fabs(v), schema, &index), 0);
            ++(v > 0 ? positive : negative)[index];
        }
        const mexpo_native_histogram_t h = builder.view();
        EXPECT_EQ(h.count, 20000u);
        EXPECT_EQ(h.zero_count, zero);
        for (const auto &[side, expected] : {std::pair{positive_of(h), &positive}, std::pair{negative_of(h), &negative}}) {
            std::map<std::int32_t, std::uint64_t> got;
            // Turned into a map for comparison, which would hide wrong order or a repeated index;
            // the adjacent_find check below covers both.
            for (std::size_t i = 0; i < side.index.size(); ++i) got[side.index[i]] = side.count[i];
            EXPECT_EQ(got, *expected) << "schema " << schema;
            // Looks for a neighbouring pair where the left index is greater than or equal to the
            // right. Reaching the end means that the indexes strictly rise.
            EXPECT_TRUE(std::adjacent_find(side.index.begin(), side.index.end(), std::greater_equal<>()) ==
                        side.index.end());
        }
    }
}

TEST(CppHeader, NativeHistogramBuilderRefusals) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    // Schemas 9 and -5 lie just outside the accepted range of -4 to 8. A threshold must be finite
    // and not negative, and even the smallest negative double is refused.
    const std::pair<std::int32_t, double> refused[] = {
        {9, 0}, {-5, 0}, {std::numeric_limits<std::int32_t>::min(), 0}, {0, -1}, {0, -0x1p-1074}, {0, nan}, {0, inf}, {0, -inf},
    };
    for (const auto &[schema, threshold] : refused) {
        try {
            mexpo::native_histogram_builder builder(schema, threshold);
            ADD_FAILURE() << "schema " << schema << ", zero threshold " << threshold << " taken";
        } catch (const mexpo::error &e) {
            EXPECT_STREQ(e.what(), messages::kInvalidNativeHistogram);
        }
    }
    // The largest finite double is still a valid threshold. Negative zero passes as well, since it
    // compares equal to 0.
    EXPECT_NO_THROW(mexpo::native_histogram_builder(-4, std::numeric_limits<double>::max()));
    EXPECT_NO_THROW(mexpo::native_histogram_builder(8, -0.0));
}

TEST(CppHeader, NativeHistogramMethod) {
    mexpo::native_histogram_builder builder(0);
    builder.observe(1);
    builder.observe(3);
    mexpo::buffer b(mexpo::format::text);
    b.native_histogram("h", {{"a", "b"}}, builder.view());
    // Searches for the count line alone, leaving the other lines of the histogram unpinned.
    EXPECT_NE(b.text().find("h_count{a=\"b\"} 2\n"), std::string_view::npos) << b.text();
    // Copies the struct but not the arrays it points to, so the builder must outlive it. The
    // schema is the one field made invalid.
    mexpo_native_histogram_t bad = builder.view();
    bad.schema = 9;
    // A real copy is needed, because text() returns a view into storage that the next call could
    // change.
    const std::string before(b.text());
    try {
        b.native_histogram("h2", {}, bad);
        ADD_FAILURE() << "schema 9 taken";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kInvalidNativeHistogram);
    }
    EXPECT_EQ(b.text(), before);
    mexpo::buffer moved(std::move(b));
    // The move left b without a handle, so even valid data must end in an exception.
    EXPECT_THROW(b.native_histogram("h", {}, builder.view()), mexpo::error);  // NOLINT: use after move on purpose
}

// Prepared series of every kind and prepared bounds: the lines of the
// methods that take names and labels, and the C functions' failures.
TEST(CppHeader, PreparedKinds) {
    const mexpo::series ok("rpc_seconds", {{"code", "200"}});
    const mexpo::bounds le = mexpo::bounds::buckets({0.1, 1});
    const mexpo::bounds ranks = mexpo::bounds::quantiles({0.5, 0.9});
    EXPECT_EQ(le.size(), 2u);
    const std::uint64_t counts[] = {1, 3};
    // The bounds pointer is null because the prepared bounds supply them. The count of 2 still has
    // to agree with le, and the variant below carries the same numbers with its bounds for the
    // plain call.
    const mexpo_histogram_t h{nullptr, counts, 2, 4, 2.5};
    const double edges[] = {0.1, 1}, rank_values[] = {0.5, 0.9};
    const mexpo_histogram_t h_bounds{edges, counts, 2, 4, 2.5};
    const double values[] = {0.2, 0.7};
    const mexpo_summary_t sum{nullptr, values, 2, 4, 2.5};
    const mexpo_summary_t sum_ranks{rank_values, values, 2, 4, 2.5};
    for (mexpo::format f : {mexpo::format::text, mexpo::format::openmetrics}) {
        // Prepared and plain calls write the same series, so they get separate buffers: a buffer
        // made with a format refuses a series it already holds.
        mexpo::buffer prepared(f), plain(f);
        prepared.histogram(ok, le, h, 1700000000000);
        plain.histogram("rpc_seconds", {{"code", "200"}}, h_bounds, 1700000000000);
        EXPECT_EQ(prepared.text(), plain.text());
        mexpo::buffer prepared_summary(f), plain_summary(f);
        prepared_summary.summary(ok, ranks, sum);
        plain_summary.summary("rpc_seconds", {{"code", "200"}}, sum_ranks);
        EXPECT_EQ(prepared_summary.text(), plain_summary.text());
        mexpo::buffer prepared_counter(f), plain_counter(f);
        // The counter needs a series of its own, since the name with its _total suffix is fixed
        // when the series is made.
        const mexpo::series requests("requests_total", {{"code", "200"}});
        prepared_counter.counter(requests, 7, 1700000000000);
        plain_counter.counter("requests_total", {{"code", "200"}}, 7, 1700000000000);
        EXPECT_EQ(prepared_counter.text(), plain_counter.text());
    }
    try {
        // The result is discarded; the check on rising bounds has to throw while they are being
        // prepared, not when a histogram is written with them.
        mexpo::bounds::buckets({2, 1});
        ADD_FAILURE() << "falling bounds made";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kInvalidBounds);
        EXPECT_EQ(e.code(), MEXPO_ERROR_HISTOGRAM_BOUNDS);
    }
    mexpo::buffer b;
    try {
        // The ranks 0.5 and 0.9 rise and match the two counts, so they would pass as bounds by
        // their numbers. The refusal shows that prepared bounds remember which kind they were made
        // as.
        b.histogram(ok, ranks, h);  // ranks are no bucket bounds
        ADD_FAILURE() << "histogram over ranks written";
    } catch (const mexpo::error &e) {
        EXPECT_EQ(e.code(), MEXPO_ERROR_HISTOGRAM_BOUNDS);
    }
    // Still empty, so the refusal came before the first bucket line was written.
    EXPECT_EQ(b.text(), "");
}
