// HELP and TYPE lines, and the one-call gauge and counter emitters.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

// Only backslash and line feed are escaped in help text; quotes, carriage returns, tabs and UTF-8
// bytes pass unchanged. Null and empty help both leave the space after the name, so a HELP line
// has the same shape with or without text.
TEST(Help, Lines) {
    const struct { const char *name, *help, *line; } cases[] = {
        {"process_open_fds", "Number of open file descriptors.",
         "# HELP process_open_fds Number of open file descriptors.\n"},
        {"regex_hits", "Regex \\d+ hits\nper scrape", "# HELP regex_hits Regex \\\\d+ hits\\nper scrape\n"},
        {"q", "say \"hi\"\r\t\xc3\xa9", "# HELP q say \"hi\"\r\t\xc3\xa9\n"},
        {"up", nullptr, "# HELP up \n"},
        {"up", "", "# HELP up \n"},
        {"m", " ", "# HELP m  \n"},
        {"job:rate5m", "x", "# HELP job:rate5m x\n"},
    };
    // A new buffer for each row keeps one row's line out of the next comparison.
    for (const auto &c : cases) {
        auto b = make_buffer();
        ASSERT_EQ(mexpo_emit_help(b.get(), c.name, c.help), 0);
        EXPECT_EQ(text(b.get()), c.line);
    }
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_help(b.get(), "regex_hits", "Regex \\d+ hits\nper scrape"), 0);
    // The length counts escaped bytes and the final line feed: 7 for "# HELP ", 10 for the name, 1
    // space, 25 help bytes that grow to 27 through two escapes, and 1 line feed make 46.
    EXPECT_EQ(b->len, 46u);
}

TEST(Type, Lines) {
    // The type is held as a plain int so that the table can carry codes outside the enum, such as
    // -1 and INT_MAX. Each is cast only at the call, and must fall back to untyped without being
    // refused.
    const struct { const char *name; int type; const char *line; } cases[] = {
        {"jobs_done_total", MEXPO_METRIC_COUNTER, "# TYPE jobs_done_total counter\n"},
        {"jobs_done_total", MEXPO_METRIC_GAUGE, "# TYPE jobs_done_total gauge\n"},
        {"h", MEXPO_METRIC_HISTOGRAM, "# TYPE h histogram\n"},
        {"s", MEXPO_METRIC_SUMMARY, "# TYPE s summary\n"},
        {"up", 0, "# TYPE up untyped\n"},
        // Codes 5-7 name types only exposition buffers know.
        {"up", MEXPO_METRIC_INFO, "# TYPE up untyped\n"},
        {"up", MEXPO_METRIC_STATESET, "# TYPE up untyped\n"},
        {"up", MEXPO_METRIC_GAUGEHISTOGRAM, "# TYPE up untyped\n"},
        {"up", 8, "# TYPE up untyped\n"},
        {"up", -1, "# TYPE up untyped\n"},
        {"up", 1 << 30, "# TYPE up untyped\n"},
        {"up", INT_MIN, "# TYPE up untyped\n"},
        {"up", INT_MAX, "# TYPE up untyped\n"},
        {"up", static_cast<int>(4036251030u), "# TYPE up untyped\n"},  // found by fuzzing
    };
    for (const auto &c : cases) {
        auto b = make_buffer();
        ASSERT_EQ(mexpo_emit_type(b.get(), c.name, static_cast<mexpo_metric_type_t>(c.type)), 0);
        EXPECT_EQ(text(b.get()), c.line);
    }
}

// A text exposition buffer keeps the OpenMetrics types as the text
// format's nearest ones.
TEST(Type, OpenMetricsTypesInTextExpositions) {
    // Codes 5 and 6 become gauge and 7 becomes histogram here, where a buffer from make_buffer
    // writes untyped for all three. Code 8 is untyped in both.
    const struct {
        mexpo_metric_type_t type;
        const char *line;
    } cases[] = {
        {MEXPO_METRIC_INFO, "# TYPE up gauge\n"},
        {MEXPO_METRIC_STATESET, "# TYPE up gauge\n"},
        {MEXPO_METRIC_GAUGEHISTOGRAM, "# TYPE up histogram\n"},
        {static_cast<mexpo_metric_type_t>(8), "# TYPE up untyped\n"},
    };
    for (const auto &c : cases) {
        // The format must be chosen at creation; the fallback under test depends on the kind of
        // buffer, not on the emit call.
        testsupport::Buffer b(mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0));
        ASSERT_EQ(mexpo_emit_type(b.get(), "up", c.type), 0);
        EXPECT_EQ(text(b.get()), c.line);
    }
}

// A null name counts as an invalid name for these two emitters, unlike the gauge and counter
// calls, which report it as a null argument.
TEST(HelpAndType, RefusedNamesLeaveBufferUnchanged) {
    const char *invalid[] = {"9lives", "a-b", "a.b", "", nullptr};
    for (const char *name : invalid) {
        auto b = make_buffer();
        // One good line goes in first, so a refusal that cleared the buffer or added a partial
        // line would show in the final comparison.
        ASSERT_EQ(mexpo_emit_type(b.get(), "kept", MEXPO_METRIC_GAUGE), 0);
        EXPECT_EQ(mexpo_emit_help(b.get(), name, "h"), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameHelp);
        EXPECT_EQ(mexpo_emit_type(b.get(), name, MEXPO_METRIC_GAUGE), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameType);
        EXPECT_EQ(text(b.get()), "# TYPE kept gauge\n");
    }
    // Both arguments are at fault here, which fixes the order: the buffer is checked before the
    // name.
    EXPECT_EQ(mexpo_emit_help(nullptr, "9", "h"), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
    EXPECT_EQ(mexpo_emit_type(nullptr, "9", MEXPO_METRIC_GAUGE), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
}

// A plain buffer keeps no record of families, so metadata may follow its sample, repeat, or come
// with TYPE before HELP. The lines appear in call order.
TEST(HelpAndType, RepeatedAndInAnyOrder) {
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "x", nullptr, 1, 0), 0);
    ASSERT_EQ(mexpo_emit_type(b.get(), "x", MEXPO_METRIC_GAUGE), 0);
    ASSERT_EQ(mexpo_emit_type(b.get(), "x", MEXPO_METRIC_GAUGE), 0);
    ASSERT_EQ(mexpo_emit_help(b.get(), "x", "h"), 0);
    EXPECT_EQ(text(b.get()), "x 1\n# TYPE x gauge\n# TYPE x gauge\n# HELP x h\n");
}

TEST(Metric, GaugeAndCounter) {
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_gauge(b.get(), "node_load1", "Load average.", R"({"host":"a"})", 0.25), 0);
    EXPECT_EQ(text(b.get()),
              "# HELP node_load1 Load average.\n# TYPE node_load1 gauge\nnode_load1{host=\"a\"} 0.25\n");
    // Null and empty help drop the HELP line altogether, whereas mexpo_emit_help writes one with
    // no text. The cast gives both list elements the same type; a bare nullptr beside a string
    // literal would not compile.
    for (const char *help : {"", static_cast<const char *>(nullptr)}) {
        auto c = make_buffer();
        ASSERT_EQ(mexpo_emit_counter(c.get(), "jobs_done_total", help,
                                     R"({"queue":"mail","code":"200"})", 1027),
                  0);
        // The labels went in as queue, then code, and come out sorted by name.
        EXPECT_EQ(text(c.get()), "# TYPE jobs_done_total counter\n"
                                 "jobs_done_total{code=\"200\",queue=\"mail\"} 1027\n");
    }
    auto s = make_buffer();
    // A single space is non-empty help, so the HELP line is written. The counter emitter does not
    // judge the value either: negative and NaN samples both go through.
    ASSERT_EQ(mexpo_emit_counter(s.get(), "c", " ", nullptr, -3), 0);
    ASSERT_EQ(mexpo_emit_counter(s.get(), "c", " ", nullptr, std::nan("")), 0);
    EXPECT_EQ(text(s.get()), "# HELP c  \n# TYPE c counter\nc -3\n# HELP c  \n# TYPE c counter\nc NaN\n");
}

TEST(Metric, Refusals) {
    using Emit = int (*)(mexpo_buffer_t *, const char *, const char *, const char *, double);
    // The two emitters share a signature, so one loop holds both to the same refusals and the same
    // order of checks.
    for (Emit emit : {&mexpo_emit_gauge, &mexpo_emit_counter}) {
        auto b = make_buffer();
        // The message shows which step failed. With help present the HELP step meets the bad name
        // first; with empty or null help that step is skipped and TYPE reports it.
        EXPECT_EQ(emit(b.get(), "", "help", nullptr, 1), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameHelp);
        EXPECT_EQ(emit(b.get(), "", "", nullptr, 1), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameType);
        EXPECT_EQ(emit(b.get(), "9x", nullptr, nullptr, 1), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameType);
        // Null arguments are caught before the HELP step, so non-empty help does not change the
        // message.
        EXPECT_EQ(emit(b.get(), nullptr, "help", nullptr, 1), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kNullBufferOrName);
        EXPECT_EQ(emit(nullptr, "m", "help", nullptr, 1), -1);
        EXPECT_STREQ(mexpo_last_error(), messages::kNullBufferOrName);
        EXPECT_EQ(b->len, 0u);
        // A refused label text keeps the whole HELP and TYPE lines.
        EXPECT_EQ(emit(b.get(), "m", "h", "[1,2]", 1), -1);
        // The text "[1,2]" is valid JSON but no object, so it fails only in the sample step, after
        // HELP and TYPE are written. Nothing is rolled back, and a caller that goes on using the
        // buffer keeps those two lines.
        EXPECT_STREQ(mexpo_last_error(), messages::kLabelsNotObject);
        std::string word = emit == &mexpo_emit_gauge ? "gauge" : "counter";
        EXPECT_EQ(text(b.get()), "# HELP m h\n# TYPE m " + word + "\n");
    }
}
