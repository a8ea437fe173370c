// Labels given as C string pairs: values taken byte for byte, the same rules
// and lines as the JSON path, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

constexpr const char *kBadName = messages::kInvalidPairName;
constexpr const char *kDuplicate = messages::kDuplicatePairName;
constexpr const char *kNullArray = messages::kNullLabelArray;
constexpr const char *kNotUtf8 = messages::kLabelValueNotUtf8;

using testsupport::CallCase;

// Pairs on mexpo_emit_sample_labels: the line they give (without its line
// feed), or their refusal.
CallCase pairs_case(std::vector<mexpo_label_t> labels, std::string expected, bool refused) {
    std::string what = expected;
    return {what, [labels](mexpo_buffer_t *b) {
                return mexpo_emit_sample_labels(b, "m", labels.data(), labels.size(), 1, 0);
            }, refused ? expected : expected + "\n", refused};
}
CallCase ok(std::vector<mexpo_label_t> labels, std::string line) {
    return pairs_case(std::move(labels), std::move(line), false);
}
CallCase refused(std::vector<mexpo_label_t> labels, std::string message) {
    return pairs_case(std::move(labels), std::move(message), true);
}
void check(const CallCase &c) { testsupport::check_call(c); }

}  // namespace

TEST(LabelPairs, ValuesAreTakenByteForByte) {
    const CallCase cases[] = {
        ok({{"method", "get"}, {"code", "200"}}, R"(m{code="200",method="get"} 1)"),
        // What a hand-built JSON text gets wrong: nothing in a value is JSON.
        ok({{"path", R"(C:\new\table)"}}, R"(m{path="C:\\new\\table"} 1)"),
        ok({{"path", R"(C:\u0041)"}}, R"(m{path="C:\\u0041"} 1)"),
        ok({{"v", R"(x","owner":"root)"}}, R"(m{v="x\",\"owner\":\"root"} 1)"),
        ok({{"v", "two\nlines"}, {"w", "tab\there\rcr"}}, "m{v=\"two\\nlines\",w=\"tab\there\rcr\"} 1"),
        ok({{"v", "caf\xc3\xa9 \xe2\x98\x83"}, {"w", "\x01\x7f\xf0\x9f\x98\x80"}},
           "m{v=\"caf\xc3\xa9 \xe2\x98\x83\",w=\"\x01\x7f\xf0\x9f\x98\x80\"} 1"),
        ok({{"v", nullptr}, {"e", ""}}, R"(m{e="",v=""} 1)"),
        // Every byte of a value escaped.
        ok({{"q", R"(""""""""""""""""")"}, {"r", "\\\n\\\n\\\n\\\n\\\n\\\n\\\n\\\n"}},
           R"(m{q="\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"",r="\\\n\\\n\\\n\\\n\\\n\\\n\\\n\\\n"} 1)"),
        ok({{"zone", "1"}, {"Zone", "2"}, {"_z", "3"}, {"a1", "4"}, {"a", "5"}},
           R"(m{Zone="2",_z="3",a="5",a1="4",zone="1"} 1)"),
        ok({{"__name__x", "1"}, {"_", "2"}, {"le", "3"}, {"quantile", "4"}},
           R"(m{_="2",__name__x="1",le="3",quantile="4"} 1)"),
        ok({}, "m 1"),
    };
    for (const auto &c : cases) check(c);
}

TEST(LabelPairs, Refusals) {
    const CallCase cases[] = {
        refused({{nullptr, "x"}}, kBadName),
        refused({{"", "x"}}, kBadName),
        refused({{"bad-name", "x"}}, kBadName),
        refused({{"9lives", "x"}}, kBadName),
        refused({{"a:b", "x"}}, kBadName),
        refused({{"caf\xc3\xa9", "x"}}, kBadName),
        refused({{"__name__", "x"}}, kBadName),
        refused({{"a", "1"}, {"a", "2"}}, kDuplicate),
        refused({{"b", "1"}, {"a", nullptr}, {"c", "3"}, {"a", "4"}}, kDuplicate),
        // Every pair's own checks come before the duplicate test.
        refused({{"a", "1"}, {"a", "2"}, {nullptr, "3"}}, kBadName),
        // Values must be well-formed UTF-8: the name rule first, then the
        // value, pair by pair, before duplicates.
        refused({{"v", "\xff"}}, kNotUtf8),
        refused({{"v", "caf\xc3"}}, kNotUtf8),                 // cut short
        refused({{"v", "\xc0\xaf"}}, kNotUtf8),               // overlong
        refused({{"v", "\xed\xa0\x80"}}, kNotUtf8),           // a surrogate
        refused({{"v", "\xf4\x90\x80\x80"}}, kNotUtf8),       // above U+10FFFF
        refused({{"v", "sixteen bytes ok\x80"}}, kNotUtf8),   // past the first vector
        refused({{"a", "1"}, {"a", "\x80"}}, kNotUtf8),
        refused({{"v", "\x80"}, {"bad-name", "x"}}, kNotUtf8),
        refused({{"bad-name", "\x80"}}, kBadName),
    };
    for (const auto &c : cases) check(c);
}

TEST(LabelPairs, ArgumentChecksInOrder) {
    auto b = make_buffer();
    const mexpo_label_t bad[] = {{"bad-name", "x"}};
    EXPECT_EQ(mexpo_emit_sample_labels(nullptr, "bad name", bad, 1, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
    EXPECT_EQ(mexpo_emit_sample_labels(b.get(), "bad name", nullptr, 3, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidName);
    EXPECT_EQ(mexpo_emit_sample_labels(b.get(), "m", nullptr, 3, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), kNullArray);
    EXPECT_EQ(text(b.get()), "");
    // A count of 0 never reads the array.
    EXPECT_EQ(mexpo_emit_sample_labels(b.get(), "m", nullptr, 0, 2, 1700000000000), 0);
    EXPECT_EQ(text(b.get()), "m 2 1700000000000\n");
}

TEST(LabelPairs, ManyLabelsInReverseOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("k" + std::to_string(1000 + i));
    std::vector<mexpo_label_t> labels;
    for (int i = 99; i >= 0; --i) labels.push_back({names[i].c_str(), names[i].c_str() + 1});
    std::string line = "m{";
    for (int i = 0; i < 100; ++i) line += (i ? "," : "") + names[i] + "=\"" + names[i].substr(1) + "\"";
    check(ok(labels, line + "} 1"));
    labels.push_back({"k1050", "again"});
    check(refused(labels, kDuplicate));
}

TEST(LabelPairs, MebibyteValue) {
    std::string value(size_t{1} << 20, 'v');
    value[7] = '"';
    value[1000] = '\\';
    value.back() = '\n';
    std::string escaped = value;
    escaped.replace(escaped.size() - 1, 1, "\\n");
    escaped.replace(1000, 1, "\\\\");
    escaped.replace(7, 1, "\\\"");
    check(ok({{"big", value.c_str()}, {"a", "1"}}, "m{a=\"1\",big=\"" + escaped + "\"} 1"));
}

// The same labels as pairs and as JSON give the same line, for every call.
TEST(LabelPairs, SameLinesAsTheJsonFunctions) {
    const mexpo_label_t pairs[] = {{"method", "get"}, {"code", "200"}, {"v", nullptr}};
    const char json[] = R"({"method":"get","code":"200","v":null})";
    auto by_pairs = make_buffer(), by_json = make_buffer();
    ASSERT_EQ(mexpo_emit_sample_labels(by_pairs.get(), "s", pairs, 3, 0.5, 7), 0);
    ASSERT_EQ(mexpo_emit_gauge_labels(by_pairs.get(), "g", "Help.", pairs, 3, 2), 0);
    ASSERT_EQ(mexpo_emit_counter_labels(by_pairs.get(), "c_total", nullptr, pairs, 3, 3), 0);
    ASSERT_EQ(mexpo_emit_sample(by_json.get(), "s", json, 0.5, 7), 0);
    ASSERT_EQ(mexpo_emit_gauge(by_json.get(), "g", "Help.", json, 2), 0);
    ASSERT_EQ(mexpo_emit_counter(by_json.get(), "c_total", nullptr, json, 3), 0);
    EXPECT_EQ(text(by_pairs.get()), text(by_json.get()));
    EXPECT_EQ(text(by_pairs.get()),
              "s{code=\"200\",method=\"get\",v=\"\"} 0.5 7\n"
              "# HELP g Help.\n# TYPE g gauge\ng{code=\"200\",method=\"get\",v=\"\"} 2\n"
              "# TYPE c_total counter\nc_total{code=\"200\",method=\"get\",v=\"\"} 3\n");
}

TEST(LabelPairs, GaugeAndCounterFailures) {
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};
    auto b = make_buffer();
    EXPECT_EQ(mexpo_emit_gauge_labels(nullptr, "g", "h", dup, 2, 1), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBufferOrName);
    EXPECT_EQ(mexpo_emit_counter_labels(b.get(), nullptr, "h", dup, 2, 1), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBufferOrName);
    EXPECT_EQ(mexpo_emit_gauge_labels(b.get(), "bad name", "h", dup, 2, 1), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameHelp);
    EXPECT_EQ(mexpo_emit_counter_labels(b.get(), "bad name", "", dup, 2, 1), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNameType);
    EXPECT_EQ(text(b.get()), "");
    // The sample step fails: the whole HELP and TYPE lines stay.
    EXPECT_EQ(mexpo_emit_gauge_labels(b.get(), "g", "h", dup, 2, 1), -1);
    EXPECT_STREQ(mexpo_last_error(), kDuplicate);
    EXPECT_EQ(text(b.get()), "# HELP g h\n# TYPE g gauge\n");
}

#ifndef MEXPO_UNDER_SANITIZER
// Gigabytes: the optimised build only, as for the JSON path.
TEST(LargeValues, PairValueTooLongForLineIsRefused) {
    std::string value(size_t{INT_MAX}, 'a');
    const mexpo_label_t labels[] = {{"v", value.c_str()}, {"bad-name", "x"}};
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "kept", nullptr, 1, 0), 0);
    // The first pair at fault decides: the value's size, before the next name.
    EXPECT_EQ(mexpo_emit_sample_labels(b.get(), "m", labels, 2, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kEscapedValueTooLong);
    EXPECT_EQ(text(b.get()), "kept 1\n");
}
#endif

// Exporters write these on every scrape: no heap use beyond the buffer.
TEST(LabelPairs, SixteenPairsAndWholeSeriesAllocateNothing) {
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("k" + std::string(1, char('a' + (i * 7) % 16)));
    std::vector<mexpo_label_t> labels;
    for (const auto &n : names) labels.push_back({n.c_str(), "v\"x"});
    const double bounds[12] = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10, 30};
    const uint64_t counts[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const mexpo_histogram_t h = {bounds, counts, 12, 13, 99.5};
    auto b = make_buffer(1 << 16);
    long allocations = testsupport::count_allocations([&] {
        ASSERT_EQ(mexpo_emit_sample_labels(b.get(), "m", labels.data(), labels.size(), 1, 0), 0);
        ASSERT_EQ(mexpo_emit_histogram_labels(b.get(), "h", labels.data(), labels.size(), &h), 0);
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(text(b.get()).substr(0, 14), "m{ka=\"v\\\"x\",kb");
}

// Values are measured 16 bytes at a time, shorter ones in overlapping
// words: a byte to escape, and a two-byte UTF-8 character, at every place in
// values of every length up to 40, and a byte that is not UTF-8.
TEST(LabelPairs, EveryByteOfEveryShortLengthIsSeen) {
    for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            std::string value(length, 'v');
            value[at] = "\"\n\\"[at % 3];
            std::string escaped = value;
            escaped.replace(at, 1, at % 3 == 0 ? "\\\"" : at % 3 == 1 ? "\\n" : "\\\\");
            check(ok({{"a", value.c_str()}}, "m{a=\"" + escaped + "\"} 1"));
            if (at + 1 < length) {
                std::string utf8 = std::string(length, 'w').replace(at, 2, "\xc3\xa9");
                check(ok({{"a", utf8.c_str()}}, "m{a=\"" + utf8 + "\"} 1"));
            }
            std::string broken = std::string(length, 'w').replace(at, 1, "\xa9");
            check(refused({{"a", broken.c_str()}}, kNotUtf8));
        }
        check(ok({{"a", std::string(length, 'w').c_str()}}, "m{a=\"" + std::string(length, 'w') + "\"} 1"));
    }
}
