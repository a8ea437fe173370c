// An exporter built on the registry (mexpo_metrics.h) and served by
// libmexpo-http three times: one server answering the text format only, one
// OpenMetrics only, one every format (protobuf for a Prometheus with native
// histograms). Every value is put in once, at start; what a real Prometheus
// must then have stored is written to a JSON file for check_registry_e2e.py.
//
//   registry_exporter DIR [LIFETIME_SECONDS]
// writes DIR/targets (one "JOB HOST:PORT" line per server) and
// DIR/expect.json, then serves until killed or the lifetime ends.
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mexpo.h"
#include "mexpo_http.h"
#include "mexpo_metrics.h"

namespace {

// Prints what failed beside the library's last error text and exits with status 1. Because it is
// noreturn, callers can use a handle straight after the null check without an else branch.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "registry_exporter: %s: %s\n", what, mexpo_last_error());
    std::exit(1);
}

// Each expect_ helper appends one object here and puts the separator before it when the string is
// not empty, so there is no comma at either end. main() adds the enclosing brackets when it writes
// the file.
std::string expectations;  // the JSON's entries, comma-separated

// jobs: a JSON list, or "" for every job.
void expect_sample(const char *name, const std::string &labels_json, double value, const char *jobs = "") {
    // 17 significant digits are enough for a double to read back as the same value, so the
    // expectation carries exactly the number that was put in.
    char v[64];
    std::snprintf(v, sizeof v, "%.17g", value);
    if (!expectations.empty()) expectations += ",\n";
    // Nothing is escaped on the way in: name must be free of quotes and backslashes, and
    // labels_json and jobs must already be valid JSON. The value goes in unquoted, so it has to be
    // finite, since JSON has no NaN or infinity.
    expectations += std::string("  {\"kind\": \"sample\", \"name\": \"") + name + "\", \"labels\": " + labels_json +
                    ", \"value\": " + v + (*jobs != '\0' ? std::string(", \"jobs\": ") + jobs : std::string()) + "}";
}

// A histogram as Prometheus stores it from a classic form: per bound the
// cumulative count, then count and sum.
void expect_classic(const char *name, const std::vector<double> &bounds, const std::vector<double> &observed,
                    const char *jobs) {
    std::string buckets;
    for (double b : bounds) {
        std::size_t n = 0;
        // The comparison adds 0 or 1, and an observation equal to a bound counts for it. With
        // bounds 0.1, 1, 10 the observations 0.05, 0.5, 0.5, 2, 20 give 1, 3 and 4; the 20 shows
        // up in the total count alone.
        for (double o : observed) n += o <= b;
        char e[64];
        std::snprintf(e, sizeof e, "%s[%.17g, %zu]", buckets.empty() ? "" : ", ", b, n);
        buckets += e;
    }
    // Adds in the order in which fill() observes the values, because a floating-point sum can
    // differ in its last digits when the order changes.
    double sum = 0;
    for (double o : observed) sum += o;
    // The tail starts with the bracket that closes the buckets array and ends with the brace that
    // closes the entry. Its count covers the observations above the last bound too, so no pair for
    // +Inf is listed.
    char tail[128];
    std::snprintf(tail, sizeof tail, "], \"count\": %zu, \"sum\": %.17g}", observed.size(), sum);
    if (!expectations.empty()) expectations += ",\n";
    expectations += std::string("  {\"kind\": \"classic\", \"name\": \"") + name + "\", \"jobs\": " + jobs +
                    ", \"buckets\": [" + buckets + tail;
}

// A native histogram: its observations and schema; the checker places them.
void expect_native(const char *name, int schema, const std::vector<double> &observed, const char *jobs) {
    // Stays empty when nothing was observed, which makes the list [] and keeps the entry valid
    // JSON.
    std::string values;
    for (double o : observed) {
        char e[40];
        std::snprintf(e, sizeof e, "%s%.17g", values.empty() ? "" : ", ", o);
        values += e;
    }
    if (!expectations.empty()) expectations += ",\n";
    expectations += std::string("  {\"kind\": \"native\", \"name\": \"") + name + "\", \"jobs\": " + jobs +
                    ", \"schema\": " + std::to_string(schema) + ", \"observations\": [" + values + "]}";
}

// Starts from the library's initial values, so fields not named here keep their defaults. The
// strings and the label array are stored as pointers: they must stay alive until the registration
// call has taken the description.
mexpo_family_desc_t desc(const char *name, const char *help, const char *const *labels, size_t n) {
    mexpo_family_desc_t s = MEXPO_FAMILY_DESC_INIT;
    s.name = name;
    s.help = help;
    s.label_names = labels;
    s.label_count = n;
    return s;
}

// Takes each family through the same steps: register it, get a child, put the values in, release
// the child and note what must be stored. Releasing gives back the handle, not the series, as the
// values are scraped long after. A changed input needs its expectation changed with it where the
// two do not share a variable.
void fill(mexpo_registry_t *r) {
    const char *method_code[] = {"method", "code"};
    mexpo_family_desc_t c = desc("e2e_requests_total", "Requests.", method_code, 2);
    mexpo_family_t *cf = mexpo_register_counter(r, &c);
    if (cf == nullptr) die("counter family");
    struct {
        const char *method, *code;
        // A double, because a counter may hold a fraction; the 2.5 below covers that.
        double value;
    } counters[] = {{"get", "200", 1027}, {"post", "500", 3}, {"put", "201", 2.5}};
    for (auto &x : counters) {
        // Label values are matched to label names by position, so method comes first and code
        // second, as in method_code.
        const char *v[] = {x.method, x.code};
        mexpo_counter_t *h = mexpo_counter_child(cf, v, 2);
        // The child is new and starts at zero, so a single add makes x.value the total that is
        // expected below.
        if (h == nullptr || mexpo_counter_add(h, x.value) != 0) die("counter");
        mexpo_counter_release(h);
        expect_sample("e2e_requests_total",
                      std::string("{\"method\": \"") + x.method + "\", \"code\": \"" + x.code + "\"}", x.value);
    }
    const char *room[] = {"room"};
    mexpo_family_desc_t g = desc("e2e_temperature_celsius", "Temperature.", room, 1);
    // OpenMetrics wants the unit to be the ending of the family's name, so this has to change
    // together with the name above.
    g.unit = "celsius";
    mexpo_family_t *gf = mexpo_register_gauge(r, &g);
    struct {
        const char *room;
        double value;
    } gauges[] = {{"hall", 21.5}, {"cellar", -4.25}};
    // The cellar's -4.25 covers a gauge below zero. Both values are exact in binary, so no format
    // has to round them.
    for (auto &x : gauges) {
        const char *v[] = {x.room};
        mexpo_gauge_t *h = mexpo_gauge_child(gf, v, 1);
        if (h == nullptr) die("gauge");
        mexpo_gauge_set(h, x.value);
        mexpo_gauge_release(h);
        // No job list is given, so this sample is expected from all three servers.
        expect_sample("e2e_temperature_celsius", std::string("{\"room\": \"") + x.room + "\"}", x.value);
    }

    const std::vector<double> bounds = {0.1, 1, 10};
    // Spread so that the buckets differ: one value up to 0.1, two more up to 1, one more up to 10,
    // and 20 above the last bound, which lands in +Inf.
    const std::vector<double> latencies = {0.05, 0.5, 0.5, 2, 20};
    mexpo_family_desc_t h = desc("e2e_latency_seconds", "Latency.", nullptr, 0);
    mexpo_observer_t *ho = mexpo_observer_child(mexpo_register_histogram(r, &h, bounds.data(), bounds.size()), nullptr, 0);
    if (ho == nullptr) die("histogram");
    for (double v : latencies) mexpo_observe(ho, v);
    mexpo_observer_release(ho);
    // The protobuf job is listed as well: a histogram registered without native options has its
    // classic buckets in that format too.
    expect_classic("e2e_latency_seconds", bounds, latencies, "[\"text\", \"openmetrics\", \"protobuf\"]");

    mexpo_family_desc_t s = desc("e2e_rpc_seconds", "RPC time.", nullptr, 0);
    mexpo_observer_t *so = mexpo_observer_child(mexpo_register_summary(r, &s), nullptr, 0);
    for (double v : {1.5, 2.25}) mexpo_observe(so, v);
    mexpo_observer_release(so);
    // Two observations, 1.5 + 2.25 = 3.75, all exact in binary. No quantile series is expected,
    // just the count and the sum.
    expect_sample("e2e_rpc_seconds_count", "{}", 2);
    expect_sample("e2e_rpc_seconds_sum", "{}", 3.75);

    // Native alone: schema 3; in the text and OpenMetrics jobs its classic
    // form (count and sum checked there).
    mexpo_native_options_t options = MEXPO_NATIVE_OPTIONS_INIT;
    // Chosen to reach different parts of a native histogram: 3 comes twice and so fills one bucket
    // with two, 0.001 and 100 lie far apart, and -2 needs a negative bucket. That makes seven
    // observations.
    const std::vector<double> waits = {0.001, 0.01, 0.75, 3, 3, 100, -2};
    mexpo_family_desc_t n = desc("e2e_queue_seconds", "Queue wait.", nullptr, 0);
    // Null bounds with a length of 0 register the native form without classic buckets of the
    // caller's choice.
    mexpo_observer_t *no = mexpo_observer_child(mexpo_register_native_histogram(r, &n, &options, nullptr, 0), nullptr, 0);
    if (no == nullptr) die("native histogram");
    for (double v : waits) mexpo_observe(no, v);
    mexpo_observer_release(no);
    // The schema is written out here, not read from the options, so it must follow any change to
    // their initial values. At schema 3 there are eight buckets to each doubling, with bounds
    // growing by a factor of 2^(1/8).
    expect_native("e2e_queue_seconds", 3, waits, "[\"protobuf\"]");
    // Its classic form has a negative bucket: OpenMetrics writes no _sum and
    // _count then, the text format does.
    expect_sample("e2e_queue_seconds_bucket", "{\"le\": \"+Inf\"}", static_cast<double>(waits.size()),
                  "[\"text\", \"openmetrics\"]");
    expect_sample("e2e_queue_seconds_count", "{}", static_cast<double>(waits.size()), "[\"text\"]");
    // Summed in the order of observation, as in expect_classic(): about 104.761, with -2 taken off
    // at the end.
    double wait_sum = 0;
    for (double v : waits) wait_sum += v;
    expect_sample("e2e_queue_seconds_sum", "{}", wait_sum, "[\"text\"]");

    // Native and classic: protobuf's native form, the others' classic one.
    const std::vector<double> db_bounds = {0.01, 0.1, 1};
    // One value per bucket and one above the last bound, so the cumulative counts are 1, 2, 3 and
    // the total is 4.
    const std::vector<double> queries = {0.005, 0.05, 0.5, 5};
    mexpo_family_desc_t d = desc("e2e_db_seconds", "Query time.", nullptr, 0);
    mexpo_observer_t *dbo = mexpo_observer_child(
        mexpo_register_native_histogram(r, &d, &options, db_bounds.data(), db_bounds.size()), nullptr, 0);
    if (dbo == nullptr) die("native and classic histogram");
    for (double v : queries) mexpo_observe(dbo, v);
    mexpo_observer_release(dbo);
    // The two entries for this name divide the jobs between them, so no server is asked for both
    // forms at once.
    expect_native("e2e_db_seconds", 3, queries, "[\"protobuf\"]");
    expect_classic("e2e_db_seconds", db_bounds, queries, "[\"text\", \"openmetrics\"]");

    mexpo_family_desc_t col = desc("e2e_files_open", "Read at each scrape.", nullptr, 0);
    // The callback takes no captures, which lets the lambda turn into a plain C function pointer.
    // It runs during a scrape and writes its sample itself, so the name and labels it emits must
    // agree with the family and with the expectation below.
    if (mexpo_register_collected(r, &col, MEXPO_METRIC_GAUGE,
                                 [](mexpo_buffer_t *b, void *) {
                                     mexpo_label_t dir[] = {{"dir", "/var/log"}};
                                     // One label, the value 12 and timestamp 0, which stands for
                                     // no timestamp. The result is handed back so that a failed
                                     // emit reaches the registry.
                                     return mexpo_emit_sample_labels(b, "e2e_files_open", dir, 1, 12, 0);
                                 },
                                 nullptr, nullptr) == nullptr)
        die("collected family");
    expect_sample("e2e_files_open", "{\"dir\": \"/var/log\"}", 12);
    if (mexpo_register_process_metrics(r) != 0) die("process metrics");
}

// The process metrics that do not move: read from one scrape now.
void expect_process(mexpo_registry_t *r) {
    // Reads the values through an ordinary text scrape, since they depend on the running process
    // and cannot be written down beforehand. fill() must have registered the process metrics by
    // now.
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    if (mexpo_registry_write(r, b) != 0) die("scrape");
    // Copies the text, because the buffer is freed before the search starts.
    std::string text(mexpo_buffer_data(b), mexpo_buffer_len(b));
    mexpo_buffer_free(b);
    for (const char *name : {"process_start_time_seconds", "process_max_fds"}) {
        // The newline in front and the space behind make this match a sample line: in a HELP or
        // TYPE line the name follows a space, and a longer name would not have the space there.
        auto at = text.find(std::string("\n") + name + " ");
        if (at == std::string::npos) die(name);
        // Skips the newline, the name and the space, 17 characters for process_max_fds; strtod
        // then stops at the end of the line.
        expect_sample(name, "{}", std::strtod(text.c_str() + at + std::strlen(name) + 2, nullptr));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: registry_exporter DIR [LIFETIME_SECONDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const unsigned lifetime = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 120;
    mexpo_registry_t *registry = mexpo_registry_create();
    // Both calls come before the first server starts, so no scrape can meet a half-filled
    // registry. Their order matters too: expect_process() looks for metrics that fill() registers.
    fill(registry);
    expect_process(registry);

    struct {
        // Must match the job names used in the expectations' "jobs" lists.
        const char *job;
        // A mask of the formats the server may answer in; 0 sets no limit, which is how the last
        // server comes to offer protobuf.
        unsigned formats;
    } servers[] = {{"text", MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT)},
                   {"openmetrics", MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS)},
                   {"protobuf", 0}};
    std::vector<mexpo_http_server_t *> started;
    std::string targets;
    for (auto &s : servers) {
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        // Port 0 lets the system pick a free port, so parallel runs do not collide.
        options.listen = "127.0.0.1:0";
        options.formats = s.formats;
        mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
        // All three servers read the same registry, so differences between the jobs come from the
        // format alone.
        handler.registry = registry;
        mexpo_http_server_t *server = mexpo_http_server_start(&options, &handler);
        if (server == nullptr) {
            // The HTTP library keeps its errors apart from the core library's, so die() would
            // print the wrong text here.
            std::fprintf(stderr, "registry_exporter: %s: %s\n", mexpo_http_last_error(), mexpo_http_last_error_detail());
            return 1;
        }
        started.push_back(server);
        // The chosen port is known once the server has started, hence the line is built after it.
        targets += std::string(s.job) + " 127.0.0.1:" + std::to_string(mexpo_http_server_port(server)) + "\n";
    }
    const std::string expect_path = dir + "/expect.json", targets_path = dir + "/targets";
    // Both files are written under temporary names and renamed when complete, so a script waiting
    // for them cannot read half a file.
    FILE *e = std::fopen((expect_path + ".tmp").c_str(), "w");
    FILE *t = std::fopen((targets_path + ".tmp").c_str(), "w");
    if (e == nullptr || t == nullptr) die("output files");
    std::fprintf(e, "[\n%s\n]\n", expectations.c_str());
    std::fputs(targets.c_str(), t);
    // fclose() flushes, so its result is what reveals a failed write. expect.json is renamed
    // before targets: once targets exists, both files are ready.
    if (std::fclose(e) != 0 || std::fclose(t) != 0 ||
        std::rename((expect_path + ".tmp").c_str(), expect_path.c_str()) != 0 ||
        std::rename((targets_path + ".tmp").c_str(), targets_path.c_str()) != 0)
        die("output files");
    // The servers answer on their own while this thread sleeps.
    sleep(lifetime);
    // The servers go first, since their handlers still point to the registry that is freed next.
    for (mexpo_http_server_t *s : started) mexpo_http_server_stop(s);
    mexpo_registry_free(registry);
    return 0;
}
