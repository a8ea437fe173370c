// Writes a random OpenMetrics exposition through the library, the same calls
// into a text exposition buffer, and what the OpenMetrics text must hold:
//   openmetrics_gen SEED FAMILIES SERIES_PER_FAMILY OUT
// writes OUT.om (OpenMetrics), OUT.prom (text) and OUT.json (the families
// and samples expected in OUT.om, for check_openmetrics.py --expect).
//
// Families of every type: counters with and without exemplars and created
// times, gauges and unknown samples with timestamps, histograms with bucket
// exemplars (some with a negative bound), summaries, info, stateset and
// gaugehistogram; units; HELP, TYPE and UNIT in any order or left to the
// series calls; label values and help texts with escapes and UTF-8. Every
// call is one the library must accept, so any refusal stops the program.
// The seed also picks whether the buffers write exact values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mexpo.h"

namespace {

using nlohmann::ordered_json;

std::mt19937_64 rng;

int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
bool chance(int one_in) { return pick(one_in) == 0; }

std::string random_name(bool metric) {
    static const std::string first = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const std::string rest = first + "0123456789";
    std::string name(1, first[pick(static_cast<int>(first.size()))]);
    int length = pick(10);
    for (int i = 0; i < length; ++i) name += metric && chance(10) ? ':' : rest[pick(static_cast<int>(rest.size()))];
    if (name.rfind("__", 0) == 0) name = "x" + name;  // "__" label names are reserved
    return name;
}

// Valid UTF-8 with the bytes that need escaping.
std::string random_text(int max_pieces = 10) {
    static const char *const pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\t", "\r", "{", "}", "=", ",",
                                         "#", " # ", "\xc3\xa9", "\xe2\x98\x83", "\xf0\x9f\x98\x80", "\\n",
                                         "0", "\x7f"};
    std::string text;
    int length = pick(max_pieces);
    for (int i = 0; i < length; ++i) text += pieces[pick(static_cast<int>(std::size(pieces)))];
    return text;
}

double random_value() {
    switch (pick(9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return static_cast<double>(rng() % 1000000);
        case 4: return -0.0;
        case 5: return std::ldexp(static_cast<double>(rng() % 1000000) - 500000, pick(2000) - 1000);
        case 6: return 123456789012345.0 + static_cast<double>(pick(10));
        default: return static_cast<double>(rng() % 100000) / 1000.0 - 20;
    }
}

// Non-negative and not NaN: counters, sums, summary values.
double random_count_like() {
    switch (pick(6)) {
        case 0: return static_cast<double>(rng() % 1000000);
        case 1: return 123456789012345.0 + static_cast<double>(pick(10));
        case 2: return std::ldexp(static_cast<double>(rng() % 1000000), pick(200) - 100);
        case 3: return 0.1 * static_cast<double>(pick(100));
        case 4: return chance(4) ? std::numeric_limits<double>::infinity() : 0.0;
        default: return static_cast<double>(rng() % 100000) / 1000.0;
    }
}

std::int64_t random_timestamp_ms() {
    static const std::int64_t fixed[] = {1, 999, 1000, 1001, 1700000000000, 1700000000123, 1700000000999,
                                         (std::int64_t{1} << 41) + 7};
    return chance(2) ? fixed[pick(static_cast<int>(std::size(fixed)))]
                     : 1600000000000 + static_cast<std::int64_t>(rng() % 200000000000);
}

// The value a buffer writes for v, read back: exactly v with
// MEXPO_EXACT_VALUES, else v with 14 significant digits.
bool g_exact = false;
ordered_json value_json(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (g_exact) return v;
    char text[64];
    std::snprintf(text, sizeof text, "%.14g", v);
    return std::strtod(text, nullptr);
}

std::string number_text(double v) {
    if (std::isinf(v)) return "+Inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Label pairs with their own storage.
struct Labels {
    std::vector<std::string> names, values;
    std::vector<mexpo_label_t> view;
    const mexpo_label_t *data() {
        view.clear();
        for (std::size_t i = 0; i < names.size(); ++i) view.push_back({names[i].c_str(), values[i].c_str()});
        return view.data();
    }
    std::size_t size() const { return names.size(); }
    ordered_json json() const {
        ordered_json labels = ordered_json::object();
        for (std::size_t i = 0; i < names.size(); ++i) labels[names[i]] = values[i];
        return labels;
    }
};

// A series' labels: "series" keeps the series of a family distinct; the
// others are random, never le, quantile or the family's own name.
Labels random_labels(int series, const std::string &family) {
    Labels labels;
    std::set<std::string> used = {"series", "le", "quantile", family};
    labels.names.push_back("series");
    labels.values.push_back(std::to_string(series));
    int count = pick(4);
    for (int i = 0; i < count; ++i) {
        std::string name = random_name(false);
        if (!used.insert(name).second) continue;
        labels.names.push_back(name);
        labels.values.push_back(random_text());
    }
    return labels;
}

// Exemplar labels: a trace id, sometimes more, within 128 code points (now
// and then exactly 128, with multi-byte ones). No '}' in them: the client
// library's parser cannot read one inside an exemplar's labels.
struct Exemplar {
    Labels labels;
    mexpo_exemplar_t data{};
    ordered_json json;
};

std::size_t code_points(const std::string &s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

Exemplar *random_exemplar(std::vector<std::unique_ptr<Exemplar>> *keep, double value) {
    auto e = std::make_unique<Exemplar>();
    static const char hex[] = "0123456789abcdef";
    std::string trace;
    for (int i = 0, n = 16 + 16 * pick(2); i < n; ++i) trace += hex[pick(16)];
    e->labels.names.push_back("trace_id");
    e->labels.values.push_back(trace);
    if (chance(3)) {
        e->labels.names.push_back("span_id");
        e->labels.values.push_back(trace.substr(0, 8));
    }
    auto used = [&e] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < e->labels.size(); ++i)
            n += code_points(e->labels.names[i]) + code_points(e->labels.values[i]);
        return n;
    };
    if (chance(5)) {  // escapes, and text beyond ASCII
        e->labels.names.push_back("q");
        e->labels.values.push_back("a\"b\\c\n\xe2\x98\x83");
    }
    if (chance(4)) {  // filled up to exactly 128 code points
        std::string filler;
        std::size_t room = 128 - used() - 4;  // "note"
        while (code_points(filler) < room) filler += chance(2) ? "\xc3\xa9" : "x";
        e->labels.names.push_back("note");
        e->labels.values.push_back(filler);
    }
    std::int64_t ts = chance(2) ? 0 : random_timestamp_ms();
    e->data = {e->labels.data(), e->labels.size(), value, ts};
    e->json = {{"labels", e->labels.json()}, {"value", value_json(value)}};
    if (ts > 0) e->json["timestamp_ms"] = ts;
    keep->push_back(std::move(e));
    return keep->back().get();
}

struct Buffers {
    mexpo_buffer_t *om = nullptr, *text = nullptr;
};

// Runs the call on both buffers; any refusal ends the program.
template <typename Call>
void both(const Buffers &b, const char *what, Call call) {
    for (mexpo_buffer_t *buffer : {b.om, b.text}) {
        if (call(buffer) != 0) {
            std::fprintf(stderr, "openmetrics_gen: %s refused in the %s buffer: %s\n", what,
                         buffer == b.om ? "OpenMetrics" : "text", mexpo_buffer_last_error(buffer));
            std::exit(1);
        }
    }
}

enum Kind { kCounter, kGauge, kUnknown, kHistogram, kSummary, kInfo, kStateset, kGaugeHistogram, kKinds };
const char *const kTypeWords[] = {"counter", "gauge", "unknown", "histogram", "summary", "info", "stateset",
                                  "gaugehistogram"};
const mexpo_metric_type_t kTypes[] = {MEXPO_METRIC_COUNTER, MEXPO_METRIC_GAUGE, MEXPO_METRIC_UNTYPED,
                                      MEXPO_METRIC_HISTOGRAM, MEXPO_METRIC_SUMMARY, MEXPO_METRIC_INFO,
                                      MEXPO_METRIC_STATESET, MEXPO_METRIC_GAUGEHISTOGRAM};

// Bounds whose 14-digit text is the number itself, so both formats name
// the same bucket: the OpenMetrics canonical forms 1.0, 0.25, 100000.0,
// 1e+06 and 2.5e-05 among them.
const double kBounds[] = {-5, -1, -0.5, 0, 1e-06, 2.5e-05, 0.0001, 0.005, 0.01, 0.025, 0.1, 0.25, 0.5, 1,
                          2.5, 5, 10, 60, 100, 1000, 100000, 123456.789, 1e6, 1.5e7, 1e9, 1e21};
const double kRanks[] = {0, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1};

void write_family(const Buffers &b, int index, int series_count, ordered_json *families) {
    const Kind kind = static_cast<Kind>(pick(kKinds));
    static const char *const units[] = {"seconds", "bytes", "ratio", "celsius", "meters_per_second"};
    const bool with_unit = kind != kInfo && kind != kStateset && chance(3);
    const char *unit = units[pick(static_cast<int>(std::size(units)))];
    // Stateset names are label names too: no ':'.
    std::string base = random_name(kind != kStateset) + "_" + std::to_string(index);
    if (with_unit) base += std::string("_") + unit;
    // What the caller names the family and its samples (a counter's and an
    // info's with or without their suffix), and the family's name in OpenMetrics.
    std::string name = base;
    if (kind == kCounter && chance(2)) name += "_total";
    if (kind == kInfo && chance(2)) name += "_info";
    const std::string sample_name = kind == kCounter ? base + "_total" : kind == kInfo ? base + "_info" : base;

    ordered_json family = {{"name", base}, {"type", kTypeWords[kind]}, {"help", ""}, {"unit", with_unit ? unit : ""},
                           {"samples", ordered_json::array()}};
    ordered_json &samples = family["samples"];
    std::string help = chance(4) ? "" : random_text();

    // Metadata: HELP, TYPE and UNIT in a random order; or, for the kinds
    // whose series calls write TYPE themselves, left to them (nothing else
    // then, as those calls write only TYPE); or, for gauges and counters,
    // the one-call emitters' HELP and TYPE.
    const bool self_typed = kind == kCounter || kind == kHistogram || kind == kSummary;
    const bool one_call = (kind == kCounter || kind == kGauge) && !with_unit && chance(4);
    const bool bare = kind == kUnknown && chance(3);  // samples that open their family themselves
    const bool left_to_calls = !one_call && !bare && self_typed && chance(4);
    if (!one_call && !bare && !left_to_calls) {
        std::vector<int> steps = {0, 1};  // HELP, TYPE
        if (help.empty() && chance(2)) steps = {1};
        if (with_unit) steps.push_back(2);
        std::shuffle(steps.begin(), steps.end(), rng);
        // A counter named with its "_total" takes its UNIT after its TYPE,
        // which gives the family its name without the suffix.
        if (kind == kCounter && with_unit && name != base) {
            auto type = std::find(steps.begin(), steps.end(), 1), unit_step = std::find(steps.begin(), steps.end(), 2);
            if (type != steps.end() && unit_step < type) std::iter_swap(type, unit_step);
            if (type == steps.end()) steps.erase(unit_step);  // no TYPE: no UNIT either
        }
        for (int step : steps) {
            if (step == 0) {
                both(b, "HELP", [&](mexpo_buffer_t *buf) { return mexpo_emit_help(buf, name.c_str(), help.c_str()); });
                family["help"] = help;
            } else if (step == 1) {
                both(b, "TYPE", [&](mexpo_buffer_t *buf) { return mexpo_emit_type(buf, name.c_str(), kTypes[kind]); });
            } else {
                both(b, "UNIT", [&](mexpo_buffer_t *buf) { return mexpo_emit_unit(buf, name.c_str(), unit); });
            }
        }
    }
    if (one_call && !help.empty()) family["help"] = help;
    if (one_call || bare || left_to_calls) family["unit"] = "";  // no UNIT line then

    std::vector<std::unique_ptr<Exemplar>> exemplars;
    for (int s = 0; s < series_count; ++s) {
        Labels labels = random_labels(s, base);
        const mexpo_label_t *pairs = labels.data();
        switch (kind) {
            case kCounter: {
                double value = random_count_like();
                if (one_call) {
                    both(b, "counter", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_counter_labels(buf, name.c_str(), help.c_str(), pairs, labels.size(), value);
                    });
                    samples.push_back({{"name", sample_name}, {"labels", labels.json()}, {"value", value_json(value)}});
                    break;
                }
                std::int64_t created = chance(2) ? 0 : random_timestamp_ms();
                Exemplar *e = chance(2) ? random_exemplar(&exemplars, std::isinf(value) ? 1.0 : value / 2) : nullptr;
                both(b, "counter with exemplar", [&](mexpo_buffer_t *buf) {
                    return mexpo_emit_counter_exemplar(buf, name.c_str(), pairs, labels.size(), value, created,
                                                       e ? &e->data : nullptr);
                });
                ordered_json sample = {{"name", sample_name}, {"labels", labels.json()}, {"value", value_json(value)}};
                if (e) sample["exemplar"] = e->json;
                samples.push_back(sample);
                if (created > 0) {
                    samples.push_back({{"name", base + "_created"}, {"labels", labels.json()},
                                       {"value", static_cast<double>(created) / 1000.0}});
                }
                break;
            }
            case kGauge:
            case kUnknown: {
                double value = random_value();
                std::int64_t ts = one_call || chance(2) ? 0 : random_timestamp_ms();
                if (one_call) {
                    both(b, "gauge", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_gauge_labels(buf, name.c_str(), help.c_str(), pairs, labels.size(), value);
                    });
                } else {
                    both(b, "sample", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_sample_labels(buf, name.c_str(), pairs, labels.size(), value, ts);
                    });
                }
                ordered_json sample = {{"name", sample_name}, {"labels", labels.json()}, {"value", value_json(value)}};
                if (ts > 0) sample["timestamp_ms"] = ts;
                samples.push_back(sample);
                break;
            }
            case kInfo: {
                // Named as its TYPE line names it: in a text buffer "x" and
                // "x_info" are two families.
                both(b, "info", [&](mexpo_buffer_t *buf) {
                    return mexpo_emit_sample_labels(buf, name.c_str(), pairs, labels.size(), 1, 0);
                });
                samples.push_back({{"name", sample_name}, {"labels", labels.json()}, {"value", 1}});
                break;
            }
            case kStateset: {
                // One series per state, the state in the label named as the family.
                labels.names.push_back(base);
                labels.values.push_back("");
                for (const char *state : {"starting", "running", "st\xc3\xa4"
                                                                 "ndig"}) {
                    labels.values.back() = state;
                    const mexpo_label_t *state_pairs = labels.data();
                    double value = chance(2) ? 1 : 0;
                    both(b, "stateset", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_sample_labels(buf, name.c_str(), state_pairs, labels.size(), value, 0);
                    });
                    samples.push_back({{"name", sample_name}, {"labels", labels.json()}, {"value", value}});
                }
                break;
            }
            case kHistogram:
            case kGaugeHistogram: {
                std::vector<double> bounds;
                std::vector<std::uint64_t> counts;
                const bool negative = kind == kHistogram && chance(5);
                std::size_t start = negative ? static_cast<std::size_t>(pick(3)) : 3 + static_cast<std::size_t>(pick(5));
                std::uint64_t total = 0;
                for (std::size_t i = start; i < std::size(kBounds) && bounds.size() < 12; ++i) {
                    if (i != start && !chance(3)) continue;  // a negative histogram keeps its first bound
                    bounds.push_back(kBounds[i]);
                    total += rng() % 50;
                    counts.push_back(total);
                }
                std::uint64_t count = total + rng() % 50;
                double sum = negative ? random_value() : random_count_like();
                if (std::isinf(sum)) sum = 0;
                mexpo_histogram_t h = {bounds.data(), counts.data(), bounds.size(), count, sum};
                std::int64_t created = kind == kHistogram && chance(2) ? random_timestamp_ms() : 0;
                std::vector<const mexpo_exemplar_t *> bucket_exemplars(bounds.size() + 1, nullptr);
                std::vector<Exemplar *> chosen(bounds.size() + 1, nullptr);
                const bool with_exemplars = chance(2);
                for (std::size_t i = 0; with_exemplars && i <= bounds.size(); ++i) {
                    if (!chance(2)) continue;
                    double upper = i < bounds.size() ? bounds[i] : (bounds.empty() ? 1 : bounds.back() * 2 + 1);
                    double lower = i == 0 ? upper - 1 : bounds[i - 1];
                    double value = i < bounds.size() && chance(3) ? upper : lower + (upper - lower) * 0.75;
                    chosen[i] = random_exemplar(&exemplars, value);
                    bucket_exemplars[i] = &chosen[i]->data;
                }
                if (chance(2) || with_exemplars || created > 0) {
                    both(b, "histogram with exemplars", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_histogram_exemplars(buf, name.c_str(), pairs, labels.size(), &h, created,
                                                              with_exemplars ? bucket_exemplars.data() : nullptr);
                    });
                } else {
                    both(b, "histogram", [&](mexpo_buffer_t *buf) {
                        return mexpo_emit_histogram_labels(buf, name.c_str(), pairs, labels.size(), &h);
                    });
                }
                for (std::size_t i = 0; i <= bounds.size(); ++i) {
                    ordered_json le = labels.json();
                    le["le"] = i < bounds.size() ? number_text(bounds[i]) : "+Inf";
                    ordered_json sample = {{"name", base + "_bucket"}, {"labels", le},
                                           {"value", i < bounds.size() ? counts[i] : count}};
                    if (chosen[i]) sample["exemplar"] = chosen[i]->json;
                    samples.push_back(sample);
                }
                const bool gauge = kind == kGaugeHistogram;
                if (!negative) {
                    samples.push_back({{"name", base + (gauge ? "_gsum" : "_sum")}, {"labels", labels.json()},
                                       {"value", value_json(sum)}});
                    samples.push_back({{"name", base + (gauge ? "_gcount" : "_count")}, {"labels", labels.json()},
                                       {"value", count}});
                }
                if (created > 0) {
                    samples.push_back({{"name", base + "_created"}, {"labels", labels.json()},
                                       {"value", static_cast<double>(created) / 1000.0}});
                }
                break;
            }
            case kSummary: {
                std::vector<double> ranks, values;
                for (double rank : kRanks) {
                    if (!chance(3)) continue;
                    ranks.push_back(rank);
                    values.push_back(chance(6) ? std::numeric_limits<double>::quiet_NaN() : random_count_like());
                }
                std::uint64_t count = rng() % 100000;
                double sum = random_count_like();
                if (std::isinf(sum)) sum = 1;
                mexpo_summary_t q = {ranks.data(), values.data(), ranks.size(), count, sum};
                both(b, "summary", [&](mexpo_buffer_t *buf) {
                    return mexpo_emit_summary_labels(buf, name.c_str(), pairs, labels.size(), &q);
                });
                for (std::size_t i = 0; i < ranks.size(); ++i) {
                    ordered_json quantile = labels.json();
                    quantile["quantile"] = number_text(ranks[i]);
                    samples.push_back({{"name", base}, {"labels", quantile}, {"value", value_json(values[i])}});
                }
                samples.push_back({{"name", base + "_sum"}, {"labels", labels.json()}, {"value", value_json(sum)}});
                samples.push_back({{"name", base + "_count"}, {"labels", labels.json()}, {"value", count}});
                break;
            }
            case kKinds:
                break;
        }
    }
    families->push_back(family);
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: openmetrics_gen SEED FAMILIES SERIES_PER_FAMILY OUT\n");
        return 2;
    }
    rng.seed(std::strtoull(argv[1], nullptr, 10));
    const long family_count = std::strtol(argv[2], nullptr, 10);
    const int series = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const std::string out = argv[4];
    g_exact = chance(2);
    const unsigned flags = g_exact ? MEXPO_EXACT_VALUES : 0u;
    Buffers b{mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, flags),
              mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, flags)};
    if (b.om == nullptr || b.text == nullptr) {
        std::fprintf(stderr, "openmetrics_gen: %s\n", mexpo_last_error());
        return 1;
    }
    ordered_json families = ordered_json::array();
    for (long f = 0; f < family_count; ++f) write_family(b, static_cast<int>(f), 1 + pick(series), &families);
    both(b, "finish", [](mexpo_buffer_t *buf) { return mexpo_finish(buf); });
    const std::string expect = ordered_json{{"exact_values", g_exact}, {"families", families}}.dump(1);
    bool ok = write_file(out + ".om", std::string(mexpo_buffer_data(b.om), mexpo_buffer_len(b.om))) &&
              write_file(out + ".prom", std::string(mexpo_buffer_data(b.text), mexpo_buffer_len(b.text))) &&
              write_file(out + ".json", expect);
    std::printf("openmetrics_gen: %ld families, %zu + %zu bytes (%s values)\n", family_count, mexpo_buffer_len(b.om),
                mexpo_buffer_len(b.text), g_exact ? "exact" : "14-digit");
    mexpo_buffer_free(b.om);
    mexpo_buffer_free(b.text);
    if (!ok) std::fprintf(stderr, "openmetrics_gen: cannot write %s.*\n", out.c_str());
    return ok ? 0 : 1;
}
