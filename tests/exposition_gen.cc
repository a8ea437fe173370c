// Writes a random but valid exposition through the library (unprepared
// calls and prepared series), for checking with the format's reference
// parser (promtool check metrics).
//   exposition_gen SEED FAMILIES [SERIES_PER_FAMILY]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mexpo.h"

namespace {

// The single source of randomness for every function here. main seeds it before the first draw,
// and each helper consumes draws from it in turn, so adding, removing or reordering a draw changes
// everything generated after it for a given seed.
std::mt19937_64 rng;

// Returns 0 to n - 1. n must be positive, because zero would make the modulo a division by zero.
int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

// Builds a name of 1 to 12 characters. The first comes from a set without digits, and only metric
// names may also contain colons, since label names do not allow them.
std::string random_name(bool metric) {
    static const std::string first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const std::string rest = first + "0123456789";
    std::string name(1, first[pick(static_cast<int>(first.size()))]);
    int length = pick(12);
    for (int i = 0; i < length; ++i) {
        // The conditional covers the whole "metric && pick(10) == 0" test, so about one character
        // in ten of a metric name is a colon. For labels the test stops at metric and makes no
        // draw.
        name += metric && pick(10) == 0 ? ':' : rest[pick(static_cast<int>(rest.size()))];
    }
    // The prefix keeps the name's other characters: "__ab" becomes "x__ab".
    if (!metric && name.rfind("__", 0) == 0) name = "x" + name;  // "__" names are reserved
    return name;
}

// Valid UTF-8 with the bytes that need escaping in the exposition.
std::string random_text() {
    // Each multi-byte character is one piece, so picking pieces at random can never split a UTF-8
    // sequence. The piece "\\n" is a backslash followed by the letter n, which must stay distinct
    // from a real newline once both are escaped.
    static const char *const pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\r", "{", "}",
                                         "=", ",", "#", "\xc3\xa9", "\xe2\x98\x83",
                                         "\xf0\x9f\x98\x80", "\\n", "0", "\x7f"};
    std::string text;
    int length = pick(10);
    // Joins 0 to 9 pieces, so the empty string is one of the results.
    for (int i = 0; i < length; ++i) text += pieces[pick(std::size(pieces))];
    return text;
}

// Five of the eight picks give special or extreme cases, and the rest give plain numbers. Counters
// do not use this, since it can return negative values and NaN.
double random_value() {
    switch (pick(8)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return static_cast<double>(rng() % 1000000);
        case 4: return -0.0;
        // The factor lies in -500000 to 499999 and the exponent in -1000 to 999. As 500000 is
        // below 2^19, the magnitude stays under 2^1018 and the result is finite.
        case 5: return std::ldexp(static_cast<double>(rng() % 1000000) - 500000, pick(2000) - 1000);
        // Picks 6 and 7 also land here, giving 0 to 99.999 in steps of a thousandth.
        default: return static_cast<double>(rng() % 100000) / 1000.0;
    }
}

// A JSON object text for a random label set: mixed value types, random
// member order, escapes either literal or as \u sequences.
std::string random_labels(const std::string &series_tag) {
    // The ordered variant keeps members in insertion order; the default json type would sort them
    // by name.
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    std::set<std::string> used;
    labels["series"] = series_tag;  // keeps every series of a family distinct
    // le and quantile are the library's own in histograms and summaries.
    used = {"series", "le", "quantile"};
    int count = pick(6);
    for (int i = 0; i < count; ++i) {
        std::string name = random_name(false);
        // A name already taken is skipped rather than drawn again, so the set may hold fewer than
        // count extra labels. Without this, the assignment below would overwrite an earlier label,
        // possibly "series".
        if (!used.insert(name).second) continue;
        switch (pick(6)) {
            // The cast reinterprets all 64 bits, so about half of these values are negative.
            case 0: labels[name] = static_cast<std::int64_t>(rng()); break;
            case 1: labels[name] = static_cast<std::uint64_t>(rng()); break;
            case 2: labels[name] = std::ldexp(static_cast<double>(rng() % 1000), pick(200) - 100); break;
            case 3: labels[name] = pick(2) == 0; break;
            case 4: labels[name] = nullptr; break;
            default: labels[name] = random_text(); break;
        }
    }
    return labels.dump(-1, ' ', /*ensure_ascii=*/pick(2) == 0);
}

// The same kind of label set as C string pairs, with raw values.
struct Pairs {
    std::vector<std::string> names, values;
    // Holds pointers into names and values. Moving a Pairs keeps them valid because the vectors
    // hand over their storage, but a copy's view would still point into the original.
    std::vector<mexpo_label_t> view;
};

Pairs random_pairs(const std::string &series_tag) {
    Pairs pairs;
    std::set<std::string> used = {"series", "le", "quantile"};
    pairs.names.push_back("series");
    pairs.values.push_back(series_tag);
    int count = pick(6);
    for (int i = 0; i < count; ++i) {
        std::string name = random_name(false);
        if (!used.insert(name).second) continue;
        pairs.names.push_back(name);
        pairs.values.push_back(random_text());
    }
    // The view is filled only after both vectors are complete. A later push_back could reallocate
    // them and move the strings, leaving the c_str() pointers dangling.
    for (size_t i = 0; i < pairs.names.size(); ++i) {
        // Some values are NULL, which is written as "".
        pairs.view.push_back({pairs.names[i].c_str(), pick(8) == 0 ? nullptr : pairs.values[i].c_str()});
    }
    return pairs;
}

// Ends the program with status 1 at the first failed call, so a partial exposition is never
// reported as success.
void check(int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "exposition_gen: %s\n", mexpo_last_error());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exposition_gen SEED FAMILIES [SERIES_PER_FAMILY]\n");
        return 2;
    }
    // Text that is not a number parses as 0 here and for the counts below.
    rng.seed(std::strtoull(argv[1], nullptr, 10));
    long families = std::strtol(argv[2], nullptr, 10);
    long series = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 5;
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    if (buf == nullptr) return 1;
    std::set<std::string> family_names;
    for (long f = 0; f < families; ++f) {
        // The index after the last underscore differs for each pass of this loop, so two families
        // cannot share a name even if the random parts are equal.
        std::string name = random_name(true) + "_" + std::to_string(f);
        int kind = pick(3);
        if (kind == 0) name += "_total";
        std::string help = random_text();
        if (kind == 0) {
            // This call takes the HELP text along with the first sample, so the counter branch
            // makes no separate HELP and TYPE calls. Its value is 0 to 999, never negative or NaN.
            check(mexpo_emit_counter(buf, name.c_str(), help.c_str(), random_labels("0").c_str(),
                                     static_cast<double>(rng() % 1000)));
        } else {
            check(mexpo_emit_help(buf, name.c_str(), help.c_str()));
            check(mexpo_emit_type(buf, name.c_str(), kind == 1 ? MEXPO_METRIC_GAUGE : MEXPO_METRIC_UNTYPED));
            // A timestamp of 0 leaves the time out. Otherwise the shift keeps 40 bits, so the
            // value is never negative when cast to a signed integer.
            check(mexpo_emit_sample(buf, name.c_str(), random_labels("0").c_str(), random_value(),
                                    pick(2) ? 0 : static_cast<std::int64_t>(rng() >> 24)));
        }
        // Starts at 1 because series "0" was written with the metadata above. A count of 1 or less
        // therefore still yields one series per family.
        for (long s = 1; s < series; ++s) {
            double value = kind == 0 ? static_cast<double>(rng() % 1000) : random_value();
            std::int64_t timestamp = pick(3) ? 0 : static_cast<std::int64_t>(rng() >> 24);
            const std::string tag = std::to_string(s);
            switch (pick(3)) {
                case 0: check(mexpo_emit_sample(buf, name.c_str(), random_labels(tag).c_str(), value, timestamp)); break;
                case 1: {  // through a prepared series, labels as JSON text
                    mexpo_series_t *prepared = mexpo_series_create_json(name.c_str(), random_labels(tag).c_str());
                    // A failed creation is passed on as -1, so check handles it like a failed
                    // write.
                    check(prepared != nullptr ? mexpo_emit_series(buf, prepared, value, timestamp) : -1);
                    mexpo_series_free(prepared);
                    break;
                }
                default: {  // through a prepared series, labels as pairs
                    Pairs pairs = random_pairs(tag);
                    mexpo_series_t *prepared = mexpo_series_create(name.c_str(), pairs.view.data(), pairs.view.size());
                    check(prepared != nullptr ? mexpo_emit_series(buf, prepared, value, timestamp) : -1);
                    mexpo_series_free(prepared);
                    break;
                }
            }
        }
        // Flush now and then so the buffer is reused, as an exporter would.
        if (mexpo_buffer_len(buf) > (1u << 20)) {
            std::fwrite(mexpo_buffer_data(buf), 1, mexpo_buffer_len(buf), stdout);
            mexpo_buffer_reset(buf);
        }
    }
    // Histogram and summary families, each series written whole, with
    // labels as JSON text or as pairs.
    for (long f = 0; f < std::min(families / 4 + 1, 50L); ++f) {
        bool histogram = f % 2 == 0;
        std::string name = random_name(true) + "_series_" + std::to_string(f);
        check(mexpo_emit_help(buf, name.c_str(), random_text().c_str()));
        check(mexpo_emit_type(buf, name.c_str(), histogram ? MEXPO_METRIC_HISTOGRAM : MEXPO_METRIC_SUMMARY));
        for (long s = 0; s < series; ++s) {
            std::vector<double> points;
            std::vector<std::uint64_t> counts;
            std::vector<double> values;
            // Zero points is allowed, leaving a histogram with only its +Inf bucket or a summary
            // without quantiles.
            int n = pick(13);
            double point = histogram ? -static_cast<double>(pick(3)) : 0;
            std::uint64_t cumulative = 0;
            for (int i = 0; i < n; ++i) {
                // Each step is positive, so points strictly increase. Histogram steps are
                // multiples of 1/64, from 0.015625 to 6.25, which doubles hold exactly; quantile
                // steps run from 0.01 to 0.09.
                point += histogram ? static_cast<double>(1 + pick(400)) / 64 : static_cast<double>(1 + pick(9)) / 100;
                // Quantile ranks may not exceed 1. Leaving before the pushes keeps points, counts
                // and values equally long.
                if (!histogram && point > 1) break;
                points.push_back(point);
                // Bucket counts are cumulative, so they may repeat but never fall.
                cumulative += rng() % 50;
                counts.push_back(cumulative);
                values.push_back(random_value());
            }
            // The total covers the +Inf bucket and so must be at least the last cumulative count.
            std::uint64_t count = cumulative + rng() % 50;
            double sum = random_value();
            std::string tag = std::to_string(s);
            Pairs pairs = random_pairs(tag);
            bool as_pairs = pick(2) == 0;
            std::string json = random_labels(tag);
            if (histogram) {
                // The struct only points into the vectors, which must outlive the call and stay
                // unchanged until it returns.
                mexpo_histogram_t h = {points.data(), counts.data(), points.size(), count, sum};
                check(as_pairs ? mexpo_emit_histogram_labels(buf, name.c_str(), pairs.view.data(), pairs.view.size(), &h)
                               : mexpo_emit_histogram(buf, name.c_str(), json.c_str(), &h));
            } else {
                mexpo_summary_t q = {points.data(), values.data(), points.size(), count, sum};
                check(as_pairs ? mexpo_emit_summary_labels(buf, name.c_str(), pairs.view.data(), pairs.view.size(), &q)
                               : mexpo_emit_summary(buf, name.c_str(), json.c_str(), &q));
            }
        }
    }
    // Writes what has gathered since the last flush, including all histogram and summary families.
    std::fwrite(mexpo_buffer_data(buf), 1, mexpo_buffer_len(buf), stdout);
    mexpo_buffer_free(buf);
    return 0;
}
