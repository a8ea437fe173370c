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

const std::string kOomBuffer = messages::kExpandBuffer;
const std::string kOomPairs = messages::kOomLabelPairs;
const std::string kOomValue = messages::kOomLabelValue;
const std::string kParse = messages::kParseLabels;
const std::string kOomSeries = messages::kOomSeries;

// Prepares a series, writes it once and frees it: -1 when either fails.
int prepared_once(mexpo_buffer_t *b, mexpo_series_t *series) {
    if (series == nullptr) return -1;
    int rc = mexpo_emit_series(b, series, 1, 0);
    mexpo_series_free(series);
    return rc;
}
// The `expected` of a call whose text is refused even with nothing failing.
const std::string kRefused = "\x01refused";

struct SweepCase {
    const char *what;
    std::function<int(mexpo_buffer_t *)> call;
    std::string expected;                  // text the call appends on success
    std::vector<std::string> messages;     // messages it may give on failure
    std::vector<std::string> kept_prefixes = {};  // texts a failure may leave behind
};

std::string many_labels(int n, bool escaped) {
    std::string labels = "{";
    for (int i = n - 1; i >= 0; --i) {
        labels += "\"l" + std::to_string(i) + "\":\"" + (escaped ? "\\u00e9" : "v") + "\"" +
                  (i ? "," : "}");
    }
    return labels;
}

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
void sweep(const SweepCase &c, long *points) {
    for (long fail_at = 1;; ++fail_at) {
        auto b = make_buffer();
        ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 1, 0), 0);
        const std::string before = text(b.get());
        const size_t cap_before = b->cap;
        testsupport::arm_allocation_failure(fail_at);
        int rc = c.call(b.get());
        long seen = testsupport::disarm_allocation_failure();
        const std::string after = text(b.get());
        ASSERT_GE(b->cap, cap_before) << c.what;
        ASSERT_EQ(b->data[b->len], '\0') << c.what;
        if (rc == 0) {
            ASSERT_EQ(after, before + c.expected) << c.what << " failing allocation " << fail_at;
        } else {
            ASSERT_EQ(rc, -1) << c.what;
            std::string message = mexpo_last_error();
            ASSERT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
                << c.what << " failing allocation " << fail_at << ": " << message;
            bool clean = after == before;
            for (const auto &prefix : c.kept_prefixes) clean = clean || after == before + prefix;
            ASSERT_TRUE(clean) << c.what << " failing allocation " << fail_at << " left: " << after;
        }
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
    const std::string long_help(300, '\\');
    const std::string flat40 = many_labels(40, false), general40 = many_labels(40, true);
    std::vector<std::string> pair_names;
    for (int i = 39; i >= 0; --i) pair_names.push_back("l" + std::to_string(i));
    std::vector<mexpo_label_t> pairs40;
    for (const auto &n : pair_names) pairs40.push_back({n.c_str(), "v"});
    const double bounds[] = {0.25, 1};
    const uint64_t counts[] = {1, 2};
    const mexpo_histogram_t histogram = {bounds, counts, 2, 3, 1.5};
    const std::string histogram_lines =
        long_name + "_bucket{s=\"caf\xc3\xa9\",le=\"0.25\"} 1\n" + long_name +
        "_bucket{s=\"caf\xc3\xa9\",le=\"1\"} 2\n" + long_name +
        "_bucket{s=\"caf\xc3\xa9\",le=\"+Inf\"} 3\n" + long_name + "_sum{s=\"caf\xc3\xa9\"} 1.5\n" +
        long_name + "_count{s=\"caf\xc3\xa9\"} 3\n";
    const double ranks[] = {0.5};
    const double values[] = {4};
    const mexpo_summary_t summary = {ranks, values, 1, 2, 8};
    std::string summary_block = many_labels_line(40, false, "m", "");
    summary_block = summary_block.substr(1, summary_block.size() - 4);  // "{..." without "m" and "} \n"
    const std::string summary_lines = "m" + summary_block + ",quantile=\"0.5\"} 4\nm_sum" +
                                      summary_block + "} 8\nm_count" + summary_block + "} 2\n";
    const SweepCase cases[] = {
        {"plain sample", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, long_name.c_str(), nullptr, 0.5, 17);
         }, long_name + " 0.5 17\n", {kOomBuffer}},
        {"flat labels", [&](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, long_name.c_str(), R"({"b":"x\"y","a":7,"c":true})", 1, 0);
         }, long_name + R"({a="7",b="x\"y",c="true"} 1)" "\n", {kOomBuffer}},
        {"labels through the full reader", [&](mexpo_buffer_t *b) {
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
             return mexpo_emit_gauge(b, long_name.c_str(), "help", R"({"a":"\u0062"})", 2);
         }, "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n" + long_name +
                "{a=\"b\"} 2\n",
         {kOomBuffer, kOomPairs, kOomValue},
         {"# HELP " + long_name + " help\n",
          "# HELP " + long_name + " help\n# TYPE " + long_name + " gauge\n"}},
        {"counter", [&](mexpo_buffer_t *b) {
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
        EXPECT_GT(points, before) << c.what << " made no allocation to fail";
    }
    RecordProperty("allocation_points", static_cast<int>(points));
    std::printf("allocation points covered: %ld\n", points);
}

TEST(AllocationFailure, BufferCreate) {
    for (long fail_at = 1; fail_at <= 2; ++fail_at) {
        testsupport::arm_allocation_failure(fail_at);
        mexpo_buffer_t *b = mexpo_buffer_create(100);
        testsupport::disarm_allocation_failure();
        EXPECT_EQ(b, nullptr);
    }
}
