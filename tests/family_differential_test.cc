// The family rules of text-format exposition buffers against a line buffer
// and an independent model of the rules (family_model.h): random call
// sequences over a few colliding names (family_sequences.h), and the cases
// where the two first disagreed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "family_sequences.h"
#include "messages.h"
#include "mexpo.h"
#include "support.h"

using testsupport::text;

TEST(FamilyDifferential, RandomSequencesRefusedExactlyAsTheModelSays) {
    std::map<std::string, std::size_t> refusals;
    for (std::uint64_t seed = 1; seed <= 800; ++seed) {
        const familyseq::Result r = familyseq::run_sequence(seed, familyseq::Mode::kChaotic, 48);
        ASSERT_EQ(r.failure, "");
        for (const auto &[message, count] : r.refusals) refusals[message] += count;
    }
    // Every refusal of the family stage was met, many times.
    for (const char *message : {messages::kFamilyAlreadyWritten, messages::kMetadataOutOfPlace,
                                messages::kSeriesAlreadyWritten, messages::kSampleNotAllowed,
                                messages::kBufferFinished}) {
        EXPECT_GT(refusals[message], 100u) << message;
    }
}

TEST(FamilyDifferential, WholeFamiliesGiveTheLineBuffersBytes) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        const familyseq::Result r = familyseq::run_sequence(seed, familyseq::Mode::kWhole, 60);
        ASSERT_EQ(r.failure, "");
        EXPECT_TRUE(r.same_calls) << "seed " << seed;
        ASSERT_EQ(r.exposition_text, r.line_text) << "seed " << seed;
    }
}

// A new family closes the open one, so it may take none of its names
// either: promtool reads "# TYPE h_bucket gauge" after histogram h as a
// second TYPE line of h. And a family given its type by a series call
// takes no name a closed family took.
TEST(FamilyDifferential, NamesOfTheFamilyBeingClosedAndOfTypedFamilies) {
    const double bounds[] = {1};
    const uint64_t counts[] = {1};
    const mexpo_histogram_t h = {bounds, counts, 1, 1, 1};
    const mexpo_summary_t s = {nullptr, nullptr, 0, 1, 1};
    struct Case {
        const char *what;
        std::function<int(mexpo_buffer_t *)> first, second;
        std::string kept;
    };
    const Case cases[] = {
        {"TYPE of a histogram's bucket name",
         [&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, &h); },
         [](mexpo_buffer_t *b) { return mexpo_emit_type(b, "h_bucket", MEXPO_METRIC_GAUGE); },
         "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
        {"HELP of a summary's _count",
         [](mexpo_buffer_t *b) { return mexpo_emit_type(b, "s", MEXPO_METRIC_SUMMARY); },
         [](mexpo_buffer_t *b) { return mexpo_emit_help(b, "s_count", "C."); }, "# TYPE s summary\n"},
        {"a histogram named as the open family's _sum",
         [](mexpo_buffer_t *b) { return mexpo_emit_type(b, "x", MEXPO_METRIC_SUMMARY); },
         [&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "x_sum", nullptr, &h); }, "# TYPE x summary\n"},
        {"a gauge named as the open histogram's _count",
         [&](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", nullptr, &h); },
         [](mexpo_buffer_t *b) { return mexpo_emit_gauge(b, "h_count", nullptr, nullptr, 1); },
         "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
        {"a summary typed by its series call after a closed s_sum",
         [](mexpo_buffer_t *b) {
             return mexpo_emit_sample(b, "s_sum", nullptr, 1, 0) | mexpo_emit_help(b, "s", "S.");
         },
         [&](mexpo_buffer_t *b) { return mexpo_emit_summary(b, "s", nullptr, &s); }, "s_sum 1\n# HELP s S.\n"},
    };
    for (const Case &c : cases) {
        auto b = testsupport::Buffer(mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0));
        ASSERT_EQ(c.first(b.get()), 0) << c.what;
        EXPECT_EQ(c.second(b.get()), -1) << c.what;
        EXPECT_STREQ(mexpo_buffer_last_error(b.get()), messages::kFamilyAlreadyWritten) << c.what;
        EXPECT_EQ(text(b.get()), c.kept) << c.what;
    }
    // OpenMetrics alike: a counter's _created, an info's _info.
    auto om = testsupport::Buffer(mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0));
    ASSERT_EQ(mexpo_emit_type(om.get(), "c", MEXPO_METRIC_COUNTER), 0);
    EXPECT_EQ(mexpo_emit_type(om.get(), "c_created", MEXPO_METRIC_GAUGE), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(om.get()), messages::kFamilyAlreadyWritten);
    ASSERT_EQ(mexpo_emit_type(om.get(), "build", MEXPO_METRIC_INFO), 0);
    EXPECT_EQ(mexpo_emit_help(om.get(), "build_info", "B."), 0);  // the info's own HELP, named without _info
    EXPECT_EQ(mexpo_emit_sample(om.get(), "build_info", nullptr, 1, 0), 0);
    EXPECT_EQ(mexpo_emit_gauge(om.get(), "build_info", nullptr, nullptr, 1), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(om.get()), messages::kFamilyAlreadyWritten);
    EXPECT_EQ(text(om.get()), "# TYPE c counter\n# TYPE build info\n# HELP build B.\nbuild_info 1\n");
}

// mexpo.h: "In every buffer, label values ... must be well-formed UTF-8
// ("label value is not valid UTF-8")", exemplar labels included. The
// label pair readers do not check values yet; enable this once they do
// (--gtest_also_run_disabled_tests runs it now).
TEST(FamilyDifferential, LabelValuesFromPairsMustBeUtf8) {
    const mexpo_label_t bad[] = {{"city", "caf\xe9"}};
    const mexpo_exemplar_t exemplar = {bad, 1, 1, 0};
    auto line = testsupport::make_buffer();
    auto om = testsupport::Buffer(mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0));
    for (mexpo_buffer_t *b : {line.get(), om.get()}) {
        EXPECT_EQ(mexpo_emit_sample_labels(b, "m", bad, 1, 1, 0), -1);
        EXPECT_STREQ(mexpo_buffer_last_error(b), messages::kLabelValueNotUtf8);
        EXPECT_EQ(mexpo_emit_counter_exemplar(b, "c", nullptr, 0, 1, 0, &exemplar), -1);
        EXPECT_STREQ(mexpo_buffer_last_error(b), messages::kLabelValueNotUtf8);
        EXPECT_EQ(text(b), "");
    }
}

// A family's series in increasing order, in none, and both by turns: each
// repeat refused, each new series taken, in every format (whose keys sort
// differently: protobuf puts a value's length before its bytes). Values
// of several lengths, and families large enough for their keys to turn
// from the table to a run, grow there, and go back.
TEST(FamilyDifferential, SeriesKeysInAndOutOfOrder) {
    constexpr int kSeries = 5000;
    std::vector<std::string> values;
    for (int i = 0; i < kSeries; ++i) values.push_back(std::to_string(i * 7919 % kSeries));
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> padded;
    for (int i = 0; i < kSeries; ++i) {
        const std::string digits = std::to_string(i);
        padded.push_back(std::string(4 - digits.size(), '0') + digits);
    }
    auto first = [](const std::vector<std::string> &v, std::size_t n) {
        return std::vector<std::string>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
    const struct {
        const char *what;
        std::vector<std::string> calls;
    } orders[] = {
        {"in order, then each again", join(padded, padded)},
        {"in order, then again backwards", join(padded, std::vector<std::string>(padded.rbegin(), padded.rend()))},
        {"in no order, then each again", join(values, values)},
        {"backwards", join(reversed, first(sorted, 10))},
        {"in order, one out of order, in order, repeats of both parts",
         join(join(join(first(padded, 3000), {"0250x", "0"}), std::vector<std::string>(padded.begin() + 3000, padded.end())),
              {"0250x", "2999", "4999", "0", "1024", "1025", "0250y", "3000"})},
        {"in order past the run's start, then repeats of the first and the latest",
         join(first(padded, 1500), {"0000", "1023", "1024", "1499", "1499", "1500"})},
        {"the last again at once, then on", {"a", "a", "b", "b", "c", "a"}},
    };
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF}) {
        for (const auto &order : orders) {
            testsupport::Buffer b(mexpo_buffer_create_format(0, format, 0));
            ASSERT_EQ(mexpo_emit_type(b.get(), "g", MEXPO_METRIC_GAUGE), 0);
            std::set<std::string> taken;
            for (std::size_t i = 0; i < order.calls.size(); ++i) {
                const mexpo_label_t label = {"k", order.calls[i].c_str()};
                const bool repeat = !taken.insert(order.calls[i]).second;
                const std::size_t before = mexpo_buffer_len(b.get());
                const int rc = mexpo_emit_sample_labels(b.get(), "g", &label, 1, 1, 0);
                ASSERT_EQ(rc, repeat ? -1 : 0) << order.what << ", format " << format << ", call " << i << " ("
                                               << order.calls[i] << "): " << mexpo_buffer_last_error(b.get());
                if (repeat) {
                    EXPECT_STREQ(mexpo_buffer_last_error(b.get()), messages::kSeriesAlreadyWritten);
                    EXPECT_EQ(mexpo_buffer_len(b.get()), before);
                }
            }
        }
    }
}
