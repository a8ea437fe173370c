// Writes one registry with a family of every kind and every feature
// (escaped and non-ASCII label values, constant labels, units, created
// times, exemplars, negative bounds, collectors) in each format, and the
// process metrics in a registry of their own, for the formats' own
// reference readers (registry_outputs_check.sh):
//   registry_outputs DIR    writes DIR/metrics.{prom,om,pb}, DIR/process.*
#include <cmath>
#include <cstdio>
#include <string>

#include "mexpo.h"
#include "mexpo_metrics.h"

namespace {

// Prints the library's last error beside what failed, so it has to be called before another
// library call can replace that error. It exits at once, without freeing anything.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "registry_outputs: %s: %s\n", what, mexpo_last_error());
    std::exit(1);
}

// Starts from the initializer so that fields not set here keep their defaults. The result only
// borrows the strings and the label array, which must stay alive until the register call has
// returned.
mexpo_family_desc_t desc(const char *name, const char *help, const char *const *labels, size_t n) {
    mexpo_family_desc_t s = MEXPO_FAMILY_DESC_INIT;
    s.name = name;
    s.help = help;
    s.label_names = labels;
    s.label_count = n;
    return s;
}

// Each block registers a family, takes children, updates them and releases the handles. The
// registry keeps the children after the release, which is why the values are still there when main
// writes them out later.
void fill(mexpo_registry_t *r) {
    const char *method_path[] = {"method", "path"};
    mexpo_label_t service[] = {{"service", "api"}};
    mexpo_family_desc_t c = desc("http_requests_total", "Requests served, by \"method\" and path.", method_path, 2);
    c.const_labels = service;
    c.const_label_count = 1;
    c.flags = MEXPO_FAMILY_CREATED;
    mexpo_family_t *cf = mexpo_register_counter(r, &c);
    if (cf == nullptr) die("counter");
    // Values follow the order of method_path. Between them they need each escape of the text
    // format (quote, backslash, newline), a two-byte UTF-8 character and an empty value.
    const char *values[][2] = {{"get", "/"}, {"post", "/a \"quoted\" \\path"}, {"get", "/caf\xc3\xa9"},
                               {"put", "line\nbreak"}, {"get", ""}};
    mexpo_label_t trace[] = {{"trace_id", "4bf92f3577b34da6"}};
    for (int i = 0; i < 5; ++i) {
        mexpo_counter_t *h = mexpo_counter_child(cf, values[i], 2);
        if (h == nullptr) die("counter child");
        mexpo_counter_add_int(h, static_cast<uint64_t>(i) * 1000 + 7);
        mexpo_exemplar_t e = {trace, 1, 1, 1700000000123};
        // Children 0, 2 and 4 also take a fractional 0.5 with the exemplar, ending at 7.5, 2007.5
        // and 4007.5, while 1 and 3 stay whole at 1007 and 3007. The timestamp is in milliseconds.
        if (i % 2 == 0 && mexpo_counter_add_exemplar(h, 0.5, &e) != 0) die("counter exemplar");
        mexpo_counter_release(h);
    }
    mexpo_family_desc_t b = desc("transfer_bytes_total", "Bytes sent.", nullptr, 0);
    // The unit has to be a suffix of the name once _total is taken off, as bytes is in
    // transfer_bytes_total.
    b.unit = "bytes";
    mexpo_counter_t *bt = mexpo_counter_child(mexpo_register_counter(r, &b), nullptr, 0);
    // More than 32 bits can hold, so a reader or writer that narrows the count shows up.
    mexpo_counter_add_int(bt, 123456789012ull);
    mexpo_counter_release(bt);

    const char *room[] = {"room"};
    mexpo_family_desc_t g = desc("temperature_celsius", "Temperature.", room, 1);
    g.unit = "celsius";
    mexpo_family_t *gf = mexpo_register_gauge(r, &g);
    const char *rooms[][1] = {{"hall"}, {"cellar"}, {"attic"}};
    const double temps[] = {21.5, -4.25, NAN};
    for (int i = 0; i < 3; ++i) {
        mexpo_gauge_t *h = mexpo_gauge_child(gf, rooms[i], 1);
        mexpo_gauge_set(h, temps[i]);
        mexpo_gauge_release(h);
    }
    mexpo_family_desc_t inf = desc("limit_bytes", "A limit.", nullptr, 0);
    mexpo_gauge_t *lg = mexpo_gauge_child(mexpo_register_gauge(r, &inf), nullptr, 0);
    mexpo_gauge_set(lg, INFINITY);
    mexpo_gauge_release(lg);

    const char *code[] = {"code"};
    size_t nb;
    const double *def = mexpo_default_buckets(&nb);
    mexpo_family_desc_t h = desc("request_duration_seconds", "Request latency.", code, 1);
    h.unit = "seconds";
    h.flags = MEXPO_FAMILY_CREATED;
    mexpo_family_t *hf = mexpo_register_histogram(r, &h, def, nb);
    if (hf == nullptr) die("histogram");
    const char *codes[][1] = {{"200"}, {"500"}};
    for (int i = 0; i < 2; ++i) {
        mexpo_observer_t *o = mexpo_observer_child(hf, codes[i], 1);
        // Observations grow with the square of k, from 0 to 1.521 for the first child and 0.001
        // higher for the second, which spreads them over many of the default buckets.
        for (int k = 0; k < 40; ++k) mexpo_observe(o, 0.001 * (k * k + i));
        mexpo_exemplar_t e = {trace, 1, 0.07, 1700000000500};
        if (mexpo_observe_exemplar(o, 0.07, &e) != 0) die("histogram exemplar");
        // 50 is above the last default bound, 10, so this exemplar belongs to the +Inf bucket. Its
        // timestamp 0 means that none is written.
        mexpo_exemplar_t big = {trace, 1, 50, 0};
        if (mexpo_observe_exemplar(o, 50, &big) != 0) die("+Inf exemplar");
        mexpo_observer_release(o);
    }
    double linear[5];
    // Gives the bounds -20, -10, 0, 10 and 20. A negative bound is what lets the histogram take
    // the negative observations below.
    mexpo_linear_buckets(-20, 10, 5, linear);
    mexpo_family_desc_t t = desc("outdoor_celsius", "Outdoor temperatures.", nullptr, 0);
    mexpo_observer_t *to = mexpo_observer_child(mexpo_register_histogram(r, &t, linear, 5), nullptr, 0);
    // -25 falls in the first bucket, -3.5 in le 0, 12 in le 20, and 30 is counted only under +Inf.
    for (double v : {-25.0, -3.5, 12.0, 30.0}) mexpo_observe(to, v);
    mexpo_observer_release(to);

    // Native: alone (schema 0, both signs and the zero bucket), and with
    // classic buckets of the same observations.
    const char *shard[] = {"shard"};
    mexpo_native_options_t native = MEXPO_NATIVE_OPTIONS_INIT;
    native.bucket_factor = 2;
    // A threshold of 14 digits or fewer: the text format writes le with 14
    // (2^-128 would read back as another number there than in OpenMetrics).
    native.zero_threshold = 0.001;
    mexpo_family_desc_t n = desc("queue_wait_seconds", "Time in the queue.", shard, 1);
    mexpo_family_t *nf = mexpo_register_native_histogram(r, &n, &native, nullptr, 0);
    if (nf == nullptr) die("native histogram");
    const char *shards[][1] = {{"a"}, {"b"}};
    for (int i = 0; i < 2; ++i) {
        mexpo_observer_t *o = mexpo_observer_child(nf, shards[i], 1);
        // With factor 2 the buckets end at powers of two: 3.0 and 3.5 share the one from 2 to 4,
        // and -1.5 goes to the negative side. 0.0 and 1e-300 are within the threshold 0.001 and
        // land in the zero bucket, while 0.003 is just outside it.
        for (double v : {0.003, 0.75, 3.0, 3.5, -1.5, 0.0, 1e-300, 1000.0 * (i + 1)}) mexpo_observe(o, v);
        mexpo_observer_release(o);
    }
    mexpo_native_options_t fine = MEXPO_NATIVE_OPTIONS_INIT;
    mexpo_family_desc_t both = desc("db_query_seconds", "Query latency, native and classic.", nullptr, 0);
    mexpo_observer_t *bo = mexpo_observer_child(mexpo_register_native_histogram(r, &both, &fine, def, nb), nullptr, 0);
    if (bo == nullptr) die("native and classic");
    for (int k = 1; k < 30; ++k) mexpo_observe(bo, 0.0007 * k * k);
    mexpo_observer_release(bo);

    mexpo_family_desc_t s = desc("rpc_duration_seconds", "RPC latency, count and sum only.", nullptr, 0);
    mexpo_observer_t *so = mexpo_observer_child(mexpo_register_summary(r, &s), nullptr, 0);
    mexpo_observe(so, 0.25);
    mexpo_observe(so, 1.75);
    mexpo_observer_release(so);

    mexpo_family_desc_t f = desc("files_open", "Files open, read at each scrape.", nullptr, 0);
    // A collected family has no children: its function emits the samples at each scrape, and the
    // registry writes the HELP and TYPE lines around them.
    if (mexpo_register_collected(r, &f, MEXPO_METRIC_GAUGE,
                                 [](mexpo_buffer_t *buf, void *) {
                                     mexpo_label_t dir[] = {{"dir", "/var/log"}};
                                     return mexpo_emit_sample_labels(buf, "files_open", dir, 1, 12, 0);
                                 },
                                 nullptr, nullptr) == nullptr)
        die("collected");
    // A registry collector emits a whole family, metadata included, so its name must differ from
    // those the registry writes itself.
    if (mexpo_registry_add_collector(r,
                                     [](mexpo_buffer_t *buf, void *) {
                                         return mexpo_emit_gauge(buf, "zz_collector_up", "Written by a registry collector.",
                                                                 nullptr, 1);
                                     },
                                     nullptr, nullptr) != 0)
        die("collector");
}

void write(mexpo_registry_t *r, mexpo_format_t format, const std::string &path) {
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, format, 0);
    // Finishing adds what closes the exposition, such as the EOF line of OpenMetrics, so it has to
    // come before the bytes are read.
    if (mexpo_registry_write(r, b) != 0 || mexpo_finish(b) != 0) die("write");
    FILE *out = std::fopen(path.c_str(), "wb");
    // The result of fclose counts too: buffered bytes may reach the disk only there, and a full
    // disk would otherwise leave a short file unnoticed.
    if (out == nullptr || std::fwrite(mexpo_buffer_data(b), 1, mexpo_buffer_len(b), out) != mexpo_buffer_len(b) ||
        std::fclose(out) != 0)
        die(path.c_str());
    mexpo_buffer_free(b);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: registry_outputs DIR\n");
        return 2;
    }
    mexpo_registry_t *r = mexpo_registry_create();
    fill(r);
    const std::string dir = argv[1];
    // The three files come from one registry that is not updated in between, so the readers of the
    // different formats can be compared on the same values.
    write(r, MEXPO_FORMAT_TEXT, dir + "/metrics.prom");
    write(r, MEXPO_FORMAT_OPENMETRICS, dir + "/metrics.om");
    write(r, MEXPO_FORMAT_PROTOBUF, dir + "/metrics.pb");
    mexpo_registry_free(r);
    // The process metrics change from one scrape to the next: a registry of
    // their own, with no twin to compare.
    r = mexpo_registry_create();
    if (mexpo_register_process_metrics(r) != 0) die("process metrics");
    write(r, MEXPO_FORMAT_TEXT, dir + "/process.prom");
    write(r, MEXPO_FORMAT_OPENMETRICS, dir + "/process.om");
    write(r, MEXPO_FORMAT_PROTOBUF, dir + "/process.pb");
    mexpo_registry_free(r);
    return 0;
}
