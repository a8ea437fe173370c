// Inputs far beyond everyday sizes: deep nesting, huge values, many labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

// Label a holds 100000 nested arrays and b as many nested objects. Both come out as empty values,
// so depth must neither exhaust the stack nor count as an error.
TEST(Stress, NestingHundredThousandDeepInsideMemberValue) {
    const size_t depth = 100000;
    // Objects nest through members: {"x":{"x":...}}
    std::string labels = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":";
    for (size_t i = 0; i < depth; ++i) labels += "{\"x\":";
    labels += "1" + std::string(depth, '}') + "}";
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), 0) << mexpo_last_error();
    EXPECT_EQ(text(b.get()), "m{a=\"\",b=\"\"} 1\n");
    // Unclosed at the bottom: refused, and nothing written.
    labels.pop_back();
    // The text ended with 100001 closing braces, the last for the outer object. Now 99999 are
    // left, so the error shows only at the very end.
    labels.pop_back();
    EXPECT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kParseLabels);
    EXPECT_EQ(text(b.get()), "m{a=\"\",b=\"\"} 1\n");
}

TEST(Stress, TenMegabyteLabelValue) {
    std::string value(10u << 20, 'v');
    for (size_t i = 0; i < value.size(); i += 1000) value[i] = '"';
    std::string json_value;
    // JSON and the label line both escape a quote as \", so json_value serves as input and as
    // expected text.
    for (char c : value) json_value += c == '"' ? "\\\"" : std::string(1, c);
    const std::pair<std::string, std::string> cases[] = {
        {"{\"big\":\"" + json_value + "\"}", "m{big=\"" + json_value + "\"} 1\n"},
        // Through the full reader: the \u escape forces it.
        {"{\"big\":\"" + json_value + "\\u00e9\"}", "m{big=\"" + json_value + "\xc3\xa9\"} 1\n"},
    };
    for (const auto &[labels, line] : cases) {
        auto b = make_buffer();
        ASSERT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), 0);
        EXPECT_TRUE(text(b.get()) == line);  // a 10 MB diff would help no one
    }
}

TEST(Stress, HundredThousandLabels) {
    const int n = 100000;
    std::string labels = "{", expected_tail;
    // Runs from l99999 down to l0, so the input is not in output order. Only the last member has i
    // == 0 and closes the object.
    for (int i = n - 1; i >= 0; --i) {
        labels += "\"l" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
    }
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), 0) << mexpo_last_error();
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("l" + std::to_string(i));
    std::sort(names.begin(), names.end());
    std::string expected = "m{";
    // Names sort as strings (l0, l1, l10, l100), not by number. Each value is its name without the
    // l.
    for (const auto &name : names) expected += name + "=\"" + name.substr(1) + "\",";
    expected.back() = '}';
    std::string line = text(b.get());
    EXPECT_TRUE(line == expected + " 1\n") << line.substr(0, 200);
    // One duplicate among them is found.
    labels.back() = ',';
    // l77777 is already present with the value 77777, so the name alone makes a duplicate,
    // whatever the value.
    labels += "\"l77777\":1}";
    EXPECT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kDuplicateLabelName);
    EXPECT_EQ(text(b.get()), line);
}
