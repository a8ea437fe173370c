// Every allocation of every representative call is made to fail in turn.
// Each outcome must be one of two: success with exactly the expected text,
// or -1 with one of the call's own messages and the buffer as it was
// (the one-call emitters may keep the whole HELP/TYPE lines they wrote).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

// Each case pairs a library call with the text it adds and the messages it may fail with, and the
// sweep runs it on a new buffer again and again, failing a later allocation each time. The first
// test does this for line buffers, two more for exposition and protobuf buffers. Setup runs before
// the failure is armed and the comparisons run after it is disarmed, so only the call under test
// meets it. Creating a buffer has tests of its own, where a failure must give null.
const std::string kOomBuffer = messages::kExpandBuffer;
const std::string kOomPairs = messages::kOomLabelPairs;
const std::string kOomValue = messages::kOomLabelValue;
const std::string kParse = messages::kParseLabels;
const std::string kOomSeries = messages::kOomSeries;
const std::string kOomFamilies = messages::kOomFamilies;
const std::string kOomExemplar = messages::kOomExemplar;
const std::string kOomNative = messages::kOomNativeHistogram;

// Prepares a series, writes it once and frees it: -1 when either fails.
int prepared_once(mexpo_buffer_t *b, mexpo_series_t *series) {
    // A null series means creation failed and left its reason as the last error. The buffer was
    // not touched, so its own error stays unset, which sweep allows for.
    if (series == nullptr) return -1;
    // The result is kept until the series is freed, so the series is released whether the write
    // succeeds or fails.
    int rc = mexpo_emit_series(b, series, 1, 0);
    mexpo_series_free(series);
    return rc;
}
// The `expected` of a call whose text is refused even with nothing failing.
const std::string kRefused = "\x01refused";

// Cases are filled by position, so the order of the fields matters and a new field belongs at the
// end with a default. The defaults give a line buffer holding one sample line, a call that only
// appends, and a call that must allocate at least once.
struct SweepCase {
    const char *what;
    // Runs once for each allocation chosen to fail, once more untouched, and again after a clean
    // failure. It must therefore have the same effect each time, and whatever it captures by
    // reference must outlive the sweep.
    std::function<int(mexpo_buffer_t *)> call;
    std::string expected;                  // text the call appends on success
    std::vector<std::string> messages;     // messages it may give on failure
    std::vector<std::string> kept_prefixes = {};  // texts a failure may leave behind
    // Exposition buffers: their format (else a line buffer), flags, and the
    // calls that fill the buffer before the call (else one sample line).
    int format = -1;
    // Read only when format is not negative; a line buffer is made without flags.
    unsigned flags = 0;
    std::function<int(mexpo_buffer_t *)> setup = nullptr;
    // The call may change the text before it (an OpenMetrics TYPE line
    // renaming the family's HELP line): `expected` is then the whole text.
    bool whole_text = false;
    bool allocates = true;  // false: refused before anything is allocated
};

std::string many_labels(int n, bool escaped) {
    std::string labels = "{";
    for (int i = n - 1; i >= 0; --i) {
        labels += "\"l" + std::to_string(i) + "\":\"" + (escaped ? "\\u00e9" : "v") + "\"" +
                  (i ? "," : "}");
    }
    return labels;
}

// The line that many_labels, or the same names given as pairs, must produce. Names are sorted as
// text and not by number, so l10 to l19 come between l1 and l2. An escaped value appears here as
// the two UTF-8 bytes the JSON escape stands for.
std::string many_labels_line(int n, bool escaped, const std::string &name = "m",
                             const char *value = "1") {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("l" + std::to_string(i));
    std::sort(names.begin(), names.end());
    std::string line = name + "{";
    for (size_t i = 0; i < names.size(); ++i) {
        line += (i ? "," : "") + names[i] + "=\"" + (escaped ? "\xc3\xa9" : "v") + "\"";
    }
    return line + "} " + value + "\n";
}

// The sweep: fail allocation 1, 2, ... until the call makes fewer
// allocations than the one chosen to fail, i.e. it ran to the end untouched.
testsupport::Buffer sweep_buffer(const SweepCase &c) {
    // A negative format selects the plain line buffer. The caller gets a new buffer for each
    // attempt, so no state from an earlier failure carries over.
    if (c.format < 0) return make_buffer();
    return testsupport::Buffer(mexpo_buffer_create_format(0, static_cast<mexpo_format_t>(c.format), c.flags));
}

// Adds to *points the number of allocations the call makes when nothing fails. The ASSERT macros
// only return from this function, so a caller has to test HasFatalFailure() before it goes on to
// the next case.
void sweep(const SweepCase &c, long *points) {
    for (long fail_at = 1;; ++fail_at) {
        auto b = sweep_buffer(c);
        ASSERT_NE(b, nullptr);
        // Runs with no failure armed, because the starting state has to be complete. Setups bring
        // a buffer or a table to the point where the next call must grow it; without one, the
        // buffer holds a single sample line.
        ASSERT_EQ(c.setup ? c.setup(b.get()) : mexpo_emit_sample(b.get(), "before", nullptr, 1, 0), 0)
            << c.what << ": " << mexpo_last_error();
        // The text is copied, since the call may move or rewrite the buffer's bytes. The capacity
        // is kept as a lower limit: a failed call may leave the buffer larger but not smaller.
        const std::string before = text(b.get());
        const size_t cap_before = b->cap;
        testsupport::arm_allocation_failure(fail_at);
        int rc = c.call(b.get());
        // Disarmed before anything else, so that the strings built for the checks below cannot be
        // the allocation that fails. The returned count decides at the end of the loop whether the
        // chosen allocation was reached.
        long seen = testsupport::disarm_allocation_failure();
        const std::string after = text(b.get());
        ASSERT_GE(b->cap, cap_before) << c.what;
        // The text must end in a NUL at len after a failure too, since callers may read the data
        // as a C string at any time.
        ASSERT_EQ(b->data[b->len], '\0') << c.what;
        const std::string whole = c.whole_text ? c.expected : before + c.expected;
        // Success is allowed even when an allocation did fail, as a call may get by without it.
        // The text must then be exactly the same as in an untouched run, and no error may be left
        // on the buffer.
        if (rc == 0) {
            ASSERT_EQ(after, whole) << c.what << " failing allocation " << fail_at;
            ASSERT_EQ(mexpo_buffer_last_error(b.get()), nullptr) << c.what;
        } else {
            ASSERT_EQ(rc, -1) << c.what;
            std::string message = mexpo_last_error();
            // The message must be one the case lists, so an allocation failure reported as, say, a
            // parse error fails the test unless the case allows for it.
            ASSERT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
                << c.what << " failing allocation " << fail_at << ": " << message;
            // A series that could not be made failed without the buffer;
            // every other failure is the buffer's own.
            ASSERT_STREQ(mexpo_error_message(mexpo_last_error_code()), message.c_str()) << c.what;
            const char *own = mexpo_buffer_last_error(b.get());
            // The case's name decides this: prepared_once can fail before it has used the buffer,
            // so a case that makes a series needs the word "series" in its name. Even then a
            // message that is set on the buffer must match the last error.
            bool series_made_first = std::string(c.what).find("series") != std::string::npos;
            if (!(series_made_first && own == nullptr)) {
                ASSERT_STREQ(own, message.c_str()) << c.what;
            }
            // Each kept prefix is the complete text left behind, not one further line. A gauge
            // with help lists the HELP line alone and then HELP with TYPE, for a failure at the
            // second and at the third step.
            bool clean = after == before;
            for (const auto &prefix : c.kept_prefixes) clean = clean || after == before + prefix;
            ASSERT_TRUE(clean) << c.what << " failing allocation " << fail_at << " left: " << after;
            // Nothing of the failed call stayed behind (in an exposition
            // buffer: nothing of it in the family stage either): the same
            // call now does exactly what it does on a fresh buffer.
            if (after == before && c.expected != kRefused) {
                // Repeated on the same buffer with nothing armed. This finds state the text does
                // not show, such as a series recorded as written although its line was taken back,
                // which would make the second call be refused as a duplicate. Cases that kept a
                // prefix or are always refused are left out.
                ASSERT_EQ(c.call(b.get()), 0) << c.what << " again after failing allocation " << fail_at
                                              << ": " << mexpo_last_error();
                ASSERT_EQ(text(b.get()), whole) << c.what << " again after failing allocation " << fail_at;
            }
        }
        // Fewer allocations than fail_at means the failure was never met. A call making three
        // allocations is run with fail_at 1, 2 and 3, then with 4; there seen is 3, the loop ends
        // and 3 points are added.
        if (seen < fail_at) {
            ASSERT_EQ(rc, c.expected == kRefused ? -1 : 0) << c.what << " with nothing failing";
            *points += fail_at - 1;
            return;
        }
    }
}

}  // namespace

TEST(AllocationFailure, EveryAllocationOfEveryEmitPath) {
    const std::string long_name(200, 'n');
    // Each backslash is written as two in a HELP line, so these 300 bytes become 600; that is why
    // the expected text holds long_help twice.
    const std::string long_help(300, '\\');
    const std::string flat40 = many_labels(40, false), general40 = many_labels(40, true);
    // These strings own the bytes that pairs40 points to, so the vector is filled completely
    // before any c_str() is taken and is left unchanged afterwards. The names run from l39 down to
    // l0, so the pairs need sorting as well.
    std::vector<std::string> pair_names;
    for (int i = 39; i >= 0; --i) pair_names.push_back("l" + std::to_string(i));
    std::vector<mexpo_label_t> pairs40;
    for (const auto &n : pair_names) pairs40.push_back({n.c_str(), "v"});
    const double bounds[] = {0.25, 1};
    const uint64_t counts[] = {1, 2};
    // The fields are bounds, cumulative counts, number of bounds, total count and sum. The total
    // of 3 is not below the last bucket's 2, as the checks demand, and it is also the value of the
    // +Inf line.
    const mexpo_histogram_t histogram = {bounds, counts, 2, 3, 1.5};
    const std::string histogram_lines =
        long_name + "_bucket{s=\"caf\xc3\xa9\",le=\"0.25\"} 1\n" + long_name +
        "_bucket{s=\"caf\xc3\xa9\",le=\"1\"} 2\n" + long_name +
        "_bucket{s=\"caf\xc3\xa9\",le=\"+Inf\"} 3\n" + long_name + "_sum{s=\"caf\xc3\xa9\"} 1.5\n" +
        long_name + "_count{s=\"caf\xc3\xa9\"} 3\n";
    const double ranks[] = {0.5};
    const double values[] = {4};
    const mexpo_summary_t summary = {ranks, values, 1, 2, 8};
    // The label block is left without its closing brace, so that the quantile label can be joined
    // on after the sorted labels, and the _sum and _count lines can close the same block directly.
    std::string summary_block = many_labels_line(40, false, "m", "");
    summary_block = summary_block.substr(1, summary_block.size() - 4);  // "{..." without "m" and "} \n"
    const std::string summary_lines = "m" + summary_block + ",quantile=\"0.5\"} 4\nm_sum" +
                                      summary_block + "} 8\nm_count" + summary_block + "} 2\n";
    const SweepCase cases[] = {
        {"plain sample", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, long_name.c_str(), nullptr, 0.5, 17);
         }, long_name + " 0.5 17\n", {kOomBuffer}},
        {"flat labels", [&](mexpo_buffer_t *b) {
             // A number and a literal become label texts and the names come out sorted. Only the
             // buffer message is allowed, so a small flat label set must not fail for want of
             // label storage; the cases with 40 labels may.
             return mexpo_emit_sample(b, long_name.c_str(), R"({"b":"x\"y","a":7,"c":true})", 1, 0);
         }, long_name + R"({a="7",b="x\"y",c="true"} 1)" "\n", {kOomBuffer}},
        {"labels through the full reader", [&](mexpo_buffer_t *b) {
             // Each kind of value the reader must turn into text: a real, an escaped string, a
             // nested object, which becomes an empty value, and 2 to the 64th, one more than an
             // unsigned 64-bit integer holds. That last one is printed as a real rounded to 14
             // digits, with the trailing zero dropped.
             return mexpo_emit_sample(
                 b, "m", R"({"r":1.5,"s":"caf\u00e9","n":{"x":[1,{"y":2}]},"big":18446744073709551616})",
                 1, 0);
         }, "m{big=\"1.844674407371e+19\",n=\"\",r=\"1.5\",s=\"caf\xc3\xa9\"} 1\n",
         {kOomBuffer, kOomPairs, kOomValue}},
        // A well-formed text is never reported as a parse failure when an
        // allocation of the full reader fails.
        {"escaped value through the full reader", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "m", R"({"city":"Z\u00fcrich"})", 1, 0);
         }, "m{city=\"Z\xc3\xbcrich\"} 1\n", {kOomBuffer, kOomPairs, kOomValue}},
        // Malformed texts: the parse message, whatever allocation fails.
        {"unclosed name", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "m", R"({"")", 1, 0);
         }, kRefused, {kParse}},
        {"unclosed object", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "m", R"({"b":989294050000000)", 1, 0);
         }, kRefused, {kParse}},
        {"40 flat labels", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "m", flat40.c_str(), 1, 0);
         }, many_labels_line(40, false), {kOomBuffer, kOomPairs}},
        {"40 labels through the full reader", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "m", general40.c_str(), 1, 0);
         }, many_labels_line(40, true), {kOomBuffer, kOomPairs, kOomValue}},
        {"help", [&](mexpo_buffer_t *b) {
             return mexpo_emit_help(b, long_name.c_str(), long_help.c_str());
         }, "# HELP " + long_name + " " + long_help + long_help + "\n", {kOomBuffer}},
        {"type", [&](mexpo_buffer_t *b) {
             return mexpo_emit_type(b, long_name.c_str(), MEXPO_METRIC_HISTOGRAM);
         }, "# TYPE " + long_name + " histogram\n", {kOomBuffer}},
        {"gauge", [&](mexpo_buffer_t *b) {
             // The escape stands for a plain b, yet its presence alone sends the text through the
             // full reader. The labels are read after HELP and TYPE are written, so a failure
             // there leaves both lines, as the second kept prefix says.
             return mexpo_emit_gauge(b, long_name.c_str(), "help", R"({"a":"\u0062"})", 2);
         }, "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n" + long_name +
                "{a=\"b\"} 2\n",
         {kOomBuffer, kOomPairs, kOomValue},
         {"# HELP " + long_name + " help\n",
          "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n"}},
        {"counter", [&](mexpo_buffer_t *b) {
             // With null help there is no HELP line, so the TYPE line is the only text a failure
             // may leave behind.
             return mexpo_emit_counter(b, long_name.c_str(), nullptr, flat40.c_str(), 3);
         }, "# TYPE " + long_name + " counter\n" + many_labels_line(40, false, long_name, "3"),
         {kOomBuffer, kOomPairs}, {"# TYPE " + long_name + " counter\n"}},
        {"40 label pairs", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample_labels(b, "m", pairs40.data(), pairs40.size(), 1, 0);
         }, many_labels_line(40, false), {kOomBuffer, kOomPairs}},
        {"gauge with label pairs", [&](mexpo_buffer_t *b) {
             return mexpo_emit_gauge_labels(b, long_name.c_str(), "help", pairs40.data(),
                                            pairs40.size(), 2);
         }, "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n" +
                many_labels_line(40, false, long_name, "2"),
         {kOomBuffer, kOomPairs},
         {"# HELP " + long_name + " help\n",
          "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n"}},
        {"histogram, labels through the full reader", [&](mexpo_buffer_t *b) {
             // A histogram is one write of several lines, so no kept prefix is listed: a failure
             // may not leave some of its buckets behind.
             return mexpo_emit_histogram(b, long_name.c_str(), R"({"s":"caf\u00e9"})", &histogram);
         }, histogram_lines, {kOomBuffer, kOomPairs, kOomValue}},
        {"summary with 40 label pairs", [&](mexpo_buffer_t *b) {
             return mexpo_emit_summary_labels(b, "m", pairs40.data(), pairs40.size(), &summary);
         }, summary_lines, {kOomBuffer, kOomPairs}},
        // A series reports every allocation it fails as its own.
        {"series of 40 label pairs", [&](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create("m", pairs40.data(), pairs40.size()));
         }, many_labels_line(40, false), {kOomSeries, kOomBuffer}},
        {"series of 40 flat JSON labels", [&](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create_json("m", flat40.c_str()));
         }, many_labels_line(40, false), {kOomSeries, kOomBuffer}},
        {"series of 40 JSON labels through the full reader", [&](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create_json("m", general40.c_str()));
         }, many_labels_line(40, true), {kOomSeries, kOomBuffer}},
        {"series of a long name", [&](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create_json(long_name.c_str(), nullptr));
         }, long_name + " 1\n", {kOomSeries, kOomBuffer}},
        {"malformed series text", [](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create_json("m", R"({"b":989294050000000)"));
         }, kRefused, {kParse}},
    };
    long points = 0;
    for (const auto &c : cases) {
        long before = points;
        sweep(c, &points);
        if (HasFatalFailure()) return;
        // A case without allocations would pass without testing a failure, so each one must add
        // points, the malformed texts included.
        EXPECT_GT(points, before) << c.what << " made no allocation to fail";
    }
    RecordProperty("allocation_points", static_cast<int>(points));
    std::printf("allocation points covered: %ld\n", points);
}

TEST(AllocationFailure, BufferCreate) {
    // Failing the first and then the second allocation must both give null. This fixes that
    // creation makes at least two allocations: with only one, the second round would return a
    // buffer and fail the test.
    for (long fail_at = 1; fail_at <= 2; ++fail_at) {
        testsupport::arm_allocation_failure(fail_at);
        mexpo_buffer_t *b = mexpo_buffer_create(100);
        testsupport::disarm_allocation_failure();
        EXPECT_EQ(b, nullptr);
    }
}

namespace {

// The series both exposition sweeps write: a histogram with bucket
// exemplars, a summary, and their labels.
const mexpo_label_t path[] = {{"path", "/"}};
const mexpo_label_t trace[] = {{"trace_id", "abc"}};
// The fields are labels, their number, the value and a time in milliseconds. 1700000000500 is
// printed in seconds as 1700000000.5, and a time of 0 leaves the timestamp out.
const mexpo_exemplar_t early = {trace, 1, 0.2, 1700000000500}, late = {trace, 1, 7, 0};
// One entry for each bound and one more for the +Inf bucket, with null for a bucket without an
// exemplar. The values fit their buckets: 0.2 is within the bound 0.25, and 7 lies above the last
// bound, 1.
const mexpo_exemplar_t *const bucket_exemplars[] = {&early, nullptr, &late};
const double bounds[] = {0.25, 1};
const uint64_t counts[] = {1, 2};
const mexpo_histogram_t histogram = {bounds, counts, 2, 3, 1.5};
const double ranks[] = {0.5, 0.99}, at[] = {1, 2};
const mexpo_summary_t summary = {ranks, at, 2, 3, 4};

// 33 families, the last one open: the next one grows the table of the
// families written before.
int families(mexpo_buffer_t *b) {
    int rc = 0;
    // f0 to f31 are closed by the time f32 is open, so a call that starts another family closes
    // the 33rd. Results are joined with |=, so a single -1 makes the whole setup fail.
    for (int f = 0; f < 33; ++f) rc |= mexpo_emit_gauge(b, ("f" + std::to_string(f)).c_str(), "F.", nullptr, 1);
    return rc;
}

}  // namespace

// Exposition buffers, text and OpenMetrics: the family stage's tables
// growing (families closed before, series of the open family), the lines
// only they write (TYPE first, # UNIT, # EOF, exemplars, created times),
// OpenMetrics' renamed metadata and exact values.
TEST(AllocationFailure, ExpositionBuffersInBothFormats) {
    constexpr int kText = MEXPO_FORMAT_TEXT, kOpenMetrics = MEXPO_FORMAT_OPENMETRICS;
    const std::string long_name(200, 'n');
    // One open gauge family of 32 series: the next one grows its series table.
    auto series = [](mexpo_buffer_t *b) {
        int rc = 0;
        // The label points into v, which lives for one round only; the pointer has to be good just
        // for the duration of the call.
        for (int i = 0; i < 32; ++i) {
            const std::string v = std::to_string(i);
            const mexpo_label_t labels[] = {{"i", v.c_str()}};
            rc |= mexpo_emit_gauge_labels(b, "g", "G.", labels, 1, 1);
        }
        return rc;
    };
    // A text that fills the buffer's first 64 bytes but its NUL.
    auto full = [](mexpo_buffer_t *b) { return mexpo_emit_sample(b, std::string(60, 'f').c_str(), nullptr, 1, 0); };
    const mexpo_label_t code[] = {{"code", "200"}};
    // OpenMetrics writes the bound 1 as 1.0, adds exemplars to the buckets that have one, and ends
    // with the created time, where 1700000000250 milliseconds become 1700000000.25. The TYPE line
    // comes from the histogram call itself.
    const std::string om_histogram =
        "# TYPE lat histogram\nlat_bucket{path=\"/\",le=\"0.25\"} 1 # {trace_id=\"abc\"} 0.2 1700000000.5\n"
        "lat_bucket{path=\"/\",le=\"1.0\"} 2\nlat_bucket{path=\"/\",le=\"+Inf\"} 3 # {trace_id=\"abc\"} 7\n"
        "lat_sum{path=\"/\"} 1.5\nlat_count{path=\"/\"} 3\nlat_created{path=\"/\"} 1700000000.25\n";
    // The same call in the text format: the bound is written as 1, and the exemplars and the
    // created time are left out.
    const std::string text_histogram =
        "# TYPE lat histogram\nlat_bucket{path=\"/\",le=\"0.25\"} 1\nlat_bucket{path=\"/\",le=\"1\"} 2\n"
        "lat_bucket{path=\"/\",le=\"+Inf\"} 3\nlat_sum{path=\"/\"} 1.5\nlat_count{path=\"/\"} 3\n";
    auto histogram_call = [&](mexpo_buffer_t *b) {
        return mexpo_emit_histogram_exemplars(b, "lat", path, 1, &histogram, 1700000000250, bucket_exemplars);
    };
    auto counter_call = [&](mexpo_buffer_t *b) {
        // The family is named req in both formats, but the OpenMetrics sample line takes the
        // suffix _total. The created time keeps its last millisecond: 1700000000001 becomes
        // 1700000000.001.
        return mexpo_emit_counter_exemplar(b, "req", code, 1, 7, 1700000000001, &early);
    };
    const std::string counter_help = "# HELP req Requests.\n", counter_type = "# TYPE req counter\n";
    const SweepCase cases[] = {
        {"text: a new family after 33", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "fresh", R"({"a":"1"})", 2, 0);
         }, "fresh{a=\"1\"} 2\n", {kOomBuffer, kOomFamilies}, {}, kText, 0, families},
        {"OpenMetrics: a new family after 33", [](mexpo_buffer_t *b) {
             return mexpo_emit_type(b, "fresh_total", MEXPO_METRIC_COUNTER);
         }, "# TYPE fresh counter\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, 0, families},
        {"text: the 33rd series of the open family", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "32"}};
             // HELP and TYPE are already written for the open family, so the gauge call adds
             // nothing but the new sample line.
             return mexpo_emit_gauge_labels(b, "g", "G.", labels, 1, 2);
         }, "g{i=\"32\"} 2\n", {kOomBuffer, kOomFamilies}, {}, kText, 0, series},
        {"OpenMetrics: the 33rd series of the open family", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "g", R"({"i":"32"})", 2, 0);
         }, "g{i=\"32\"} 2\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, 0, series},
        {"text: a series twice", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "7"}};
             // The setup wrote i="7" already. Allocation messages are allowed beside the duplicate
             // one, since a failure may come before the duplicate is found.
             return mexpo_emit_sample_labels(b, "g", labels, 1, 3, 0);
         }, kRefused, {messages::kSeriesAlreadyWritten, kOomBuffer, kOomFamilies}, {}, kText, 0, series},
        {"OpenMetrics: a family written before", [](mexpo_buffer_t *b) {
             // f3 was closed when f4 began, so it cannot be opened again. The last false sets
             // allocates: the sweep makes one round, counts no allocation and adds no points.
             return mexpo_emit_help(b, "f3", "again");
         }, kRefused, {messages::kFamilyAlreadyWritten}, {}, kOpenMetrics, 0, families, false, false},
        {"text: TYPE of a long name", [&](mexpo_buffer_t *b) {
             return mexpo_emit_type(b, long_name.c_str(), MEXPO_METRIC_SUMMARY);
         }, "# TYPE " + long_name + " summary\n", {kOomBuffer, kOomFamilies}, {}, kText},
        {"text: a histogram of a long name", [&](mexpo_buffer_t *b) {
             return mexpo_emit_histogram_labels(b, long_name.c_str(), path, 1, &histogram);
         }, "# TYPE " + long_name + " histogram\n" + long_name + "_bucket{path=\"/\",le=\"0.25\"} 1\n" + long_name +
                "_bucket{path=\"/\",le=\"1\"} 2\n" + long_name + "_bucket{path=\"/\",le=\"+Inf\"} 3\n" + long_name +
                "_sum{path=\"/\"} 1.5\n" + long_name + "_count{path=\"/\"} 3\n",
         {kOomBuffer, kOomFamilies}, {}, kText},
        {"OpenMetrics: a counter in one call", [&](mexpo_buffer_t *b) {
             return mexpo_emit_counter_labels(b, "req_total", "Requests.", code, 1, 3);
         }, counter_help + counter_type + "req_total{code=\"200\"} 3\n", {kOomBuffer, kOomFamilies},
         {counter_help, counter_help + counter_type}, kOpenMetrics},
        {"OpenMetrics: histogram with exemplars and a created time", histogram_call, om_histogram,
         {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kOpenMetrics},
        {"text: histogram with exemplars and a created time", histogram_call, text_histogram,
         {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kText},
        {"OpenMetrics: counter with an exemplar and a created time", counter_call,
         counter_type + "req_total{code=\"200\"} 7 # {trace_id=\"abc\"} 0.2 1700000000.5\n"
                        "req_created{code=\"200\"} 1700000000.001\n",
         {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kOpenMetrics},
        {"text: counter with an exemplar and a created time", counter_call,
         counter_type + "req{code=\"200\"} 7\n", {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kText},
        {"OpenMetrics: a summary", [&](mexpo_buffer_t *b) {
             return mexpo_emit_summary_labels(b, "rpc", nullptr, 0, &summary);
         }, "# TYPE rpc summary\nrpc{quantile=\"0.5\"} 1\nrpc{quantile=\"0.99\"} 2\nrpc_sum 4\nrpc_count 3\n",
         {kOomBuffer, kOomFamilies}, {}, kOpenMetrics},
        {"OpenMetrics: a UNIT line opens a family", [](mexpo_buffer_t *b) {
             return mexpo_emit_unit(b, "t_seconds", "seconds");
         }, "# UNIT t_seconds seconds\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, 0, full},
        {"OpenMetrics: # EOF", [](mexpo_buffer_t *b) { return mexpo_finish(b); }, "# EOF\n", {kOomBuffer, kOomFamilies}, {},
         kOpenMetrics, 0, full},
        {"OpenMetrics: TYPE renames the family's HELP line", [](mexpo_buffer_t *b) {
             // The rename shortens a line already in the buffer, so the old text is no prefix of
             // the new one and whole_text is set. A failure must still leave the HELP line with
             // its old name, which the comparison with before checks.
             return mexpo_emit_type(b, "a_total", MEXPO_METRIC_COUNTER);
         }, std::string(100, 'f') + " 1\n# HELP a A.\n# TYPE a counter\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, 0,
         [](mexpo_buffer_t *b) {  // 121 bytes of 128: the TYPE line needs more room
             return mexpo_emit_sample(b, std::string(100, 'f').c_str(), nullptr, 1, 0) |
                    mexpo_emit_help(b, "a_total", "A.");
         }, true},
        {"OpenMetrics: a stateset sample of a new group", [](mexpo_buffer_t *b) {
             // The state is the same as in the setup but the node differs, so this is a new series
             // in a new group and not a duplicate.
             const mexpo_label_t labels[] = {{"node", "y"}, {"state", "a"}};
             return mexpo_emit_sample_labels(b, "state", labels, 2, 1, 0);
         }, "state{node=\"y\",state=\"a\"} 1\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, 0, [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"node", "x"}, {"state", "a"}};
             return mexpo_emit_type(b, "state", MEXPO_METRIC_STATESET) |
                    mexpo_emit_sample_labels(b, "state", labels, 2, 1, 0);
         }},
        {"OpenMetrics, exact values", [](mexpo_buffer_t *b) {
             // The value has 15 digits, one more than the usual 14-digit form keeps, so only exact
             // output prints it in full.
             return mexpo_emit_sample(b, "big", nullptr, 123456789012345.0, 1700000000123);
         }, "big 123456789012345 1700000000.123\n", {kOomBuffer, kOomFamilies}, {}, kOpenMetrics, MEXPO_EXACT_VALUES, full},
    };
    long points = 0;
    for (const auto &c : cases) {
        long before = points;
        sweep(c, &points);
        if (HasFatalFailure()) return;
        // Checked both ways: a case marked as not allocating must add no points, so an allocation
        // made before the refusal fails the test too.
        if (c.allocates) EXPECT_GT(points, before) << c.what << " made no allocation to fail";
        else EXPECT_EQ(points, before) << c.what << " allocated";
    }
    std::printf("allocation points covered: %ld\n", points);

    // What a text buffer does with UNIT lines and the end of an exposition
    // takes no allocation at all, in a line buffer too.
    for (bool exposition : {true, false}) {
        testsupport::Buffer b(exposition ? mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0) : mexpo_buffer_create(0));
        ASSERT_EQ(full(b.get()), 0);
        // Both start at -1, so a call that did not run cannot pass for one that succeeded.
        int unit_rc = -1, finish_rc = -1;
        EXPECT_EQ(testsupport::count_allocations([&] {
                      unit_rc = mexpo_emit_unit(b.get(), "t_seconds", "seconds");
                      finish_rc = mexpo_finish(b.get());
                  }),
                  0);
        EXPECT_EQ(unit_rc, 0);
        EXPECT_EQ(finish_rc, 0);
        EXPECT_EQ(text(b.get()), std::string(60, 'f') + " 1\n");
    }
}

// Protobuf buffers: each call's bytes, and the open family's length prefix
// and the bytes after it that a call rewrites, are all or nothing too. The
// expected bytes are the whole buffer after the call succeeded on a fresh
// buffer, read back by the protobuf runtime once.
TEST(AllocationFailure, ProtobufBuffers) {
    constexpr int kProtobuf = MEXPO_FORMAT_PROTOBUF;
    // One open family of 32 series in no order: the next one grows the
    // table of its series' keys.
    auto series = [](mexpo_buffer_t *b) {
        int rc = mexpo_emit_type(b, "g", MEXPO_METRIC_GAUGE);
        // Written from 31 down to 0, so the keys do not arrive in increasing order, in contrast to
        // in_order, whose cases cover the other way of keeping them.
        for (int i = 31; i >= 0; --i) {
            const std::string v = std::to_string(i);
            const mexpo_label_t labels[] = {{"i", v.c_str()}};
            rc |= mexpo_emit_sample_labels(b, "g", labels, 1, 1, 0);
        }
        return rc;
    };
    // One open family of n series whose keys come in increasing order.
    auto in_order = [](int n) {
        // n is captured by value because the returned function runs after in_order has returned.
        return [n](mexpo_buffer_t *b) {
            int rc = mexpo_emit_type(b, "g", MEXPO_METRIC_GAUGE);
            for (int i = 0; i < n; ++i) {
                const std::string v = std::to_string(i);
                const mexpo_label_t labels[] = {{"i", v.c_str()}};
                rc |= mexpo_emit_sample_labels(b, "g", labels, 1, 1, 0);
            }
            return rc;
        };
    };
    const int32_t positive[] = {-3, -2, 5, 6, 7}, negative[] = {1};
    const uint64_t positive_counts[] = {1, 4, 2, 2, 9}, negative_counts[] = {3};
    // The totals agree: the positive counts add up to 18 and the negative to 3, which with the
    // single 1 makes the 22 passed before the sum of 9.5.
    const mexpo_native_histogram_t native = {3, 0, 1, 22, 9.5, positive, positive_counts, 5, negative, negative_counts, 1};
    const std::string long_help(200, 'h'), long_value(120, 'v');
    // Not const, because the expected texts are left empty here and filled in below. They hold the
    // whole buffer, so each case that succeeds sets whole_text.
    std::vector<SweepCase> cases = {
        {"protobuf: a new family after 33", [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "fresh", R"({"a":"1"})", 2, 0);
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, families, true},
        {"protobuf: the 33rd series", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "32"}};
             return mexpo_emit_sample_labels(b, "g", labels, 1, 2, 0);
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, series, true},
        {"protobuf: a metric growing the family's prefix to two bytes", [&](mexpo_buffer_t *b) {
             // A one-byte protobuf length reaches 127. The label's name field takes 6 bytes and
             // its value field 122, so this pair alone is 128 and the family's length needs a
             // second byte, which moves the bytes after it.
             const mexpo_label_t labels[] = {{"long", long_value.c_str()}};
             return mexpo_emit_sample_labels(b, "g", labels, 1, 2, 0);
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, [](mexpo_buffer_t *b) {
             return mexpo_emit_type(b, "g", MEXPO_METRIC_GAUGE) | mexpo_emit_sample(b, "g", nullptr, 1, 0);
         }, true},
        {"protobuf: the 1025th series in order, the family's keys turning to a run", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "1024"}};
             return mexpo_emit_sample_labels(b, "g", labels, 1, 2, 0);
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, in_order(1024), true},
        {"protobuf: the 2049th series in order, the run growing", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "2048"}};
             return mexpo_emit_sample_labels(b, "g", labels, 1, 2, 0);
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, in_order(2048), true},
        {"protobuf: a series twice", [](mexpo_buffer_t *b) {
             const mexpo_label_t labels[] = {{"i", "7"}};
             return mexpo_emit_sample_labels(b, "g", labels, 1, 3, 0);
         }, kRefused, {messages::kSeriesAlreadyWritten, kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, series},
        {"protobuf: HELP after TYPE, the prefix growing", [&](mexpo_buffer_t *b) {
             return mexpo_emit_help(b, "t", long_help.c_str());
         }, "", {kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, [](mexpo_buffer_t *b) {
             return mexpo_emit_type(b, "t", MEXPO_METRIC_SUMMARY);
         }, true},
        {"protobuf: histogram with exemplars", [&](mexpo_buffer_t *b) {
             return mexpo_emit_histogram_exemplars(b, "lat", path, 1, &histogram, 1700000000250, bucket_exemplars);
         }, "", {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kProtobuf, 0, nullptr, true},
        {"protobuf: counter with an exemplar", [&](mexpo_buffer_t *b) {
             return mexpo_emit_counter_exemplar(b, "req_total", path, 1, 7, 0, &early);
         }, "", {kOomBuffer, kOomFamilies, kOomPairs, kOomExemplar}, {}, kProtobuf, 0, nullptr, true},
        {"protobuf: a summary, labels through the full reader", [&](mexpo_buffer_t *b) {
             return mexpo_emit_summary(b, "rpc", R"({"s":"caf\u00e9"})", &summary);
         }, "", {kOomBuffer, kOomFamilies, kOomPairs, kOomValue}, {}, kProtobuf, 0, nullptr, true},
        {"protobuf: a native histogram", [&](mexpo_buffer_t *b) {
             return mexpo_emit_native_histogram(b, "nat", path, 1, &native);
         }, "", {kOomBuffer, kOomFamilies, kOomNative}, {}, kProtobuf, 0, nullptr, true},
        {"text: a native histogram", [&](mexpo_buffer_t *b) {
             // The same histogram in a text buffer, which is why the check below decodes only
             // buffers of the protobuf format.
             return mexpo_emit_native_histogram(b, "nat", path, 1, &native);
         }, "", {kOomBuffer, kOomFamilies, kOomNative}, {}, MEXPO_FORMAT_TEXT, 0, nullptr, true},
        {"protobuf: a prepared series", [](mexpo_buffer_t *b) {
             return prepared_once(b, mexpo_series_create_json("q", R"({"b":"x\"y","a":"1"})"));
         }, "", {kOomSeries, kOomBuffer, kOomFamilies}, {}, kProtobuf, 0, series, true},
    };
    for (SweepCase &c : cases) {
        // A refused case has no text to record, and its expected value has to stay the marker that
        // sweep looks for.
        if (c.expected == kRefused) continue;
        auto b = sweep_buffer(c);
        ASSERT_EQ(c.setup ? c.setup(b.get()) : mexpo_emit_sample(b.get(), "before", nullptr, 1, 0), 0) << c.what;
        ASSERT_EQ(c.call(b.get()), 0) << c.what << ": " << mexpo_last_error();
        // The library's own untouched result becomes the standard, so the sweep shows that
        // failures change nothing, not that the bytes are right. For protobuf, the decoding below
        // adds a check by the runtime that they can be read.
        c.expected = text(b.get());
        if (c.format == kProtobuf) {
            EXPECT_FALSE(testsupport::decode_protobuf(b.get()).empty()) << c.what;
        }
    }
    long points = 0;
    for (const auto &c : cases) {
        long before = points;
        sweep(c, &points);
        if (HasFatalFailure()) return;
        EXPECT_GT(points, before) << c.what << " made no allocation to fail";
    }
    std::printf("allocation points covered: %ld\n", points);
}

TEST(AllocationFailure, ExpositionBufferCreate) {
    // Goes on until creation succeeds, so the number of allocations is not fixed here as it is for
    // the plain buffer.
    for (long fail_at = 1;; ++fail_at) {
        testsupport::arm_allocation_failure(fail_at);
        mexpo_buffer_t *b = mexpo_buffer_create_format(100, MEXPO_FORMAT_OPENMETRICS, MEXPO_EXACT_VALUES);
        long seen = testsupport::disarm_allocation_failure();
        if (seen < fail_at) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(mexpo_buffer_format(b), MEXPO_FORMAT_OPENMETRICS);
            mexpo_buffer_free(b);
            // At least one earlier round must have failed an allocation, or the null result would
            // never have been tested.
            EXPECT_GT(fail_at, 1);
            return;
        }
        EXPECT_EQ(b, nullptr) << fail_at;
        // There is no buffer to ask after a failed creation, so the reason is read from the last
        // error and must name one of the two allocations.
        const std::string message = mexpo_last_error();
        EXPECT_TRUE(message == messages::kAllocBufferStruct || message == messages::kAllocBufferData) << message;
    }
}
