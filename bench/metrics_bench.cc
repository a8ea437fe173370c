// The metric objects against their targets and against prometheus-cpp:
// updates alone and from 16 threads on one child, child lookups, scrapes
// of a registry against writing the same prepared series by hand, scrape
// time per child from 1e3 to 1e6 children, and memory per child. Times of
// threaded runs are aggregate: wall time over all threads' operations.
// The Go client's figures come from bench/peers (scripts/run-bench.sh runs
// both and prints them side by side).
//
//   metrics_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#ifndef MEXPO_BENCH_PROMETHEUS_CPP
// Zero leaves out the P_ benchmarks, their fixture and their part of the summary, so the file
// builds without prometheus-cpp's headers. A build that has the library defines the macro as
// nonzero.
#define MEXPO_BENCH_PROMETHEUS_CPP 0
#endif
#if MEXPO_BENCH_PROMETHEUS_CPP
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#endif

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "mexpo.h"
#include "mexpo_metrics.h"

namespace {

// Besides setting the threaded runs, this sizes LookupFixture::paths at 64 per thread. The summary
// spells its lookup names with a literal "threads:16", so a new value here needs those strings
// changed as well, or their rows read "not run" or vanish.
constexpr int kThreads = 16;

// Being noreturn, it lets callers go on using a handle after the failed branch. The message
// carries mexpo_last_error(), so call it directly after the failing library call, before another
// call can replace the text.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "metrics_bench: %s: %s\n", what, mexpo_last_error());
    std::exit(1);
}

// Observed values, spread over the default buckets (and beyond).
const std::vector<double> &observations() {
    // A function-local static is built once even when 16 benchmark threads arrive together. The
    // fixed seed gives each run of the program the same values. The size is a power of two, so
    // callers wrap an index with & 4095 instead of a division inside the timed loop.
    static const std::vector<double> values = [] {
        std::vector<double> v(4096);
        std::mt19937_64 rng(7);
        std::lognormal_distribution<double> d(-2.5, 1.5);
        for (double &x : v) x = d(rng);
        return v;
    }();
    return values;
}

// The descriptor holds the caller's pointers and copies nothing, so the name and the label array
// must outlive its use. The help text is also typed out in the hand-written scrapes; the two have
// to stay identical, because check_outputs_identical compares the help lines byte for byte.
mexpo_family_desc_t desc_of(const char *name, const char *const *labels, std::size_t n) {
    mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
    desc.name = name;
    desc.help = "Benchmark family.";
    desc.label_names = labels;
    desc.label_count = n;
    return desc;
}

// Label values are passed by position, so every child lookup gives method, path, code in this
// order. The hand-written series list their pairs sorted by label name instead (code, method,
// path).
const char *const kLabels3[] = {"method", "path", "code"};

// ---- Updates ------------------------------------------------------------------------

struct UpdateFixture {
    // The default member initializer runs before the constructor body, which already registers
    // families in this registry.
    mexpo_registry_t *registry = mexpo_registry_create();
    mexpo_counter_t *counter;
    mexpo_observer_t *classic;
    // Stays null when the native family cannot be registered. That is not fatal, unlike a missing
    // counter or classic child: M_observe_native then skips itself and print_fixed_time_rates
    // leaves out the row.
    mexpo_observer_t *native = nullptr;
    UpdateFixture() {
        mexpo_family_desc_t c = desc_of("bench_requests_total", kLabels3, 3);
        mexpo_family_t *cf = mexpo_register_counter(registry, &c);
        const char *values[] = {"get", "/api/v1/users", "200"};
        counter = mexpo_counter_child(cf, values, 3);
        size_t n;
        const double *bounds = mexpo_default_buckets(&n);
        mexpo_family_desc_t h = desc_of("bench_latency_seconds", kLabels3, 3);
        mexpo_family_t *hf = mexpo_register_histogram(registry, &h, bounds, n);
        classic = mexpo_observer_child(hf, values, 3);
        if (counter == nullptr || classic == nullptr) die("update fixture");
        mexpo_family_desc_t nh = desc_of("bench_native_seconds", kLabels3, 3);
        mexpo_native_options_t options = MEXPO_NATIVE_OPTIONS_INIT;
        if (mexpo_family_t *nf = mexpo_register_native_histogram(registry, &nh, &options, nullptr, 0))
            native = mexpo_observer_child(nf, values, 3);
    }
};

UpdateFixture &updates() {
    // Built on first use, outside the timed loops, by whichever thread comes first; the language
    // makes the other threads wait until the constructor has finished.
    static UpdateFixture f;
    return f;
}

void M_counter_inc(benchmark::State &state) {
    mexpo_counter_t *c = updates().counter;
    for (auto _ : state) mexpo_counter_inc(c);
}
// Google Benchmark builds run names from these settings, here "M_counter_inc/real_time/threads:1"
// and the same with 16. SummaryReporter finds its figures by those exact strings, so dropping
// UseRealTime or Threads makes the rows read "not run".
BENCHMARK(M_counter_inc)->Threads(1)->Threads(kThreads)->UseRealTime();

void M_observe_classic(benchmark::State &state) {
    mexpo_observer_t *o = updates().classic;
    const std::vector<double> &v = observations();
    // Each thread starts 97 values further on, so the threads do not walk through the same values
    // in step: thread 0 starts at index 0, thread 1 at 97 and thread 15 at 1455. The mask below
    // wraps all of them within the 4096 values.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        mexpo_observe(o, v[i & 4095]);
        ++i;
    }
}
BENCHMARK(M_observe_classic)->Threads(1)->Threads(kThreads)->UseRealTime();

void M_observe_native(benchmark::State &state) {
    mexpo_observer_t *o = updates().native;
    if (o == nullptr) {
        // A skipped run arrives at the reporter with its error flag set and is not stored, so the
        // summary prints "not run" for the native target.
        state.SkipWithError("native histograms not in this build");
        return;
    }
    const std::vector<double> &v = observations();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        mexpo_observe(o, v[i & 4095]);
        ++i;
    }
}
BENCHMARK(M_observe_native)->Threads(1)->Threads(kThreads)->UseRealTime();

// ---- Lookups ---------------------------------------------------------------------------

struct LookupFixture {
    mexpo_registry_t *registry = mexpo_registry_create();
    mexpo_family_t *family;
    std::vector<std::string> paths;
    LookupFixture() {
        mexpo_family_desc_t c = desc_of("bench_lookups_total", kLabels3, 3);
        family = mexpo_register_counter(registry, &c);
        if (family == nullptr) die("lookup fixture");
        // 64 paths for each of 16 threads make 1024. Thread t owns indices t * 64 to t * 64 + 63,
        // so the last thread ends at 960 + 63 = 1023, the last element. A benchmark with more than
        // kThreads threads would read past the end.
        for (int i = 0; i < 64 * kThreads; ++i) paths.push_back("/api/v1/items/" + std::to_string(i));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const char *values[] = {"get", paths[i].c_str(), "200"};
            // Releasing gives back only the caller's handle; the child stays in its family. The
            // scrape fixtures rely on the same rule, since they release each child and still
            // expect it in the output.
            mexpo_counter_release(mexpo_counter_child(family, values, 3));
        }
    }
};

LookupFixture &lookups() {
    static LookupFixture f;
    return f;
}

// Every thread looks up the same child, and releases it.
void M_lookup_same(benchmark::State &state) {
    mexpo_family_t *f = lookups().family;
    // No fixture path has this value, so the very first lookup creates the child and the later
    // ones find it.
    const char *values[] = {"get", "/api/v1/users", "200"};
    for (auto _ : state) {
        mexpo_counter_t *c = mexpo_counter_child(f, values, 3);
        // Keeps the looked-up pointer observable, so the compiler cannot treat the lookup's result
        // as unused.
        benchmark::DoNotOptimize(c);
        mexpo_counter_release(c);
    }
}
BENCHMARK(M_lookup_same)->Threads(1)->Threads(kThreads)->UseRealTime();

// Every thread looks up its own 64 children in turn, and releases them.
void M_lookup_distinct(benchmark::State &state) {
    LookupFixture &fx = lookups();
    const std::size_t base = static_cast<std::size_t>(state.thread_index()) * 64;
    std::size_t i = 0;
    for (auto _ : state) {
        // The low six bits of i cycle through the thread's own 64 paths: with base 128 the indices
        // run from 128 to 191 and start again. Filling the three pointers happens inside the loop
        // and so is part of the measured time.
        const char *values[] = {"get", fx.paths[base + (i++ & 63)].c_str(), "200"};
        mexpo_counter_t *c = mexpo_counter_child(fx.family, values, 3);
        benchmark::DoNotOptimize(c);
        mexpo_counter_release(c);
    }
}
BENCHMARK(M_lookup_distinct)->Threads(1)->Threads(8)->Threads(15)->Threads(kThreads)->UseRealTime();


// ---- prometheus-cpp ------------------------------------------------------------------------

#if MEXPO_BENCH_PROMETHEUS_CPP
struct PromFixture {
    // Members are initialized in declaration order, and each one below uses an earlier one: the
    // families register in the registry and the children are added to the families. Reordering
    // them would bind a reference through an object not yet constructed.
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter> &counters =
        prometheus::BuildCounter().Name("bench_requests_total").Help("Benchmark family.").Register(registry);
    prometheus::Family<prometheus::Histogram> &histograms =
        prometheus::BuildHistogram().Name("bench_latency_seconds").Help("Benchmark family.").Register(registry);
    prometheus::Counter &counter = counters.Add({{"method", "get"}, {"path", "/api/v1/users"}, {"code", "200"}});
    prometheus::Histogram &histogram =
        histograms.Add({{"method", "get"}, {"path", "/api/v1/users"}, {"code", "200"}},
                       prometheus::Histogram::BucketBoundaries{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10});
};

PromFixture &prom() {
    static PromFixture f;
    return f;
}

void P_counter_inc(benchmark::State &state) {
    prometheus::Counter &c = prom().counter;
    for (auto _ : state) c.Increment();
}
BENCHMARK(P_counter_inc)->Threads(1)->Threads(kThreads)->UseRealTime();

void P_observe_classic(benchmark::State &state) {
    prometheus::Histogram &h = prom().histogram;
    const std::vector<double> &v = observations();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        h.Observe(v[i & 4095]);
        ++i;
    }
}
BENCHMARK(P_observe_classic)->Threads(1)->Threads(kThreads)->UseRealTime();

// Family::Add with the labels of an existing child returns it.
void P_lookup_same(benchmark::State &state) {
    auto &f = prom().counters;
    for (auto _ : state) {
        // The label map is built from the literals in each iteration, so its strings and nodes are
        // part of the measured lookup, just as filling the value array is in M_lookup_same.
        prometheus::Counter &c = f.Add({{"method", "get"}, {"path", "/api/v1/users"}, {"code", "200"}});
        benchmark::DoNotOptimize(&c);
    }
}
BENCHMARK(P_lookup_same)->Threads(1)->Threads(kThreads)->UseRealTime();
#endif

// ---- Scrapes -------------------------------------------------------------------------------

const char *const kFormatNames[] = {"text", "openmetrics", "protobuf"};

// n counter children of 3 labels, as a registry and as the same prepared
// series written by hand.
struct CounterScrape {
    mexpo_registry_t *registry = mexpo_registry_create();
    std::vector<mexpo_series_t *> series;
    std::vector<double> values;
    explicit CounterScrape(std::size_t n) {
        mexpo_family_desc_t desc = desc_of("bench_scrape_total", kLabels3, 3);
        mexpo_family_t *f = mexpo_register_counter(registry, &desc);
        if (f == nullptr) die("counter scrape");
        std::vector<std::string> keys;
        // Starting at 1000000 gives every key seven digits, up to 1999999 for the largest family
        // of a million. Byte order then equals numeric order; with plain numbers "10" would sort
        // before "9" and the two outputs would differ in order.
        for (std::size_t i = 0; i < n; ++i) keys.push_back(std::to_string(1000000 + i));
        // In the registry's order: values in byte order, as the hand writer
        // writes them.
        for (std::size_t i = 0; i < n; ++i) {
            std::string path = "/api/v1/items/" + keys[i];
            const char *values3[] = {"get", path.c_str(), "200"};
            mexpo_counter_t *c = mexpo_counter_child(f, values3, 3);
            if (c == nullptr) die("counter child");
            mexpo_counter_add_int(c, i * 7);
            mexpo_counter_release(c);
            // Sorted by label name, unlike the values passed to the registry above. The prepared
            // text has to show the labels in the order in which the registry writes them.
            mexpo_label_t pairs[] = {{"code", "200"}, {"method", "get"}, {"path", path.c_str()}};
            series.push_back(mexpo_series_create("bench_scrape_total", pairs, 3));
            values.push_back(static_cast<double>(i * 7));
        }
        // The first scrape sorts the new children into the family's order:
        // done here, not timed.
        mexpo_buffer_t *b = mexpo_buffer_create(0);
        if (mexpo_registry_write(registry, b) != 0) die("first scrape");
        mexpo_buffer_free(b);
    }
};

// Keeps one fixture per size until the program ends. Google Benchmark may call a benchmark
// function several times while it looks for an iteration count, and several benchmarks share a
// size, so without the map a million children would be built again and again.
CounterScrape &counter_scrape(std::size_t n) {
    static std::map<std::size_t, std::unique_ptr<CounterScrape>> made;
    // operator[] inserts an empty pointer for a new size, which the next line fills. The returned
    // reference stays valid when other sizes are added, since the fixture lives behind its own
    // pointer.
    auto &slot = made[n];
    if (!slot) slot = std::make_unique<CounterScrape>(n);
    return *slot;
}

// A format, or 3: a line buffer (mexpo_buffer_create), which tracks no
// families.
mexpo_buffer_t *buffer_for(std::int64_t format) {
    return format == 3 ? mexpo_buffer_create(1 << 20)
                       : mexpo_buffer_create_format(1 << 20, static_cast<mexpo_format_t>(format), 0);
}

// Shared body of the registry scrapes. Argument 0 of the benchmark picks the buffer kind; children
// must be the number of children in the registry, because it only serves to scale the reported
// time and is not checked.
void scrape_registry(benchmark::State &state, mexpo_registry_t *registry, std::size_t children) {
    mexpo_buffer_t *b = buffer_for(state.range(0));
    for (auto _ : state) {
        // The same buffer is emptied and reused, so the iterations do not each pay for creating
        // one.
        mexpo_buffer_reset(b);
        if (mexpo_registry_write(registry, b) != 0 || mexpo_finish(b) != 0) die("scrape");
        benchmark::DoNotOptimize(b->data);
    }
    // Value 3 has to be tested first, since kFormatNames has only the entries 0 to 2.
    state.SetLabel(state.range(0) == 3 ? "line buffer" : kFormatNames[state.range(0)]);
    // An iteration-invariant rate is children times iterations per second, and the inversion turns
    // it into seconds per child. With 10000 children and 1 ms per scrape the rate is 1e7 per
    // second, stored as 1e-7. Despite the counter's name the value is in seconds; ReportRuns
    // multiplies it by 1e9 to get 100 ns.
    state.counters["ns_per_child"] =
        benchmark::Counter(static_cast<double>(children), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
    mexpo_buffer_free(b);
}

void S_counters_registry(benchmark::State &state) {
    CounterScrape &s = counter_scrape(10000);
    scrape_registry(state, s.registry, 10000);
}
BENCHMARK(S_counters_registry)->DenseRange(0, 2)->UseRealTime();

// The yardstick for S_counters_registry: the same fixture, format and finishing call, with the
// loop over the series written out here. The summary divides the registry's time by this one and
// expects at most 1.2.
void S_counters_hand(benchmark::State &state) {
    CounterScrape &s = counter_scrape(10000);
    auto format = static_cast<mexpo_format_t>(state.range(0));
    mexpo_buffer_t *b = mexpo_buffer_create_format(1 << 20, format, 0);
    for (auto _ : state) {
        mexpo_buffer_reset(b);
        if (mexpo_emit_help(b, "bench_scrape_total", "Benchmark family.") != 0 ||
            mexpo_emit_type(b, "bench_scrape_total", MEXPO_METRIC_COUNTER) != 0)
            die("hand");
        for (std::size_t i = 0; i < s.series.size(); ++i) {
            if (mexpo_emit_series(b, s.series[i], s.values[i], 0) != 0) die("hand series");
        }
        if (mexpo_finish(b) != 0) die("hand finish");
        benchmark::DoNotOptimize(b->data);
    }
    state.SetLabel(kFormatNames[state.range(0)]);
    state.counters["ns_per_child"] = benchmark::Counter(
        10000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    mexpo_buffer_free(b);
}
BENCHMARK(S_counters_hand)->DenseRange(0, 2)->UseRealTime();

// Scrape time per child as the family grows.
void S_counters_scale(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(1));
    CounterScrape &s = counter_scrape(n);
    scrape_registry(state, s.registry, n);
}
// The first argument is the buffer kind for buffer_for, the second the number of children, giving
// names such as "S_counters_scale/0/1000/real_time". print_summary rebuilds these names from its
// own lists of sizes, so a size added here also has to be added there.
BENCHMARK(S_counters_scale)
    ->ArgsProduct({{0, 3}, {1000, 10000, 100000, 1000000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same series written by hand, at the same sizes: what the memory
// hierarchy costs any writer of that many series.
void S_hand_scale(benchmark::State &state) {
    std::size_t n = static_cast<std::size_t>(state.range(1));
    CounterScrape &s = counter_scrape(n);
    mexpo_buffer_t *b = buffer_for(state.range(0));
    for (auto _ : state) {
        mexpo_buffer_reset(b);
        mexpo_emit_help(b, "bench_scrape_total", "Benchmark family.");
        mexpo_emit_type(b, "bench_scrape_total", MEXPO_METRIC_COUNTER);
        for (std::size_t i = 0; i < n; ++i) mexpo_emit_series(b, s.series[i], s.values[i], 0);
        benchmark::DoNotOptimize(b->data);
    }
    state.counters["ns_per_child"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    mexpo_buffer_free(b);
}
BENCHMARK(S_hand_scale)
    ->ArgsProduct({{0, 3}, {1000, 10000, 100000, 1000000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// n histogram children of the default buckets, and the same histograms
// written by hand with their labels.
struct HistogramScrape {
    mexpo_registry_t *registry = mexpo_registry_create();
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint64_t>> cumulative;
    std::vector<double> sums;
    std::vector<std::uint64_t> counts;
    explicit HistogramScrape(std::size_t n) {
        size_t nb;
        const double *bounds = mexpo_default_buckets(&nb);
        mexpo_family_desc_t desc = desc_of("bench_scrape_seconds", kLabels3, 3);
        mexpo_family_t *f = mexpo_register_histogram(registry, &desc, bounds, nb);
        if (f == nullptr) die("histogram scrape");
        const std::vector<double> &v = observations();
        for (std::size_t i = 0; i < n; ++i) {
            paths.push_back("/api/v1/items/" + std::to_string(1000000 + i));
            const char *values3[] = {"get", paths.back().c_str(), "200"};
            mexpo_observer_t *o = mexpo_observer_child(f, values3, 3);
            if (o == nullptr) die("histogram child");
            std::vector<std::uint64_t> c(nb, 0);
            double sum = 0;
            for (std::size_t k = 0; k < 20; ++k) {
                // Each child takes the next 20 values and wraps at 4096: child 204 starts at 4080
                // and its value for k = 16 is index 0 again.
                double x = v[(i * 20 + k) & 4095];
                mexpo_observe(o, x);
                // Added in the order of observation. Floating-point addition depends on order, and
                // a sum rounded differently could print other digits and fail the byte comparison.
                sum += x;
                // Counts are cumulative: a value adds one to every bucket whose bound is at least
                // as large. With bounds 0.01, 0.1 and 1, the value 0.05 adds 0, 1 and 1. A value
                // above the last bound adds to none of them and shows only in the count of 20.
                for (std::size_t b = 0; b < nb; ++b) c[b] += x <= bounds[b];
            }
            mexpo_observer_release(o);
            cumulative.push_back(c);
            sums.push_back(sum);
            counts.push_back(20);
        }
    }
};

HistogramScrape &histogram_scrape() {
    static HistogramScrape s(1000);
    return s;
}

void S_histograms_registry(benchmark::State &state) { scrape_registry(state, histogram_scrape().registry, 1000); }
BENCHMARK(S_histograms_registry)->DenseRange(0, 2)->UseRealTime();

// The same histograms written by hand with the prepared calls: a series per
// child, bounds prepared once.
void S_histograms_hand(benchmark::State &state) {
    HistogramScrape &s = histogram_scrape();
    size_t nb;
    const double *bounds = mexpo_default_buckets(&nb);
    // Bounds and series are prepared before the loop and freed after it, so only the writing is
    // timed.
    mexpo_bounds_t *prepared = mexpo_bounds_create(bounds, nb);
    std::vector<mexpo_series_t *> series;
    for (const std::string &p : s.paths) {
        mexpo_label_t pairs[] = {{"code", "200"}, {"method", "get"}, {"path", p.c_str()}};
        series.push_back(mexpo_series_create("bench_scrape_seconds", pairs, 3));
    }
    auto format = static_cast<mexpo_format_t>(state.range(0));
    mexpo_buffer_t *b = mexpo_buffer_create_format(1 << 20, format, 0);
    for (auto _ : state) {
        mexpo_buffer_reset(b);
        if (mexpo_emit_help(b, "bench_scrape_seconds", "Benchmark family.") != 0 ||
            mexpo_emit_type(b, "bench_scrape_seconds", MEXPO_METRIC_HISTOGRAM) != 0)
            die("hand");
        for (std::size_t i = 0; i < s.paths.size(); ++i) {
            // The first field, the bounds, is null because the prepared bounds are passed to the
            // call separately. check_outputs_identical fills it in, as the call it uses takes no
            // prepared bounds.
            mexpo_histogram_t h{nullptr, s.cumulative[i].data(), nb, s.counts[i], s.sums[i]};
            if (mexpo_emit_series_histogram(b, series[i], prepared, &h, 0, nullptr) != 0) die("hand histogram");
        }
        if (mexpo_finish(b) != 0) die("hand finish");
        benchmark::DoNotOptimize(b->data);
    }
    state.SetLabel(kFormatNames[state.range(0)]);
    state.counters["ns_per_child"] =
        benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    mexpo_buffer_free(b);
    for (mexpo_series_t *x : series) mexpo_series_free(x);
    mexpo_bounds_free(prepared);
}
BENCHMARK(S_histograms_hand)->DenseRange(0, 2)->UseRealTime();

// ---- The Go client's figures (bench/peers/go_metrics, run by run-bench.sh) --------------

std::map<std::string, double> g_go;  // case -> its first number

// Reads lines that begin with "go_" and stores them without that prefix: "go_counter_inc/threads:1
// 12.5" becomes the key "counter_inc/threads:1" with 12.5. Other lines are passed over, and a
// repeated case keeps its last value. A file that cannot be opened leaves the map empty, which
// only drops the Go figures from the report.
void read_go_results(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char name[256];
        double value;
        // The width 255 leaves room for the terminating zero in name. Both conversions must
        // succeed, so a line without a number stores nothing.
        if (std::sscanf(line, "go_%255s %lf", name, &value) == 2) g_go[name] = value;
    }
    std::fclose(f);
}

// Gives an empty string for an unknown case, so callers can append the result to a row without
// checking whether the Go client ran.
std::string go_figure(const char *key, const char *unit = "ns") {
    auto it = g_go.find(key);
    if (it == g_go.end()) return "";
    char text[96];
    std::snprintf(text, sizeof text, "   Go client: %.2f %s", it->second, unit);
    return text;
}

// ---- Memory ------------------------------------------------------------------------------

std::size_t heap_in_use() {
    malloc_trim(0);
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Bytes per child at rest (after a scrape merged them), less the series
// text, for n children of 3 labels.
struct MemoryFigure {
    double per_child;
    double text;
};

// Measures the heap before and after adding n children to a fresh registry. kind is 0 for a
// counter, 1 for a gauge, 2 for a histogram and 3 for a summary, in the order of the names in
// print_memory; n must be at least 1, as the result is divided by it and the text length is read
// from paths[0].
MemoryFigure memory_per_child(int kind, std::size_t n) {
    mexpo_registry_t *r = mexpo_registry_create();
    mexpo_family_desc_t desc = desc_of("bench_memory_total", kLabels3, 3);
    size_t nb;
    const double *bounds = mexpo_default_buckets(&nb);
    mexpo_family_t *f = kind == 0   ? mexpo_register_counter(r, &desc)
                        : kind == 1 ? mexpo_register_gauge(r, &desc)
                        : kind == 2 ? mexpo_register_histogram(r, &desc, bounds, nb)
                                    : mexpo_register_summary(r, &desc);
    std::vector<std::string> paths;
    // Built before the first reading, so the strings of the benchmark itself are in both readings
    // and cancel out.
    for (std::size_t i = 0; i < n; ++i) paths.push_back("/api/v1/items/" + std::to_string(1000000 + i));
    // The scrape's buffer is made and freed around each scrape, so that
    // only the registry's own memory is measured.
    auto scrape = [r] {
        mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
        if (mexpo_registry_write(r, b) != 0) die("memory scrape");
        mexpo_buffer_free(b);
    };
    // A scrape of the still empty family, so that whatever a first scrape allocates and keeps is
    // already in the first reading and is not charged to the children.
    scrape();
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < n; ++i) {
        const char *values[] = {"get", paths[i].c_str(), "200"};
        switch (kind) {
            case 0: mexpo_counter_release(mexpo_counter_child(f, values, 3)); break;
            case 1: mexpo_gauge_release(mexpo_gauge_child(f, values, 3)); break;
            default: mexpo_observer_release(mexpo_observer_child(f, values, 3)); break;
        }
    }
    // Brings the new children to their resting state before the second reading, which has to come
    // before the registry is freed.
    scrape();
    const std::size_t after = heap_in_use();
    mexpo_registry_free(r);
    // bench_memory_total{code="200",method="get",path="/api/v1/items/1000000"}
    const double text = static_cast<double>(std::strlen("bench_memory_total{code=\"200\",method=\"get\",path=\"\"}") +
                                            paths[0].size());
    return {static_cast<double>(after - before) / static_cast<double>(n), text};
}

void print_memory() {
    static const char *const kinds[] = {"counter", "gauge", "histogram (11 bounds)", "summary"};
    std::printf("\nmemory per child at rest (100000 children, 3 labels; series text %zu bytes)\n",
                static_cast<std::size_t>(memory_per_child(0, 1000).text));
    if (g_go.count("memory_per_counter_child"))
        std::printf("  (the Go client: %.1f bytes per counter child of the same labels)\n", g_go["memory_per_counter_child"]);
    for (int k = 0; k < 4; ++k) {
        MemoryFigure m = memory_per_child(k, 100000);
        // Only the counter has a limit: at most 96 bytes beyond the series text. With 72 bytes of
        // text, a counter child of up to 168 bytes meets it.
        std::printf("  %-22s %7.1f bytes = series text + %.1f%s\n", kinds[k], m.per_child, m.per_child - m.text,
                    k == 0 ? (m.per_child - m.text <= 96 ? "  (<= text + 96) met" : "  (<= text + 96) NOT met") : "");
    }
}

// ---- Summary -------------------------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions, single runs and their aggregates share one run name, and a later
            // entry replaces an earlier one. Only the median is let through among the aggregates,
            // so it ends up as the stored figure; without repetitions the single run is used.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.error_occurred) continue;
            std::string name = run.run_name.str();
            // The adjusted time is in the benchmark's own unit, so it is brought to nanoseconds
            // here: 2.5 from a benchmark reported in milliseconds is stored as 2.5e6.
            ns_[name] = run.GetAdjustedRealTime() *
                        (run.time_unit == benchmark::kMillisecond ? 1e6 : run.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
            auto per_child = run.counters.find("ns_per_child");
            if (per_child != run.counters.end()) per_child_[name] = per_child->second.value * 1e9;
        }
    }

    void print_summary() const {
        std::printf("\ntargets (Google Benchmark; aggregate ns per operation; threads:16 = 16 threads on one child)\n");
        target("counter inc, alone", "M_counter_inc/real_time/threads:1", 3, go_figure("counter_inc/threads:1"));
        target("counter inc, 16 threads", "M_counter_inc/real_time/threads:16", 1, go_figure("counter_inc/threads:16"));
        target("classic observe (11 bounds), alone", "M_observe_classic/real_time/threads:1", 10,
               go_figure("observe_classic/threads:1"));
        target("classic observe, 16 threads", "M_observe_classic/real_time/threads:16", 2,
               go_figure("observe_classic/threads:16"));
        target("native observe, alone", "M_observe_native/real_time/threads:1", 20);
        target("lookup 3 values + release, alone", "M_lookup_same/real_time/threads:1", 40,
               go_figure("lookup_same/threads:1"));
        speedup("lookup, same child, 16 threads", "M_lookup_same/real_time/threads:1",
                "M_lookup_same/real_time/threads:16", go_figure("lookup_same/threads:16"));
        speedup("lookup, distinct children, 16 threads", "M_lookup_distinct/real_time/threads:1",
                "M_lookup_distinct/real_time/threads:16", go_figure("lookup_distinct/threads:16"));
        for (int fmt = 0; fmt < 3; ++fmt) {
            ratio(std::string("10000 counters, ") + kFormatNames[fmt],
                  "S_counters_registry/" + std::to_string(fmt) + "/real_time",
                  "S_counters_hand/" + std::to_string(fmt) + "/real_time",
                  go_figure(("scrape_10000_counters/" + std::string(kFormatNames[fmt])).c_str(), "us"));
        }
        for (int fmt = 0; fmt < 3; ++fmt) {
            ratio(std::string("1000 histograms, ") + kFormatNames[fmt],
                  "S_histograms_registry/" + std::to_string(fmt) + "/real_time",
                  "S_histograms_hand/" + std::to_string(fmt) + "/real_time",
                  go_figure(("scrape_1000_histograms/" + std::string(kFormatNames[fmt])).c_str(), "us"));
        }
        // The limits start beyond any real figure, so the first size found sets both. If no size
        // ran, hi stays 0 and the line about flatness, with its division by lo, is left out.
        double lo = 1e300, hi = 0;
        std::printf("  scrape ns per child (text):");
        for (const char *n : {"1000", "10000", "100000", "1000000"}) {
            auto it = per_child_.find(std::string("S_counters_scale/0/") + n + "/real_time");
            if (it == per_child_.end()) continue;
            std::printf(" %s: %.1f", n, it->second);
            lo = std::min(lo, it->second);
            hi = std::max(hi, it->second);
        }
        if (hi > 0) std::printf("   largest / smallest %.2f (flat: <= 1.5) %s", hi / lo, hi / lo <= 1.5 ? "met" : "NOT met");
        // The keys are the first arguments of the two scale benchmarks: 0 is the text format and 3
        // the line buffer. A size appears only if both the registry and the hand-written run have
        // a figure.
        for (const char *buffer : {"0", "3"}) {
            std::printf("\n  %s: registry / by hand, ns per child:", buffer[0] == '0' ? "text exposition buffer" : "line buffer");
            for (const char *n : {"1000", "10000", "100000", "1000000"}) {
                auto hand = per_child_.find(std::string("S_hand_scale/") + buffer + "/" + n + "/real_time");
                auto ours = per_child_.find(std::string("S_counters_scale/") + buffer + "/" + n + "/real_time");
                if (hand != per_child_.end() && ours != per_child_.end())
                    std::printf("  %s: %.1f / %.1f", n, ours->second, hand->second);
            }
        }
        std::printf("\n");
        if (!g_go.empty()) {
            std::printf("  Go client, ns per child (text):");
            for (const char *n : {"1000", "10000", "100000"}) {
                auto it = g_go.find(std::string("scrape_scale/") + n);
                if (it != g_go.end()) std::printf(" %s: %.1f", n, it->second);
            }
            std::printf("\n");
        }
#if MEXPO_BENCH_PROMETHEUS_CPP
        std::printf("\nprometheus-cpp on the same operations\n");
        for (const char *n : {"P_counter_inc/real_time/threads:1", "P_counter_inc/real_time/threads:16",
                              "P_observe_classic/real_time/threads:1", "P_observe_classic/real_time/threads:16",
                              "P_lookup_same/real_time/threads:1", "P_lookup_same/real_time/threads:16"}) {
            auto it = ns_.find(n);
            if (it != ns_.end()) std::printf("  %-44s %9.2f ns\n", n, it->second);
        }
#endif
    }

    // True only if the single-threaded counter run completed. main uses it to leave out the slow
    // extra measurements when a filter selected other benchmarks.
    bool ran_updates() const { return ns_.count("M_counter_inc/real_time/threads:1") != 0; }

private:
    // One row against an upper limit in nanoseconds. A missing run still gets a row, while speedup
    // and ratio print nothing when either of their runs is missing.
    void target(const char *what, const std::string &name, double limit, const std::string &peer = "") const {
        auto it = ns_.find(name);
        if (it == ns_.end()) {
            std::printf("  %-40s not run\n", what);
            return;
        }
        std::printf("  %-40s %8.2f ns  (<= %g)  %s%s\n", what, it->second, limit, it->second <= limit ? "met" : "NOT met",
                    peer.c_str());
    }
    void speedup(const char *what, const std::string &one, const std::string &many, const std::string &peer = "") const {
        auto a = ns_.find(one), b = ns_.find(many);
        if (a == ns_.end() || b == ns_.end()) return;
        // Both times are aggregate, so their quotient is the gain in throughput: 30 ns alone and
        // 2.5 ns with 16 threads give 12, which meets the 10.
        double x = a->second / b->second;
        std::printf("  %-40s %8.2f x one thread's rate (>= 10)  %s   (%.2f ns aggregate)%s\n", what, x,
                    x >= 10 ? "met" : "NOT met", b->second, peer.c_str());
    }
    void ratio(const std::string &what, const std::string &ours, const std::string &hand,
               const std::string &peer = "") const {
        auto a = ns_.find(ours), b = ns_.find(hand);
        if (a == ns_.end() || b == ns_.end()) return;
        // Time of the registry over time by hand, so 1 means equal cost: 115 us against 100 us
        // gives 1.15 and passes. The stored nanoseconds are divided by 1e3 for printing.
        double x = a->second / b->second;
        std::printf("  %-40s %8.3f x by hand (<= 1.2)  %s   (%.0f vs %.0f us)%s\n", what.c_str(), x,
                    x <= 1.2 ? "met" : "NOT met", a->second / 1e3, b->second / 1e3, peer.c_str());
    }

    std::map<std::string, double> ns_, per_child_;
};

// ---- Aggregate rates over a fixed time ------------------------------------------------
//
// Google Benchmark gives every thread the same number of iterations, so a
// threaded run lasts as long as its slowest thread: with 16 threads on a
// machine of 15 CPUs, two threads share one CPU and the run takes about
// twice its fair time. Here every thread runs for the same time instead,
// and the rate is all threads' operations over that time.

template <typename Op>
double aggregate_ns_per_op(int threads, Op op, double seconds = 0.5) {
    std::atomic<bool> start{false}, stop{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Threads spin until all have been created, so those started first do no work before
            // the clock runs.
            while (!start.load(std::memory_order_acquire)) {
            }
            std::uint64_t i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // The stop flag is read once per 256 operations, which keeps its cost out of an
                // operation of about a nanosecond. A thread may therefore run up to 256 operations
                // past the stop; they are counted in i.
                for (int k = 0; k < 256; ++k) op(t, i++);
            }
            // Each thread counts locally and adds its total once, as a shared counter in the loop
            // would itself be contended. Relaxed order is enough, because join makes the additions
            // visible to the final load.
            total.fetch_add(i, std::memory_order_relaxed);
        });
    }
    auto t0 = std::chrono::steady_clock::now();
    start.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true, std::memory_order_relaxed);
    for (auto &th : pool) th.join();
    // Read after the joins, so the time also covers the operations that finished after the stop.
    // Half a second with 1e9 operations in total gives 0.5 ns per operation.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return elapsed * 1e9 / static_cast<double>(total.load());
}

void print_fixed_time_rates() {
    std::printf("\naggregate rates over a fixed time (0.5 s; ns per operation, all threads together)\n");
    // Runs op with one thread and then with kThreads. A limit or minimum speedup of 0 means that
    // figure is printed without a verdict.
    auto row = [](const char *what, auto op, double limit_alone, double limit_threads, double min_speedup) {
        double one = aggregate_ns_per_op(1, op), many = aggregate_ns_per_op(kThreads, op);
        std::printf("  %-34s 1 thread %7.2f ns%s   16 threads %6.2f ns%s   speedup %5.2f%s\n", what, one,
                    limit_alone > 0 ? (one <= limit_alone ? " met" : " NOT met") : "", many,
                    limit_threads > 0 ? (many <= limit_threads ? " met" : " NOT met") : "", one / many,
                    min_speedup > 0 ? (one / many >= min_speedup ? " (>= 10) met" : " (>= 10) NOT met") : "");
    };
    // The same children as in the benchmarks above, so these rates can be set beside the ones from
    // Google Benchmark.
    mexpo_counter_t *counter = updates().counter;
    row("counter inc", [counter](int, std::uint64_t) { mexpo_counter_inc(counter); }, 3, 1, 0);
    mexpo_observer_t *classic = updates().classic;
    const std::vector<double> &v = observations();
    row("classic observe (11 bounds)",
        [classic, &v](int t, std::uint64_t i) { mexpo_observe(classic, v[(i + static_cast<std::uint64_t>(t) * 97) & 4095]); }, 10, 2,
        0);
    if (mexpo_observer_t *native = updates().native)
        row("native observe",
            [native, &v](int t, std::uint64_t i) { mexpo_observe(native, v[(i + static_cast<std::uint64_t>(t) * 97) & 4095]); }, 20,
            0, 0);
    mexpo_family_t *f = lookups().family;
    row("lookup + release, same child",
        [f](int, std::uint64_t) {
            const char *values[] = {"get", "/api/v1/users", "200"};
            mexpo_counter_release(mexpo_counter_child(f, values, 3));
        },
        40, 0, 10);
    LookupFixture &fx = lookups();
    row("lookup + release, own children",
        [&fx](int t, std::uint64_t i) {
            // The same split as in M_lookup_distinct: 64 paths per thread, so no two threads look
            // up the same child.
            const char *values[] = {"get", fx.paths[static_cast<std::size_t>(t) * 64 + (i & 63)].c_str(), "200"};
            mexpo_counter_release(mexpo_counter_child(fx.family, values, 3));
        },
        40, 0, 10);
}

// The registry writes exactly what the hand-written scrapes write.
void check_outputs_identical() {
    for (int fmt = 0; fmt < 3; ++fmt) {
        auto format = static_cast<mexpo_format_t>(fmt);
        mexpo_buffer_t *ours = mexpo_buffer_create_format(0, format, 0);
        mexpo_buffer_t *hand = mexpo_buffer_create_format(0, format, 0);
        CounterScrape &s = counter_scrape(10000);
        if (mexpo_registry_write(s.registry, ours) != 0) die("check");
        mexpo_emit_help(hand, "bench_scrape_total", "Benchmark family.");
        mexpo_emit_type(hand, "bench_scrape_total", MEXPO_METRIC_COUNTER);
        for (std::size_t i = 0; i < s.series.size(); ++i) mexpo_emit_series(hand, s.series[i], s.values[i], 0);
        // The lengths are compared first, so memcmp never reads past the shorter output.
        bool same = ours->len == hand->len && std::memcmp(ours->data, hand->data, ours->len) == 0;
        mexpo_buffer_reset(ours);
        mexpo_buffer_reset(hand);
        HistogramScrape &h = histogram_scrape();
        if (mexpo_registry_write(h.registry, ours) != 0) die("check");
        size_t nb;
        const double *bounds = mexpo_default_buckets(&nb);
        mexpo_emit_help(hand, "bench_scrape_seconds", "Benchmark family.");
        mexpo_emit_type(hand, "bench_scrape_seconds", MEXPO_METRIC_HISTOGRAM);
        for (std::size_t i = 0; i < h.paths.size(); ++i) {
            mexpo_label_t pairs[] = {{"code", "200"}, {"method", "get"}, {"path", h.paths[i].c_str()}};
            mexpo_histogram_t x{bounds, h.cumulative[i].data(), nb, h.counts[i], h.sums[i]};
            mexpo_emit_histogram_labels(hand, "bench_scrape_seconds", pairs, 3, &x);
        }
        // Keeps the counters' result, so a difference in either family fails the format.
        same = same && ours->len == hand->len && std::memcmp(ours->data, hand->data, ours->len) == 0;
        mexpo_buffer_free(ours);
        mexpo_buffer_free(hand);
        if (!same) {
            std::fprintf(stderr, "metrics_bench: the registry's %s scrape differs from the hand-written one\n",
                         kFormatNames[fmt]);
            std::exit(1);
        }
    }
    std::printf("outputs checked: the registry's scrapes equal the hand-written ones in every format\n");
}

}  // namespace

int main(int argc, char **argv) {
    // --go-results=FILE: the Go client's lines, printed beside the targets.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--go-results=", 13) == 0) {
            read_go_results(argv[i] + 13);
            // The option is cut out by moving the later arguments down, since Google Benchmark
            // would report it as unrecognized below. Stepping i back makes the loop look at the
            // argument that moved into the slot: from "--go-results=f --x" the next one examined
            // is "--x".
            for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
            --argc;
            --i;
        }
    }
    // Runs before any benchmark, so a mismatch is found before time is spent on measuring. It also
    // builds the shared scrape fixtures and gives the histogram registry its first scrape outside
    // the timed loops.
    check_outputs_identical();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    // With the update benchmarks (a run filtered to scrapes skips these).
    if (reporter.ran_updates()) {
        print_fixed_time_rates();
        print_memory();
    }
    benchmark::Shutdown();
    return 0;
}
