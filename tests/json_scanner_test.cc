// The fast scanner must take only texts on which it agrees with the full
// JSON reader: same result, same message, same bytes in the line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/error.h"
#include "text/sink.h"
#include "labels/label_set.h"

namespace {

// What the two readers are compared on. On failure rc is -1 and block is empty; on success rc is 0
// and message is empty.
struct Outcome {
    int rc;
    std::string message;
    std::string block;
};

// Shared last step for both readers, so a difference can only come from the reading itself. A
// status that already failed skips label_set_finish and keeps its own message.
Outcome finish(mexpo::label_set_t *set, mexpo::Status status) {
    if (status.ok()) status = mexpo::detail::label_set_finish(set);
    if (!status.ok()) return {-1, status.message(), ""};
    Outcome out{0, "", ""};
    // put_labels runs twice over the same set: first to count the bytes, then to write into a
    // block of exactly that size. If the two passes disagreed, the write would end somewhere other
    // than the end of the block, which the check below catches.
    mexpo::Measure measure;
    mexpo::put_labels(measure, *set);
    out.block.resize(measure.size());
    mexpo::Write write(out.block.data());
    mexpo::put_labels(write, *set);
    EXPECT_EQ(write.end(), out.block.data() + out.block.size());
    return out;
}

// Returns false when the fast scanner declined the text.
bool compare_readers(const std::string &text) {
    mexpo::label_set_t fast_set;
    if (!mexpo::detail::fast_label_scan(text.c_str(), text.size(), &fast_set)) return false;
    Outcome fast = finish(&fast_set, {});
    mexpo::label_set_t full_set;
    Outcome full = finish(&full_set, mexpo::detail::json_label_read(text.c_str(), text.size(), &full_set));
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. The
    // caller looks at HasFailure instead.
    EXPECT_EQ(fast.rc, full.rc) << text;
    EXPECT_EQ(fast.message, full.message) << text;
    EXPECT_EQ(fast.block, full.block) << text;
    return true;
}

// Pieces that label texts are made of, valid and not, and the bytes where
// the two readers might differ.
const char *const kTokens[] = {
    "{", "}", "[", "]", ",", ":", " ", "\t", "\n", "\r", "\"", "\"a\"", "\"b\"", "\"__name__\"",
    "\"a-b\"", "\"\"", "\"9x\"", "\"x\\\"y\"", "\"\\\\\"", "\"\\n\"", "\"\\t\\r\\b\\f\\/\"",
    "\"\\u0041\"", "\"\\x\"", "\"caf\xc3\xa9\"", "\"\x01\"", "\"\x7f\"", "0", "-0", "1", "-1", "12",
    "01", "1.5", "1e3", "-", "123456789012345678", "1234567890123456789", "-123456789012345678",
    "18446744073709551615", "true", "false", "null", "tru", "nul", "\\", "\xef\xbb\xbf", "\xc3",
};

// About seven texts in ten start as a flat object; the others are up to 12 random tokens in a row,
// possibly none.
std::string random_text(std::mt19937 &rng) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::string text;
    if (kind(rng) < 7) {
        // Mostly well-formed flat objects, sometimes damaged afterwards.
        std::uniform_int_distribution<int> members(0, 6), value(0, 13), pick(0, std::size(kTokens) - 1);
        // "a" is listed twice, which makes duplicate names more frequent. The empty name and
        // bad-name are there to reach the name checks.
        const char *names[] = {"a", "b", "c", "__name__", "a_1", "Z", "bad-name", "", "a"};
        const char *values[] = {"\"v\"", "\"\"", "7", "-0", "0", "-12", "true", "false", "null",
                                "\"x\\\"y\\\\z\\n\"", "\"t\\tq\\/\"", "123456789012345678",
                                "1.5", "\"\\u00e9\""};
        text = "{";
        int n = members(rng);
        for (int i = 0; i < n; ++i) {
            if (i) text += kind(rng) < 8 ? "," : ", ";
            text += std::string("\"") + names[rng() % std::size(names)] + "\"";
            text += kind(rng) < 8 ? ":" : " : ";
            text += values[value(rng)];
        }
        text += "}";
        // Values 0 to 3 each damage the text in one way: drop a byte, insert a token, cut the end
        // off, append a token. The other six in ten leave it whole.
        int damage = kind(rng);
        if (damage == 0 && !text.empty()) text.erase(rng() % text.size(), 1);
        if (damage == 1) text.insert(rng() % (text.size() + 1), kTokens[pick(rng)]);
        if (damage == 2) text.resize(rng() % (text.size() + 1));
        if (damage == 3) text += kTokens[pick(rng)];
    } else {
        std::uniform_int_distribution<int> count(0, 12), pick(0, std::size(kTokens) - 1);
        int n = count(rng);
        for (int i = 0; i < n; ++i) text += kTokens[pick(rng)];
    }
    return text;
}

}  // namespace

TEST(ReaderEquivalence, RandomTexts) {
    std::mt19937 rng(2026);
    int taken = 0;
    for (int i = 0; i < 300000; ++i) {
        std::string text = random_text(rng);
        if (compare_readers(text)) ++taken;
        // Stops at the first text the readers disagree on, which the failure message prints,
        // instead of repeating the failure for many others.
        if (HasFailure()) return;
    }
    // The comparison means something only if the fast scanner took many.
    EXPECT_GT(taken, 50000);
}

TEST(ReaderEquivalence, FastScannerDeclinesWhatItCannotMatch) {
    const char *declined[] = {
        R"({"a":"\u0041"})", R"({"a":1.5})", R"({"a":1e3})", R"({"a":1234567890123456789})",
        R"({"a":[1]})", R"({"a":{}})", "{\"caf\xc3\xa9\":1}", R"({"a\"":1})", R"({"a":01})",
        R"({"a":1,})", R"({"a":1} x)", "[1]", "{\"a\":\"\x01\"}",
    };
    for (const char *text : declined) {
        mexpo::label_set_t set;
        EXPECT_FALSE(mexpo::detail::fast_label_scan(text, std::strlen(text), &set)) << text;
    }
}
