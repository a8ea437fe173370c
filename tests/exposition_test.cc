// Exposition buffers: families kept whole in both formats, OpenMetrics'
// own lines (names, numbers, exemplars, created times, units, # EOF), the
// values it refuses, and the checks every buffer makes (UTF-8 of HELP
// texts, bounds that would print alike).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "messages.h"
#include "mexpo.h"
#include "support.h"

using testsupport::text;

namespace {

using Call = std::function<int(mexpo_buffer_t *)>;

// A step of a sequence: the call, and the message it must fail with
// (nullptr: it must succeed).
struct Step {
    // Returns 0 on success and -1 on a refusal, as the emit functions do.
    Call call;
    // Null by default, so a step built from a call alone is one that must succeed.
    const char *refusal = nullptr;
};

// A scenario that run() plays on a new buffer. The steps share that buffer, so each one meets the
// families and the open state left by those before it, and their order is part of the test.
struct Sequence {
    // Names the scenario in failure messages, next to the index of the step.
    const char *what;
    std::vector<Step> steps;
    std::string expected;  // the buffer's text at the end
};

// Lets a unique_ptr hand the buffer back to the library, also when a failed ASSERT leaves a
// function early.
struct BufferDeleter {
    void operator()(mexpo_buffer_t *b) const { mexpo_buffer_free(b); }
};
using Buffer = std::unique_ptr<mexpo_buffer_t, BufferDeleter>;

// Yields an empty pointer if the library refuses to create the buffer, so a caller that is not
// sure of its arguments has to check.
Buffer make(mexpo_format_t format, unsigned flags = 0) {
    return Buffer(mexpo_buffer_create_format(0, format, flags));
}

// Runs every step; a refused step must leave the text as it was.
void run(mexpo_format_t format, const Sequence &s, unsigned flags = 0) {
    auto b = make(format, flags);
    ASSERT_NE(b, nullptr);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step &step = s.steps[i];
        // A copy, because the call may change the buffer's contents, and a refused step is
        // compared with this text.
        const std::string before = text(b.get());
        int rc = step.call(b.get());
        // A step that should succeed stops the sequence when it fails, since later steps rely on
        // it. ASSERT leaves run() alone, so the caller's loop still plays the other sequences.
        if (step.refusal == nullptr) {
            ASSERT_EQ(rc, 0) << s.what << ", step " << i << ": " << mexpo_buffer_last_error(b.get());
        } else {
            // A refusal has three parts: the return code, the exact message and an unchanged text.
            // With EXPECT all three are reported and the sequence goes on, which also shows that
            // the buffer still works after a refusal.
            EXPECT_EQ(rc, -1) << s.what << ", step " << i;
            EXPECT_STREQ(mexpo_buffer_last_error(b.get()), step.refusal) << s.what << ", step " << i;
            EXPECT_EQ(text(b.get()), before) << s.what << ", step " << i;
        }
    }
    EXPECT_EQ(text(b.get()), s.expected) << s.what;
}

// Together with refused(), marks in a sequence how each step must end. The call is moved, which
// saves copying the vectors it has captured.
Step ok(Call call) { return {std::move(call), nullptr}; }
// The message is compared as a whole string, so the step must fail for the stated reason and not
// for just any.
Step refused(Call call, const char *message) { return {std::move(call), message}; }

// Like the builders below, returns a call to be made later by run(). The pointers are captured,
// not the characters, so arguments must outlive the sequence; string literals do.
Call help(const char *name, const char *text) {
    return [=](mexpo_buffer_t *b) { return mexpo_emit_help(b, name, text); };
}
Call type(const char *name, mexpo_metric_type_t t) {
    return [=](mexpo_buffer_t *b) { return mexpo_emit_type(b, name, t); };
}
Call unit(const char *name, const char *u) {
    return [=](mexpo_buffer_t *b) { return mexpo_emit_unit(b, name, u); };
}
// The label vector is captured by value and so lives as long as the call, but its elements still
// point to the caller's strings. A timestamp of 0 writes none.
Call sample(const char *name, std::vector<mexpo_label_t> labels, double value,
            int64_t timestamp_ms = 0) {
    return [=](mexpo_buffer_t *b) {
        return mexpo_emit_sample_labels(b, name, labels.data(), labels.size(), value, timestamp_ms);
    };
}
// One call that writes HELP and TYPE when the family is new and then the sample. For further
// series of the open family it adds just the sample, as the loop sequence below shows.
Call gauge(const char *name, const char *h, std::vector<mexpo_label_t> labels, double value) {
    return [=](mexpo_buffer_t *b) {
        return mexpo_emit_gauge_labels(b, name, h, labels.data(), labels.size(), value);
    };
}
// As gauge(), for a counter. A null h leaves out the HELP line.
Call counter(const char *name, const char *h, std::vector<mexpo_label_t> labels, double value) {
    return [=](mexpo_buffer_t *b) {
        return mexpo_emit_counter_labels(b, name, h, labels.data(), labels.size(), value);
    };
}
// In OpenMetrics this writes the closing # EOF line; in the text format it adds nothing but still
// ends the buffer.
Call finish() {
    return [](mexpo_buffer_t *b) { return mexpo_finish(b); };
}

// Owns the arrays that the library's struct merely points to. The counts are cumulative, one per
// bound, and count is the total including what lies above the last bound: bounds {0.5}, counts {1}
// and count 2 mean one observation up to 0.5 and one above.
struct Histogram {
    std::vector<double> bounds;
    std::vector<uint64_t> counts;
    uint64_t count;
    double sum;
    // The result points into this object, so it is valid while the object lives unchanged. Just
    // the number of bounds is passed on, so counts must be as long as bounds.
    mexpo_histogram_t view() const { return {bounds.data(), counts.data(), bounds.size(), count, sum}; }
};
Call histogram(const char *name, std::vector<mexpo_label_t> labels, Histogram h,
               int64_t created_ms = 0, std::vector<const mexpo_exemplar_t *> exemplars = {}) {
    // The exemplar list is either empty, which passes null, or holds one entry for each bound and
    // one more for +Inf, with null where a bucket has none. Four bounds take five entries.
    return [=](mexpo_buffer_t *b) {
        // Made inside the lambda, so that it points into the lambda's own copy of h; a view taken
        // outside would point to a parameter that is gone when the step runs.
        mexpo_histogram_t v = h.view();
        return mexpo_emit_histogram_exemplars(b, name, labels.data(), labels.size(), &v, created_ms,
                                              exemplars.empty() ? nullptr : exemplars.data());
    };
}
// Writes a summary without labels and with a fixed count of 3. ranks and values are read side by
// side and must have the same length.
Call summary(const char *name, std::vector<double> ranks, std::vector<double> values, double sum) {
    return [=](mexpo_buffer_t *b) {
        mexpo_summary_t s = {ranks.data(), values.data(), ranks.size(), 3, sum};
        return mexpo_emit_summary_labels(b, name, nullptr, 0, &s);
    };
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The family rules, the same in both formats (shown in the text format).
TEST(Exposition, FamiliesKeptWhole) {
    // Two observations, one of them up to 0.5, with the sum 1.5. Each series therefore prints 1
    // for the 0.5 bucket and 2 for +Inf.
    const Histogram h{{0.5}, {1}, 2, 1.5};
    // A sample of another family closes the open one for good. Series are the same when their
    // labels are, whatever the order: a,b and b,a collide, while a alone is new. A histogram also
    // holds its _bucket, _sum and _count names: while it is open, single samples under them are
    // refused, and after it has closed neither a sample nor a TYPE line may take them.
    const Sequence sequences[] = {
        {"a loop of gauges is one family",
         {ok(gauge("g", "G.", {{"dev", "a"}}, 1)), ok(gauge("g", "G.", {{"dev", "b"}}, 2))},
         "# HELP g G.\n# TYPE g gauge\ng{dev=\"a\"} 1\ng{dev=\"b\"} 2\n"},
        {"a closed family takes no more lines",
         {ok(gauge("g", "G.", {}, 1)), ok(sample("other", {}, 2)),
          refused(sample("g", {{"x", "1"}}, 3), messages::kFamilyAlreadyWritten),
          refused(help("g", "again"), messages::kFamilyAlreadyWritten),
          refused(type("g", MEXPO_METRIC_GAUGE), messages::kFamilyAlreadyWritten)},
         "# HELP g G.\n# TYPE g gauge\ng 1\nother 2\n"},
        {"metadata once, before the samples",
         {ok(help("m", "M.")), refused(help("m", "again"), messages::kMetadataOutOfPlace),
          ok(type("m", MEXPO_METRIC_GAUGE)), refused(type("m", MEXPO_METRIC_GAUGE), messages::kMetadataOutOfPlace),
          ok(sample("m", {}, 1)), refused(help("m", "late"), messages::kMetadataOutOfPlace)},
         "# HELP m M.\n# TYPE m gauge\nm 1\n"},
        {"a series once per family",
         {ok(sample("s", {{"a", "1"}, {"b", "2"}}, 1)),
          refused(sample("s", {{"b", "2"}, {"a", "1"}}, 2), messages::kSeriesAlreadyWritten),
          ok(sample("s", {{"a", "1"}}, 3))},
         "s{a=\"1\",b=\"2\"} 1\ns{a=\"1\"} 3\n"},
        {"a histogram writes its TYPE once, then only series",
         {ok(histogram("h", {{"c", "1"}}, h)), ok(histogram("h", {{"c", "2"}}, h)),
          refused(histogram("h", {{"c", "1"}}, h), messages::kSeriesAlreadyWritten),
          refused(sample("h_bucket", {{"le", "1"}}, 1), messages::kSampleNotAllowed),
          refused(sample("h_sum", {}, 1), messages::kSampleNotAllowed)},
         "# TYPE h histogram\nh_bucket{c=\"1\",le=\"0.5\"} 1\nh_bucket{c=\"1\",le=\"+Inf\"} 2\n"
         "h_sum{c=\"1\"} 1.5\nh_count{c=\"1\"} 2\nh_bucket{c=\"2\",le=\"0.5\"} 1\n"
         "h_bucket{c=\"2\",le=\"+Inf\"} 2\nh_sum{c=\"2\"} 1.5\nh_count{c=\"2\"} 2\n"},
        {"a histogram's names stay its own",
         {ok(histogram("h", {}, h)), ok(sample("x", {}, 1)),
          refused(sample("h_count", {}, 1), messages::kFamilyAlreadyWritten),
          refused(type("h_bucket", MEXPO_METRIC_GAUGE), messages::kFamilyAlreadyWritten)},
         "# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\nx 1\n"},
        {"a histogram call after HELP writes the TYPE line",
         {ok(help("h", "H.")), ok(histogram("h", {}, h))},
         "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\n"},
        {"finished: nothing more until a reset",
         {ok(sample("a", {}, 1)), ok(finish()), refused(sample("b", {}, 1), messages::kBufferFinished),
          refused(help("b", "B."), messages::kBufferFinished), refused(finish(), messages::kBufferFinished)},
         "a 1\n"},
    };
    for (const auto &s : sequences) run(MEXPO_FORMAT_TEXT, s);
    // A reset forgets the families and the end.
    auto b = make(MEXPO_FORMAT_TEXT);
    // Writes the same series before and after the reset: without the reset the second write would
    // be refused, as the buffer is finished.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "a", nullptr, 1, 0), 0);
    ASSERT_EQ(mexpo_finish(b.get()), 0);
    mexpo_buffer_reset(b.get());
    EXPECT_EQ(mexpo_emit_sample(b.get(), "a", nullptr, 2, 0), 0);
    // The first sample's text is gone as well, so a reset empties the buffer and does not append
    // to it.
    EXPECT_EQ(text(b.get()), "a 2\n");
}

// Among the refusals, a negative sum depends on the bounds: -4 is taken where a bound is -1,
// though not printed, but -3 is refused when the lowest bound is 1. Counters refuse both negative
// values and NaN, whether they come through sample() or the one-call form.
TEST(Exposition, OpenMetricsLines) {
    // Each bound shows one way of writing le: 0.25 stays as it is, 1 and 100000 gain ".0", and a
    // million turns into 1e+06. The counts rise by one per bound, and the fifth observation is
    // found in +Inf.
    const Histogram h{{0.25, 1, 100000, 1e6}, {1, 2, 3, 4}, 5, 2};
    const mexpo_label_t trace[] = {{"trace_id", "abc"}};
    // Its time is in milliseconds and comes out as 1700000000.5 seconds. The value 0.2 may hang on
    // the buckets 1.0 and +Inf because it is not above their bounds, although it would fit the
    // 0.25 bucket too.
    const mexpo_exemplar_t ex = {trace, 1, 0.2, 1700000000500};
    // Timestamps are divided by 1000 and lose trailing zeros: 123 ms gives .123, 10 ms gives .01
    // and 0 ms no fraction. In a stateset the label named like the family holds the state, the
    // value must be 0 or 1, and the remaining labels form the group. A group ends when another
    // begins, so going back to a="x", b="y" after a="w" is refused. The value "x,b=y" is there
    // because a key joined without quotes would mix it up with that group.
    const Sequence sequences[] = {
        {"counters are named without _total, whichever order HELP and TYPE come in",
         {ok(help("a_total", "A \"q\".")), ok(type("a_total", MEXPO_METRIC_COUNTER)), ok(sample("a_total", {}, 1)),
          ok(type("b_total", MEXPO_METRIC_COUNTER)), ok(help("b_total", "B.")), ok(sample("b", {}, 2)),
          ok(counter("c_total", "C.", {{"x", "1"}}, 3)), ok(counter("c_total", "C.", {{"x", "2"}}, 4)),
          ok(finish())},
         "# HELP a A \\\"q\\\".\n# TYPE a counter\na_total 1\n# TYPE b counter\n# HELP b B.\nb_total 2\n"
         "# HELP c C.\n# TYPE c counter\nc_total{x=\"1\"} 3\nc_total{x=\"2\"} 4\n# EOF\n"},
        {"untyped is unknown, timestamps in seconds",
         {ok(type("u", MEXPO_METRIC_UNTYPED)), ok(sample("u", {}, 1, 1700000000123)),
          ok(sample("v", {}, 2, 1700000000000)), ok(sample("w", {}, 3, 1700000000010))},
         "# TYPE u unknown\nu 1 1700000000.123\nv 2 1700000000\nw 3 1700000000.01\n"},
        {"canonical le, exemplars and created times",
         {ok(histogram("h", {}, h, 1700000000250, {nullptr, &ex, nullptr, nullptr, &ex}))},
         "# TYPE h histogram\nh_bucket{le=\"0.25\"} 1\nh_bucket{le=\"1.0\"} 2 # {trace_id=\"abc\"} 0.2 1700000000.5\n"
         "h_bucket{le=\"100000.0\"} 3\nh_bucket{le=\"1e+06\"} 4\n"
         "h_bucket{le=\"+Inf\"} 5 # {trace_id=\"abc\"} 0.2 1700000000.5\nh_sum 2\nh_count 5\n"
         "h_created 1700000000.25\n"},
        {"a negative bucket: no _sum or _count",
         {ok(histogram("n", {}, Histogram{{-1, 1}, {1, 2}, 3, -4}))},
         "# TYPE n histogram\nn_bucket{le=\"-1.0\"} 1\nn_bucket{le=\"1.0\"} 2\nn_bucket{le=\"+Inf\"} 3\n"},
        {"units, info and stateset",
         {ok(unit("t_seconds", "seconds")), ok(type("t_seconds", MEXPO_METRIC_GAUGE)), ok(sample("t_seconds", {}, 1)),
          ok(type("build_info", MEXPO_METRIC_INFO)), ok(sample("build_info", {{"v", "1"}}, 1)),
          refused(unit("build_info", "info"), messages::kInvalidUnit),
          ok(type("state", MEXPO_METRIC_STATESET)), ok(sample("state", {{"state", "a"}}, 1)),
          ok(sample("state", {{"state", "b"}}, 0)),
          refused(sample("state", {{"state", "c"}}, 2), messages::kSampleNotAllowed),
          refused(sample("state", {{"x", "c"}}, 1), messages::kSampleNotAllowed)},
         "# UNIT t_seconds seconds\n# TYPE t_seconds gauge\nt_seconds 1\n# TYPE build info\n"
         "build_info{v=\"1\"} 1\n# TYPE state stateset\nstate{state=\"a\"} 1\nstate{state=\"b\"} 0\n"},
        {"stateset groups told apart by their quoted values, and alike in any label order",
         {ok(type("s", MEXPO_METRIC_STATESET)), ok(sample("s", {{"s", "on"}, {"a", "x,b=y"}}, 1)),
          ok(sample("s", {{"a", "z"}, {"s", "on"}}, 1)), ok(sample("s", {{"a", "x"}, {"b", "y"}, {"s", "on"}}, 1)),
          ok(sample("s", {{"a", "w"}, {"s", "on"}}, 1)),
          refused(sample("s", {{"b", "y"}, {"s", "off"}, {"a", "x"}}, 0), messages::kSampleNotAllowed),
          refused(sample("s", {{"a", "x,b=y"}, {"s", "off"}}, 0), messages::kSampleNotAllowed)},
         "# TYPE s stateset\ns{a=\"x,b=y\",s=\"on\"} 1\ns{a=\"z\",s=\"on\"} 1\ns{a=\"x\",b=\"y\",s=\"on\"} 1\n"
         "s{a=\"w\",s=\"on\"} 1\n"},
        {"only the open counter's own name loses its _total",
         {ok(type("a_total", MEXPO_METRIC_COUNTER)), ok(sample("a", {}, 1)), ok(unit("c_total", "total"))},
         "# TYPE a counter\na_total 1\n# UNIT c_total total\n"},
        {"values the format forbids",
         {ok(type("c", MEXPO_METRIC_COUNTER)), refused(sample("c", {}, -1), messages::kInvalidCounterValue),
          refused(sample("c", {}, kNaN), messages::kInvalidCounterValue),
          refused(sample("c_created", {}, 1), messages::kSampleNotAllowed),
          refused(counter("d", nullptr, {}, -2), messages::kInvalidCounterValue),
          refused(summary("s", {0.5}, {-1}, 1), messages::kInvalidSummaryValue),
          refused(summary("s", {0.5}, {1}, kNaN), messages::kInvalidSummaryValue),
          refused(histogram("h", {}, Histogram{{1}, {1}, 1, kNaN}), messages::kInvalidHistogramSum),
          refused(histogram("h", {}, Histogram{{1}, {1}, 1, -3}), messages::kInvalidHistogramSum)},
         "# TYPE c counter\n"},
    };
    // Run in the OpenMetrics format without flags; the # EOF line appears in the sequence that
    // calls finish().
    for (const auto &s : sequences) run(MEXPO_FORMAT_OPENMETRICS, s);
}

// The one-call counter and histogram with exemplars, in both formats: the
// text format writes what the plain calls write.
TEST(Exposition, ExemplarsAndCreatedTimes) {
    const mexpo_label_t labels[] = {{"code", "200"}};
    const mexpo_label_t trace[] = {{"trace_id", "abc"}};
    // The value 3 with time 0, so the expected line ends after the value and shows no exemplar
    // time.
    const mexpo_exemplar_t ex = {trace, 1, 3, 0};
    // The second call names the counter without _total. In OpenMetrics both names mean the family
    // req, so there is one TYPE line and the second sample joins it. The lambdas capture by
    // reference, which works because labels and ex outlive both runs.
    const Sequence om = {"counter with exemplar",
                         {ok([&](mexpo_buffer_t *b) { return mexpo_emit_counter_exemplar(b, "req_total", labels, 1, 7, 1700000000001, &ex); }),
                          ok([&](mexpo_buffer_t *b) { return mexpo_emit_counter_exemplar(b, "req", nullptr, 0, 1, 0, nullptr); })},
                         "# TYPE req counter\nreq_total{code=\"200\"} 7 # {trace_id=\"abc\"} 3\n"
                         "req_created{code=\"200\"} 1700000000.001\nreq_total 1\n"};
    run(MEXPO_FORMAT_OPENMETRICS, om);
    // The same steps in the text format keep each name as given, so req_total and req are two
    // families with a TYPE line each. The exemplar and the created time are left out.
    const Sequence text_exposition = {"counter with exemplar, text", om.steps,
                                      "# TYPE req_total counter\nreq_total{code=\"200\"} 7\n"
                                      "# TYPE req counter\nreq 1\n"};
    run(MEXPO_FORMAT_TEXT, text_exposition);
    auto line = testsupport::make_buffer();
    // A buffer from make_buffer() gets the sample line alone, without TYPE.
    ASSERT_EQ(mexpo_emit_counter_exemplar(line.get(), "req_total", labels, 1, 7, 5, &ex), 0);
    EXPECT_EQ(text(line.get()), "req_total{code=\"200\"} 7\n");

    // Exemplars are checked in every buffer.
    std::string long_value(121, 'x');  // with the name, 129 code points
    const mexpo_label_t too_long[] = {{"trace_id", long_value.c_str()}};
    const mexpo_label_t brace[] = {{"trace_id", "a}b"}};
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};
    // In step with why[] below. The last one has proper labels but the value 2, which is above the
    // bound 1 of the bucket it is put on. The repeated label name has a message of its own; the
    // others share one.
    const mexpo_exemplar_t bad[] = {{too_long, 1, 1, 0}, {brace, 1, 1, 0}, {dup, 2, 1, 0}, {trace, 1, 2, 0}};
    const char *why[] = {messages::kInvalidExemplar, messages::kInvalidExemplar,
                         messages::kDuplicatePairName, messages::kInvalidExemplar};
    const double bounds[] = {1};
    const uint64_t counts[] = {1};
    const mexpo_histogram_t h = {bounds, counts, 1, 1, 1};
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS}) {
        for (int i = 0; i < 4; ++i) {
            auto b = make(format);
            // Two entries for one bound: the first bucket gets the faulty exemplar and +Inf none.
            const mexpo_exemplar_t *on_first[] = {&bad[i], nullptr};
            EXPECT_EQ(mexpo_emit_histogram_exemplars(b.get(), "h", nullptr, 0, &h, 0, on_first), -1) << i;
            EXPECT_STREQ(mexpo_buffer_last_error(b.get()), why[i]) << i;
            // Not even a TYPE line may remain, so the exemplars have to be checked before anything
            // of the histogram stays in the buffer. This holds for the text format too, although
            // it would not print them.
            EXPECT_EQ(text(b.get()), "");
        }
    }
}

// Checks every buffer makes, line buffers included.
TEST(Exposition, EveryBufferRefusesIllFormedHelpAndBoundsThatPrintAlike) {
    auto line = testsupport::make_buffer();
    auto om = make(MEXPO_FORMAT_OPENMETRICS);
    for (mexpo_buffer_t *b : {line.get(), om.get()}) {
        // The last byte opens a longer UTF-8 sequence that the end of the string cuts off.
        EXPECT_EQ(mexpo_emit_help(b, "m", "caf\xe9"), -1);
        EXPECT_STREQ(mexpo_buffer_last_error(b), messages::kHelpNotUtf8);
        EXPECT_EQ(mexpo_emit_help(b, "m", "\xed\xa0\x80"), -1);  // a surrogate
        EXPECT_EQ(mexpo_emit_help(b, "m", "\xc0\xaf"), -1);      // overlong
        // Checked after all three refusals, so none of them may leave part of a HELP line behind.
        EXPECT_EQ(text(b), "");
    }
    // Well-formed characters of two and of four bytes are accepted, so the check does not simply
    // turn away everything beyond ASCII.
    EXPECT_EQ(mexpo_emit_help(line.get(), "m", "caf\xc3\xa9 \xf0\x9f\x98\x80"), 0);
    // 0.1 + 0.2 and 0.3 are two doubles with one 14-digit text.
    const double close[] = {0.1 + 0.2, 0.3};
    const uint64_t counts[] = {1, 2};
    const mexpo_histogram_t h = {close, counts, 2, 2, 0};
    EXPECT_EQ(mexpo_emit_histogram(line.get(), "h", nullptr, &h), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(line.get()), messages::kInvalidBounds);
    // Two neighbouring doubles in rising order. At 14 digits both print as 0.5, which would give
    // two series with the same quantile label.
    const double ranks[] = {0.5, 0.5000000000000001};
    const double values[] = {1, 2};
    const mexpo_summary_t s = {ranks, values, 2, 1, 1};
    EXPECT_EQ(mexpo_emit_summary(line.get(), "s", nullptr, &s), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(line.get()), messages::kInvalidQuantiles);
    // OpenMetrics' shortest texts tell them apart.
    EXPECT_EQ(mexpo_emit_summary(om.get(), "s", nullptr, &s), 0);
    // The rank is written with the 16 digits it needs to differ from 0.5, so the same summary that
    // was refused above is taken here.
    EXPECT_NE(text(om.get()).find("quantile=\"0.5000000000000001\""), std::string::npos);
}

TEST(Exposition, ExactValues) {
    const struct {
        double value;
        // The text with 14 significant digits, then the one under MEXPO_EXACT_VALUES.
        // 123456789012345 has 15 digits, so the first form loses the final 5, while the second
        // prints the number whole. A third shows 14 threes against 16.
        const char *fourteen, *exact;
    } cases[] = {
        {123456789012345.0, "1.2345678901234e+14", "123456789012345"},
        {0.1, "0.1", "0.1"},
        {1.0 / 3, "0.33333333333333", "0.3333333333333333"},
        {kNaN, "NaN", "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
    };
    for (const auto &c : cases) {
        // Two buffers that differ in the flag alone, so any difference in the text comes from it.
        // 0.1, NaN and -Inf must read the same in both.
        auto plain = make(MEXPO_FORMAT_TEXT), exact = make(MEXPO_FORMAT_TEXT, MEXPO_EXACT_VALUES);
        ASSERT_EQ(mexpo_emit_sample(plain.get(), "v", nullptr, c.value, 0), 0);
        ASSERT_EQ(mexpo_emit_sample(exact.get(), "v", nullptr, c.value, 0), 0);
        EXPECT_EQ(text(plain.get()), std::string("v ") + c.fourteen + "\n");
        EXPECT_EQ(text(exact.get()), std::string("v ") + c.exact + "\n");
    }
}

TEST(Exposition, CreationAndFormat) {
    // Creation refuses a value outside the known formats and leaves its reason in the process-wide
    // slot, as there is no buffer to hold it.
    EXPECT_EQ(mexpo_buffer_create_format(0, static_cast<mexpo_format_t>(7), 0), nullptr);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidFormat);
    // The flags are checked as well: an unknown bit makes creation fail and is not ignored.
    EXPECT_EQ(mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 2u), nullptr);
    auto om = make(MEXPO_FORMAT_OPENMETRICS);
    auto line = testsupport::make_buffer();
    EXPECT_EQ(mexpo_buffer_format(om.get()), MEXPO_FORMAT_OPENMETRICS);
    // A line buffer and a null pointer both answer with the text format, so a caller need not
    // treat them apart.
    EXPECT_EQ(mexpo_buffer_format(line.get()), MEXPO_FORMAT_TEXT);
    EXPECT_EQ(mexpo_buffer_format(nullptr), MEXPO_FORMAT_TEXT);
    // A line buffer takes mexpo_finish and goes on as before.
    EXPECT_EQ(mexpo_finish(line.get()), 0);
    EXPECT_EQ(mexpo_emit_sample(line.get(), "a", nullptr, 1, 0), 0);
    // Unlike mexpo_buffer_format(), finishing a null buffer is an error.
    EXPECT_EQ(mexpo_finish(nullptr), -1);
}

// Once filled and reset, an exposition buffer refills without allocating.
TEST(Exposition, RefillAfterResetAllocatesNothing) {
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS}) {
        auto b = make(format);
        // Built before anything is counted, so that the allocations of these strings do not enter
        // the result. They also keep the c_str() pointers used in fill valid.
        std::vector<std::string> names, values;
        // 50 families with 40 series each make 2000 samples, enough to make the text as well as
        // the record of families and series grow.
        for (int f = 0; f < 50; ++f) names.push_back("family_" + std::to_string(f));
        for (int s = 0; s < 40; ++s) values.push_back(std::to_string(s));
        const mexpo_label_t trace[] = {{"trace_id", "t"}};
        const mexpo_exemplar_t ex = {trace, 1, 0.5, 0};
        const mexpo_exemplar_t *exs[] = {&ex, nullptr};
        const double bounds[] = {1};
        const uint64_t counts[] = {1};
        const mexpo_histogram_t h = {bounds, counts, 1, 2, 1};
        // Starts with a reset so that it can run again: the buffer ends finished and would refuse
        // a second round. Both rounds write the same content and so need the same space. The
        // ASSERTs return from the lambda, not from the test.
        auto fill = [&] {
            mexpo_buffer_reset(b.get());
            for (const auto &n : names) {
                for (const auto &v : values) {
                    const mexpo_label_t labels[] = {{"cpu", v.c_str()}, {"mode", "idle"}};
                    ASSERT_EQ(mexpo_emit_gauge_labels(b.get(), n.c_str(), "Help.", labels, 2, 1.5), 0);
                }
            }
            ASSERT_EQ(mexpo_emit_histogram_exemplars(b.get(), "hist", nullptr, 0, &h, 1, exs), 0);
            ASSERT_EQ(mexpo_finish(b.get()), 0);
        };
        // The first round may allocate as much as it likes; the second, run by
        // count_allocations(), has to manage with the space that the reset kept.
        fill();
        EXPECT_EQ(testsupport::count_allocations(fill), 0) << format;
    }
}

// In an exposition buffer the one-call gauge and counter are one step: a
// refused TYPE or sample leaves no HELP or TYPE line, nothing changes in
// the families, and an OpenMetrics rename or a protobuf header is put back.
TEST(Exposition, OneCallGaugeAndCounterAreAllOrNothing) {
    // The repeated label name makes the sample itself fail, after HELP and TYPE have been
    // accepted. That is the point at which lines already written must be taken back.
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};
    const struct {
        const char *what;
        // setup must succeed and leaves the buffer in the state the case is about; call is the
        // one-call function that must then be refused.
        Call setup, call;
        const char *refusal;
    } cases[] = {
        {"TYPE refused after a HELP on the typed open family", type("jobs", MEXPO_METRIC_COUNTER),
         gauge("jobs", "Jobs.", {}, 5), messages::kMetadataOutOfPlace},
        {"sample refused after HELP and TYPE of a new family", sample("before", {}, 1),
         [&](mexpo_buffer_t *b) { return mexpo_emit_gauge_labels(b, "g", "G.", dup, 2, 1); },
         messages::kDuplicatePairName},
        {"sample refused after a TYPE that renames the open family's HELP", help("req_total", "Requests."),
         [&](mexpo_buffer_t *b) { return mexpo_emit_counter_labels(b, "req_total", nullptr, dup, 2, 1); },
         messages::kDuplicatePairName},
    };
    // Protobuf is included because a family's header is kept differently there, so taking it back
    // is a case of its own.
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF}) {
        for (const auto &c : cases) {
            auto b = make(format);
            ASSERT_EQ(c.setup(b.get()), 0) << c.what;
            // Taken after setup, so the comparison is with the state just before the refused call
            // and not with an empty buffer.
            const std::string before = text(b.get());
            EXPECT_EQ(c.call(b.get()), -1) << c.what;
            EXPECT_STREQ(mexpo_buffer_last_error(b.get()), c.refusal) << c.what << ", format " << format;
            EXPECT_EQ(text(b.get()), before) << c.what << ", format " << format;
            // The families are as before too: the open family takes what it
            // took before the call, and nothing the call would have opened
            // counts as written.
            auto same = make(format);
            // A twin that gets the setup but not the refused call. State left behind that the text
            // does not show would make the two buffers answer differently below.
            ASSERT_EQ(c.setup(same.get()), 0);
            // The results must agree, not be 0. In the second case the gauge closes the family
            // before, so the sample that follows is refused in both buffers. If the refused call
            // had left g marked as open or written, the gauge would lack its HELP and TYPE lines
            // or be refused in one buffer alone.
            for (auto next : {gauge("g", "G.", {}, 2), sample("before", {{"x", "1"}}, 1)}) {
                EXPECT_EQ(next(b.get()), next(same.get())) << c.what << ", format " << format;
                EXPECT_EQ(text(b.get()), text(same.get())) << c.what << ", format " << format;
            }
        }
    }
}
