// le and quantile in OpenMetrics buffers: each bound's canonical text is the
// same wherever it stands in a series, whatever came before it. The random
// OpenMetrics expositions (tests/openmetrics) once found an exponent read
// from stale bytes past the digits of its own text: 1.5 after 0.999 was
// written le="15.0", 0.5 after 0.25 le="5e-101".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mexpo.h"

namespace {

// Each value and its canonical text.
const std::pair<double, const char *> kCanonical[] = {
    {-5, "-5.0"},     {-0.5, "-0.5"},   {0, "0.0"},           {1e-06, "1e-06"},     {2.5e-05, "2.5e-05"},
    {0.0001, "0.0001"}, {0.005, "0.005"}, {0.01, "0.01"},     {0.1, "0.1"},         {0.25, "0.25"},
    {0.5, "0.5"},     {0.99, "0.99"},   {0.999, "0.999"},     {1, "1.0"},           {1.5, "1.5"},
    {2.5, "2.5"},     {10, "10.0"},     {12.25, "12.25"},     {100000, "100000.0"}, {123456.789, "123456.789"},
    {1e6, "1e+06"},   {1.5e7, "1.5e+07"}, {1e21, "1e+21"},
};

// The le texts of one histogram series written in an OpenMetrics buffer.
std::vector<std::string> le_texts(const std::vector<double> &bounds) {
    std::vector<std::uint64_t> counts(bounds.size(), 0);
    mexpo_histogram_t h = {bounds.data(), counts.data(), bounds.size(), 0, 0};
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0);
    std::vector<std::string> texts;
    if (mexpo_emit_histogram_labels(b, "h", nullptr, 0, &h) == 0) {
        std::string text = mexpo_buffer_data(b);
        for (std::size_t at = text.find("le=\""); at != std::string::npos; at = text.find("le=\"", at + 1)) {
            texts.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
        }
    } else {
        texts.push_back(std::string("refused: ") + mexpo_last_error());
    }
    mexpo_buffer_free(b);
    return texts;
}

}  // namespace

TEST(CanonicalBounds, EveryPairOfBounds) {
    for (const auto &first : kCanonical) {
        for (const auto &second : kCanonical) {
            if (!(first.first < second.first)) continue;
            std::vector<std::string> want = {first.second, second.second, "+Inf"};
            EXPECT_EQ(le_texts({first.first, second.first}), want) << first.second << ", " << second.second;
        }
    }
}

TEST(CanonicalBounds, QuantilesAfterAnyValue) {
    const double ranks[] = {0.25, 0.5, 0.99, 0.999};
    for (double previous_value : {1.0, 0.5, 1e300, 1.2000000000000002}) {
        const double values[] = {previous_value, 1, 2, 3};
        mexpo_summary_t s = {ranks, values, 4, 3, 4};
        mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, MEXPO_EXACT_VALUES);
        ASSERT_EQ(mexpo_emit_summary_labels(b, "s", nullptr, 0, &s), 0);
        std::string text = mexpo_buffer_data(b);
        for (const char *rank : {"quantile=\"0.25\"", "quantile=\"0.5\"", "quantile=\"0.99\"", "quantile=\"0.999\""}) {
            EXPECT_NE(text.find(rank), std::string::npos) << rank << " missing in\n" << text;
        }
        mexpo_buffer_free(b);
    }
}
