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
#ifndef MEXPO_BENCH_PROMETHEUS_CPP
// Later code uses this both in #if lines and as a plain value in main's printf, so it needs a
// number even when the build sets nothing.
#define MEXPO_BENCH_PROMETHEUS_CPP 0
#endif
#if MEXPO_BENCH_PROMETHEUS_CPP
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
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
    // Null until the first room() call: realloc of a null pointer allocates, and free of one does
    // nothing, so an unused buffer needs no special case.
    char *data = nullptr;
    // len counts the bytes written and cap the bytes allocated. The writers set len back to 0 and
    // leave cap alone, so a second scrape reuses the memory of the first.
    std::size_t len = 0, cap = 0;
    ~CBuffer() { std::free(data); }
    // Returns where the next n bytes may go, without counting them: the caller adds what it really
    // wrote to len. Growth at least doubles the block: with len 500 and cap 512, room(512) needs
    // 1012 bytes and allocates 1024. realloc may move the block, so a pointer from an earlier call
    // is dead after the next one.
    char *room(std::size_t n) {
        if (len + n > cap) {
            cap = std::max(cap * 2, len + n);
            data = static_cast<char *>(std::realloc(data, cap));
        }
        return data + len;
    }
};

// snprintf returns the length the whole text needs, without its terminator, so a result of 512 or
// more means the first try was cut short and a second one is made with n + 1 bytes. Only n is
// added to len, so the next line overwrites the terminator. The arguments are evaluated again on
// the second try and must give the same values both times. The do/while makes it one statement,
// which the unbraced for loops below depend on.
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

// The simplest of the W1 writers: label_block goes between the braces as it stands, so no escaping
// or label ordering is timed here. snprintf_raw_scrape is the one that pays for those.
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
    // The worst case is that every byte gets a backslash, plus the terminator. For the 64-byte
    // buffers used below, a value of 31 bytes needs 63 and passes, while one of 32 needs 65 and
    // aborts.
    if (raw.size() * 2 + 1 > room) std::abort();  // W1 values are short
    char *o = out;
    for (char c : raw) {
        // A backslash must itself be escaped, or a raw backslash followed by n would come out the
        // same as an escaped newline.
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
    // Returning the buffer lets the call stand directly in a printf argument list.
    return out;
}

// Writes the same bytes as snprintf_scrape but starts from the raw cpu, instance and job values,
// which it escapes again for every line.
void snprintf_raw_scrape(CBuffer &buf, const std::vector<Family> &families) {
    buf.len = 0;
    // One buffer per label, because all three escape_raw calls run before snprintf reads any of
    // the results. With a shared buffer each label would show the value escaped last.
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

// Each series gives 15 lines: 12 finite buckets, +Inf, _sum and _count. The counts are printed as
// they are stored, with no running total formed here, and h.count serves both the +Inf bucket and
// _count.
void snprintf_histograms(CBuffer &buf, const std::vector<HistogramSeries> &all) {
    buf.len = 0;
    for (const auto &h : all) {
        const char *labels = h.label_block.c_str();
        for (int i = 0; i < 12; ++i) {
            C_PRINTF(buf, "%s_bucket{%s,le=\"%.14g\"} %llu\n", kHistogramName, labels, kHistogramBounds[i],
                     static_cast<unsigned long long>(h.counts[static_cast<std::size_t>(i)]));
        }
        C_PRINTF(buf, "%s_bucket{%s,le=\"+Inf\"} %llu\n", kHistogramName, labels,
                 static_cast<unsigned long long>(h.count));
        C_PRINTF(buf, "%s_sum{%s} %.14g\n", kHistogramName, labels, h.sum);
        C_PRINTF(buf, "%s_count{%s} %llu\n", kHistogramName, labels, static_cast<unsigned long long>(h.count));
    }
}

// Samples without labels are written without braces, and with their timestamp after the value. The
// cast makes the argument match %lld whatever integer type timestamp_ms has.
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
    // The text of one family that stays the same from scrape to scrape. Values are not kept here:
    // hand_prepared_scrape reads them from the families it is given.
    struct PreparedFamily {
        std::string head;                  // "# HELP ...\n# TYPE ...\n"
        std::vector<std::string> starts;   // "name{labels} "
    };
    // In the order of the data it was built from, as are the starts within each family. The scrape
    // pairs text with values by index alone.
    std::vector<PreparedFamily> families;

    // Does all the string building once, before any timing. Each start ends with the space that
    // separates the labels from the value, so a scrape has only the number and the newline to add.
    explicit HandPrepared(const std::vector<Family> &data) {
        for (const auto &f : data) {
            PreparedFamily family;
            family.head = "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + (f.counter ? " counter\n" : " gauge\n");
            for (const auto &s : f.series) family.starts.push_back(f.name + "{" + s.label_block + "} ");
            families.push_back(std::move(family));
        }
    }
};

// Returns the position just after the last character. No terminator is relied on: the scrape puts
// a newline there, and the check against snprintf puts its own '\0'.
inline char *format_14g(double value, char *at) { return at + mexpo::format_real(value, at); }

// prepared must have been built from these same families in this same order. Nothing here compares
// names, so a different order would put values beside the wrong labels.
void hand_prepared_scrape(CBuffer &buf, const HandPrepared &prepared, const std::vector<Family> &families) {
    buf.len = 0;
    for (std::size_t f = 0; f < families.size(); ++f) {
        const HandPrepared::PreparedFamily &family = prepared.families[f];
        // room() is called before the copy and len is moved on after it, since room() measures
        // free space from len.
        std::memcpy(buf.room(family.head.size()), family.head.data(), family.head.size());
        buf.len += family.head.size();
        for (std::size_t s = 0; s < family.starts.size(); ++s) {
            const std::string &start = family.starts[s];
            // Asks once for the whole line: the prepared start, 32 bytes for the number and one
            // for the newline. The rest of the line can then be written through at without another
            // check.
            char *at = buf.room(start.size() + 33);
            std::memcpy(at, start.data(), start.size());
            at = format_14g(families[f].series[s].value, at + start.size());
            *at++ = '\n';
            // The number's length is known only now, so len is taken from how far at has moved.
            // This works because room() has not been called since at was set, so buf.data is still
            // the same block. Unused bytes of the reserve are not counted.
            buf.len = static_cast<std::size_t>(at - buf.data);
        }
    }
}

#if MEXPO_BENCH_PROMETHEUS_CPP
// Holds every W1 series in a prometheus-cpp registry. The values are set once in the constructor,
// so a scrape measures collecting and serializing and not updating.
struct PrometheusCpp {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    explicit PrometheusCpp(const std::vector<Family> &families) {
        for (const auto &f : families) {
            if (f.counter) {
                auto &family = prometheus::BuildCounter().Name(f.name).Help(f.help).Register(*registry);
                // A new counter starts at zero and offers no Set, so a single Increment by the
                // whole value brings it to the sample's value.
                for (const auto &s : f.series) family.Add(s.labels).Increment(s.value);
            } else {
                auto &family = prometheus::BuildGauge().Name(f.name).Help(f.help).Register(*registry);
                for (const auto &s : f.series) family.Add(s.labels).Set(s.value);
            }
        }
    }
    // Builds a new string on every call. There is no buffer to reuse, so its allocations are part
    // of what this contender costs.
    std::string scrape() const { return prometheus::TextSerializer().Serialize(registry->Collect()); }
};

// prometheus-cpp spells numbers its own way; re-spell each sample value with
// %.14g so the texts can be compared byte for byte.
std::string respell_numbers(const std::string &text) {
    // Comment lines pass through unchanged. On a sample line only the text after the last space is
    // replaced: 0.10000000000000001 is parsed to a double and printed again as 0.1.
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line[0] != '#') {
            // The last space is the one before the value, because label values may contain spaces
            // of their own. This expects lines without a timestamp after the value.
            std::size_t space = line.rfind(' ');
            char value[64];
            std::snprintf(value, sizeof value, "%.14g", std::strtod(line.c_str() + space + 1, nullptr));
            line = line.substr(0, space + 1) + value;
        }
        // getline drops the newline, so it is put back here.
        out += line + "\n";
    }
    return out;
}
#endif

// ---- Shared state and checks ---------------------------------------------------

#if MEXPO_BENCH_PROMETHEUS_CPP
// prometheus-cpp keeps a family's series in a hash map, so it writes them in
// an order of its own. Put the series in that order for every contender, so
// the texts can be compared as they are.
const PrometheusCpp &prometheus_cpp() {
    // Built straight from make_scrape() and not from scrape_data(): scrape_data() sorts its series
    // by this object's output, so calling it here would enter the initialization of its own static
    // a second time.
    static const PrometheusCpp instance(make_scrape());
    return instance;
}

// Scrapes prometheus-cpp once, finds where each series stands in that text and sorts each family's
// series by that place. The order of the families themselves is left alone.
std::vector<Family> in_prometheus_cpp_order(std::vector<Family> families) {
    std::string text = prometheus_cpp().scrape();
    for (auto &f : families) {
        std::vector<std::pair<std::size_t, std::size_t>> position;  // (place in text, series)
        for (std::size_t i = 0; i < f.series.size(); ++i) {
            // The leading newline ties the match to the start of a line, so a family name that
            // ends another name is not found inside it. The closing brace makes the whole label
            // block match. A series that is not found gets npos and sorts last.
            position.emplace_back(text.find("\n" + f.name + "{" + f.series[i].label_block + "}"), i);
        }
        // Pairs compare by their first member, so this sorts by place in the text. The second
        // member still tells which series it was.
        std::sort(position.begin(), position.end());
        std::vector<Series> ordered;
        // Each index occurs once in position, so moving the series out of the old vector never
        // meets one that was already moved.
        for (const auto &p : position) ordered.push_back(std::move(f.series[p.second]));
        f.series = std::move(ordered);
    }
    return families;
}
#else
// Without prometheus-cpp the series stay in the order make_scrape gives them.
std::vector<Family> in_prometheus_cpp_order(std::vector<Family> families) { return families; }
#endif

// The one W1 data set that the contenders share. It is made on first use and then stays constant,
// which lets the prepared forms refer to its families and series by index. main runs the output
// checks before the benchmarks, so neither this nor the other shared data is built inside a timed
// loop.
const std::vector<Family> &scrape_data() {
    static const std::vector<Family> data = in_prometheus_cpp_order(make_scrape());
    return data;
}
// Must come from scrape_data() and not from a fresh make_scrape(), whose series could be in
// another order than the one being scraped.
const PreparedScrape &prepared_data() {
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

// Ends the process with status 1 at the first failure, so no timing is ever printed for output
// that did not pass. Unlike assert it stays in every build, and the calls made inside its
// argument, such as the emits below, therefore always run.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "output check failed: %s\n", what);
        std::exit(1);
    }
}

// ---- Protobuf buffers read back ----------------------------------------------------

// Just enough of a protobuf reader to walk a protobuf buffer's framing (a
// sequence of MetricFamily messages, each after its length as a varint) and
// the fields the checks below compare. Any malformed byte clears ok.
struct WireReader {
    // The unread bytes are those from at up to but not including end. Both point into the buffer
    // being read, which must outlive the reader and every reader taken from it.
    const unsigned char *at = nullptr, *end = nullptr;
    bool ok = true;

    // end is computed from at, which works because at is declared first and so is initialized
    // first.
    WireReader(const char *data, std::size_t n)
        : at(reinterpret_cast<const unsigned char *>(data)), end(at + n) {}

    // Also false after an error, so each loop on more() stops at the first malformed byte. The
    // caller then has to look at ok to tell an error from a normal end.
    bool more() const { return ok && at < end; }
    // Each byte carries seven bits, lowest group first, and a set top bit says another byte
    // follows. The bytes AC 02 give 0x2c plus 2 << 7, which is 44 + 256 = 300. Running out of
    // bytes, or still having the top bit set after ten of them, clears ok and returns 0.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= end) break;
            const unsigned char b = *at++;
            // Widened to 64 bits before the shift, since the later groups are shifted far beyond
            // the width of an int.
            v |= std::uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) return v;
        }
        ok = false;
        return 0;
    }
    // The next field's number; its wire type in *wire.
    unsigned field(unsigned *wire) {
        // A key holds the field number above three bits of wire type: 0x22 is 34, so the wire type
        // is 34 & 7 = 2 and the field 34 >> 3 = 4. After a failed read both come out as 0, and the
        // caller's loop ends through more().
        const std::uint64_t t = varint();
        *wire = static_cast<unsigned>(t & 7);
        return static_cast<unsigned>(t >> 3);
    }
    // A length-delimited field's body (or a framed message), as a reader of its own.
    WireReader delimited() {
        // Steps this reader past the whole body at once, so the caller may leave the body partly
        // unread. The returned reader has its own ok: an error inside the body does not reach this
        // one, which is why the checks below test every level separately.
        const std::uint64_t n = varint();
        // The length is compared with the bytes left before at is moved, so a huge length cannot
        // carry the pointer past the end.
        if (!ok || n > static_cast<std::uint64_t>(end - at)) {
            ok = false;
            // The empty reader's own ok is true. The failure is recorded only in the reader it was
            // asked of.
            return WireReader(nullptr, 0);
        }
        WireReader body(reinterpret_cast<const char *>(at), static_cast<std::size_t>(n));
        at += n;
        return body;
    }
    // Copies the body's bytes without interpreting them. ok is tested after delimited(), so a bad
    // length gives an empty string and leaves the error set.
    std::string text() {
        WireReader body = delimited();
        return ok ? std::string(reinterpret_cast<const char *>(body.at), static_cast<std::size_t>(body.end - body.at))
                  : std::string();
    }
    double fixed64() {
        double v = 0;
        if (end - at < 8) {
            ok = false;
            return v;
        }
        // memcpy because the eight bytes can start at any address, and because it gives the double
        // bit for bit. The exact comparisons in the checks need that.
        std::memcpy(&v, at, 8);
        at += 8;
        return v;
    }
    // Reads a value of the given wire type and drops it, to get to the next field key. Any type
    // other than 0, 1 or 2 clears ok, since its length is not known here and the following bytes
    // could not be made sense of.
    void skip(unsigned wire) {
        switch (wire) {
            case 0: varint(); break;
            case 1: fixed64(); break;
            case 2: delimited(); break;
            default: ok = false;
        }
    }
};

// Undoes zigzag coding, where the low bit is the sign: 0, 1, 2, 3 become 0, -1, 1, -2. For 3 the
// shift gives 1 and the set low bit gives a mask of all ones, and 1 ^ -1 is -2.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// W1 in a protobuf buffer, read back: one MetricFamily per family with its
// name, help and type, and one Metric per sample line of the same calls in
// a text exposition buffer, each with the series' three labels (in name
// order, values as bytes) and its value in the field of the family's type.
// The timed benchmark gives no text to compare, so this walk is its check.
void check_protobuf_w1() {
    const std::vector<Family> &families = scrape_data();
    // This text buffer serves only to count sample lines, which gives the number of metrics to
    // expect from a second source besides the W1 data.
    mexpo_buffer_t *text = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    mexpo_scrape(text, families);
    std::size_t sample_lines = 0;
    // Steps from line start to line start and adds 1 for each line that is not a comment. It needs
    // a terminated text in which every line, the last included, ends with a newline.
    for (const char *line = text->data; *line != '\0'; line = std::strchr(line, '\n') + 1) sample_lines += *line != '#';
    mexpo_buffer_free(text);

    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
    mexpo_scrape(buf, families);
    // The scrape makes many calls and their results are not looked at here, so the buffer's last
    // error stands in for all of them.
    require(mexpo_buffer_last_error(buf) == nullptr, "W1 protobuf: every call accepted");
    // Reads the buffer in place, so buf must not be reset or freed until the walk is over.
    WireReader all(buf->data, buf->len);
    std::size_t family_count = 0, metric_count = 0;
    while (all.more()) {
        WireReader family = all.delimited();
        // Checked before the index is used, so a surplus family is reported and does not read past
        // the end of the vector. The check on series below does the same for metrics.
        require(family_count < families.size(), "W1 protobuf: no more families than W1 has");
        const Family &expected = families[family_count++];
        std::size_t series = 0;
        // A field that is missing leaves its flag false, and the check after the loop then fails.
        // For a counter this means the type has to be written out although its value is 0.
        bool named = false, helped = false, typed = false;
        while (family.more()) {
            unsigned wire;
            switch (family.field(&wire)) {
                case 1: named = family.text() == expected.name; break;
                case 2: helped = family.text() == expected.help; break;
                case 3: typed = family.varint() == (expected.counter ? 0u : 1u); break;
                case 4: {
                    require(series < expected.series.size(), "W1 protobuf: no more metrics than the family has");
                    const Series &s = expected.series[series++];
                    const std::string names[3] = {"cpu", "instance", "job"};
                    // Kept in the same order as names, so that one index, labels, selects both the
                    // name and the value expected next.
                    const std::string *values[3] = {&s.cpu, &s.instance, &s.job};
                    std::size_t labels = 0;
                    bool valued = false;
                    WireReader metric = family.delimited();
                    while (metric.more()) {
                        unsigned metric_wire;
                        const unsigned number = metric.field(&metric_wire);
                        if (number == 1) {
                            WireReader pair = metric.delimited();
                            std::string name, value;
                            while (pair.more()) {
                                unsigned pair_wire;
                                const unsigned pair_field = pair.field(&pair_wire);
                                if (pair_field == 1) name = pair.text();
                                else if (pair_field == 2) value = pair.text();
                                else pair.skip(pair_wire);
                            }
                            // labels < 3 comes before the two array reads and short-circuits them,
                            // so a fourth label fails the check without an access out of range.
                            require(pair.ok && labels < 3 && name == names[labels] && value == *values[labels],
                                    "W1 protobuf: the series' labels");
                            ++labels;
                        } else if (number == (expected.counter ? 3u : 2u)) {
                            WireReader value = metric.delimited();
                            unsigned value_wire;
                            // The order of the operands matters: field() fills value_wire and
                            // moves on to the payload, fixed64() consumes it, and only then can
                            // more() tell whether anything is left. The doubles are compared
                            // exactly, as the value should arrive with its bits unchanged.
                            require(value.field(&value_wire) == 1 && value_wire == 1 && value.fixed64() == s.value &&
                                        !value.more() && value.ok,
                                    "W1 protobuf: the series' value");
                            valued = true;
                        } else {
                            // Stricter than the family level, where unknown fields are skipped: a
                            // stray timestamp, or a value in the field of the other type, must not
                            // go unnoticed.
                            require(false, "W1 protobuf: a Metric holds only labels and the value");
                        }
                    }
                    require(metric.ok && labels == 3 && valued, "W1 protobuf: a whole Metric");
                    ++metric_count;
                    break;
                }
                default: family.skip(wire);
            }
        }
        // series must have reached the full count. The check inside the loop only catches too many
        // metrics, not too few.
        require(family.ok && named && helped && typed && series == expected.series.size(),
                "W1 protobuf: a whole MetricFamily");
    }
    require(all.ok && family_count == families.size(), "W1 protobuf: one MetricFamily per family");
    require(metric_count == sample_lines, "W1 protobuf: one Metric per sample line of the text exposition");
    mexpo_buffer_free(buf);
}

// ---- N1: one native histogram ---------------------------------------------------

// Request latencies in schema 3 (8 buckets per doubling): 154 populated
// positive buckets from 2^-14 s (61 us) to 2^6.25 s (76 s) in four spans
// with gaps of 2, 2 and 5 empty buckets, 6 negative buckets (a few
// observations below zero, as a clock step gives) and the zero bucket:
// 160 populated buckets and the zero bucket, under three labels.
struct NativeHistogramData {
    std::vector<std::int32_t> positive_index, negative_index;
    std::vector<std::uint64_t> positive_count, negative_count;
    std::vector<mexpo_label_t> labels = {
        {"handler", "/api/v1/query_range"}, {"method", "GET"}, {"code", "200"}};
    // Points into the four vectors above and owns nothing. Moving this struct keeps those pointers
    // good, because a moved vector hands over its storage. A copy's histogram would still point at
    // the original's vectors.
    mexpo_native_histogram_t histogram{};
};
const char kNativeHistogramName[] = "http_request_duration_seconds";

// Deterministic: the fixed seed gives the same counts in every run, so timings of different runs
// measure the same work.
NativeHistogramData make_native_histogram() {
    NativeHistogramData n;
    std::mt19937_64 rng(3);
    std::uint64_t total = 0;
    double sum = 0;
    // Adds one bucket to a side and keeps the overall count and sum in step with it. Both sides go
    // through here, so total covers positive and negative buckets alike.
    auto bucket = [&](std::vector<std::int32_t> &index, std::vector<std::uint64_t> &count, std::int32_t i,
                      std::uint64_t c, double sign) {
        index.push_back(i);
        count.push_back(c);
        total += c;
        // For schema 3, bucket i ends at 2^(i/8) and starts at 2^((i-1)/8). For i = -40 the value
        // used is 2^(-40.5/8), about 0.030 s. sign is -1 for the negative side, whose observations
        // lower the sum.
        sum += sign * static_cast<double>(c) * std::exp2((i - 0.5) / 8);  // about the bucket's middle
    };
    // Both ends are included, so the runs hold 40, 48, 48 and 18 buckets, 154 together. They must
    // stay in ascending order, because the check compares index vectors element by element with
    // those read back from the spans.
    for (auto [first, last] : {std::pair{-112, -73}, std::pair{-70, -23}, std::pair{-20, 27}, std::pair{33, 50}}) {
        for (std::int32_t i = first; i <= last; ++i) {
            const double peak = std::exp(-std::pow((i + 40) / 18.0, 2));  // around 2^-5 s, 31 ms
            // The leading 1 keeps every bucket populated even far from the peak, where the bell
            // curve rounds down to 0. At i = -40 the curve is 1 and the count lies between 50001
            // and 50007.
            bucket(n.positive_index, n.positive_count, i, 1 + static_cast<std::uint64_t>(50000 * peak) + rng() % 7, 1);
        }
    }
    // Six buckets with 1 to 3 observations each.
    for (std::int32_t i = -60; i <= -55; ++i) bucket(n.negative_index, n.negative_count, i, 1 + rng() % 3, -1);
    mexpo_native_histogram_t &h = n.histogram;
    h.schema = 3;
    h.zero_threshold = 1e-6;
    h.zero_count = 4;
    // total already holds both sides, so only the zero bucket is missing from it.
    h.count = total + h.zero_count;
    h.sum = sum;
    // The pointers are taken only after the last bucket is added, since a push_back may move a
    // vector's storage.
    h.positive_index = n.positive_index.data();
    h.positive_count = n.positive_count.data();
    h.positive_n = n.positive_index.size();
    h.negative_index = n.negative_index.data();
    h.negative_count = n.negative_count.data();
    h.negative_n = n.negative_index.size();
    return n;
}

const NativeHistogramData &native_histogram_data() {
    static const NativeHistogramData data = make_native_histogram();
    return data;
}

// Adds the histogram to whatever buf holds and does not reset it; callers that repeat the call
// reset first. Callers take a result of 0 as accepted.
int emit_n1(mexpo_buffer_t *buf, const NativeHistogramData &n) {
    return mexpo_emit_native_histogram(buf, kNativeHistogramName, n.labels.data(), n.labels.size(), &n.histogram);
}

// One side's spans and packed deltas, read back into indexes and counts.
void read_spans(WireReader span, std::int64_t *next, std::vector<std::int32_t> *index) {
    // These defaults hold when a field is left out of the message, as protobuf permits for zero
    // values.
    std::int64_t offset = 0;
    std::uint64_t length = 0;
    while (span.more()) {
        unsigned wire;
        const unsigned field = span.field(&wire);
        // The offset is signed because the first span may start at a negative index. The length is
        // a plain varint.
        if (field == 1) offset = unzigzag(span.varint());
        else if (field == 2) length = span.varint();
        else span.skip(wire);
    }
    require(span.ok, "N1 protobuf: a span");
    // *next is the index just after the previous span, or 0 before the first, so the offset is a
    // start for the first span and a gap for later ones. Offset -112 with length 40 gives -112 to
    // -73 and leaves *next at -72. An offset of 2 then starts the following span at -70.
    std::int64_t at = *next + offset;
    for (std::uint64_t i = 0; i < length; ++i) index->push_back(static_cast<std::int32_t>(at++));
    *next = at;
}
// Each entry is the difference from the count before it, and the first is the difference from 0:
// deltas 5, -2, 4 give counts 5, 3, 7. A negative delta is added as an unsigned number and wraps
// round to the right result. The running count starts anew with each call, so one side's deltas
// are expected in a single packed field.
void read_deltas(WireReader deltas, std::vector<std::uint64_t> *count) {
    std::uint64_t before = 0;
    while (deltas.more()) count->push_back(before += static_cast<std::uint64_t>(unzigzag(deltas.varint())));
    // A broken varint still appends one entry before the loop stops. That does no harm, as this
    // check then ends the run.
    require(deltas.ok, "N1 protobuf: packed deltas");
}

// N1 in a protobuf buffer, read back: one histogram family holding one
// Metric whose schema, zero bucket, count, sum and both sides' buckets are
// those given; in a text exposition buffer, one bucket line per populated
// bucket, the zero bucket and +Inf.
void check_native_histogram() {
    const NativeHistogramData &n = native_histogram_data();
    const mexpo_native_histogram_t &h = n.histogram;
    // Guards the data and not the library: the number of bucket lines expected further down is
    // built on these 160.
    require(h.positive_n + h.negative_n == 160, "N1 has 160 populated buckets");
    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
    require(emit_n1(buf, n) == 0, "N1 protobuf accepted");
    WireReader all(buf->data, buf->len);
    WireReader family = all.delimited();
    require(all.ok && !all.more(), "N1 protobuf: one MetricFamily");
    std::size_t metrics = 0;
    bool typed = false;
    std::vector<std::int32_t> positive_index, negative_index;
    std::vector<std::uint64_t> positive_count, negative_count;
    // schema keeps the raw zigzag value and is decoded only in the comparison below.
    std::uint64_t count = 0, zero_count = 0, schema = 0;
    double sum = 0, zero_threshold = 0;
    while (family.more()) {
        unsigned wire;
        const unsigned field = family.field(&wire);
        if (field == 3) {
            typed = family.varint() == 4;  // HISTOGRAM
        } else if (field == 4) {
            ++metrics;
            WireReader metric = family.delimited();
            while (metric.more()) {
                unsigned metric_wire;
                // Field 7 of a Metric is its histogram. Everything else in it, the labels
                // included, is skipped and not compared in this check.
                if (metric.field(&metric_wire) != 7) {
                    metric.skip(metric_wire);
                    continue;
                }
                WireReader histogram = metric.delimited();
                // Each side keeps its own position, because the spans of one side continue only
                // from spans of the same side.
                std::int64_t positive_next = 0, negative_next = 0;
                while (histogram.more()) {
                    unsigned histogram_wire;
                    switch (histogram.field(&histogram_wire)) {
                        case 1: count = histogram.varint(); break;
                        case 2: sum = histogram.fixed64(); break;
                        case 5: schema = histogram.varint(); break;
                        case 6: zero_threshold = histogram.fixed64(); break;
                        case 7: zero_count = histogram.varint(); break;
                        // Every span arrives as a field of its own, so this case runs once per
                        // span, and negative_next and negative_index carry over from one to the
                        // next.
                        case 9: read_spans(histogram.delimited(), &negative_next, &negative_index); break;
                        case 10: read_deltas(histogram.delimited(), &negative_count); break;
                        case 12: read_spans(histogram.delimited(), &positive_next, &positive_index); break;
                        case 13: read_deltas(histogram.delimited(), &positive_count); break;
                        default: histogram.skip(histogram_wire);
                    }
                }
                require(histogram.ok, "N1 protobuf: a whole Histogram");
            }
            require(metric.ok, "N1 protobuf: a whole Metric");
        } else {
            family.skip(wire);
        }
    }
    require(family.ok && typed && metrics == 1, "N1 protobuf: one histogram Metric");
    // The sum and the threshold travel as raw eight-byte doubles, so exact equality is the right
    // test for them.
    require(count == h.count && sum == h.sum && unzigzag(schema) == h.schema && zero_threshold == h.zero_threshold &&
                zero_count == h.zero_count,
            "N1 protobuf: count, sum, schema and zero bucket");
    // Comparing whole vectors also compares their lengths, so a bucket missing at the end is
    // caught as well as a wrong one.
    require(positive_index == n.positive_index && positive_count == n.positive_count &&
                negative_index == n.negative_index && negative_count == n.negative_count,
            "N1 protobuf: every bucket");
    mexpo_buffer_free(buf);

    buf = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    require(emit_n1(buf, n) == 0, "N1 text accepted");
    std::size_t bucket_lines = 0;
    // Moving p one byte past the start of each match keeps strstr from finding the same bucket
    // line again.
    for (const char *p = buf->data; (p = std::strstr(p, "_bucket{")) != nullptr; ++p) ++bucket_lines;
    require(bucket_lines == 160 + 2, "N1 text: a bucket line per populated bucket, the zero bucket and +Inf");
    mexpo_buffer_free(buf);
}

// Takes the text of mexpo_scrape as the reference and holds the other W1 writers against it, then
// compares W2, W3 and H1 pair by pair. The first difference ends the program.
void check_outputs_identical() {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());
    // Copied out because buf is reused by the scrapes that follow.
    std::string mexpo_text(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    CBuffer c;
    snprintf_scrape(c, scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 mexpo vs snprintf");
    snprintf_raw_scrape(c, scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 mexpo vs snprintf from raw values");
    // No reset is made between these scrapes, so the comparison would also fail if a writer
    // appended to what buf already held.
    mexpo_pairs_scrape(buf, scrape_data());
    require(mexpo_text == std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)), "W1 mexpo pairs vs JSON");
    mexpo_series_scrape(buf, scrape_data(), prepared_data());
    require(mexpo_text == std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)), "W1 mexpo series vs JSON");
    hand_prepared_scrape(c, hand_prepared_data(), scrape_data());
    require(mexpo_text == std::string(c.data, c.len), "W1 hand-written prepared writer vs mexpo");
    // The hand writer's numbers are "%.14g" for every kind of double, not
    // only for W1's.
    std::mt19937_64 rng(14);
    // Even rounds use the random bits directly as a double, which reaches every exponent,
    // subnormals included. Infinities and NaNs are left out. Odd rounds make the more ordinary
    // numbers.
    for (int i = 0; i < 1000000; ++i) {
        std::uint64_t bits = rng();
        double v;
        if (i % 2 == 0) {
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        } else {
            // Shifting by 0 to 63 bits gives integers of every size and both signs, and dividing
            // by a power of two from 1 to 1024 gives some of them a short fraction: 5 divided by 4
            // is 1.25.
            v = static_cast<double>(static_cast<std::int64_t>(bits) >> (bits % 64)) / static_cast<double>(1 << (bits % 11));
        }
        char printed[64], formatted[64];
        std::snprintf(printed, sizeof printed, "%.14g", v);
        *format_14g(v, formatted) = '\0';
        require(std::strcmp(printed, formatted) == 0, "the hand writer's number text vs snprintf %.14g");
    }
#if MEXPO_BENCH_PROMETHEUS_CPP
    mexpo_scrape(buf, scrape_data());
    std::string prom_text = respell_numbers(prometheus_cpp().scrape());
    // Prints the text around the first difference before the require below ends the run, since its
    // message alone would not show where to look.
    if (mexpo_text != prom_text) {
        std::size_t at = std::mismatch(mexpo_text.begin(), mexpo_text.end(), prom_text.begin()).first - mexpo_text.begin();
        std::fprintf(stderr, "first difference at byte %zu:\n  mexpo: %.80s\n  prometheus-cpp: %.80s\n", at,
                     mexpo_text.c_str() + at, prom_text.c_str() + std::min(at, prom_text.size()));
    }
    require(mexpo_text == prom_text, "W1 mexpo vs prometheus-cpp");
#endif

    // mexpo_emit_sample adds to the buffer, so unlike the scrapes above it needs an explicit reset
    // first.
    mexpo_buffer_reset(buf);
    // The results are not looked at: a refused sample would be missing from the text, and the
    // comparison with snprintf_plain would show it.
    for (const auto &s : plain_data()) mexpo_emit_sample(buf, s.name.c_str(), nullptr, s.value, s.timestamp_ms);
    snprintf_plain(c, plain_data());
    require(std::string(mexpo_buffer_data(buf), mexpo_buffer_len(buf)) == std::string(c.data, c.len),
            "W2 mexpo vs snprintf");
    // The same label counts as the Arg values of the W3 benchmarks. No snprintf writer exists for
    // W3, so the two ways of passing labels are held against each other.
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
    // The expected number of lines comes from the data, so a series that mexpo refused is reported
    // as missing and not merely as a difference in text.
    require(std::count(histogram_text.begin(), histogram_text.end(), '\n') ==
                static_cast<long>(histogram_lines(histogram_data())),
            "H1 mexpo wrote every series");
    require(histogram_text == std::string(c.data, c.len), "H1 mexpo vs snprintf");
    mexpo_buffer_free(buf);
}

// Attaches the two counters that SummaryReporter looks up by name. Call it after the timing loop,
// when state.iterations() is the number of iterations done. allocations is the total over all of
// them.
void report_lines(benchmark::State &state, std::size_t lines_per_iteration, long allocations) {
    auto lines = static_cast<double>(lines_per_iteration);
    // The two flags together give time divided by lines times iterations, in seconds: 1000 lines
    // in 100 iterations taking 0.01 s give 1e-7, which the summary shows as 100 ns.
    state.counters["ns_per_line"] =
        benchmark::Counter(lines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] =
        static_cast<double>(allocations) / (lines * static_cast<double>(state.iterations()));
}

// ---- Benchmarks -------------------------------------------------------------------

void W1_mexpo(benchmark::State &state) {
    // The pattern the other benchmarks with a reused buffer follow: fill once, start counting
    // allocations, time the loop, report, free.
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    mexpo_scrape(buf, scrape_data());  // grow once, as a long-running exporter has
    // Starts after the first fill, so the buffer's growth is not counted. count() is evaluated as
    // an argument, before report_lines runs, so the allocations made there for the counters stay
    // out as well.
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_scrape(buf, scrape_data());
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
    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, format, 0);
    // The untimed first fill, made in the same format as the timed ones so that it grows the
    // buffer to the size they need.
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
    // Fetched once, outside the loop, so a series scrape is charged only for using the prepared
    // series and not for looking them up or building them.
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
// BENCHMARK takes a function with just a state, and its name becomes the key print_summary looks
// up. Hence one small function per format.
void W1_mexpo_exposition(benchmark::State &state) { W1_in_format(state, MEXPO_FORMAT_TEXT); }
void W1_mexpo_openmetrics(benchmark::State &state) { W1_in_format(state, MEXPO_FORMAT_OPENMETRICS); }
// The same calls in a protobuf buffer, read back by check_protobuf_w1.
void W1_mexpo_protobuf(benchmark::State &state) { W1_in_format(state, MEXPO_FORMAT_PROTOBUF); }

// N1: one native histogram call per iteration, into a buffer of the format
// reset just before it: the reset is timed with the call (N1_buffer_reset
// times it alone). The first fill grows the buffer outside the timing.
void N1_in_format(benchmark::State &state, mexpo_format_t format) {
    const NativeHistogramData &n = native_histogram_data();
    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, format, 0);
    // A refused call would return early and look very fast, so acceptance is checked before
    // anything is timed.
    require(emit_n1(buf, n) == 0, "N1 accepted");
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_buffer_reset(buf);
        int rc = emit_n1(buf, n);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(buf->data);
    }
    // One call counts as one line here, so ns_per_line is the time of the whole call, however many
    // bucket lines the text format writes.
    report_lines(state, 1, allocations.count());
    mexpo_buffer_free(buf);
}
void N1_native_histogram(benchmark::State &state) { N1_in_format(state, MEXPO_FORMAT_PROTOBUF); }
void N1_native_histogram_text(benchmark::State &state) { N1_in_format(state, MEXPO_FORMAT_TEXT); }

// An upper bound of what N1's reset costs: a reset of a protobuf buffer
// followed by one unlabelled sample, which gives the next reset a family to
// forget.
void N1_buffer_reset(benchmark::State &state) {
    mexpo_buffer_t *buf = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
    // Grows the buffer with a whole native histogram first, so that the single samples timed below
    // find room enough.
    require(emit_n1(buf, native_histogram_data()) == 0, "N1 accepted");
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        mexpo_buffer_reset(buf);
        int rc = mexpo_emit_sample(buf, "up", nullptr, 1, 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(buf->data);
    }
    report_lines(state, 1, allocations.count());
    mexpo_buffer_free(buf);
}

void W1_hand_prepared(benchmark::State &state) {
    const HandPrepared &prepared = hand_prepared_data();
    CBuffer buf;
    // The growing fill. After it the writer makes no allocation, as each room() call finds enough
    // capacity.
    hand_prepared_scrape(buf, prepared, scrape_data());
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        hand_prepared_scrape(buf, prepared, scrape_data());
        benchmark::DoNotOptimize(buf.data);
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
}

#if MEXPO_BENCH_PROMETHEUS_CPP
void W1_prometheus_cpp(benchmark::State &state) {
    // Fetching the object here keeps the building of the registry out of the timing. There is no
    // fill beforehand, because scrape() keeps no buffer between calls.
    const PrometheusCpp &prom = prometheus_cpp();
    alloc_counter::Scope allocations;
    for (auto _ : state) {
        std::string text = prom.scrape();
        benchmark::DoNotOptimize(text.data());
    }
    report_lines(state, lines_of(scrape_data()), allocations.count());
}
#endif

// Times a snprintf writer over data, its buffer grown once beforehand.
template <typename Data>
void time_snprintf_writer(benchmark::State &state, void (*write)(CBuffer &, const Data &), const Data &data,
                          std::size_t lines) {
    // The writers set len to 0 and keep the capacity, so after this one call the loop below runs
    // without realloc. The destructor frees the buffer.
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
    // Allocated at full size beforehand, so the loop is nothing but the copy.
    std::string out(buf->len, '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), buf->data, buf->len);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the copied bytes are read, or it could drop copies that the
        // next iteration overwrites.
        benchmark::ClobberMemory();
    }
    // Passes 0 because nothing is counted here: the loop has no allocating call.
    report_lines(state, lines_of(scrape_data()), 0);
    mexpo_buffer_free(buf);
}

void W1_floor_to_chars(benchmark::State &state) {
    char text[64];
    for (auto _ : state) {
        for (const auto &f : scrape_data()) {
            for (const auto &s : f.series) {
                // General format with precision 14 is what "%.14g" means, so this is the cost of
                // the numbers alone. Each result overwrites the last one, and DoNotOptimize keeps
                // the conversion from being removed.
                auto r = std::to_chars(text, text + sizeof text, s.value, std::chars_format::general, 14);
                benchmark::DoNotOptimize(r.ptr);
            }
        }
    }
    report_lines(state, lines_of(scrape_data()), 0);
}

void W2_mexpo(benchmark::State &state) {
    // Created with 1 << 20 and not filled before the loop as in W1_mexpo, so any growth in the
    // first iteration would be timed and counted.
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
    // range(0) is the number given with Arg at registration. The label text is built here, outside
    // the loop, so only its handling by mexpo is timed.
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
    // wide has to live until the loop ends, since the label array handed to every call belongs to
    // it.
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
    // First fill, so that neither growth nor its allocations enter the figures for H1.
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

// The function names double as keys in the summary below: after a rename the target group that
// asks for the old name is silently left out.
BENCHMARK(W1_mexpo);
BENCHMARK(W1_mexpo_pairs);
BENCHMARK(W1_mexpo_exposition);
BENCHMARK(W1_mexpo_openmetrics);
BENCHMARK(W1_mexpo_protobuf);
BENCHMARK(W1_mexpo_series);
BENCHMARK(W1_hand_prepared);
#if MEXPO_BENCH_PROMETHEUS_CPP
BENCHMARK(W1_prometheus_cpp);
#endif
BENCHMARK(W1_snprintf);
BENCHMARK(W1_snprintf_raw);
BENCHMARK(W1_floor_memcpy);
BENCHMARK(W1_floor_to_chars);
BENCHMARK(W2_mexpo);
BENCHMARK(W2_snprintf);
// Each Arg makes a run of its own, named W3_mexpo/1, W3_mexpo/4 and so on. The per-label targets
// need all four.
BENCHMARK(W3_mexpo)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(W3_mexpo_pairs)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(H1_mexpo);
BENCHMARK(H1_snprintf);
BENCHMARK(N1_native_histogram);
BENCHMARK(N1_native_histogram_text);
BENCHMARK(N1_buffer_reset);

// ---- Summary: medians, ratios and targets ----------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual console rows through the base class and also keeps each benchmark's two
    // counters for print_summary. Single repetitions are stored too, and the median, which the
    // library reports after them, overwrites them under the same key.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            // With repetitions keep the median; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            // run_name leaves out the suffix of an aggregate, so the median of W1_mexpo is stored
            // under plain W1_mexpo.
            std::string name = run.run_name.str();
            auto ns = run.counters.find("ns_per_line");
            auto allocs = run.counters.find("allocs_per_line");
            // Skips runs without the counter. allocs needs no test of its own, because
            // report_lines sets both counters together.
            if (ns == run.counters.end()) continue;
            // The counter is in seconds per line.
            ns_per_line_[name] = ns->second.value * 1e9;
            allocs_per_line_[name] = allocs->second.value;
        }
    }

    // The table of every run, then each group of targets whose benchmarks
    // all ran (a filtered run judges only the groups it ran whole).
    void print_summary() const {
        // Nothing was measured, for instance because the filter matched no benchmark.
        if (ns_per_line_.empty()) return;
        std::printf("\n%-28s %12s %14s\n", "contender", "ns/line", "allocs/line");
        for (const auto &[name, value] : ns_per_line_) {
            std::printf("%-28s %12.1f %14.4f\n", name.c_str(), value, allocs_per_line_.at(name));
        }
        std::printf("(N1_*: one call per line, so ns/line is ns per call)\n");
        print_text_targets();
        print_protobuf_targets();
    }

private:
    // Has to be asked before ns() or allocs_per_line_.at(), which throw for a name that did not
    // run.
    bool ran(std::initializer_list<const char *> names) const {
        for (const char *name : names) {
            if (ns_per_line_.count(name) == 0) return false;
        }
        return true;
    }
    double ns(const std::string &name) const { return ns_per_line_.at(name); }
    static const char *verdict(bool met) { return met ? "met" : "NOT met"; }

    void print_text_targets() const {
        // Lists every benchmark read below without a test of its own, so a new target's benchmarks
        // belong here too. prometheus-cpp, exposition and OpenMetrics results are tested
        // separately where they are used.
        if (!ran({"W1_mexpo", "W1_mexpo_pairs", "W1_mexpo_series", "W1_hand_prepared", "W1_snprintf",
                  "W1_floor_memcpy", "W1_snprintf_raw", "W2_mexpo", "W2_snprintf", "W3_mexpo/1", "W3_mexpo/4",
                  "W3_mexpo/16", "W3_mexpo/64", "W3_mexpo_pairs/16", "H1_mexpo", "H1_snprintf"}))
            return;
        // Ratios of time per line, so below 1 means mexpo is the faster one, and every limit is an
        // upper one.
        double w1_c = ns("W1_mexpo") / ns("W1_snprintf");
        double w2_c = ns("W2_mexpo") / ns("W2_snprintf");
        // Taking the difference of two runs removes the fixed cost of a line: 50 ns with 1 label
        // and 110 ns with 4 give 60 / 3 = 20 ns per extra label. The next line does the same for
        // the 48 labels between 16 and 64. Their ratio stays near 1 if the cost grows evenly with
        // the number of labels.
        double per_label_4 = (ns("W3_mexpo/4") - ns("W3_mexpo/1")) / 3;
        double per_label_64 = (ns("W3_mexpo/64") - ns("W3_mexpo/16")) / 48;
        std::printf("\ntargets\n");
        if (ran({"W1_prometheus_cpp"})) {
            double w1_prom = ns("W1_mexpo") / ns("W1_prometheus_cpp");
            std::printf("  W1 mexpo / prometheus-cpp   %6.3f  (<= 0.2)  %s\n", w1_prom, verdict(w1_prom <= 0.2));
        } else {
            std::printf("  W1 mexpo / prometheus-cpp   not judged: built without prometheus-cpp\n");
        }
        std::printf("  W1 mexpo / snprintf         %6.3f  (<= 0.35) %s\n", w1_c, verdict(w1_c <= 0.35));
        double w1_floor = ns("W1_mexpo") / ns("W1_floor_memcpy");
        std::printf("  W1 mexpo / memcpy floor     %6.1f  (<= 15)   %s\n", w1_floor, verdict(w1_floor <= 15));
        std::printf("  W2 mexpo / snprintf         %6.3f  (<= 0.4)  %s\n", w2_c, verdict(w2_c <= 0.4));
        std::printf("  W3 ns per extra label: %.1f at k=4, %.1f at k=64, ratio %.2f (<= 1.5)  %s\n",
                    per_label_4, per_label_64, per_label_64 / per_label_4,
                    verdict(per_label_64 / per_label_4 <= 1.5));
        // Measured against the raw snprintf writer, because that one also escapes its label values
        // on each line, which W1_snprintf does not.
        double pairs_c = ns("W1_mexpo_pairs") / ns("W1_snprintf_raw");
        double pairs_json = ns("W1_mexpo_pairs") / ns("W1_mexpo");
        double h1_c = ns("H1_mexpo") / ns("H1_snprintf");
        std::printf("  W1 pairs / snprintf raw     %6.3f  (<= 0.35) %s\n", pairs_c, verdict(pairs_c <= 0.35));
        std::printf("  W1 pairs / mexpo JSON       %6.3f  (<= 0.8)  %s\n", pairs_json, verdict(pairs_json <= 0.8));
        if (ns_per_line_.count("W1_mexpo_exposition") && ns_per_line_.count("W1_mexpo_openmetrics")) {
            double expo = ns("W1_mexpo_exposition") / ns("W1_mexpo");
            double om = ns("W1_mexpo_openmetrics") / ns("W1_mexpo_exposition");
            std::printf("  W1 exposition / line buffer %6.3f  (<= 1.25) %s\n", expo, verdict(expo <= 1.25));
            std::printf("  W1 OpenMetrics / text expo  %6.3f  (<= 1.1)  %s\n", om, verdict(om <= 1.1));
            // Neither figure can be negative, so the sum is 0 only if both formats allocated
            // nothing.
            double expo_allocs = allocs_per_line_.at("W1_mexpo_exposition") + allocs_per_line_.at("W1_mexpo_openmetrics");
            std::printf("  allocations in exposition buffers: %.4f/line (0)  %s\n", expo_allocs,
                        verdict(expo_allocs == 0));
        }
        std::printf("  H1 mexpo / snprintf         %6.3f  (<= 0.5)  %s\n", h1_c, verdict(h1_c <= 0.5));
        double w2_allocs = allocs_per_line_.at("W2_mexpo");
        double w3_allocs = allocs_per_line_.at("W3_mexpo/16");
        // Comparing a double with 0 exactly is sound here: the figure is a whole count divided by
        // the lines, so one allocation in the run is enough to make it nonzero.
        std::printf("  allocations: unlabelled %.4f/line (0), 16 labels %.4f/line (<= 1)  %s\n",
                    w2_allocs, w3_allocs, verdict(w2_allocs == 0 && w3_allocs <= 1));
        double series_hand = ns("W1_mexpo_series") / ns("W1_hand_prepared");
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

    void print_protobuf_targets() const {
        // A group apart from the text targets, so a run filtered down to these three benchmarks
        // still gets a verdict on them.
        if (!ran({"W1_mexpo_exposition", "W1_mexpo_protobuf", "N1_native_histogram"})) return;
        std::printf("\nprotobuf targets\n");
        double pb = ns("W1_mexpo_protobuf") / ns("W1_mexpo_exposition");
        std::printf("  W1 protobuf / text expo     %6.3f  (<= 0.6)  %s   (%.1f vs %.1f ns/line)\n", pb,
                    verdict(pb <= 0.6), ns("W1_mexpo_protobuf"), ns("W1_mexpo_exposition"));
        double pb_allocs = allocs_per_line_.at("W1_mexpo_protobuf");
        std::printf("  allocations in protobuf buffers after the first fill: W1 %.4f/line (0)  %s\n", pb_allocs,
                    verdict(pb_allocs == 0));
        // Each N1 iteration reports one line, so this is already the time of one call and can be
        // held against the limit in ns directly.
        double n1 = ns("N1_native_histogram");
        std::printf("  N1 native histogram, protobuf, reset included  %7.1f ns/call (<= 2000)  %s   "
                    "(%.2f allocations/call)\n",
                    n1, verdict(n1 <= 2000), allocs_per_line_.at("N1_native_histogram"));
        // Optional detail without a verdict. The sample emitted after each reset is included,
        // hence "at most".
        if (ran({"N1_buffer_reset"}))
            std::printf("    of which the reset: at most %.1f ns (N1_buffer_reset: a reset and one sample)\n",
                        ns("N1_buffer_reset"));
        if (ran({"N1_native_histogram_text"}))
            std::printf("  N1 in a text exposition buffer (classic fallback) %7.1f ns/call, %.2f allocations/call"
                        " (no target)\n",
                        ns("N1_native_histogram_text"), allocs_per_line_.at("N1_native_histogram_text"));
    }

    // Filled together and so always holding the same names. Being ordered maps, they print the
    // table sorted by contender name.
    std::map<std::string, double> ns_per_line_, allocs_per_line_;
};

}  // namespace

int main(int argc, char **argv) {
    // Runs before any flag is read: a wrong output ends the program here, and the shared data are
    // already built when the benchmarks start.
    check_outputs_identical();
    std::printf("outputs checked: mexpo (JSON, pairs, series), snprintf, the hand-written prepared writer%s"
                " texts are identical\n",
                MEXPO_BENCH_PROMETHEUS_CPP ? " and prometheus-cpp" : "");
    check_protobuf_w1();
    check_native_histogram();
    std::printf("protobuf checked: W1's buffer read back family by family and metric by metric, N1's bucket by "
                "bucket\n");
    // Takes the flags it knows out of argv, so whatever remains is a mistyped or unknown argument,
    // which the next line reports before ending with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only after all runs are done, since the targets compare benchmarks with one another. A
    // target that is not met is printed but does not change the exit status.
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
