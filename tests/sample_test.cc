// Sample lines: layout, value and timestamp texts, the metric-name rule.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "mexpo.h"
#include "messages.h"
#include "support.h"
#include "text/number_text.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

// Emits one line into a fresh buffer and returns its text. It uses EXPECT because the ASSERT
// macros work only in functions returning void; after a failure the returned text then fails the
// caller's comparison as well.
std::string sample(const char *name, const char *labels, double value, int64_t ts = 0) {
    auto b = make_buffer();
    EXPECT_EQ(mexpo_emit_sample(b.get(), name, labels, value, ts), 0) << mexpo_last_error();
    return text(b.get());
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The table fixes several rules at once. Labels come out sorted by name, so code precedes method
// although the JSON has them the other way round. Null, empty, blank and {} label texts all give a
// line without braces. A timestamp of 0 or below is left out, and NaN loses its sign while -0
// keeps it.
TEST(Sample, Lines) {
    const struct {
        const char *name, *labels;
        double value;
        int64_t ts;
        const char *line;
    } cases[] = {
        {"node_load1", nullptr, 0.25, 0, "node_load1 0.25\n"},
        {"api_requests_total", R"({"method":"post","code":200})", 1027, 1395066363000,
         "api_requests_total{code=\"200\",method=\"post\"} 1027 1395066363000\n"},
        {"m", nullptr, 1e15, 1, "m 1e+15 1\n"},
        {"m", "", 1e15, 1, "m 1e+15 1\n"},
        {"m", " \t\r\n", 1e15, 1, "m 1e+15 1\n"},
        {"m", "{}", 1e15, 1, "m 1e+15 1\n"},
        {"m", " { } ", 1e15, 1, "m 1e+15 1\n"},
        {"m", "{}", -kInf, 0, "m -Inf\n"},
        {"m", nullptr, kInf, 0, "m +Inf\n"},
        {"m", nullptr, std::nan(""), 0, "m NaN\n"},
        {"m", nullptr, -std::nan(""), 0, "m NaN\n"},
        {"m", nullptr, -0.0, 0, "m -0\n"},
        {"m", nullptr, 5, -1, "m 5\n"},
        {"m", nullptr, 5, std::numeric_limits<int64_t>::max(), "m 5 9223372036854775807\n"},
        {"job:rate5m", nullptr, 1, 0, "job:rate5m 1\n"},
        {":x", nullptr, 1, 0, ":x 1\n"},
        {"_", nullptr, 1, 0, "_ 1\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sample(c.name, c.labels, c.value, c.ts), c.line) << c.line;
    }
    // Ten bytes of name, a space, four bytes of value and the newline make 16.
    EXPECT_EQ(sample("node_load1", nullptr, 0.25).size(), 16u);
}

// The value text is printf's "%.14g" in the C locale.
TEST(Sample, ValueTexts) {
    // The cases around 1e14 mark where the notation changes: 99999999999999 has 14 digits and is
    // printed in full, 1e14 needs 15 and switches to an exponent, and 99999999999999.5 rounds up
    // to 1e+14 first. With 14 digits, 0.1 + 0.2 also loses its binary tail and reads 0.3.
    const struct { double value; const char *text; } cases[] = {
        {0.25, "0.25"}, {100, "100"}, {1e-5, "1e-05"}, {1e15, "1e+15"},
        {123456789012345678.0, "1.2345678901235e+17"}, {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.33333333333333"}, {-3, "-3"}, {99999999999999, "99999999999999"},
        {1e14, "1e+14"}, {-1e14, "-1e+14"}, {99999999999999.5, "1e+14"},
        {1.5e300, "1.5e+300"}, {5e-324, "4.9406564584125e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623e+308"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sample("m", nullptr, c.value), std::string("m ") + c.text + "\n") << c.text;
    }
}

TEST(Sample, ValueTextMatchesPrintfOverRandomDoubles) {
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> exponent(-330, 310);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 4) {
            // Powers from -330 to 310 go past both ends of the double range, so zeros, subnormals
            // and infinities turn up too.
            case 0: v = mantissa(rng) * std::pow(10.0, exponent(rng)); break;
            // The random shift of 0 to 63 bits spreads the integers over all magnitudes instead of
            // leaving nearly all of them huge.
            case 1: v = static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)); break;
            // Gives numbers with at most three decimals: 1.2345678 becomes 1234568 / 1000, which
            // is 1234.568.
            case 2: v = std::round(mantissa(rng) * 1e6) / 1e3; break;
            default: {
                // Raw bit patterns reach any double, including NaN and infinity.
                uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
                break;
            }
        }
        // printf spells these inf and nan, while sample lines use +Inf, -Inf and NaN, so the two
        // texts cannot be compared.
        if (!std::isfinite(v)) continue;
        char expected[64], got[mexpo::kMaxNumberTextLen];
        std::snprintf(expected, sizeof expected, "%.14g", v);
        // The text is taken by the returned length, so no terminating NUL is expected in got.
        ASSERT_EQ(std::string(got, mexpo::format_real(v, got)), expected) << v;
    }
}

// A decimal-comma locale must not change the text the parser reads.
TEST(Sample, ValueTextIgnoresLocale) {
    const char *chosen = nullptr;
    for (const char *l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        // setlocale returns null for a locale that is not installed and leaves the current one
        // alone, so the first name that works is used.
        if (std::setlocale(LC_NUMERIC, l) != nullptr) {
            chosen = l;
            break;
        }
    }
    if (chosen == nullptr) GTEST_SKIP() << "no decimal-comma locale installed";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", 0.25);
    // The fractions in the labels and the sample value are both handled while the locale is
    // active, which covers reading as well as printing numbers.
    std::string line = sample("m", R"({"r":0.5,"e":1.5e300})", 0.25);
    // The C locale must be back before any ASSERT can return, or later tests in the process would
    // run with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    // The printf text proves that the locale really changed the decimal point; without that the
    // comparison below would pass for nothing.
    ASSERT_STREQ(printed, "0,25") << "locale " << chosen << " is not in effect";
    EXPECT_EQ(line, "m{e=\"1.5e+300\",r=\"0.5\"} 0.25\n");
}

TEST(Sample, MetricNameRule) {
    const char *invalid[] = {"9lives", "a-b", "a.b", "", nullptr, "caf\xc3\xa9", "a b", "\x80"};
    for (const char *name : invalid) {
        auto b = make_buffer();
        // A good line goes in first, so the check at the end shows that a refused name neither
        // adds to nor removes earlier text.
        ASSERT_EQ(mexpo_emit_sample(b.get(), "kept", nullptr, 1, 0), 0);
        EXPECT_EQ(mexpo_emit_sample(b.get(), name, nullptr, 1, 0), -1) << (name ? name : "NULL");
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidName);
        EXPECT_EQ(text(b.get()), "kept 1\n");
    }
}

TEST(Sample, NullBufferWinsOverEveryOtherFault) {
    // The name and the labels are wrong as well, so the message shows which check comes first.
    EXPECT_EQ(mexpo_emit_sample(nullptr, "9bad", "[", 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
}

TEST(Sample, UnlabelledSampleAllocatesNothing) {
    // The buffer is made before counting starts and is large enough for all the lines, so neither
    // its creation nor its growth can enter the count.
    auto b = make_buffer(4096);
    long allocations = testsupport::count_allocations([&] {
        ASSERT_EQ(mexpo_emit_sample(b.get(), "m", nullptr, 0.5, 1700000000000), 0);
        ASSERT_EQ(mexpo_emit_sample(b.get(), "m", " \n", 1e300, 0), 0);
        ASSERT_EQ(mexpo_emit_help(b.get(), "m", "a \\ help\ntext"), 0);
        ASSERT_EQ(mexpo_emit_type(b.get(), "m", MEXPO_METRIC_GAUGE), 0);
        char dest[32];
        // The quote gains a backslash, so the three bytes a"b become four.
        ASSERT_EQ(mexpo_escape_label_value("a\"b", dest, sizeof dest), 4);
    });
    EXPECT_EQ(allocations, 0);
}

TEST(Sample, FlatLabelsUpToSixteenAllocateNothing) {
    std::string labels = "{";
    for (int i = 0; i < 16; ++i) {
        // Since 7 and 16 share no factor, (i * 7) % 16 gives each letter once but out of order: a,
        // h, o, f and so on. The labels therefore need real sorting.
        labels += (i ? "," : "") + std::string("\"l") + char('a' + (i * 7) % 16) +
                  "\":\"v\\\"" + std::to_string(i) + "\"";
    }
    labels += "}";
    auto b = make_buffer(4096);
    long allocations = testsupport::count_allocations(
        [&] { ASSERT_EQ(mexpo_emit_sample(b.get(), "m", labels.c_str(), 1, 0), 0); });
    EXPECT_EQ(allocations, 0);
    std::string expected = "m{";
    // Multiplying by 7 also undoes the shuffle, because 7 * 7 = 49 leaves 1 modulo 16. Letter h
    // has k = 7, and 49 % 16 = 1 is the index it was added with.
    for (int k = 0; k < 16; ++k) {
        expected += (k ? ",l" : "l") + std::string(1, char('a' + k)) + "=\"v\\\"" +
                    std::to_string((k * 7) % 16) + "\"";
    }
    EXPECT_EQ(text(b.get()), expected + "} 1\n");
}

// When the line does not fit and the storage cannot grow, nothing of it
// appears, and the next line follows the earlier text directly.
TEST(Sample, FailedGrowthWritesNoHalfLine) {
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "first", nullptr, 1, 0), 0);
    std::string long_name(100, 'n');
    // The name alone is longer than the 64 bytes of storage, so this line must grow the buffer,
    // and the first allocation asked for is made to fail.
    testsupport::arm_allocation_failure(1);
    EXPECT_EQ(mexpo_emit_sample(b.get(), long_name.c_str(), R"({"a":"b"})", 2, 5), -1);
    testsupport::disarm_allocation_failure();
    EXPECT_STREQ(mexpo_last_error(), messages::kExpandBuffer);
    EXPECT_EQ(text(b.get()), "first 1\n");
    // The recorded capacity must still match the storage actually held, or the next line could be
    // written past its end.
    EXPECT_EQ(b->cap, 64u);
    ASSERT_EQ(mexpo_emit_sample(b.get(), "second", nullptr, 2, 0), 0);
    EXPECT_EQ(text(b.get()), "first 1\nsecond 2\n");
}
