// Exposition writers side by side: mexpo, prometheus-cpp, a hand-written
// snprintf writer, and two floors (memcpy of the finished text, to_chars of
// the values alone). Before timing, every contender's text is checked to
// be byte-identical to mexpo's (prometheus-cpp's numbers re-spelled).
//
//   exposition_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "mexpo.h"

namespace {

// ---- Workloads ----------------------------------------------------------------

struct Series {
    std::string labels_json;  // what mexpo is given
    std::string label_block;  // pre-joined, pre-escaped, sorted: what snprintf is given
    std::map<std::string, std::string> labels;  // what prometheus-cpp is given
    double value;
};

struct Family {
    std::string name, help;
    bool counter;
    std::vector<Series> series;
};

// W1: 100 families x 100 series, labels instance/job/cpu, HELP and TYPE each.
std::vector<Family> make_scrape() {
    std::vector<Family> families;
    for (int f = 0; f < 100; ++f) {
        Family family;
        family.counter = f < 50;  // prometheus-cpp collects counters before gauges
        family.name = "bench_family_" + std::to_string(f) + (family.counter ? "_total" : "");
        family.help = "Help text of family " + std::to_string(f) + ".";
        for (int s = 0; s < 100; ++s) {
            Series series;
            char instance[32];
            std::snprintf(instance, sizeof instance, "host-%02d:9100", s % 20);
            std::string cpu = std::to_string(s);
            series.labels = {{"instance", instance}, {"job", "node"}, {"cpu", cpu}};
            series.labels_json = std::string("{\"instance\":\"") + instance +
                                 "\",\"job\":\"node\",\"cpu\":\"" + cpu + "\"}";
            series.label_block = "cpu=\"" + cpu + "\",instance=\"" + instance + "\",job=\"node\"";
            series.value = family.counter ? static_cast<double>(f * 100000 + s * 37)
                                          : static_cast<double>(s * 37 + f) / 8.0 + 0.001;
            family.series.push_back(std::move(series));
        }
        families.push_back(std::move(family));
    }
    return families;
}

std::size_t lines_of(const std::vector<Family> &families) {
    std::size_t lines = 0;
    for (const auto &f : families) lines += 2 + f.series.size();
    return lines;
}

// W2: unlabelled samples with timestamps.
struct PlainSample {
    std::string name;
    double value;
    std::int64_t timestamp_ms;
};

std::vector<PlainSample> make_plain() {
    std::vector<PlainSample> samples;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; ++i) {
        double value = i % 2 ? static_cast<double>(rng() % 100000000)
                             : static_cast<double>(rng() % 10000000) / 1000.0;
        samples.push_back({"bench_plain_" + std::to_string(i % 100) + "_seconds", value,
                           1700000000000 + i});
    }
    return samples;
}

// W3: one sample with k labels of 16-byte values, every fourth with
// characters that need escaping, names in shuffled order.
std::string make_wide_labels(int k) {
    std::vector<int> order(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(k)));
    std::string json = "{";
    for (int i : order) {
        char name[32];
        std::snprintf(name, sizeof name, "label_%02d", i);
        std::string value = i % 4 == 3 ? "v\\\"al\\\\ue-0123" : "value-0123456789";  // 16 bytes decoded
        json += (json.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":\"" + value + "\"";
    }
    return json + "}";
}

// ---- Contenders -----------------------------------------------------------------

void mexpo_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families) {
    mexpo_buffer_reset(buf);
    for (const auto &f : families) {
        mexpo_emit_help(buf, f.name.c_str(), f.help.c_str());
        mexpo_emit_type(buf, f.name.c_str(), f.counter ? MEXPO_METRIC_COUNTER : MEXPO_METRIC_GAUGE);
        for (const auto &s : f.series) mexpo_emit_sample(buf, f.name.c_str(), s.labels_json.c_str(), s.value, 0);
    }
}

// A C exporter's hand-written writer: snprintf into a growing buffer.
struct CBuffer {
    char *data = nullptr;
    std::size_t len = 0, cap = 0;
    ~CBuffer() { std::free(data); }
    char *room(std::size_t n) {
        if (len + n > cap) {
            cap = std::max(cap * 2, len + n);
            data = static_cast<char *>(std::realloc(data, cap));
        }
        return data + len;
    }
};

#define C_PRINTF(buf, ...)                                                            \
    do {                                                                              \
        std::size_t avail = 512;                                                      \
        int n = std::snprintf((buf).room(avail), avail, __VA_ARGS__);                 \
        if (n >= static_cast<int>(avail)) {                                           \
            avail = static_cast<std::size_t>(n) + 1;                                  \
            n = std::snprintf((buf).room(avail), avail, __VA_ARGS__);                 \
        }                                                                             \
        (buf).len += static_cast<std::size_t>(n);                                     \
    } while (0)

void snprintf_scrape(CBuffer &buf, const std::vector<Family> &families) {
    buf.len = 0;
    for (const auto &f : families) {
        C_PRINTF(buf, "# HELP %s %s\n", f.name.c_str(), f.help.c_str());
        C_PRINTF(buf, "# TYPE %s %s\n", f.name.c_str(), f.counter ? "counter" : "gauge");
        for (const auto &s : f.series) C_PRINTF(buf, "%s{%s} %.14g\n", f.name.c_str(), s.label_block.c_str(), s.value);
    }
}

void snprintf_plain(CBuffer &buf, const std::vector<PlainSample> &samples) {
    buf.len = 0;
    for (const auto &s : samples) C_PRINTF(buf, "%s %.14g %lld\n", s.name.c_str(), s.value, static_cast<long long>(s.timestamp_ms));
}

struct PrometheusCpp {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    explicit PrometheusCpp(const std::vector<Family> &families) {
        for (const auto &f : families) {
            if (f.counter) {
                auto &family = prometheus::BuildCounter().Name(f.name).Help(f.help).Register(*registry);
                for (const auto &s : f.series) family.Add(s.labels).Increment(s.value);
            } else {
                auto &family = prometheus::BuildGauge().Name(f.name).Help(f.help).Register(*registry);
                for (const auto &s : f.series) family.Add(s.labels).Set(s.value);
            }
        }
    }
    std::string scrape() const { return prometheus::TextSerializer().Serialize(registry->Collect()); }
};

// prometheus-cpp spells numbers its own way; re-spell each sample value with
// %.14g so the texts can be compared byte for byte.
std::string respell_numbers(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line[0] != '#') {
            std::size_t space = line.rfind(' ');
            char value[64];
            std::snprintf(value, sizeof value, "%.14g", std::strtod(line.c_str() + space + 1, nullptr));
            line = line.substr(0, space + 1) + value;
        }
        out += line + "\n";
    }
    return out;
}

// ---- Shared state and checks ---------------------------------------------------

// prometheus-cpp keeps a family's series in a hash map, so it writes them in
// an order of its own. Put the series in that order for every contender, so
// the texts can be compared as they are.
const PrometheusCpp &prometheus_cpp() {
    static const PrometheusCpp instance(make_scrape());
    return instance;
}

std::vector<Family> in_prometheus_cpp_order(std::vector<Family> families) {
    std::string text = prometheus_cpp().scrape();
    for (auto &f : families) {
        std::vector<std::pair<std::size_t, std::size_t>> position;  // (place in text, series)
        for (std::size_t i = 0; i < f.series.size(); ++i) {
            position.emplace_back(text.find("\n" + f.name + "{" + f.series[i].label_block + "}"), i);
        }
        std::sort(position.begin(), position.end());
        std::vector<Series> ordered;
        for (const auto &p : position) ordered.push_back(std::move(f.series[p.second]));
        f.series = std::move(ordered);
    }
    return families;
}

const std::vector<Family> &scrape_data() {
    static const std::vector<Family> data = in_prometheus_cpp_order(make_scrape());
    return data;
}
const std::vector<PlainSample> &plain_data() {
    static const std::vector<PlainSample> data = make_plain();
    return data;
}

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "output check failed: %s\n", what);
        std::exit(1);
    }
}

void check_outputs_identical() {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());
    std::string mexpo_text(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    CBuffer c;
    snprintf_scrape(c, scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 mexpo vs snprintf");
    std::string prom_text = respell_numbers(prometheus_cpp().scrape());
    if (mexpo_text != prom_text) {
        std::size_t at = std::mismatch(mexpo_text.begin(), mexpo_text.end(), prom_text.begin()).first - mexpo_text.begin();
        std::fprintf(stderr, "first difference at byte %zu:\n  mexpo: %.80s\n  prometheus-cpp: %.80s\n", at,
                     mexpo_text.c_str() + at, prom_text.c_str() + std::min(at, prom_text.size()));
    }
    require(mexpo_text == prom_text, "W1 mexpo vs prometheus-cpp");

    mexpo_buffer_reset(buf);
    for (const auto &s : plain_data()) mexpo_emit_sample(buf, s.name.c_str(), nullptr, s.value, s.timestamp_ms);
    snprintf_plain(c, plain_data());
    require(std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)) == std::string(c.data, c.len),
            "W2 mexpo vs snprintf");
    for (int k : {1, 4, 16, 64}) {
        mexpo_buffer_reset(buf);
        require(mexpo_emit_sample(buf, "wide", make_wide_labels(k).c_str(), 1, 0) == 0, "W3 accepted");
    }
    mexpo_buffer_free(buf);
}

void report_lines(benchmark::State &state, std::size_t lines_per_iteration, long allocations) {
    auto lines = static_cast<double>(lines_per_iteration);
    state.counters["ns_per_line"] =
        benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / (lines * static_cast<double>(state.iterations()));
}

// ---- Benchmarks -------------------------------------------------------------------

void W1_mexpo(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());  // grow once, as a long-running exporter has
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_scrape(buf, scrape_data());
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
    mexpo_buffer_free(buf);
}

void W1_prometheus_cpp(benchmark::State &state) {
    const PrometheusCpp &prom = prometheus_cpp();
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        std::string text = prom.scrape();
        benchmark::DoNotOptimize(text.data());
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
}

// Times a snprintf writer over data, its buffer grown once beforehand.
template <typename Data>
void time_snprintf_writer(benchmark::State &state, void (*write)(CBuffer &, const Data &), const Data &data,
                          std::size_t lines) {
    CBuffer buf;
    write(buf, data);
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        write(buf, data);
        benchmark::DoNotOptimize(buf.data);
    }
    report_lines(state, lines, allocations.count());
}

void W1_snprintf(benchmark::State &state) {
    time_snprintf_writer(state, snprintf_scrape, scrape_data(), lines_of(scrape_data()));
}

void W1_floor_memcpy(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());
    std::string out(buf->len, '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), buf->data, buf->len);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report_lines(state, lines_of(scrape_data()), 0);
    mexpo_buffer_free(buf);
}

void W1_floor_to_chars(benchmark::State &state) {
    char text[64];
    for (auto _ : state) {
        for (const auto &f : scrape_data()) {
            for (const auto &s : f.series) {
                auto r = std::to_chars(text, text + sizeof text, s.value, std::chars_format::general, 14);
                benchmark::DoNotOptimize(r.ptr);
            }
        }
    }
    report_lines(state, lines_of(scrape_data()), 0);
}

void W2_mexpo(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(1 << 20);
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_buffer_reset(buf);
        for (const auto &s : plain_data()) mexpo_emit_sample(buf, s.name.c_str(), nullptr, s.value, s.timestamp_ms);
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, plain_data().size(), allocations.count());
    mexpo_buffer_free(buf);
}

void W2_snprintf(benchmark::State &state) {
    time_snprintf_writer(state, snprintf_plain, plain_data(), plain_data().size());
}

void W3_mexpo(benchmark::State &state) {
    std::string labels = make_wide_labels(static_cast<int>(state.range(0)));
    mexpo_buffer_t *buf = mexpo_buffer_create(1 << 16);
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_buffer_reset(buf);
        mexpo_emit_sample(buf, "wide_metric", labels.c_str(), 1, 0);
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, 1, allocations.count());
    mexpo_buffer_free(buf);
}

BENCHMARK(W1_mexpo);
BENCHMARK(W1_prometheus_cpp);
BENCHMARK(W1_snprintf);
BENCHMARK(W1_floor_memcpy);
BENCHMARK(W1_floor_to_chars);
BENCHMARK(W2_mexpo);
BENCHMARK(W2_snprintf);
BENCHMARK(W3_mexpo)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// ---- Summary: medians, ratios and targets ----------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions keep the median; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            auto ns = run.counters.find("ns_per_line");
            auto allocs = run.counters.find("allocs_per_line");
            if (ns == run.counters.end()) continue;
            ns_per_line_[name] = ns->second.value * 1e9;
            allocs_per_line_[name] = allocs->second.value;
        }
    }

    void print_summary() const {
        auto ns = [&](const std::string &name) { return ns_per_line_.at(name); };
        for (const char *needed : {"W1_mexpo", "W1_prometheus_cpp", "W1_snprintf", "W2_mexpo", "W2_snprintf",
                                   "W3_mexpo/1", "W3_mexpo/4", "W3_mexpo/16", "W3_mexpo/64"}) {
            if (ns_per_line_.count(needed) == 0) return;  // a filtered run: no targets to judge
        }
        std::printf("\n%-28s %12s %14s\n", "contender", "ns/line", "allocs/line");
        for (const auto &[name, value] : ns_per_line_) {
            std::printf("%-28s %12.1f %14.4f\n", name.c_str(), value, allocs_per_line_.at(name));
        }
        auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        double w1_prom = ns("W1_mexpo") / ns("W1_prometheus_cpp");
        double w1_c = ns("W1_mexpo") / ns("W1_snprintf");
        double w2_c = ns("W2_mexpo") / ns("W2_snprintf");
        double per_label_4 = (ns("W3_mexpo/4") - ns("W3_mexpo/1")) / 3;
        double per_label_64 = (ns("W3_mexpo/64") - ns("W3_mexpo/16")) / 48;
        std::printf("\ntargets\n");
        std::printf("  W1 mexpo / prometheus-cpp   %6.3f  (<= 0.2)  %s\n", w1_prom, verdict(w1_prom <= 0.2));
        std::printf("  W1 mexpo / snprintf         %6.3f  (<= 0.6)  %s\n", w1_c, verdict(w1_c <= 0.6));
        std::printf("  W2 mexpo / snprintf         %6.3f  (<= 0.4)  %s\n", w2_c, verdict(w2_c <= 0.4));
        std::printf("  W3 ns per extra label: %.1f at k=4, %.1f at k=64, ratio %.2f (<= 1.5)  %s\n",
                    per_label_4, per_label_64, per_label_64 / per_label_4,
                    verdict(per_label_64 / per_label_4 <= 1.5));
        double w2_allocs = allocs_per_line_.at("W2_mexpo");
        double w3_allocs = allocs_per_line_.at("W3_mexpo/16");
        std::printf("  allocations: unlabelled %.4f/line (0), 16 labels %.4f/line (<= 1)  %s\n",
                    w2_allocs, w3_allocs, verdict(w2_allocs == 0 && w3_allocs <= 1));
    }

private:
    std::map<std::string, double> ns_per_line_, allocs_per_line_;
};

}  // namespace

int main(int argc, char **argv) {
    check_outputs_identical();
    std::printf("outputs checked: mexpo, snprintf and prometheus-cpp texts are identical\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
