// Prepared series: the lines they write, their refusals in order, their
// text and memory, and, for random names, labels and values, the same bytes
// and messages as the unprepared calls.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "labels/prepared_series.h"
#include "messages.h"
#include "mexpo.h"
#include "support.h"

using testsupport::CallCase;
using testsupport::make_buffer;
using testsupport::text;

namespace {

struct SeriesDeleter {
    void operator()(mexpo_series_t *s) const { mexpo_series_free(s); }
};
using Series = std::unique_ptr<mexpo_series_t, SeriesDeleter>;

// The label array and its strings need to live only for this call. A refusal gives a null Series,
// with the reason in mexpo_last_error().
Series from_pairs(const char *name, const std::vector<mexpo_label_t> &labels) {
    return Series(mexpo_series_create(name, labels.data(), labels.size()));
}
Series from_json(const char *name, const char *labels_json) {
    return Series(mexpo_series_create_json(name, labels_json));
}

// A series made of pairs and written once: the line it gives.
CallCase line(std::vector<mexpo_label_t> labels, double value, int64_t timestamp_ms, std::string expected) {
    // The closure runs after line() has returned, so it captures by value. That copies the pairs
    // but not the characters they point to, which is why the cases pass string literals.
    return {expected, [labels, value, timestamp_ms](mexpo_buffer_t *b) {
                Series s = from_pairs("m", labels);
                // This check does not end the function. If the series is null the write below is
                // still made and is refused, so the case fails without a crash.
                EXPECT_NE(s, nullptr) << mexpo_last_error();
                return mexpo_emit_series(b, s.get(), value, timestamp_ms);
            }, expected};
}
CallCase json_line(const char *labels_json, std::string expected) {
    // Captures the bare pointer, so the JSON text has to outlive the case. The value is fixed at 1
    // and the timestamp at 0.
    return {expected, [labels_json](mexpo_buffer_t *b) {
                Series s = from_json("m", labels_json);
                EXPECT_NE(s, nullptr) << mexpo_last_error();
                return mexpo_emit_series(b, s.get(), 1, 0);
            }, expected};
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(PreparedSeries, Lines) {
    // The rows fix these rules: timestamps of 0 and below are left out, values have up to 14
    // significant digits, labels are sorted by name, and a null label value is written as an empty
    // one. JSON numbers and booleans keep their spelling, and blank or null JSON means no labels.
    const CallCase cases[] = {
        line({}, 0.25, 0, "m 0.25\n"),
        line({}, 2, 1700000000000, "m 2 1700000000000\n"),
        line({}, 5, -1, "m 5\n"),
        line({}, 5, 1, "m 5 1\n"),
        line({}, std::nan(""), 0, "m NaN\n"),
        line({}, -kInf, 0, "m -Inf\n"),
        line({}, -0.0, 0, "m -0\n"),
        line({}, 1.0 / 3, 0, "m 0.33333333333333\n"),
        line({{"method", "get"}, {"code", "200"}}, 1027, 1395066363000,
             "m{code=\"200\",method=\"get\"} 1027 1395066363000\n"),
        line({{"path", R"(C:\new "x")"}, {"v", "two\nlines"}, {"e", nullptr}},
             1, 0, R"(m{e="",path="C:\\new \"x\"",v="two\nlines"} 1)" "\n"),
        line({{"v", "caf\xc3\xa9"}}, 1, 0, "m{v=\"caf\xc3\xa9\"} 1\n"),
        json_line(R"({"b":"x\"y","a":7,"c":true,"d":null,"r":0.5})",
                  R"(m{a="7",b="x\"y",c="true",d="",r="0.5"} 1)" "\n"),
        json_line(R"({"s":"caf\u00e9\/\t"})", "m{s=\"caf\xc3\xa9/\t\"} 1\n"),
        json_line(" \n", "m 1\n"),
        json_line(nullptr, "m 1\n"),
        {"null series", [](mexpo_buffer_t *b) { return mexpo_emit_series(b, nullptr, 1, 0); },
         messages::kNullSeries, true},
    };
    for (const auto &c : cases) testsupport::check_call(c);
}

// With no buffer there is no slot of its own to hold the message, so it is read from the
// process-wide one. The second call has both arguments null and shows which check comes first.
TEST(PreparedSeries, NullBufferComesFirst) {
    Series s = from_pairs("m", {});
    EXPECT_EQ(mexpo_emit_series(nullptr, s.get(), 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
    EXPECT_EQ(mexpo_emit_series(nullptr, nullptr, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kNullBuffer);
}

// The checks and messages of the sample functions, in their order; NULL
// with the message in the process-wide slot.
TEST(PreparedSeries, Refusals) {
    // Shared by two rows: by itself it is refused as a duplicate, and together with a bad metric
    // name it has to give way to that name.
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};
    // Rows with two faults show which one is reported. In the row with "\xff" and then a null
    // name, the bad value wins, so a fault in an earlier pair comes before one in a later pair.
    // For JSON, a syntax error at the end wins over a bad label name at the start.
    const struct {
        const char *what;
        std::function<Series()> make;
        const char *message;
    } cases[] = {
        {"bad name before bad labels", [&] { return Series(mexpo_series_create("9bad", dup, 2)); },
         messages::kInvalidName},
        {"NULL name", [] { return from_pairs(nullptr, {}); }, messages::kInvalidName},
        {"NULL array", [] { return Series(mexpo_series_create("m", nullptr, 1)); }, messages::kNullLabelArray},
        {"bad label name", [] { return from_pairs("m", {{"a", "1"}, {"bad-name", "2"}}); },
         messages::kInvalidPairName},
        {"__name__", [] { return from_pairs("m", {{"__name__", "x"}}); }, messages::kInvalidPairName},
        {"name rule before UTF-8", [] { return from_pairs("m", {{"a", "\xff"}, {nullptr, "x"}}); },
         messages::kLabelValueNotUtf8},
        {"UTF-8 before duplicates", [] { return from_pairs("m", {{"a", "1"}, {"a", "\xc3"}}); },
         messages::kLabelValueNotUtf8},
        {"duplicate", [&] { return Series(mexpo_series_create("m", dup, 2)); }, messages::kDuplicatePairName},
        {"JSON: bad name first", [] { return from_json("a-b", "["); }, messages::kInvalidName},
        {"JSON: parse", [] { return from_json("m", R"({"a":)"); }, messages::kParseLabels},
        {"JSON: byte-order mark", [] { return from_json("m", "\xef\xbb\xbf{}"); }, messages::kParseLabels},
        {"JSON: not an object", [] { return from_json("m", "[1]"); }, messages::kLabelsNotObject},
        {"JSON: bad label name", [] { return from_json("m", R"({"a":1,"9":2})"); }, messages::kInvalidLabelName},
        {"JSON: duplicate", [] { return from_json("m", R"({"a":1,"a":2})"); }, messages::kDuplicateLabelName},
        {"JSON: syntax before names", [] { return from_json("m", R"({"9":1,})"); }, messages::kParseLabels},
    };
    for (const auto &c : cases) {
        // Clears the slot first. Neighbouring rows can expect the same message, and one left over
        // from the row before would otherwise pass for a new one.
        mexpo::set_error("");
        EXPECT_EQ(c.make(), nullptr) << c.what;
        EXPECT_STREQ(mexpo_last_error(), c.message) << c.what;
    }
}

TEST(PreparedSeries, TextAndNull) {
    // Null gives an empty string and not a null pointer, so the result can be printed without a
    // check; freeing null does nothing.
    EXPECT_STREQ(mexpo_series_text(nullptr), "");
    mexpo_series_free(nullptr);
    EXPECT_STREQ(mexpo_series_text(from_pairs("node_load1", {}).get()), "node_load1");
    // The stored text is already in its written form, with labels sorted by name and quotes
    // escaped.
    Series s = from_pairs("m", {{"z", "\""}, {"a", "x"}});
    EXPECT_STREQ(mexpo_series_text(s.get()), R"(m{a="x",z="\""})");
}

// The series copies what it needs: the caller's texts may go at once.
TEST(PreparedSeries, KeepsNothingOfTheCallersTexts) {
    // The strings are put on the heap so that they can really be destroyed before the series is
    // used. Short ones such as "0" may keep their characters inside the string object, and reset()
    // ends those too.
    auto name = std::make_unique<std::string>("node_cpu_seconds_total");
    auto cpu = std::make_unique<std::string>("0"), mode = std::make_unique<std::string>("idle");
    Series s = from_pairs(name->c_str(), {{"mode", mode->c_str()}, {"cpu", cpu->c_str()}});
    Series j = from_json(name->c_str(), std::string(R"({"cpu":"0","mode":"idle"})").c_str());
    // Overwrites the name before releasing it, so a series that had kept the pointer would show
    // wrong text even where freed memory still held the old bytes.
    name->assign(40, 'x');
    mode.reset();
    cpu.reset();
    name.reset();
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_series(b.get(), s.get(), 1.5, 0), 0);
    // Writes the same line a second time, and this buffer takes it; compare the buffers created
    // with a format in OneSeriesHoweverGiven, which refuse a repeated series.
    ASSERT_EQ(mexpo_emit_series(b.get(), j.get(), 1.5, 0), 0);
    EXPECT_EQ(text(b.get()), "node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 1.5\n"
                             "node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 1.5\n");
}

// One block: the text, its NUL, the labels as protobuf writes them and a
// small header; at most their lengths plus 64 bytes with what malloc adds.
TEST(PreparedSeries, MemoryIsOneBlockOfTheTextAndLittleMore) {
    // The gate sees every allocation of the library (and of the test's own
    // operator new, so nothing here may allocate while it is set).
    static std::size_t allocations, requested;
    const std::vector<mexpo_label_t> labels = {{"instance", "host-01:9100"}, {"job", "node"}};
    // Name lengths from 1 to 41 carry the block across several of malloc's size steps, so the
    // limit is tested at both good and bad roundings.
    for (std::size_t length = 0; length <= 40; ++length) {
        // Made before the gate is set, since a longer name allocates.
        const std::string name(length + 1, 'm');
        allocations = requested = 0;
        // Returning true lets the allocation go ahead. The lambda captures nothing and can still
        // count, because the two counters are static.
        mexpo::g_allocation_gate = [](std::size_t size) {
            ++allocations;
            requested += size;
            return true;
        };
        mexpo_series_t *series = mexpo_series_create(name.c_str(), labels.data(), labels.size());
        // Cleared before the first check, as the test framework may itself allocate.
        mexpo::g_allocation_gate = nullptr;
        ASSERT_NE(series, nullptr);
        std::size_t text_len = std::strlen(mexpo_series_text(series));
        EXPECT_EQ(allocations, 1u);
        // The LabelPairs: 2 + 4 + 8 + 12 bytes of instance, 2 + 4 + 3 + 4 of job.
        const std::size_t label_pairs = 39;
        // The text, one byte for its NUL, the label pairs and a header of 32 bytes. For the name
        // "m" the text has 37 bytes, which makes 37 + 1 + 39 + 32 = 109. With glibc's word of 8
        // bytes and rounding to 16 that becomes 128, within the limit of 37 + 39 + 64 = 140. At
        // the worst rounding 8 bytes are left, so the header has little room to grow.
        EXPECT_EQ(requested, text_len + 1 + label_pairs + 32);
        // glibc's block: the usable size and one word of its own.
        EXPECT_LE(malloc_usable_size(series) + sizeof(std::size_t), text_len + label_pairs + 64);
        mexpo_series_free(series);
    }
}

// The header keeps what tracking series will need: the name's length and
// a hash of its labels, equal for equal label sets.
TEST(PreparedSeries, NameLengthAndHash) {
    Series a = from_pairs("http_requests_total", {{"code", "200"}, {"method", "get"}});
    Series b = from_json("http_requests_total", R"({"method":"get","code":"200"})");
    // The name's length excludes the labels, while text_len covers the whole text without its NUL.
    EXPECT_EQ(a->name_len, 19u);
    EXPECT_EQ(a->text_len, std::strlen(mexpo_series_text(a.get())));
    // The label sets were given in opposite orders and through different makers, so the hash must
    // not depend on either.
    EXPECT_EQ(a->key_hash, b->key_hash);
    std::set<std::uint64_t> hashes;
    for (int i = 0; i < 20000; ++i) {
        std::string v = std::to_string(i);
        // Each i has its own cpu value, so the label sets all differ whatever the name. Among
        // 20000 sets there are about 200 million pairs, too few for a chance collision to be
        // likely in a good 64-bit hash.
        Series s = from_pairs(i % 2 ? "m" : "n", {{"cpu", v.c_str()}});
        hashes.insert(s->key_hash);
    }
    EXPECT_EQ(hashes.size(), 20000u);
}

TEST(PreparedSeries, WritingAllocatesNothing) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("l" + std::to_string(i));
    std::vector<mexpo_label_t> labels;
    // A second loop, after names is complete. While names still grows it can move its strings, and
    // short ones take their characters with them, which would leave the pointers dangling. The
    // quote in the value gives the escaping something to do.
    for (const auto &n : names) labels.push_back({n.c_str(), "v\"x"});
    Series s = from_pairs("m", labels);
    ASSERT_NE(s, nullptr);
    // Large enough that the buffer need not grow: a line here is at most 439 bytes, so a hundred
    // lines stay below 44,000 of the 65,536 asked for. Growth would be counted as an allocation.
    auto b = make_buffer(1 << 16);
    long allocations = testsupport::count_allocations([&] {
        for (int i = 0; i < 100; ++i) ASSERT_EQ(mexpo_emit_series(b.get(), s.get(), i, i), 0);
    });
    EXPECT_EQ(allocations, 0);
}

// ---- The same bytes and messages as the unprepared calls ---------------------

namespace {

// pairs points into names and values. Moving the struct keeps those pointers good, because the
// vectors hand over their storage; a copy would still point into the original.
struct RandomLabels {
    std::vector<std::string> names, values;
    std::vector<mexpo_label_t> pairs;
    std::string json;
};

// Returns a copy. The list must not be empty, as its size is the divisor.
std::string pick(std::mt19937_64 &rng, const std::vector<std::string> &from) {
    return from[rng() % from.size()];
}

// A JSON string literal of the bytes (the bytes not checked for UTF-8).
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// tidy: distinct valid names and valid values, so that most such sets get
// through to the sort and the writing; otherwise every kind of fault too.
RandomLabels random_labels(std::mt19937_64 &rng, bool tidy) {
    // Two long names differ only in their 18th and last letter, so a comparison that stopped after
    // 16 bytes would take them for equal.
    static const std::vector<std::string> kNames = {
        "a", "b", "job", "instance", "le", "quantile", "__name__", "Zz", "a_1", "bad-name", "", "9x",
        "instance_long_name", "instance_long_namf", "_", "cpu", "mode"};
    // The order matters: the first ten entries are valid UTF-8 and the tidy sets draw from those
    // alone. After them come broken sequences, among them a lone lead byte and an encoded
    // surrogate, mixed with valid text.
    static const std::vector<std::string> kValues = {
        "", "x", "node", "host-01:9100", "caf\xc3\xa9", "\xe2\x98\x83 snow", "q\"uote", "back\\slash",
        "line\nfeed", "tab\t", "\xff", "\xc3", "sixteen bytes ok", "a value of more than sixteen bytes \"\\\n",
        "\xf0\x9f\x98\x80", "\xed\xa0\x80"};
    static const std::vector<std::string> kValidValues(kValues.begin(), kValues.begin() + 10);
    RandomLabels r;
    // A quarter of the sets on average may have up to 23 labels, the rest at most five.
    std::size_t count = rng() % 4 == 0 ? rng() % 24 : rng() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        if (tidy) {
            // The index at the end makes the names distinct, since no stem ends in a digit.
            r.names.push_back(pick(rng, {"a", "job", "instance_long_name", "Z", "_"}) + std::to_string(i));
            r.values.push_back(pick(rng, kValidValues) + pick(rng, kValidValues));
        } else {
            // One name in three is among n0 to n29, so larger sets often contain a duplicate.
            r.names.push_back(rng() % 3 == 0 ? "n" + std::to_string(rng() % 30) : pick(rng, kNames));
            r.values.push_back(pick(rng, kValues) + (rng() % 2 ? pick(rng, kValues) : ""));
        }
    }
    r.json = "{";
    // A separate loop, because the pointers taken here would not survive further growth of names
    // and values.
    for (std::size_t i = 0; i < count; ++i) {
        bool null_name = !tidy && rng() % 40 == 0, null_value = rng() % 10 == 0;
        // Pairs can have a null name but JSON cannot, so there the key becomes the empty string. A
        // null value becomes JSON's null.
        r.pairs.push_back({null_name ? nullptr : r.names[i].c_str(), null_value ? nullptr : r.values[i].c_str()});
        r.json += (i ? "," : "") + json_string(null_name ? "" : r.names[i]) + ":" +
                  (null_value ? std::string("null") : json_string(r.values[i]));
    }
    r.json += "}";
    // Cuts the JSON at a random length, from nothing at all up to the whole text. The pairs stay
    // as they are, so this affects the JSON half of the comparison alone.
    if (!tidy && rng() % 16 == 0) r.json.resize(rng() % (r.json.size() + 1));  // now and then malformed
    return r;
}

double random_value(std::mt19937_64 &rng) {
    switch (rng() % 5) {
        // The shift spreads the integers over all magnitudes and keeps their sign; unshifted,
        // nearly all of them would be huge.
        case 0: return static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64));
        case 1: return static_cast<double>(rng() % 100000) / 8.0;
        case 2: {
            const double odd[] = {std::nan(""), kInf, -kInf, 0.0, -0.0, 5e-324, 1e300, 0.1};
            return odd[rng() % 8];
        }
        default: {
            // Takes any 64 bits as a double, which reaches subnormal numbers, infinities and NaNs
            // with odd payloads. memcpy is the defined way to reinterpret the bits.
            uint64_t bits = rng();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
    }
}

// All that a caller can observe of one write. The message is empty on success, so a stale text in
// the process-wide slot does not disturb the comparison.
struct Outcome {
    int rc;
    std::string message, text;
};

// Through a series: made, written once, freed.
Outcome prepared(mexpo_series_t *series, double value, int64_t timestamp) {
    // Reads the reason for a failed create from the process-wide slot, so the series must be
    // passed in before any other library call can replace that message.
    if (series == nullptr) return {-1, mexpo_last_error(), ""};
    auto b = make_buffer();
    int rc = mexpo_emit_series(b.get(), series, value, timestamp);
    Outcome out{rc, rc ? mexpo_last_error() : "", text(b.get())};
    // The line starts with the series' text.
    EXPECT_EQ(out.text.compare(0, series->text_len, mexpo_series_text(series)), 0);
    // The byte right after the stored text is the space before the value, so nothing is inserted
    // between them.
    EXPECT_EQ(out.text[series->text_len], ' ');
    // This function owns the series it is given, and the caller must not use it afterwards. The
    // two checks above still read it, so the free comes last.
    mexpo_series_free(series);
    return out;
}

}  // namespace

TEST(PreparedSeries, SameBytesAndMessagesAsUnpreparedCalls) {
    // The fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937_64 rng(1616);
    // The first five names are valid and the tidy rounds draw from just those, so a new valid name
    // belongs among them and the range below has to grow with it.
    const std::vector<std::string> names = {"m", "node_cpu_seconds_total", "job:rate5m", "_x", ":",
                                            "9bad", "", "bad-name", "caf\xc3\xa9"};
    // Counts the series made from pairs. The 10000 tidy rounds all give one, and the floor at the
    // end asks for more than that, so some of the untidy rounds must succeed as well.
    int made = 0;
    for (int i = 0; i < 20000; ++i) {
        const bool tidy = i % 2 == 0;
        std::string name = tidy ? pick(rng, {names.begin(), names.begin() + 5}) : pick(rng, names);
        const char *name_arg = !tidy && rng() % 50 == 0 ? nullptr : name.c_str();
        RandomLabels labels = random_labels(rng, tidy);
        double value = random_value(rng);
        const int64_t timestamps[] = {0, 0, 1, -1, static_cast<int64_t>(rng() % 1000),
                                      static_cast<int64_t>(rng()), std::numeric_limits<int64_t>::max()};
        int64_t timestamp = timestamps[rng() % std::size(timestamps)];
        // Drops the array but keeps the count passed with it, which is a fault unless the set
        // happens to be empty.
        const mexpo_label_t *array = !tidy && rng() % 30 == 0 ? nullptr : labels.pairs.data();

        auto b = make_buffer();
        int rc = mexpo_emit_sample_labels(b.get(), name_arg, array, labels.pairs.size(), value, timestamp);
        // Keeps the message now, because the create that follows may set a new one.
        Outcome unprepared{rc, rc ? mexpo_last_error() : "", text(b.get())};
        mexpo_series_t *series = mexpo_series_create(name_arg, array, labels.pairs.size());
        made += series != nullptr;
        Outcome from_pairs = prepared(series, value, timestamp);
        ASSERT_EQ(unprepared.rc, from_pairs.rc) << labels.json;
        ASSERT_EQ(unprepared.message, from_pairs.message) << labels.json;
        ASSERT_EQ(unprepared.text, from_pairs.text) << labels.json;

        auto j = make_buffer();
        // The JSON form is compared with its own unprepared call and not with the pairs: its label
        // faults have messages of their own, and the text may have been cut short.
        rc = mexpo_emit_sample(j.get(), name_arg, labels.json.c_str(), value, timestamp);
        Outcome unprepared_json{rc, rc ? mexpo_last_error() : "", text(j.get())};
        Outcome from_json = prepared(mexpo_series_create_json(name_arg, labels.json.c_str()), value, timestamp);
        ASSERT_EQ(unprepared_json.rc, from_json.rc) << labels.json;
        ASSERT_EQ(unprepared_json.message, from_json.message) << labels.json;
        ASSERT_EQ(unprepared_json.text, from_json.text) << labels.json;
    }
    // The comparison means something only if many series were made.
    EXPECT_GT(made, 10000);
}
