// Sample-value texts one at a time: mexpo's format_sample_value against
// std::to_chars(general, 14), the conversion it replaces where it can, and
// snprintf("%.14g") for scale, over three sets of values. Before timing,
// each contender's texts are checked to be printf's.
//
//   number_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "text/number_text.h"

namespace {

// The sample values of the exposition benchmark's W1: 50 families of
// counters, 50 of gauges that are eighths plus a thousandth.
std::vector<double> w1_values() {
    // These formulas are the ones make_scrape uses for its sample values, so a change to one
    // belongs in the other. For example, f = 2, s = 3 gives the counter 200111, and f = 50, s = 1
    // gives 87 / 8 + 0.001 = 10.876.
    std::vector<double> values;
    for (int f = 0; f < 100; ++f) {
        for (int s = 0; s < 100; ++s) {
            values.push_back(f < 50 ? static_cast<double>(f * 100000 + s * 37)
                                    : static_cast<double>(s * 37 + f) / 8.0 + 0.001);
        }
    }
    return values;
}

// CPU seconds from clock ticks: two decimals.
std::vector<double> two_decimal_values() {
    std::mt19937_64 rng(11);
    std::vector<double> values;
    // The fixed seed gives the same 10000 values on each run, from 0 to 9999999.99.
    for (int i = 0; i < 10000; ++i) values.push_back(static_cast<double>(rng() % 1000000000) / 100);
    return values;
}

// Finite doubles of random bits: every binary exponent equally often.
std::vector<double> random_values() {
    std::mt19937_64 rng(12);
    std::vector<double> values;
    // Counts kept values rather than draws: bit patterns that are infinities or NaNs are dropped,
    // and the set still ends up with 10000.
    while (values.size() < 10000) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
    }
    return values;
}

const std::vector<double> &value_set(int index) {
    // Built on the first call, which main makes through check_texts, so no benchmark pays for it.
    // The order must match kSetNames, the targets in print_summary and the DenseRange arguments.
    static const std::vector<double> sets[] = {w1_values(), two_decimal_values(), random_values()};
    return sets[index];
}
const char *const kSetNames[] = {"w1", "two_decimals", "random"};

std::size_t with_mexpo(double v, char *out) { return mexpo::format_sample_value(v, out); }

std::size_t with_to_chars(double v, char *out) {
    // to_chars writes no terminating NUL, so the length comes from the end pointer it returns.
    return static_cast<std::size_t>(
        std::to_chars(out, out + mexpo::kMaxNumberTextLen, v, std::chars_format::general, 14).ptr - out);
}

std::size_t with_snprintf(double v, char *out) {
    return static_cast<std::size_t>(std::snprintf(out, mexpo::kMaxNumberTextLen, "%.14g", v));
}

// Exits at the first text that differs, showing the value with 17 digits so that the exact double
// can be recovered. The text is compared through its returned length, as a contender need not end
// it with a NUL.
void check_texts(std::size_t (*format)(double, char *), const char *name) {
    for (int set = 0; set < 3; ++set) {
        for (double v : value_set(set)) {
            char got[mexpo::kMaxNumberTextLen], expected[64];
            std::size_t len = format(v, got);
            std::snprintf(expected, sizeof expected, "%.14g", v);
            if (std::string(got, len) != expected) {
                std::fprintf(stderr, "%s prints %.17g as %.*s, printf as %s\n", name, v, static_cast<int>(len), got,
                             expected);
                std::exit(1);
            }
        }
    }
}

// The contender is a template argument, not a run-time pointer, so each instantiation calls a
// function known at compile time.
template <std::size_t (*Format)(double, char *)>
void time_values(benchmark::State &state) {
    const std::vector<double> &values = value_set(static_cast<int>(state.range(0)));
    state.SetLabel(kSetNames[state.range(0)]);
    char text[mexpo::kMaxNumberTextLen];
    for (auto _ : state) {
        std::size_t total = 0;
        for (double v : values) {
            total += Format(v, text);
            // Makes the compiler treat the text as used; without it the writes into the buffer
            // could be dropped.
            benchmark::DoNotOptimize(text);
        }
        benchmark::DoNotOptimize(total);
    }
    // The rate is values times iterations over time, and kInvert turns it into seconds per value:
    // 10000 values in 0.2 ms give 2e-8, which the reporter scales to 20 ns.
    state.counters["ns_per_value"] = benchmark::Counter(
        static_cast<double>(values.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void mexpo_format(benchmark::State &state) { time_values<with_mexpo>(state); }
void to_chars_14(benchmark::State &state) { time_values<with_to_chars>(state); }
void snprintf_14g(benchmark::State &state) { time_values<with_snprintf>(state); }

// Registered as mexpo_format/0 to mexpo_format/2; print_summary looks results up by these names,
// so renaming a benchmark function means changing it there too.
BENCHMARK(mexpo_format)->DenseRange(0, 2);
BENCHMARK(to_chars_14)->DenseRange(0, 2);
BENCHMARK(snprintf_14g)->DenseRange(0, 2);

// ---- Summary: medians, ratios and targets ----------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions keep the median; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto ns = run.counters.find("ns_per_value");
            if (ns == run.counters.end()) continue;
            // Repetitions share a run name, without the aggregate's suffix, so the median,
            // reported after them, overwrites their entries.
            ns_per_value_[run.run_name.str()] = ns->second.value * 1e9;
        }
    }

    void print_summary() const {
        std::printf("\nns per value   %10s %10s %10s %8s %8s\n", "mexpo", "to_chars", "snprintf", "ratio", "target");
        // Highest accepted mexpo to to_chars time ratio per set: 20 ns against 50 ns is 0.4, which
        // meets 0.5. On random values mexpo may be up to 5% slower.
        const double targets[] = {0.5, 0.5, 1.05};
        for (int set = 0; set < 3; ++set) {
            std::string arg = "/" + std::to_string(set);
            auto mexpo = ns_per_value_.find("mexpo_format" + arg), to_chars = ns_per_value_.find("to_chars_14" + arg),
                 printf = ns_per_value_.find("snprintf_14g" + arg);
            if (mexpo == ns_per_value_.end() || to_chars == ns_per_value_.end()) continue;  // filtered out
            double ratio = mexpo->second / to_chars->second;
            std::printf("%-14s %10.1f %10.1f %10.1f %8.3f %8.2f  %s\n", kSetNames[set], mexpo->second,
                        to_chars->second, printf == ns_per_value_.end() ? 0.0 : printf->second, ratio, targets[set],
                        ratio <= targets[set] ? "met" : "NOT met");
        }
    }

private:
    std::map<std::string, double> ns_per_value_;
};

}  // namespace

int main(int argc, char **argv) {
    // Comes before any timing: a mismatch ends the program here with status 1.
    check_texts(with_mexpo, "format_sample_value");
    check_texts(with_to_chars, "to_chars");
    std::printf("texts checked: format_sample_value and to_chars print every value as printf does\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
