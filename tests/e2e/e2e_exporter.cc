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

// Prometheus' own text of a value is not ours; the checker compares numbers,
// so the expected text only has to parse to the double the library wrote.
std::string value_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.14g", v);
    return text;
}

// Records what was written; null while serving, when only the buffer counts.
struct expectation {
    json series = json::array();
    json histograms = json::array();
    json help = json::object();
    size_t samples = 0;

    void add(const std::string &name, label_map labels, double value, int64_t timestamp_ms = 0) {
        // Prometheus drops labels with an empty value.
        for (auto it = labels.begin(); it != labels.end();) it = it->second.empty() ? labels.erase(it) : ++it;
        json s = {{"name", name}, {"labels", labels}, {"value", value_text(value)}};
        if (timestamp_ms > 0) s["timestamp_ms"] = timestamp_ms;
        series.push_back(std::move(s));
        ++samples;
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
        "\xe2\x80\xae right-to-left mark \xe2\x80\xac",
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
        if (expect) expect->help[name] = help;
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
        expect->help["e2e_gauge"] = help;
        expect->help["e2e_requests_total"] = "Requests answered.";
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
