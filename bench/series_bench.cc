// Exposition buffers against line buffers, and prepared series of every
// kind against the calls that take labels, side by side in one run:
//
//   W1  100 families x 100 series (instance, job, cpu), HELP and TYPE each
//   K1  100 families x 1000 series (namespace, pod, container): 1e5 series
//   H1  histogram series of 12 bounds and 2 labels (method, code)
//
// Each is written into a line buffer (mexpo_buffer_create) and into text,
// OpenMetrics and protobuf exposition buffers, with the labels as JSON
// text, as pairs and as prepared series; the summary gives the ratios the
// library is held to, and what an exposition buffer holds per histogram
// series beside its text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mexpo.h"
#include "workloads.h"

using namespace workloads;

namespace {

// A failed check ends the process with status 1, after printing the reason along with the
// library's own last error. Nothing is cleaned up first, so it suits checks whose failure would
// make the figures meaningless.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "series_bench: %s (%s)\n", what, mexpo_last_error());
        std::exit(1);
    }
}

// ---- Buffers and workloads -------------------------------------------------------

enum class Kind { kLine, kText, kOpenMetrics, kProtobuf };
// Indexed by the value of Kind, so the order has to follow the enum. The words also become part of
// the benchmark names that Summary::print looks up, and a spelling changed only here would make
// its ratios drop out silently.
const char *const kKindNames[] = {"line", "text", "openmetrics", "protobuf"};

// The caller owns the buffer and releases it with mexpo_buffer_free. The line buffer has a create
// call of its own, and the other kinds differ only in the format they pass.
mexpo_buffer_t *make_buffer(Kind kind) {
    if (kind == Kind::kLine) return mexpo_buffer_create(0);
    const mexpo_format_t format = kind == Kind::kText          ? MEXPO_FORMAT_TEXT
                                  : kind == Kind::kOpenMetrics ? MEXPO_FORMAT_OPENMETRICS
                                                               : MEXPO_FORMAT_PROTOBUF;
    return mexpo_buffer_create_format(0, format, 0);
}

// prepared is built from families and matched to it by position, so neither may be reordered or
// replaced without the other.
struct Workload {
    std::vector<Family> families;
    std::unique_ptr<PreparedScrape> prepared;
    std::size_t series = 0;
};

// Built on first use and kept for the rest of the run. check_outputs asks for both workloads
// before any benchmark runs, which keeps their construction out of the timings. A name other than
// W1 gives the cluster workload.
const Workload &workload(const std::string &name) {
    static std::map<std::string, Workload> all;
    auto found = all.find(name);
    if (found != all.end()) return found->second;
    // Filled in place inside the map. Adding to a std::map does not move its other entries, so
    // references handed out earlier stay valid.
    Workload &w = all[name];
    w.families = name == "W1" ? make_scrape() : make_cluster_scrape();
    w.prepared = std::make_unique<PreparedScrape>(w.families);
    // The divisor for the per-series times: 100 x 100 = 10000 for W1 and 100 x 1000 = 100000 for
    // K1.
    for (const Family &f : w.families) w.series += f.series.size();
    return w;
}

enum class Input { kJson, kPairs, kSeries };
const char *const kInputNames[] = {"json", "pairs", "series"};

// Each of the three writers resets the buffer before writing, so repeated calls replace the text
// instead of appending to it.
void scrape(mexpo_buffer_t *buf, const Workload &w, Input input) {
    switch (input) {
        case Input::kJson: mexpo_scrape(buf, w.families); break;
        case Input::kPairs: mexpo_pairs_scrape(buf, w.families); break;
        case Input::kSeries: mexpo_series_scrape(buf, w.families, *w.prepared); break;
    }
}

// H1, scaled: its 50 series in `copies` families.
struct Histograms {
    std::vector<HistogramSeries> series;
    // One handle for each pair of name and series, names outermost. With 50 series, the handle for
    // names[1] and series[3] is prepared[53].
    std::vector<mexpo_series_t *> prepared;
    mexpo_bounds_t *bounds = nullptr;
    int copies = 1;
    std::vector<std::string> names;
};

// Cached by the number of copies: 1 for the timings and the output check, 20 for the memory
// figures.
const Histograms &histograms(int copies) {
    static std::map<int, Histograms> all;
    auto found = all.find(copies);
    if (found != all.end()) return found->second;
    Histograms &h = all[copies];
    h.series = make_histograms();
    h.copies = copies;
    h.bounds = mexpo_bounds_create(kHistogramBounds, 12);
    require(h.bounds != nullptr, "bounds");
    for (int c = 0; c < copies; ++c) {
        // The first copy keeps the plain name and later ones get _1, _2 and so on, so that each
        // copy is a family of its own.
        h.names.push_back(std::string(kHistogramName) + (c == 0 ? "" : "_" + std::to_string(c)));
    }
    for (const std::string &name : h.names) {
        for (const HistogramSeries &s : h.series) {
            const mexpo_label_t labels[] = {{"method", s.method.c_str()}, {"code", s.code.c_str()}};
            h.prepared.push_back(mexpo_series_create(name.c_str(), labels, 2));
            require(h.prepared.back() != nullptr, "histogram series");
        }
    }
    return h;
}

// Both ways of writing go through the same series in the same order, which is what lets
// check_outputs compare their bytes.
void write_histograms(mexpo_buffer_t *buf, const Histograms &h, bool prepared) {
    mexpo_buffer_reset(buf);
    // k runs on across the names and is not restarted for each one. The two loops must therefore
    // nest as they do in histograms(), or a handle would be paired with another series' counts.
    std::size_t k = 0;
    for (const std::string &name : h.names) {
        for (const HistogramSeries &s : h.series) {
            const mexpo_histogram_t data = {kHistogramBounds, s.counts.data(), 12, s.count, s.sum};
            if (prepared) {
                mexpo_emit_series_histogram(buf, h.prepared[k++], h.bounds, &data, 0, nullptr);
            } else {
                const mexpo_label_t labels[] = {{"method", s.method.c_str()}, {"code", s.code.c_str()}};
                mexpo_emit_histogram_labels(buf, name.c_str(), labels, 2, &data);
            }
        }
    }
}

// Takes the length from the buffer, since protobuf output can contain zero bytes that would cut
// off a C string.
std::string text_of(const mexpo_buffer_t *b) { return std::string(b->data, b->len); }

// Every way of writing a workload gives the same bytes in one kind of
// buffer, with nothing refused.
void check_outputs() {
    for (const char *name : {"W1", "K1"}) {
        const Workload &w = workload(name);
        for (Kind kind : {Kind::kLine, Kind::kText, Kind::kOpenMetrics, Kind::kProtobuf}) {
            std::string first;
            for (Input input : {Input::kJson, Input::kPairs, Input::kSeries}) {
                mexpo_buffer_t *b = make_buffer(kind);
                scrape(b, w, input);
                require(mexpo_buffer_last_error(b) == nullptr, "a workload's call was refused");
                // JSON has to stay first in the list of inputs: its output is the reference for
                // the other two.
                if (input == Input::kJson) first = text_of(b);
                require(text_of(b) == first, "the inputs gave different bytes");
                mexpo_buffer_free(b);
            }
        }
    }
    const Histograms &h = histograms(1);
    for (Kind kind : {Kind::kLine, Kind::kText, Kind::kOpenMetrics, Kind::kProtobuf}) {
        mexpo_buffer_t *a = make_buffer(kind), *b = make_buffer(kind);
        write_histograms(a, h, false);
        write_histograms(b, h, true);
        require(mexpo_buffer_last_error(a) == nullptr && mexpo_buffer_last_error(b) == nullptr, "H1 refused");
        require(text_of(a) == text_of(b), "H1 prepared and unprepared differ");
        mexpo_buffer_free(a);
        mexpo_buffer_free(b);
    }
}

// The rate is per_iteration times the iterations over the elapsed time, and kInvert turns it into
// seconds per series. 10000 series in 1 ms give 1e-7, which ReportRuns multiplies by 1e9 to get
// 100 ns.
void report(benchmark::State &state, std::size_t per_iteration) {
    state.counters["ns_per_series"] = benchmark::Counter(static_cast<double>(per_iteration),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// Registers 2 x 4 x 3 benchmarks for W1 and K1 and 4 x 2 for H1, 32 in all. It has to run before
// RunSpecifiedBenchmarks.
void register_benchmarks() {
    for (const char *workload_name : {"W1", "K1"}) {
        for (Kind kind : {Kind::kLine, Kind::kText, Kind::kOpenMetrics, Kind::kProtobuf}) {
            for (Input input : {Input::kJson, Input::kPairs, Input::kSeries}) {
                // Gives names such as W1/text/pairs, the keys under which Summary stores and finds
                // its results.
                const std::string name = std::string(workload_name) + "/" + kKindNames[static_cast<int>(kind)] +
                                         "/" + kInputNames[static_cast<int>(input)];
                const std::string w = workload_name;
                // Captures by value because the body runs later, from RunSpecifiedBenchmarks, when
                // these loop variables are gone.
                benchmark::RegisterBenchmark(name.c_str(), [w, kind, input](benchmark::State &state) {
                    const Workload &data = workload(w);
                    mexpo_buffer_t *buf = make_buffer(kind);
                    scrape(buf, data, input);  // grown once, as a long-running exporter's is
                    for (auto _ : state) {
                        scrape(buf, data, input);
                        benchmark::DoNotOptimize(buf->data);
                    }
                    report(state, data.series);
                    mexpo_buffer_free(buf);
                });
            }
        }
    }
    for (Kind kind : {Kind::kLine, Kind::kText, Kind::kOpenMetrics, Kind::kProtobuf}) {
        for (bool prepared : {false, true}) {
            const std::string name =
                std::string("H1/") + kKindNames[static_cast<int>(kind)] + (prepared ? "/series" : "/pairs");
            benchmark::RegisterBenchmark(name.c_str(), [kind, prepared](benchmark::State &state) {
                const Histograms &h = histograms(1);
                mexpo_buffer_t *buf = make_buffer(kind);
                // An untimed first write, so that the growth of a new buffer stays out of the
                // loop.
                write_histograms(buf, h, prepared);
                for (auto _ : state) {
                    write_histograms(buf, h, prepared);
                    benchmark::DoNotOptimize(buf->data);
                }
                report(state, h.series.size());
                mexpo_buffer_free(buf);
            });
        }
    }
}

// What a buffer holds: the heap's bytes in use after it was made and
// filled, less those before (its struct, its text's room and what its
// family stage keeps), measured with a buffer made just big enough for the
// text, as one refilled after its first scrape is.
struct Held {
    // Bytes divided by the number of series. held_per_series takes in the text's whole room and
    // the tracking, while text_per_series counts just the bytes written.
    double text_per_series, tracking_per_series, held_per_series;
};

// Told apart here are the line, text and OpenMetrics kinds, so pass one of those. The data comes
// from histograms() before the first heap reading, which keeps the cached series out of the
// difference.
Held held_by_histograms(Kind kind, bool prepared, int copies) {
    const Histograms &h = histograms(copies);
    mexpo_buffer_t *probe = make_buffer(kind);
    write_histograms(probe, h, prepared);
    const std::size_t len = probe->len;
    // Freed before the baseline is read, or its release would be subtracted from what the second
    // buffer holds.
    mexpo_buffer_free(probe);
    // The reading covers the process and not one buffer, so anything else allocated before the
    // second reading would be counted as held.
    const std::size_t before = mallinfo2().uordblks;
    mexpo_buffer_t *buf = kind == Kind::kLine ? mexpo_buffer_create(len + 1)
                                              : mexpo_buffer_create_format(len + 1,
                                                                           kind == Kind::kText ? MEXPO_FORMAT_TEXT
                                                                                               : MEXPO_FORMAT_OPENMETRICS,
                                                                           0);
    write_histograms(buf, h, prepared);
    const std::size_t held = mallinfo2().uordblks - before;
    const double n = static_cast<double>(h.series.size() * h.names.size());
    // Tracking is what is left once the text's capacity is taken off. With 1000 series, 300000
    // bytes held and a capacity of 200000 give 100 bytes of tracking and 300 held per series.
    Held out{static_cast<double>(buf->len) / n, static_cast<double>(held - buf->cap) / n, static_cast<double>(held) / n};
    mexpo_buffer_free(buf);
    return out;
}

// Prints results as the console reporter does and also keeps one time per benchmark, from which
// print() works out the ratios after the run.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions, the mean, deviation and other aggregates are skipped. Single runs
            // and the median share a run name, so a median reported after them replaces their
            // value. Without repetitions the one run stands.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto ns = run.counters.find("ns_per_series");
            if (ns == run.counters.end()) continue;
            std::string name = run.run_name.str();
            ns_[name] = ns->second.value * 1e9;
        }
    }

    // Call it after the benchmarks have run. The times come from ns_, but the memory figures at
    // the end are measured here.
    void print() const {
        std::printf("\n%-26s %10s\n", "contender", "ns/series");
        for (const auto &[name, value] : ns_) std::printf("%-26s %10.1f\n", name.c_str(), value);
        std::printf("\ntargets (medians of this run)\n");
        for (const char *w : {"W1", "K1"}) {
            const std::string p = std::string(w) + "/";
            // The first name is divided by the second, and the number is the highest ratio that
            // still meets the target.
            ratio(p + "text/series", p + "line/series", 1.5, "TEXT exposition / line buffer, prepared series");
            ratio(p + "text/json", p + "line/json", 1.25, "TEXT exposition / line buffer, JSON");
            ratio(p + "text/pairs", p + "line/pairs", 1.25, "TEXT exposition / line buffer, pairs");
            ratio(p + "protobuf/series", p + "text/series", 0.8, "PROTOBUF / TEXT exposition, prepared series");
        }
        for (const char *kind : {"text", "openmetrics", "protobuf", "line"}) {
            const std::string p = std::string("H1/") + kind + "/";
            // At 0.5, a prepared histogram may take at most half the time of one written with its
            // labels.
            ratio(p + "series", p + "pairs", 0.5, "H1 prepared / unprepared");
        }
        std::printf("\nheld per histogram series, 1000 series of H1 in one buffer (bytes)\n");
        for (Kind kind : {Kind::kText, Kind::kOpenMetrics}) {
            for (bool prepared : {false, true}) {
                // 20 copies of the 50 series make the 1000 named in the heading.
                const Held held = held_by_histograms(kind, prepared, 20);
                // Room the text has but does not use is left out. 1200 bytes of text with 300 of
                // tracking give 1.25, within the 1.5 allowed.
                const double ratio = (held.text_per_series + held.tracking_per_series) / held.text_per_series;
                std::printf("  %-12s %-8s text %6.0f  family tracking %5.0f  all held %6.0f  "
                            "(text + tracking) / text %5.3f (<= 1.5) %s\n",
                            kKindNames[static_cast<int>(kind)], prepared ? "series" : "pairs", held.text_per_series,
                            held.tracking_per_series, held.held_per_series, ratio, ratio <= 1.5 ? "met" : "NOT met");
            }
        }
    }

private:
    // Prints nothing if either benchmark has no result, as when a filter left it out, so a missing
    // line does not mean a missed target. 120 ns against 100 ns is 1.2, which meets 1.25.
    void ratio(const std::string &a, const std::string &b, double target, const char *what) const {
        if (ns_.count(a) == 0 || ns_.count(b) == 0) return;
        const double r = ns_.at(a) / ns_.at(b);
        std::printf("  %-48s %-22s %6.3f (<= %.2f) %s   (%.1f vs %.1f ns)\n", what, a.c_str(), r, target,
                    r <= target ? "met" : "NOT met", ns_.at(a), ns_.at(b));
    }

    // Keyed by run name without any aggregate suffix. The map sorts by name, so the table lists H1
    // first, then K1 and W1.
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    // Comes first so that no times are reported for inputs that write different output. It also
    // fills the caches the benchmarks read.
    check_outputs();
    std::printf("outputs checked: JSON, pairs and prepared series give the same bytes in every buffer, and H1's "
                "prepared histograms the unprepared ones'\n");
    register_benchmarks();
    // Initialize takes the flags it knows out of argv, and whatever is left is then reported as an
    // error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    summary.print();
    benchmark::Shutdown();
    // A missed target is only printed and does not change the exit status.
    return 0;
}
