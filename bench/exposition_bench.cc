// Exposition writers side by side: mexpo (labels as JSON text, as C string
// pairs, and prepared series), prometheus-cpp, hand-written writers
// (snprintf, and one that copies each series' prepared text and formats the
// value), and two floors (memcpy of the finished text, to_chars of the
// values alone); and a histogram series through mexpo and through snprintf. Before timing, every
// contender's text is checked to be byte-identical to mexpo's
// (prometheus-cpp's numbers re-spelled).
//
//   exposition_bench [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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
#include "text/number_text.h"
#include "workloads.h"

namespace {

using namespace workloads;

// ---- Contenders -----------------------------------------------------------------

// A C exporter's hand-written writer: snprintf into a growing buffer.
struct CBuffer {
    // Owned by the struct and null until the first room() call; the destructor frees it, and free
    // accepts null for a buffer that was not used.
    char *data = nullptr;
    // len counts the bytes written and cap the bytes allocated. The writers start a scrape by
    // setting len to 0 and leave cap alone, so a repeated scrape of the same data needs no further
    // allocation.
    std::size_t len = 0, cap = 0;
    ~CBuffer() { std::free(data); }
    // Returns the write position with at least n bytes behind it, but does not advance len: the
    // caller adds what it really wrote. The pointer holds until the next room() call, since
    // realloc may move the block.
    char *room(std::size_t n) {
        if (len + n > cap) {
            // Doubling keeps the number of reallocations low, and the maximum covers a request
            // that doubling would not. From empty, a request for 512 gives max(0, 512) = 512; with
            // len 500 a second such request needs 1012 and gets max(1024, 1012) = 1024.
            cap = std::max(cap * 2, len + n);
            // With data still null, realloc acts as malloc; later it carries the bytes already
            // written over to the new block.
            data = static_cast<char *>(std::realloc(data, cap));
        }
        return data + len;
    }
};

// Appends formatted text. snprintf returns the full length without the final NUL, even when it had
// to cut the text, so n >= 512 means truncation: a 600-byte line asks for 601 bytes and is printed
// again over the first attempt, as len has not moved yet. The arguments can therefore be evaluated
// twice and must give the same text both times. The NUL is not counted in len, so the next append
// overwrites it. The do/while makes the macro one statement, which the unbraced for loops below
// rely on.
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

// Pastes label_block between the braces as it stands, so the time spent on escaping and ordering
// labels is not part of this contender.
void snprintf_scrape(CBuffer &buf, const std::vector<Family> &families) {
    buf.len = 0;
    for (const auto &f : families) {
        C_PRINTF(buf, "# HELP %s %s\n", f.name.c_str(), f.help.c_str());
        C_PRINTF(buf, "# TYPE %s %s\n", f.name.c_str(), f.counter ? "counter" : "gauge");
        for (const auto &s : f.series) C_PRINTF(buf, "%s{%s} %.14g\n", f.name.c_str(), s.label_block.c_str(), s.value);
    }
}

// What a careful C exporter writes to get label values right: each raw
// value escaped (\\ \" \n) into a stack buffer, then one snprintf per line
// with the labels in a fixed (sorted) order.
const char *escape_raw(const std::string &raw, char *out, std::size_t room) {
    // In the worst case each byte needs a backslash, plus one byte for the NUL. With the 64-byte
    // buffers used below, 31 bytes pass (63 needed) and 32 abort (65 needed); the loop itself does
    // no bounds check.
    if (raw.size() * 2 + 1 > room) std::abort();  // W1 values are short
    char *o = out;
    for (char c : raw) {
        if (c == '\\' || c == '"') {
            *o++ = '\\';
            *o++ = c;
        } else if (c == '\n') {
            *o++ = '\\';
            *o++ = 'n';
        } else {
            *o++ = c;
        }
    }
    *o = '\0';
    // Returning the buffer lets the call stand directly as a snprintf argument.
    return out;
}

// Builds the label block from the raw values on each scrape, where snprintf_scrape takes it
// ready-made. The result must still be the same bytes, which check_outputs_identical verifies.
void snprintf_raw_scrape(CBuffer &buf, const std::vector<Family> &families) {
    buf.len = 0;
    // One buffer per label, because the three escape_raw calls finish before snprintf reads their
    // results; a shared buffer would print the last value three times.
    char cpu[64], instance[64], job[64];
    for (const auto &f : families) {
        C_PRINTF(buf, "# HELP %s %s\n", f.name.c_str(), f.help.c_str());
        C_PRINTF(buf, "# TYPE %s %s\n", f.name.c_str(), f.counter ? "counter" : "gauge");
        for (const auto &s : f.series) {
            C_PRINTF(buf, "%s{cpu=\"%s\",instance=\"%s\",job=\"%s\"} %.14g\n", f.name.c_str(),
                     escape_raw(s.cpu, cpu, sizeof cpu), escape_raw(s.instance, instance, sizeof instance),
                     escape_raw(s.job, job, sizeof job), s.value);
        }
    }
}

// Writes 15 lines per series: 12 finite buckets, the +Inf bucket, the sum and the count. The
// bucket counts are printed as stored, with no running total added here.
void snprintf_histograms(CBuffer &buf, const std::vector<HistogramSeries> &all) {
    buf.len = 0;
    for (const auto &h : all) {
        const char *labels = h.label_block.c_str();
        for (int i = 0; i < 12; ++i) {
            C_PRINTF(buf, "%s_bucket{%s,le=\"%.14g\"} %llu\n", kHistogramName, labels, kHistogramBounds[i],
                     static_cast<unsigned long long>(h.counts[static_cast<std::size_t>(i)]));
        }
        // The +Inf bucket is not in counts; it takes h.count, the same number the _count line
        // carries below.
        C_PRINTF(buf, "%s_bucket{%s,le=\"+Inf\"} %llu\n", kHistogramName, labels,
                 static_cast<unsigned long long>(h.count));
        C_PRINTF(buf, "%s_sum{%s} %.14g\n", kHistogramName, labels, h.sum);
        C_PRINTF(buf, "%s_count{%s} %llu\n", kHistogramName, labels, static_cast<unsigned long long>(h.count));
    }
}

// One line per sample with no braces, matching mexpo_emit_sample called with null labels.
void snprintf_plain(CBuffer &buf, const std::vector<PlainSample> &samples) {
    buf.len = 0;
    for (const auto &s : samples) C_PRINTF(buf, "%s %.14g %lld\n", s.name.c_str(), s.value, static_cast<long long>(s.timestamp_ms));
}

// What an exporter that keeps its series writes by hand: each family's
// HELP and TYPE lines and each series' "name{labels} " built once, then per
// scrape a copy of them and the value formatted as "%.14g". For the number
// it takes the fastest exact "%.14g" at hand, the library's own number text
// (text/number_text.h, compiled into this benchmark), so that what is
// compared with mexpo's prepared series is all the rest: the calls, the
// checks, the buffer.
struct HandPrepared {
    // starts[i] belongs to series[i] of the family it was built from. Values are not stored here,
    // so the scrape has to look them up by that index.
    struct PreparedFamily {
        std::string head;                  // "# HELP ...\n# TYPE ...\n"
        std::vector<std::string> starts;   // "name{labels} "
    };
    // In the same order as the families passed to the constructor.
    std::vector<PreparedFamily> families;

    explicit HandPrepared(const std::vector<Family> &data) {
        for (const auto &f : data) {
            PreparedFamily family;
            family.head = "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + (f.counter ? " counter\n" : " gauge\n");
            // The trailing space is part of the prepared text, so the value can be written
            // straight after it.
            for (const auto &s : f.series) family.starts.push_back(f.name + "{" + s.label_block + "} ");
            families.push_back(std::move(family));
        }
    }
};

// format_real gives the length it wrote, so the result points just past the number. Callers add
// the newline or the NUL themselves.
inline char *format_14g(double value, char *at) { return at + mexpo::format_real(value, at); }

// prepared must come from these same families in the same order, because the two are matched by
// index alone. Values are read from families at scrape time, and nothing is escaped or checked.
void hand_prepared_scrape(CBuffer &buf, const HandPrepared &prepared, const std::vector<Family> &families) {
    buf.len = 0;
    for (std::size_t f = 0; f < families.size(); ++f) {
        const HandPrepared::PreparedFamily &family = prepared.families[f];
        std::memcpy(buf.room(family.head.size()), family.head.data(), family.head.size());
        buf.len += family.head.size();
        for (std::size_t s = 0; s < family.starts.size(); ++s) {
            const std::string &start = family.starts[s];
            // One request covers the start, the number and the newline, because nothing is checked
            // again until the line is complete.
            char *at = buf.room(start.size() + 33);
            std::memcpy(at, start.data(), start.size());
            at = format_14g(families[f].series[s].value, at + start.size());
            *at++ = '\n';
            // The length is taken from the write position. This works because no room() call, and
            // so no realloc, has happened since at was obtained.
            buf.len = static_cast<std::size_t>(at - buf.data);
        }
    }
}

// Fills a registry once; scrape() then reads it without changing the values, so repeated scrapes
// write the same numbers.
struct PrometheusCpp {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    explicit PrometheusCpp(const std::vector<Family> &families) {
        for (const auto &f : families) {
            if (f.counter) {
                auto &family = prometheus::BuildCounter().Name(f.name).Help(f.help).Register(*registry);
                // A new counter starts at zero, so a single Increment brings it to the sample's
                // value. Gauges are set directly.
                for (const auto &s : f.series) family.Add(s.labels).Increment(s.value);
            } else {
                auto &family = prometheus::BuildGauge().Name(f.name).Help(f.help).Register(*registry);
                for (const auto &s : f.series) family.Add(s.labels).Set(s.value);
            }
        }
    }
    // Collecting the metrics and building a new string are both part of the call, so both are
    // timed and their allocations counted.
    std::string scrape() const { return prometheus::TextSerializer().Serialize(registry->Collect()); }
};

// prometheus-cpp spells numbers its own way; re-spell each sample value with
// %.14g so the texts can be compared byte for byte.
std::string respell_numbers(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line[0] != '#') {
            // Searches from the right because label values may contain spaces. The value must be
            // the last field, which holds as these samples carry no timestamp. For example, m{a="x
            // y"} 1e+06 becomes m{a="x y"} 1000000.
            std::size_t space = line.rfind(' ');
            char value[64];
            std::snprintf(value, sizeof value, "%.14g", std::strtod(line.c_str() + space + 1, nullptr));
            line = line.substr(0, space + 1) + value;
        }
        // getline drops the newline, so it is put back for comment lines and samples alike.
        out += line + "\n";
    }
    return out;
}

// ---- Shared state and checks ---------------------------------------------------

// prometheus-cpp keeps a family's series in a hash map, so it writes them in
// an order of its own. Put the series in that order for every contender, so
// the texts can be compared as they are.
const PrometheusCpp &prometheus_cpp() {
    // Built from make_scrape() and not from scrape_data(): scrape_data() needs this object to find
    // its order, so using it here would re-enter a static that is still being initialised. The
    // comparison relies on both make_scrape() calls producing the same data.
    static const PrometheusCpp instance(make_scrape());
    return instance;
}

// Reorders the series within each family by where they appear in a real scrape; the order of the
// families is left as it was.
std::vector<Family> in_prometheus_cpp_order(std::vector<Family> families) {
    std::string text = prometheus_cpp().scrape();
    for (auto &f : families) {
        std::vector<std::pair<std::size_t, std::size_t>> position;  // (place in text, series)
        for (std::size_t i = 0; i < f.series.size(); ++i) {
            // The leading newline ties the match to the start of a line, and the braces make the
            // name and label block match whole, so a longer metric name or label set is not taken
            // for this one. A series that is not found gets npos and sorts to the end.
            position.emplace_back(text.find("\n" + f.name + "{" + f.series[i].label_block + "}"), i);
        }
        std::sort(position.begin(), position.end());
        std::vector<Series> ordered;
        // Each index occurs once in position, so no series is moved from twice.
        for (const auto &p : position) ordered.push_back(std::move(f.series[p.second]));
        f.series = std::move(ordered);
    }
    return families;
}

const std::vector<Family> &scrape_data() {
    // Built on the first call and shared from then on. check_outputs_identical makes that first
    // call, as it does for the other data accessors here, so building the inputs stays out of the
    // timings.
    static const std::vector<Family> data = in_prometheus_cpp_order(make_scrape());
    return data;
}
const PreparedScrape &prepared_data() {
    // Prepared from the reordered data, so that its series match those of scrape_data() when the
    // two are passed together.
    static const PreparedScrape data(scrape_data());
    return data;
}
const HandPrepared &hand_prepared_data() {
    static const HandPrepared data(scrape_data());
    return data;
}
const std::vector<PlainSample> &plain_data() {
    static const std::vector<PlainSample> data = make_plain();
    return data;
}
const std::vector<HistogramSeries> &histogram_data() {
    static const std::vector<HistogramSeries> data = make_histograms();
    return data;
}

// Ends the process with status 1 on the first mismatch, so no timings are reported for contenders
// that write different text.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "output check failed: %s\n", what);
        std::exit(1);
    }
}

// Uses mexpo's text from JSON labels as the reference and compares the other W1 writers with it,
// then checks W2, W3 and the histograms in pairs. It also builds the shared data before any timing
// starts.
void check_outputs_identical() {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());
    // A copy, because the same buffer is rewritten by the pairs and series scrapes below.
    std::string mexpo_text(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    CBuffer c;
    snprintf_scrape(c, scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 mexpo vs snprintf");
    snprintf_raw_scrape(c, scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 mexpo vs snprintf from raw values");
    mexpo_pairs_scrape(buf, scrape_data());
    require(mexpo_text == std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)), "W1 mexpo pairs vs JSON");
    mexpo_series_scrape(buf, scrape_data(), prepared_data());
    require(mexpo_text == std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)), "W1 mexpo series vs JSON");
    hand_prepared_scrape(c, hand_prepared_data(), scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 hand-written prepared writer vs mexpo");
    // The hand writer's numbers are "%.14g" for every kind of double, not
    // only for W1's.
    std::mt19937_64 rng(14);
    // Even rounds take random bit patterns, which cover the whole exponent range; odd rounds build
    // everyday numbers. The generator has a fixed seed, so each run tests the same values.
    for (int i = 0; i < 1000000; ++i) {
        std::uint64_t bits = rng();
        double v;
        if (i % 2 == 0) {
            std::memcpy(&v, &bits, sizeof v);
            // Infinities and NaN are skipped, so this comparison speaks for finite values.
            if (!std::isfinite(v)) continue;
        } else {
            // The shift varies the size of the integer and the divisor is a power of two from 1 to
            // 1024, giving whole numbers and short fractions. A shifted value of 13 with bits % 11
            // == 3 gives 13 / 8 = 1.625.
            v = static_cast<double>(static_cast<std::int64_t>(bits) >> (bits % 64)) / static_cast<double>(1 << (bits % 11));
        }
        char printed[64], formatted[64];
        std::snprintf(printed, sizeof printed, "%.14g", v);
        *format_14g(v, formatted) = '\0';
        require(std::strcmp(printed, formatted) == 0, "the hand writer's number text vs snprintf %.14g");
    }
    mexpo_scrape(buf, scrape_data());
    std::string prom_text = respell_numbers(prometheus_cpp().scrape());
    // Shows where the texts part before the require below ends the process, as its message alone
    // names no position.
    if (mexpo_text != prom_text) {
        std::size_t at = std::mismatch(mexpo_text.begin(), mexpo_text.end(), prom_text.begin()).first - mexpo_text.begin();
        std::fprintf(stderr, "first difference at byte %zu:\n  mexpo: %.80s\n  prometheus-cpp: %.80s\n", at,
                     mexpo_text.c_str() + at, prom_text.c_str() + std::min(at, prom_text.size()));
    }
    require(mexpo_text == prom_text, "W1 mexpo vs prometheus-cpp");

    // mexpo_emit_sample adds to what the buffer holds, so the scrape text has to be cleared first.
    mexpo_buffer_reset(buf);
    for (const auto &s : plain_data()) mexpo_emit_sample(buf, s.name.c_str(), nullptr, s.value, s.timestamp_ms);
    snprintf_plain(c, plain_data());
    require(std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)) == std::string(c.data, c.len),
            "W2 mexpo vs snprintf");
    // The same label counts that the W3 benchmarks are registered with. The return codes are
    // checked too, since two rejected samples would leave two equal, empty texts.
    for (int k : {1, 4, 16, 64}) {
        mexpo_buffer_reset(buf);
        require(mexpo_emit_sample(buf, "wide", make_wide_labels(k).c_str(), 1, 0) == 0, "W3 accepted");
        std::string json_line(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
        mexpo_buffer_reset(buf);
        WidePairs wide = make_wide_pairs(k);
        require(mexpo_emit_sample_labels(buf, "wide", wide.labels.data(), wide.labels.size(), 1, 0) == 0,
                "W3 pairs accepted");
        require(json_line == std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)), "W3 pairs vs JSON");
    }

    mexpo_histograms(buf, histogram_data());
    snprintf_histograms(c, histogram_data());
    std::string histogram_text(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    // Counting lines before comparing bytes reports a series that was left out as such, not as a
    // general difference.
    require(std::count(histogram_text.begin(), histogram_text.end(), '\n') ==
                static_cast<long>(histogram_lines(histogram_data())),
            "H1 mexpo wrote every series");
    require(histogram_text == std::string(c.data, c.len), "H1 mexpo vs snprintf");
    mexpo_buffer_free(buf);
}

// Call it after the timing loop, when state.iterations() is final. allocations is the total over
// the whole loop, while lines_per_iteration is for one pass.
void report_lines(benchmark::State &state, std::size_t lines_per_iteration, long allocations) {
    auto lines = static_cast<double>(lines_per_iteration);
    // The flags multiply lines by the iterations, divide by the elapsed time and invert the
    // result, so the stored value is seconds per line. 1000 lines over 10 iterations in 1 ms are
    // 1e7 lines per second, inverted 1e-7 s; SummaryReporter turns that into 100 ns.
    state.counters["ns_per_line"] =
        benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // 50 allocations over 10 iterations of 1000 lines give 0.005 per line.
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / (lines * static_cast<double>(state.iterations()));
}

// ---- Benchmarks -------------------------------------------------------------------

void W1_mexpo(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());  // grow once, as a long-running exporter has
    // Opened after the warm-up scrape, so growing the buffer is not counted. count() is read as an
    // argument of report_lines, before that function allocates for its counters.
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_scrape(buf, scrape_data());
        // Makes the compiler treat the buffer pointer as used, so the work cannot be dropped as
        // having no effect.
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
    mexpo_buffer_free(buf);
}

void W1_mexpo_pairs(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_pairs_scrape(buf, scrape_data());
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_pairs_scrape(buf, scrape_data());
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
    mexpo_buffer_free(buf);
}

// W1 in exposition buffers: the same calls with the families kept whole,
// in the text format and in OpenMetrics.
void W1_in_format(benchmark::State &state, mexpo_format_t format) {
    // The buffer's format is the one difference from W1_mexpo, so the ratio of the two shows what
    // the exposition formats cost.
    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, format, 0);
    mexpo_scrape(buf, scrape_data());
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_scrape(buf, scrape_data());
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
    mexpo_buffer_free(buf);
}

void W1_mexpo_series(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    // Fetched before the timing and the allocation count begin; preparing the series is not part
    // of the result.
    const PreparedScrape &prepared = prepared_data();
    mexpo_series_scrape(buf, scrape_data(), prepared);
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_series_scrape(buf, scrape_data(), prepared);
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
    mexpo_buffer_free(buf);
}
void W1_mexpo_exposition(benchmark::State &state) { W1_in_format(state, MEXPO_FORMAT_TEXT); }
void W1_mexpo_openmetrics(benchmark::State &state) { W1_in_format(state, MEXPO_FORMAT_OPENMETRICS); }

void W1_hand_prepared(benchmark::State &state) {
    const HandPrepared &prepared = hand_prepared_data();
    CBuffer buf;
    hand_prepared_scrape(buf, prepared, scrape_data());
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        hand_prepared_scrape(buf, prepared, scrape_data());
        benchmark::DoNotOptimize(buf.data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
}

void W1_prometheus_cpp(benchmark::State &state) {
    const PrometheusCpp &prom = prometheus_cpp();
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        // A fresh string per iteration, including its release at the end of the loop body, because
        // that is how this contender hands out its text.
        std::string text = prom.scrape();
        benchmark::DoNotOptimize(text.data());
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
}

// Times a snprintf writer over data, its buffer grown once beforehand.
template <typename Data>
void time_snprintf_writer(benchmark::State &state, void (*write)(CBuffer &, const Data &), const Data &data,
                          std::size_t lines) {
    // The writer keeps the capacity gained in the first call below, as it resets len alone; the
    // destructor frees the block on return.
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

void W1_snprintf_raw(benchmark::State &state) {
    time_snprintf_writer(state, snprintf_raw_scrape, scrape_data(), lines_of(scrape_data()));
}

void W1_floor_memcpy(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());
    // Sized to the finished text beforehand, leaving the loop with one copy and no formatting or
    // allocation.
    std::string out(buf->len, '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), buf->data, buf->len);
        benchmark::DoNotOptimize(out.data());
        // Tells the compiler that memory may be read here, so the copied bytes have to be stored
        // on each pass.
        benchmark::ClobberMemory();
    }
    // No Scope runs in this function; the zero is passed in, not measured.
    report_lines(state, lines_of(scrape_data()), 0);
    mexpo_buffer_free(buf);
}

void W1_floor_to_chars(benchmark::State &state) {
    char text[64];
    for (auto _ : state) {
        for (const auto &f : scrape_data()) {
            for (const auto &s : f.series) {
                // General format with precision 14 corresponds to "%.14g". Each value overwrites
                // the last, so names, labels and buffer handling are left out of this floor.
                auto r = std::to_chars(text, text + sizeof text, s.value, std::chars_format::general, 14);
                benchmark::DoNotOptimize(r.ptr);
            }
        }
    }
    report_lines(state, lines_of(scrape_data()), 0);
}

void W2_mexpo(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(1 << 20);
    // There is no warm-up run here, so an allocation in the first iteration would show in the
    // figure.
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        // Without the reset the samples of successive iterations would pile up in the buffer.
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
    // range(0) is the Arg given at registration. The JSON text is built ahead of the Scope, so the
    // benchmark covers parsing and writing it but not making it.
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

void W3_mexpo_pairs(benchmark::State &state) {
    // wide owns what the label array refers to as far as this function is concerned, so it is kept
    // alive across the whole loop.
    WidePairs wide = make_wide_pairs(static_cast<int>(state.range(0)));
    mexpo_buffer_t *buf = mexpo_buffer_create(1 << 16);
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_buffer_reset(buf);
        mexpo_emit_sample_labels(buf, "wide_metric", wide.labels.data(), wide.labels.size(), 1, 0);
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, 1, allocations.count());
    mexpo_buffer_free(buf);
}

void H1_mexpo(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_histograms(buf, histogram_data());
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_histograms(buf, histogram_data());
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, histogram_lines(histogram_data()), allocations.count());
    mexpo_buffer_free(buf);
}

void H1_snprintf(benchmark::State &state) {
    time_snprintf_writer(state, snprintf_histograms, histogram_data(), histogram_lines(histogram_data()));
}

// print_summary looks results up by these function names as strings, so renaming a benchmark means
// changing it there as well.
BENCHMARK(W1_mexpo);
BENCHMARK(W1_mexpo_pairs);
BENCHMARK(W1_mexpo_exposition);
BENCHMARK(W1_mexpo_openmetrics);
BENCHMARK(W1_mexpo_series);
BENCHMARK(W1_hand_prepared);
BENCHMARK(W1_prometheus_cpp);
BENCHMARK(W1_snprintf);
BENCHMARK(W1_snprintf_raw);
BENCHMARK(W1_floor_memcpy);
BENCHMARK(W1_floor_to_chars);
BENCHMARK(W2_mexpo);
BENCHMARK(W2_snprintf);
// Each Arg becomes a run of its own with the number appended, such as W3_mexpo/16, which is the
// key the summary uses.
BENCHMARK(W3_mexpo)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(W3_mexpo_pairs)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(H1_mexpo);
BENCHMARK(H1_snprintf);

// ---- Summary: medians, ratios and targets ----------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual console table, then keeps the two per-line figures for print_summary. It
    // can be called many times in one process, so results build up in the maps.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions keep the median; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            // run_name leaves out the aggregate's suffix, so the median is stored under the
            // benchmark's plain name and replaces the single repetitions reported before it.
            std::string name = run.run_name.str();
            auto ns = run.counters.find("ns_per_line");
            auto allocs = run.counters.find("allocs_per_line");
            // Runs without the counter are passed over. allocs needs no such test, because
            // report_lines sets both counters together.
            if (ns == run.counters.end()) continue;
            ns_per_line_[name] = ns->second.value * 1e9;
            allocs_per_line_[name] = allocs->second.value;
        }
    }

    // Prints the collected figures and compares their ratios with fixed targets. Call it after the
    // benchmarks have run.
    void print_summary() const {
        // at() throws for an unknown name, which is why the needed names are checked first.
        auto ns = [&](const std::string &name) { return ns_per_line_.at(name); };
        // Lists the names used unconditionally below. A new ratio needs its benchmarks added here,
        // or a filtered run would end in an exception instead of returning quietly.
        for (const char *needed : {"W1_mexpo", "W1_mexpo_pairs", "W1_mexpo_series", "W1_hand_prepared",
                                   "W1_prometheus_cpp", "W1_snprintf", "W1_floor_memcpy",
                                   "W1_snprintf_raw", "W2_mexpo", "W2_snprintf", "W3_mexpo/1", "W3_mexpo/4",
                                   "W3_mexpo/16", "W3_mexpo/64", "W3_mexpo_pairs/16", "H1_mexpo", "H1_snprintf"}) {
            if (ns_per_line_.count(needed) == 0) return;  // a filtered run: no targets to judge
        }
        std::printf("\n%-28s %12s %14s\n", "contender", "ns/line", "allocs/line");
        for (const auto &[name, value] : ns_per_line_) {
            std::printf("%-28s %12.1f %14.4f\n", name.c_str(), value, allocs_per_line_.at(name));
        }
        // A missed target changes the printed word and nothing else; the exit status does not
        // depend on it.
        auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        double w1_prom = ns("W1_mexpo") / ns("W1_prometheus_cpp");
        double w1_c = ns("W1_mexpo") / ns("W1_snprintf");
        double w2_c = ns("W2_mexpo") / ns("W2_snprintf");
        // The difference between two label counts cancels the fixed cost of a line. With 50 ns at
        // one label and 80 ns at four, the three extra labels cost 10 ns each.
        double per_label_4 = (ns("W3_mexpo/4") - ns("W3_mexpo/1")) / 3;
        // The same slope between 16 and 64 labels, 48 apart. If it stays close to the first, time
        // grows linearly with the labels; a ratio well above 1 shows faster growth.
        double per_label_64 = (ns("W3_mexpo/64") - ns("W3_mexpo/16")) / 48;
        std::printf("\ntargets\n");
        std::printf("  W1 mexpo / prometheus-cpp   %6.3f  (<= 0.2)  %s\n", w1_prom, verdict(w1_prom <= 0.2));
        std::printf("  W1 mexpo / snprintf         %6.3f  (<= 0.35) %s\n", w1_c, verdict(w1_c <= 0.35));
        double w1_floor = ns("W1_mexpo") / ns("W1_floor_memcpy");
        std::printf("  W1 mexpo / memcpy floor     %6.1f  (<= 15)   %s\n", w1_floor, verdict(w1_floor <= 15));
        std::printf("  W2 mexpo / snprintf         %6.3f  (<= 0.4)  %s\n", w2_c, verdict(w2_c <= 0.4));
        std::printf("  W3 ns per extra label: %.1f at k=4, %.1f at k=64, ratio %.2f (<= 1.5)  %s\n",
                    per_label_4, per_label_64, per_label_64 / per_label_4,
                    verdict(per_label_64 / per_label_4 <= 1.5));
        double pairs_c = ns("W1_mexpo_pairs") / ns("W1_snprintf_raw");
        double pairs_json = ns("W1_mexpo_pairs") / ns("W1_mexpo");
        double h1_c = ns("H1_mexpo") / ns("H1_snprintf");
        std::printf("  W1 pairs / snprintf raw     %6.3f  (<= 0.35) %s\n", pairs_c, verdict(pairs_c <= 0.35));
        std::printf("  W1 pairs / mexpo JSON       %6.3f  (<= 0.8)  %s\n", pairs_json, verdict(pairs_json <= 0.8));
        // These two are not in the needed list, so a run that filters them out still gets the
        // other verdicts.
        if (ns_per_line_.count("W1_mexpo_exposition") && ns_per_line_.count("W1_mexpo_openmetrics")) {
            double expo = ns("W1_mexpo_exposition") / ns("W1_mexpo");
            double om = ns("W1_mexpo_openmetrics") / ns("W1_mexpo_exposition");
            std::printf("  W1 exposition / line buffer %6.3f  (<= 1.25) %s\n", expo, verdict(expo <= 1.25));
            std::printf("  W1 OpenMetrics / text expo  %6.3f  (<= 1.1)  %s\n", om, verdict(om <= 1.1));
            // Neither figure can be negative, so the sum is zero exactly when both are.
            double expo_allocs = allocs_per_line_.at("W1_mexpo_exposition") + allocs_per_line_.at("W1_mexpo_openmetrics");
            std::printf("  allocations in exposition buffers: %.4f/line (0)  %s\n", expo_allocs,
                        verdict(expo_allocs == 0));
        }
        std::printf("  H1 mexpo / snprintf         %6.3f  (<= 0.5)  %s\n", h1_c, verdict(h1_c <= 0.5));
        double w2_allocs = allocs_per_line_.at("W2_mexpo");
        double w3_allocs = allocs_per_line_.at("W3_mexpo/16");
        // Comparing with exactly zero works because a count of 0 divided by the lines is 0.0; a
        // single allocation in the whole W2 loop is enough to miss the target.
        std::printf("  allocations: unlabelled %.4f/line (0), 16 labels %.4f/line (<= 1)  %s\n",
                    w2_allocs, w3_allocs, verdict(w2_allocs == 0 && w3_allocs <= 1));
        double series_hand = ns("W1_mexpo_series") / ns("W1_hand_prepared");
        // The verdict applies to the first ratio alone; the two in brackets are there for context
        // and have no target.
        std::printf("  W1 series / hand prepared   %6.3f  (<= 1.2)  %s   (hand writer %.1f x memcpy floor;"
                    " unprepared mexpo %.1f x hand writer)\n",
                    series_hand, verdict(series_hand <= 1.2), ns("W1_hand_prepared") / ns("W1_floor_memcpy"),
                    ns("W1_mexpo") / ns("W1_hand_prepared"));
        double series_allocs = allocs_per_line_.at("W1_mexpo_series");
        std::printf("  allocations via series: W1 %.4f/line (0)  %s\n", series_allocs, verdict(series_allocs == 0));
        double pairs_allocs = allocs_per_line_.at("W1_mexpo_pairs");
        double pairs16_allocs = allocs_per_line_.at("W3_mexpo_pairs/16");
        std::printf("  allocations via pairs: W1 %.4f/line, 16 labels %.4f/line (0)  %s\n", pairs_allocs,
                    pairs16_allocs, verdict(pairs_allocs == 0 && pairs16_allocs == 0));
    }

private:
    // Both maps are keyed by run name and filled together, so a name found in one can be looked up
    // in the other.
    std::map<std::string, double> ns_per_line_, allocs_per_line_;
};

}  // namespace

int main(int argc, char **argv) {
    // Runs ahead of the flag handling, so the check is made whatever benchmarks are selected, and
    // a mismatch ends the program here.
    check_outputs_identical();
    std::printf("outputs checked: mexpo (JSON, pairs, series), snprintf, the hand-written prepared writer and "
                "prometheus-cpp texts are identical\n");
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever is left besides the program
    // name is reported as an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    // Passing the reporter replaces the default console one; ReportRuns forwards to
    // ConsoleReporter to keep the normal output.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
