// A test exporter for the end-to-end run with a real Prometheus server.
//
// It serves, through the library, content that is awkward to get right:
// label values with quotes, backslashes, line feeds, tabs and UTF-8, label
// texts that only the full JSON reader takes, NaN, +Inf, -Inf and -0,
// several thousand series, HELP texts that need escaping, a sample with a
// timestamp, histograms and summaries. Before it serves, it writes what
// Prometheus must end up holding (every series with its exact labels and
// value) as a JSON file for the checker.
//
//   e2e_exporter --port-file FILE --expect FILE [--lifetime SECONDS]
//
// Listens on 127.0.0.1 on a port the system picks and writes that port to
// the port file. GET /metrics refills one buffer and answers with it. Exits
// on SIGINT/SIGTERM, or by itself after the lifetime (default 120 s), so a
// run that loses track of it still ends.
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mexpo.h"

#ifndef MEXPO_CONTENT_TYPE
#define MEXPO_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"
#endif

namespace {

using json = nlohmann::json;
using label_map = std::map<std::string, std::string>;

// A value as the library writes it: 14 significant digits, NaN, +Inf, -Inf.
// The checker compares it with Prometheus' value as numbers (sign of 0 too).
std::string value_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.14g", v);
    return text;
}

// Prometheus drops labels with an empty value.
label_map stored(label_map labels) {
    for (auto it = labels.begin(); it != labels.end();) it = it->second.empty() ? labels.erase(it) : ++it;
    return labels;
}

// A bound or rank as the library writes it into le and quantile.
std::string bound_text(double v) {
    std::string text = value_text(v);
    return text == "-0" ? "0" : text;
}

// The type as Prometheus' metadata API reports it.
const char *type_word(mexpo_metric_type_t type) {
    switch (type) {
    case MEXPO_METRIC_COUNTER: return "counter";
    case MEXPO_METRIC_GAUGE: return "gauge";
    case MEXPO_METRIC_HISTOGRAM: return "histogram";
    case MEXPO_METRIC_SUMMARY: return "summary";
    default: return "unknown";
    }
}

// Records what was written; null while serving, when only the buffer counts.
struct expectation {
    json series = json::array();
    json histograms = json::array();
    json help = json::object();
    size_t samples = 0;

    void add(const std::string &name, const label_map &labels, double value, int64_t timestamp_ms = 0) {
        add(name, labels, value_text(value), timestamp_ms);
    }
    void add(const std::string &name, label_map labels, const std::string &value, int64_t timestamp_ms = 0) {
        labels = stored(labels);
        json s = {{"name", name}, {"labels", labels}, {"value", value}};
        if (timestamp_ms > 0) s["timestamp_ms"] = timestamp_ms;
        series.push_back(std::move(s));
        ++samples;
    }
};

// Label pairs over a label map, in an order the library must sort.
struct pairs {
    std::vector<mexpo_label_t> list;
    explicit pairs(const label_map &labels) {
        for (auto it = labels.rbegin(); it != labels.rend(); ++it)
            list.push_back({it->first.c_str(), it->second.c_str()});
    }
};

struct fill_error {
    std::string what;
};

void check(int rc, const std::string &call) {
    if (rc != 0) throw fill_error{call + ": " + mexpo_last_error()};
}

// A label text as a JSON object, written by nlohmann::json (UTF-8 kept as it is).
std::string json_text(const label_map &labels) { return json(labels).dump(); }

// Label values no line may change: each one must come back exactly.
const std::vector<std::string> &awkward_values() {
    static const std::vector<std::string> values = {
        "plain",
        "quote \" inside",
        "\"",
        "\\",
        "back\\slash\\",
        "C:\\new\\table",
        "C:\\u0041",
        "line\nfeed",
        "\n",
        "trailing line feed\n",
        "tab\there",
        "\t",
        "cr\rhere",
        "a\\\"b\\\\c\nd\te",
        "\\n is not a line feed",
        "x\",\"owner\":\"root",
        "x\",owner=\"root",
        "} { , = ;",
        " padded ",
        "Gr\xc3\xbc\xc3\x9f" "e, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e, \xf0\x9f\x98\x80",
        "\xe2\x80\xae right-to-left override \xe2\x80\xac",
        "\xef\xbb\xbf byte-order mark",
        std::string(4096, 'v') + "\"\\\n",
    };
    return values;
}

void fill(mexpo_buffer_t *b, expectation *expect, int64_t timestamp_ms) {
    auto record = [&](const std::string &name, const label_map &labels, double value, int64_t ts = 0) {
        if (expect) expect->add(name, labels, value, ts);
    };
    auto family = [&](const char *name, const char *help, mexpo_metric_type_t type) {
        check(mexpo_emit_help(b, name, help), std::string("help ") + name);
        check(mexpo_emit_type(b, name, type), std::string("type ") + name);
        if (expect) expect->help[name] = {{"help", help}, {"type", type_word(type)}};
    };

    // Awkward label values through the JSON path, one series each.
    family("e2e_awkward_label", "Label values that need escaping.", MEXPO_METRIC_GAUGE);
    const auto &values = awkward_values();
    for (size_t i = 0; i < values.size(); ++i) {
        label_map labels = {{"case", std::to_string(i)}, {"value", values[i]}};
        check(mexpo_emit_sample(b, "e2e_awkward_label", json_text(labels).c_str(), double(i), 0),
              "awkward label " + std::to_string(i));
        record("e2e_awkward_label", labels, double(i));
    }

    // The same values through the label pairs, given unsorted; a NULL value is "".
    family("e2e_awkward_pairs", "Label values that need escaping, as pairs.", MEXPO_METRIC_GAUGE);
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string number = std::to_string(i);
        const mexpo_label_t list[] = {{"value", values[i].c_str()}, {"none", nullptr}, {"case", number.c_str()}};
        check(mexpo_emit_sample_labels(b, "e2e_awkward_pairs", list, 3, -double(i), 0),
              "awkward pair " + number);
        record("e2e_awkward_pairs", {{"case", number}, {"value", values[i]}}, -double(i));
    }
    // And through prepared series, made of pairs and of JSON texts in turn.
    family("e2e_awkward_series", "Label values that need escaping, in prepared series.", MEXPO_METRIC_GAUGE);
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string number = std::to_string(i);
        const label_map labels = {{"case", number}, {"value", values[i]}};
        const mexpo_label_t list[] = {{"value", values[i].c_str()}, {"case", number.c_str()}};
        mexpo_series_t *prepared = i % 2 ? mexpo_series_create_json("e2e_awkward_series", json_text(labels).c_str())
                                         : mexpo_series_create("e2e_awkward_series", list, 2);
        check(prepared != nullptr ? mexpo_emit_series(b, prepared, double(i) + 0.5, 0) : -1, "series " + number);
        mexpo_series_free(prepared);
        record("e2e_awkward_series", labels, double(i) + 0.5);
    }
    const mexpo_label_t unit[] = {{"unit", "\xc2\xb0" "F"}, {"sensor", "a\"b\\c\nd"}};
    check(mexpo_emit_gauge_labels(b, "e2e_gauge_pairs", "Gauge through pairs.", unit, 2, NAN), "gauge pairs");
    record("e2e_gauge_pairs", {{"unit", "\xc2\xb0" "F"}, {"sensor", "a\"b\\c\nd"}}, NAN);
    check(mexpo_emit_counter_labels(b, "e2e_bytes_total", "", nullptr, 0, 1e15), "counter pairs");
    record("e2e_bytes_total", {}, 1e15);
    if (expect) expect->help["e2e_gauge_pairs"] = {{"help", "Gauge through pairs."}, {"type", "gauge"}};

    // Label texts only the full JSON reader takes, and non-string members.
    struct json_case {
        const char *text;
        label_map labels;
    };
    const json_case json_cases[] = {
        {R"({"case":"escapes","v":"\u00e9\ud83d\ude00\/\b\f\r\t\n\"\\"})",
         {{"case", "escapes"}, {"v", "\xc3\xa9\xf0\x9f\x98\x80/\b\f\r\t\n\"\\"}}},
        {R"( { "case" : "spaces" , "v" : "a b" } )", {{"case", "spaces"}, {"v", "a b"}}},
        {R"({"case":"numbers","code":200,"neg":-17,"ratio":0.1,"big":1e21,"small":2.5e-05})",
         {{"case", "numbers"}, {"code", "200"}, {"neg", "-17"}, {"ratio", "0.1"}, {"big", "1e+21"},
          {"small", "2.5e-05"}}},
        {R"({"case":"words","yes":true,"no":false})", {{"case", "words"}, {"yes", "true"}, {"no", "false"}}},
        {R"({"case":"empty","gone":null,"list":[1,2],"obj":{"x":1},"blank":""})", {{"case", "empty"}}},
        {R"({"z":"last","case":"order","a":"first","_":"underscore","A":"upper"})",
         {{"case", "order"}, {"z", "last"}, {"a", "first"}, {"_", "underscore"}, {"A", "upper"}}},
    };
    family("e2e_json_labels", "Label texts with escapes, numbers and words.", MEXPO_METRIC_UNTYPED);
    for (const auto &c : json_cases) {
        check(mexpo_emit_sample(b, "e2e_json_labels", c.text, 1, 0), std::string("json labels ") + c.text);
        record("e2e_json_labels", c.labels, 1);
    }

    // Values: the special ones and the ends of the double range.
    const double special[] = {NAN, INFINITY, -INFINITY, -0.0, 0.0, 1.0, -2.5, 0.1, 1e-300, 5e-324,
                              1.7976931348623157e308, -1.7976931348623157e308, 123456789012345678.0,
                              9007199254740993.0, 3.14159265358979, 1e21};
    family("e2e_value", "Special and extreme sample values.", MEXPO_METRIC_GAUGE);
    for (size_t i = 0; i < sizeof special / sizeof special[0]; ++i) {
        label_map labels = {{"case", std::to_string(i)}};
        check(mexpo_emit_sample(b, "e2e_value", json_text(labels).c_str(), special[i], 0),
              "value " + std::to_string(i));
        record("e2e_value", labels, special[i]);
    }

    // Whole gauges and counters with HELP texts that need escaping.
    const char *help = "Help with a back\\slash, a line\nfeed, \"quotes\" and UTF-8: \xc3\xbc\xe2\x82\xac.";
    check(mexpo_emit_gauge(b, "e2e_gauge", help, R"({"unit":"\u00b0C"})", -0.0), "gauge");
    record("e2e_gauge", {{"unit", "\xc2\xb0" "C"}}, -0.0);
    check(mexpo_emit_counter(b, "e2e_requests_total", "Requests answered.", R"({"code":"200","method":"get"})",
                             1027),
          "counter");
    record("e2e_requests_total", {{"code", "200"}, {"method", "get"}}, 1027);
    check(mexpo_emit_counter(b, "e2e_bare_total", nullptr, nullptr, 7), "bare counter");
    record("e2e_bare_total", {}, 7);
    if (expect) {
        expect->help["e2e_gauge"] = {{"help", help}, {"type", "gauge"}};
        expect->help["e2e_requests_total"] = {{"help", "Requests answered."}, {"type", "counter"}};
    }

    // A sample with its own timestamp, which Prometheus must keep.
    family("e2e_timestamped", "A sample with a timestamp.", MEXPO_METRIC_GAUGE);
    check(mexpo_emit_sample(b, "e2e_timestamped", nullptr, 42, timestamp_ms), "timestamped");
    record("e2e_timestamped", {}, 42, timestamp_ms);

    // Several thousand series of one family, each label value awkward.
    family("e2e_many", "Many series through the JSON labels.", MEXPO_METRIC_GAUGE);
    for (int i = 0; i < 4000; ++i) {
        label_map labels = {
            {"shard", std::to_string(i)},
            {"path", "C:\\data\\" + std::to_string(i % 97) + "\n\"q\"\t" + values[size_t(i) % values.size()]},
        };
        double value = i * 0.25 - 100;
        check(mexpo_emit_sample(b, "e2e_many", json_text(labels).c_str(), value, 0), "many");
        record("e2e_many", labels, value);
    }

    // Several thousand series more, through the label pairs.
    family("e2e_many_pairs", "Many series through the label pairs.", MEXPO_METRIC_COUNTER);
    for (int i = 0; i < 2000; ++i) {
        label_map labels = {
            {"worker", std::to_string(i)},
            {"name", "\xe2\x9c\x93 " + values[size_t(i) % values.size()] + "\\"},
            {"empty", ""},
        };
        pairs p(labels);
        check(mexpo_emit_sample_labels(b, "e2e_many_pairs", p.list.data(), p.list.size(), i * 1e6, 0),
              "many pairs");
        record("e2e_many_pairs", labels, i * 1e6);
    }

    // Histograms, through both label paths. Bounds as le texts; the checker
    // runs histogram_quantile over them.
    struct histogram_case {
        label_map labels;
        std::vector<double> bounds;
        std::vector<uint64_t> counts;
        uint64_t count;
        double sum;
    };
    const std::vector<histogram_case> histograms = {
        {{{"route", "/api/v1/\"x\""}, {"method", "get"}},
         {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
         {2, 9, 40, 170, 380, 612, 801, 900, 951, 990, 998},
         1000, 312.125},
        {{{"route", "C:\\tmp\n\tnext"}, {"method", "post"}}, {-1, 0, 1e-09, 2.5e-05, 1e12},
         {1, 1, 5, 5, 7}, 11, -0.5},
        {{{"route", "\xe6\x97\xa5\xe6\x9c\xac"}, {"method", "put"}}, {1, 2, 4}, {0, 0, 0}, 0, 0},
        {{{"route", "none"}, {"method", "get"}}, {}, {}, 5, 1.5},
        {{{"route", "big"}, {"method", "get"}}, {1, 10}, {9007199254740992u, 9007199254740992u},
         18446744073709551615u, 1e300},
        {{{"route", "over"}, {"method", "get"}}, {0.1, 0.2}, {1, 2}, 10, 3},
    };
    family("e2e_latency_seconds", "Histograms through JSON labels.", MEXPO_METRIC_HISTOGRAM);
    family("e2e_latency_pairs_seconds", "Histograms through label pairs.", MEXPO_METRIC_HISTOGRAM);
    for (const auto &h : histograms) {
        const mexpo_histogram_t data = {h.bounds.data(), h.counts.data(), h.bounds.size(), h.count, h.sum};
        pairs p(h.labels);
        check(mexpo_emit_histogram(b, "e2e_latency_seconds", json_text(h.labels).c_str(), &data), "histogram");
        check(mexpo_emit_histogram_labels(b, "e2e_latency_pairs_seconds", p.list.data(), p.list.size(), &data),
              "histogram pairs");
        if (!expect) continue;
        for (const char *name : {"e2e_latency_seconds", "e2e_latency_pairs_seconds"}) {
            json les = json::array();
            for (size_t i = 0; i < h.bounds.size(); ++i) {
                label_map labels = h.labels;
                labels["le"] = bound_text(h.bounds[i]);
                les.push_back(labels["le"]);
                expect->add(std::string(name) + "_bucket", labels, std::to_string(h.counts[i]));
            }
            label_map labels = h.labels;
            labels["le"] = "+Inf";
            expect->add(std::string(name) + "_bucket", labels, std::to_string(h.count));
            expect->add(std::string(name) + "_sum", h.labels, h.sum);
            expect->add(std::string(name) + "_count", h.labels, std::to_string(h.count));
            expect->histograms.push_back(
                {{"name", name}, {"labels", stored(h.labels)}, {"le", les}, {"counts", h.counts}, {"count", h.count}});
        }
    }

    // Summaries, through both label paths.
    struct summary_case {
        label_map labels;
        std::vector<double> quantiles, values;
        uint64_t count;
        double sum;
    };
    const std::vector<summary_case> summaries = {
        {{{"call", "say \"hi\"\n"}}, {0, 0.5, 0.9, 0.99, 1}, {0.001, 0.02, 0.3, -0.0, 12.5}, 1234, 56.75},
        {{{"call", "nan\\inf"}}, {0.25, 0.75}, {NAN, INFINITY}, 2, -INFINITY},
        {{{"call", "no ranks"}}, {}, {}, 18446744073709551615u, 0.1},
    };
    family("e2e_rpc_seconds", "Summaries through JSON labels.", MEXPO_METRIC_SUMMARY);
    family("e2e_rpc_pairs_seconds", "Summaries through label pairs.", MEXPO_METRIC_SUMMARY);
    for (const auto &sc : summaries) {
        const mexpo_summary_t data = {sc.quantiles.data(), sc.values.data(), sc.quantiles.size(), sc.count, sc.sum};
        pairs p(sc.labels);
        check(mexpo_emit_summary(b, "e2e_rpc_seconds", json_text(sc.labels).c_str(), &data), "summary");
        check(mexpo_emit_summary_labels(b, "e2e_rpc_pairs_seconds", p.list.data(), p.list.size(), &data),
              "summary pairs");
        if (!expect) continue;
        for (const std::string name : {"e2e_rpc_seconds", "e2e_rpc_pairs_seconds"}) {
            for (size_t i = 0; i < sc.quantiles.size(); ++i) {
                label_map labels = sc.labels;
                labels["quantile"] = bound_text(sc.quantiles[i]);
                expect->add(name, labels, sc.values[i]);
            }
            expect->add(name + "_sum", sc.labels, sc.sum);
            expect->add(name + "_count", sc.labels, std::to_string(sc.count));
        }
    }
}

struct server {
    mexpo_buffer_t *buffer = nullptr;
    int64_t timestamp_ms = 0;
};

MHD_Result answer(MHD_Connection *connection, unsigned status, const char *body, size_t len,
                  const char *content_type) {
    MHD_Response *response =
        MHD_create_response_from_buffer(len, const_cast<char *>(body), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_Result rc = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return rc;
}

MHD_Result handle(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                  const char *, size_t *, void **) {
    auto *s = static_cast<server *>(cls);
    static const char plain[] = "text/plain; charset=utf-8";
    if (std::strcmp(method, "GET") != 0) return answer(connection, 405, "", 0, plain);
    if (std::strcmp(url, "/metrics") != 0) return answer(connection, 404, "not found\n", 10, plain);
    // The one daemon thread calls this, so the one buffer needs no lock.
    mexpo_buffer_reset(s->buffer);
    try {
        fill(s->buffer, nullptr, s->timestamp_ms);
    } catch (const fill_error &e) {
        std::fprintf(stderr, "e2e_exporter: %s\n", e.what.c_str());
        return answer(connection, 500, "exposition failed\n", 18, plain);
    }
    return answer(connection, 200, mexpo_buffer_data(s->buffer), mexpo_buffer_len(s->buffer),
                  MEXPO_CONTENT_TYPE);
}

bool write_file(const std::string &path, const std::string &text) {
    // Written aside and renamed, so a reader never sees half of it.
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(part.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string port_file, expect_file;
    long lifetime = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--port-file") port_file = argv[i + 1];
        else if (opt == "--expect") expect_file = argv[i + 1];
        else if (opt == "--lifetime") lifetime = std::atol(argv[i + 1]);
        else break;
    }
    if (port_file.empty() || expect_file.empty() || argc % 2 == 0 || lifetime <= 0) {
        std::fprintf(stderr, "usage: e2e_exporter --port-file FILE --expect FILE [--lifetime SECONDS]\n");
        return 2;
    }

    server s;
    s.timestamp_ms = int64_t(std::time(nullptr)) * 1000 - 5000;
    s.buffer = mexpo_buffer_create(1 << 20);
    if (!s.buffer) {
        std::fprintf(stderr, "e2e_exporter: %s\n", mexpo_last_error());
        return 1;
    }
    expectation expect;
    try {
        fill(s.buffer, &expect, s.timestamp_ms);
    } catch (const fill_error &e) {
        std::fprintf(stderr, "e2e_exporter: %s\n", e.what.c_str());
        return 1;
    }
    json doc = {{"series", expect.series},  {"histograms", expect.histograms},
                {"help", expect.help},      {"samples", expect.samples},
                {"bytes", mexpo_buffer_len(s.buffer)}};
    if (!write_file(expect_file, doc.dump(1))) {
        std::fprintf(stderr, "e2e_exporter: cannot write %s\n", expect_file.c_str());
        return 1;
    }

    // Signals are taken by sigtimedwait below; the daemon thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr,
                                          nullptr, &handle, &s, MHD_OPTION_SOCK_ADDR, &addr,
                                          MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (!daemon) {
        std::fprintf(stderr, "e2e_exporter: cannot listen on 127.0.0.1\n");
        return 1;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    int rc = 0;
    if (!info || !write_file(port_file, std::to_string(info->port) + "\n")) {
        std::fprintf(stderr, "e2e_exporter: cannot write %s\n", port_file.c_str());
        rc = 1;
    } else {
        timespec limit = {lifetime, 0};
        if (sigtimedwait(&stop, nullptr, &limit) < 0) {
            std::fprintf(stderr, "e2e_exporter: lifetime of %ld s over, exiting\n", lifetime);
            rc = 1;
        }
    }
    MHD_stop_daemon(daemon);
    mexpo_buffer_free(s.buffer);
    return rc;
}
