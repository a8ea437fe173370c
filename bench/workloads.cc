/*
 * Builds the benchmarks' input data and writes it into mexpo buffers in several ways. The random
 * parts use fixed seeds, so repeated runs of one build measure the same data. Each series carries
 * its labels in several forms, which must agree because the JSON, pairs and prepared writers are
 * expected to give the same output. Those three writers reset the buffer, then go through the
 * families writing HELP, TYPE and the samples, and differ just in how the labels are passed.
 * Prepared handles are matched to families by position, so they must come from the same, unchanged
 * list.
 */
#include "workloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace workloads {

// ---- Workloads ----------------------------------------------------------------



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
            // There are 20 instances, each used by five series, and the cpu label is what makes a
            // series unique: s = 25 gives host-05 with cpu 25.
            std::snprintf(instance, sizeof instance, "host-%02d:9100", s % 20);
            std::string cpu = std::to_string(s);
            series.labels = {{"instance", instance}, {"job", "node"}, {"cpu", cpu}};
            series.instance = instance;
            series.job = "node";
            series.cpu = cpu;
            // Joined without escaping, which works because none of these values contains a quote
            // or a backslash.
            series.labels_json = std::string("{\"instance\":\"") + instance +
                                 "\",\"job\":\"node\",\"cpu\":\"" + cpu + "\"}";
            // The names stand in alphabetical order here, unlike in the other forms.
            series.label_block = "cpu=\"" + cpu + "\",instance=\"" + instance + "\",job=\"node\"";
            // Counters get whole numbers and gauges fractions, so both kinds of number formatting
            // are exercised. Family 50 with s = 1 gives 87 / 8 + 0.001 = 10.876.
            series.value = family.counter ? static_cast<double>(f * 100000 + s * 37)
                                          : static_cast<double>(s * 37 + f) / 8.0 + 0.001;
            family.series.push_back(std::move(series));
        }
        families.push_back(std::move(family));
    }
    return families;
}

std::vector<Family> make_cluster_scrape() {
    static const char *const namespaces[] = {"kube-system", "monitoring", "payments", "checkout", "search"};
    std::vector<Family> families;
    // One generator feeds both pod names and values, so adding, removing or moving a draw changes
    // all the data after it.
    std::mt19937_64 rng(23);
    for (int f = 0; f < 100; ++f) {
        Family family;
        family.counter = f % 2 == 0;
        family.name = "kube_pod_container_metric_" + std::to_string(f) + (family.counter ? "_total" : "");
        family.help = "Per container figure " + std::to_string(f) + ".";
        for (int s = 0; s < 1000; ++s) {
            Series series;
            char pod[64];
            // Ten series in a row share a deployment number, but each draws its own five-digit
            // suffix. s = 57 gives deployment-005, container-7 and the namespace payments.
            std::snprintf(pod, sizeof pod, "deployment-%03d-7d9f8c6b5-%05llu", s / 10,
                          static_cast<unsigned long long>(rng() % 100000));
            // The pairs and prepared writers take label names from here and values from instance,
            // job and cpu. Those three fields hold the namespace, pod and container in this
            // workload.
            series.names[0] = "namespace";
            series.names[1] = "pod";
            series.names[2] = "container";
            series.instance = namespaces[s % 5];
            series.job = pod;
            series.cpu = "container-" + std::to_string(s % 10);
            series.labels = {{"namespace", series.instance}, {"pod", series.job}, {"container", series.cpu}};
            series.labels_json = "{\"namespace\":\"" + series.instance + "\",\"pod\":\"" + series.job +
                                 "\",\"container\":\"" + series.cpu + "\"}";
            series.label_block = "container=\"" + series.cpu + "\",namespace=\"" + series.instance + "\",pod=\"" +
                                 series.job + "\"";
            // Only the chosen branch draws, so each series uses one number for its value whichever
            // kind it is.
            series.value = family.counter ? static_cast<double>(rng() % 100000000)
                                          : static_cast<double>(rng() % 1000000) / 1000.0;
            family.series.push_back(std::move(series));
        }
        families.push_back(std::move(family));
    }
    return families;
}

std::size_t lines_of(const std::vector<Family> &families) {
    std::size_t lines = 0;
    // The 2 stands for the HELP and TYPE lines of a family: W1 has 100 x 102 = 10200 lines.
    for (const auto &f : families) lines += 2 + f.series.size();
    return lines;
}

// W2: unlabelled samples with timestamps.

std::vector<PlainSample> make_plain() {
    std::vector<PlainSample> samples;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; ++i) {
        // Odd samples are whole numbers and even ones have up to three decimals.
        double value = i % 2 ? static_cast<double>(rng() % 100000000)
                             : static_cast<double>(rng() % 10000000) / 1000.0;
        // 100 names are used in turn, so a name comes back every 100 samples with a timestamp 100
        // higher.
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
    // Seeded with k, so make_wide_pairs shuffles the same k into the same order.
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(k)));
    std::string json = "{";
    for (int i : order) {
        char name[32];
        std::snprintf(name, sizeof name, "label_%02d", i);
        // Labels 3, 7, 11 and so on hold an escaped quote and an escaped backslash, written as
        // they must appear inside JSON.
        std::string value = i % 4 == 3 ? "v\\\"al\\\\ue-0123" : "value-0123456789";  // 16 bytes decoded
        // A comma goes before each label but the first, which is recognised by json still being
        // just the opening brace. With k = 0 the result is {}.
        json += (json.size() > 1 ? ",\"" : "\"") + std::string(name) + "\":\"" + value + "\"";
    }
    return json + "}";
}

// W3 as pairs: the same names and decoded values, shuffled or in order.

WidePairs make_wide_pairs(int k, bool in_order) {
    std::vector<int> order(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) order[static_cast<std::size_t>(i)] = i;
    // Left in order, the zero-padded names are also in alphabetical order for k up to 100.
    if (!in_order) std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(k)));
    WidePairs wide;
    for (int i : order) {
        char name[32];
        std::snprintf(name, sizeof name, "label_%02d", i);
        wide.names.push_back(name);
        wide.values.push_back(i % 4 == 3 ? "v\"al\\ue-0123" : "value-0123456789");
    }
    // The labels point into the strings of names and values, so they are made once both lists are
    // complete. Adding a string later could move the others and leave these pointers dangling.
    for (std::size_t i = 0; i < wide.names.size(); ++i) {
        wide.labels.push_back({wide.names[i].c_str(), wide.values[i].c_str()});
    }
    return wide;
}

// H1: histogram series of 12 bounds with 2 labels (method, code).

const double kHistogramBounds[12] = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const char kHistogramName[] = "bench_request_duration_seconds";

// Gives 5 x 10 = 50 series, one for each method and code.
std::vector<HistogramSeries> make_histograms() {
    static const char *const methods[] = {"get", "put", "post", "delete", "head"};
    static const char *const codes[] = {"200", "201", "204", "301", "304", "400", "403", "404", "500", "503"};
    std::vector<HistogramSeries> all;
    std::mt19937_64 rng(11);
    for (const char *method : methods) {
        for (const char *code : codes) {
            HistogramSeries h;
            h.method = method;
            h.code = code;
            h.label_block = std::string("code=\"") + code + "\",method=\"" + method + "\"";
            std::uint64_t total = 0;
            // Stores the running total, so the bucket counts are cumulative: draws of 100 and 50
            // are kept as 100 and 150.
            for (int i = 0; i < 12; ++i) h.counts.push_back(total += rng() % 5000);
            // Adds up to 99 observations above the last bound, so the count is never below the
            // last bucket.
            h.count = total + rng() % 100;
            h.sum = static_cast<double>(rng() % 100000000) / 1000.0;
            all.push_back(std::move(h));
        }
    }
    return all;
}

// Beside its 12 bounds a series has a +Inf bucket, a sum and a count, so 50 series make 750 lines.
// HELP and TYPE are not included, as mexpo_histograms writes neither.
std::size_t histogram_lines(const std::vector<HistogramSeries> &all) { return all.size() * (12 + 3); }

void mexpo_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families) {
    mexpo_buffer_reset(buf);
    for (const auto &f : families) {
        mexpo_emit_help(buf, f.name.c_str(), f.help.c_str());
        mexpo_emit_type(buf, f.name.c_str(), f.counter ? MEXPO_METRIC_COUNTER : MEXPO_METRIC_GAUGE);
        for (const auto &s : f.series) mexpo_emit_sample(buf, f.name.c_str(), s.labels_json.c_str(), s.value, 0);
    }
}

// mexpo with the labels as C string pairs, as an exporter holds them, in
// the order it happens to keep them (the library sorts).
void mexpo_pairs_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families) {
    mexpo_buffer_reset(buf);
    for (const auto &f : families) {
        mexpo_emit_help(buf, f.name.c_str(), f.help.c_str());
        mexpo_emit_type(buf, f.name.c_str(), f.counter ? MEXPO_METRIC_COUNTER : MEXPO_METRIC_GAUGE);
        for (const auto &s : f.series) {
            // Holds only pointers into the family's strings, so building it for each sample copies
            // no text.
            const mexpo_label_t labels[] = {
                {s.names[0], s.instance.c_str()}, {s.names[1], s.job.c_str()}, {s.names[2], s.cpu.c_str()}};
            mexpo_emit_sample_labels(buf, f.name.c_str(), labels, 3, s.value, 0);
        }
    }
}

// Handles are stored by family and then by series, at the same positions as in families. A failure
// aborts, so the stored handles are never null.
PreparedScrape::PreparedScrape(const std::vector<Family> &families) {
    for (const auto &f : families) {
        // Added even for a family without series, to keep the later families at their own index.
        series_.emplace_back();
        for (const auto &s : f.series) {
            const mexpo_label_t labels[] = {
                {s.names[0], s.instance.c_str()}, {s.names[1], s.job.c_str()}, {s.names[2], s.cpu.c_str()}};
            mexpo_series_t *made = mexpo_series_create(f.name.c_str(), labels, 3);
            if (made == nullptr) {
                std::fprintf(stderr, "preparing %s: %s\n", f.name.c_str(), mexpo_last_error());
                std::abort();
            }
            series_.back().push_back(made);
        }
    }
}

// This object owns the handles, so it has to outlive any scrape that uses them.
PreparedScrape::~PreparedScrape() {
    for (auto &family : series_) {
        for (mexpo_series_t *s : family) mexpo_series_free(s);
    }
}

// mexpo with prepared series: only HELP and TYPE still check a name.
void mexpo_series_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families,
                         const PreparedScrape &prepared) {
    mexpo_buffer_reset(buf);
    for (std::size_t f = 0; f < families.size(); ++f) {
        const Family &family = families[f];
        mexpo_emit_help(buf, family.name.c_str(), family.help.c_str());
        mexpo_emit_type(buf, family.name.c_str(), family.counter ? MEXPO_METRIC_COUNTER : MEXPO_METRIC_GAUGE);
        // The labels come from the handle and the value from families. A list in another order
        // would write values under the wrong series without any error.
        const std::vector<mexpo_series_t *> &series = prepared.series()[f];
        for (std::size_t s = 0; s < series.size(); ++s) {
            mexpo_emit_series(buf, series[s], family.series[s].value, 0);
        }
    }
}

void mexpo_histograms(mexpo_buffer_t *buf, const std::vector<HistogramSeries> &all) {
    mexpo_buffer_reset(buf);
    for (const auto &h : all) {
        const mexpo_label_t labels[] = {{"method", h.method.c_str()}, {"code", h.code.c_str()}};
        // Points at the counts held in all and copies none of them.
        const mexpo_histogram_t data = {kHistogramBounds, h.counts.data(), 12, h.count, h.sum};
        mexpo_emit_histogram_labels(buf, kHistogramName, labels, 2, &data);
    }
}

}  // namespace workloads
