// What a scrape over libmexpo-http costs beside the collection it serves:
// a registry of the example's node metrics (node_collect, from /proc, as
// its collector) written into an exposition buffer and finished, with and without gzip
// (level 1, as the server compresses), against the same collection fetched
// by GET /metrics over loopback on one keep-alive connection (the request
// written, the whole answer read). Both run side by side in one process, in
// each format. The target: the CPU time a scrape costs the exporter (the
// process's, less the scraping thread's own) <= 1.2 x the collection's.
// The wall time of a scrape is shown beside it, and the wall time of a
// bare round trip between two threads over loopback TCP (PingPong): every
// scrape waits for two such wakeups, which no server can save.
//
// Then throughput with 8 scrapers at once: a server of one thread, of four
// (a buffer per format and thread), both with the registry as the handler,
// and of four whose fill takes one lock around the registry's write (what
// one shared set of buffers under a lock would allow).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_client.h"
#include "mexpo.h"
#include "mexpo_http.h"

extern "C" {
#include "node_collect.h"
}

namespace {

const char *const kAccept[3] = {
    "text/plain;version=0.0.4",
    "application/openmetrics-text;version=1.0.0",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
};
const char *const kFormatNames[3] = {"text", "openmetrics", "protobuf"};

// The registry every server here serves, and the collection of one scrape.
mexpo_registry_t *g_registry = nullptr;

int collect(mexpo_buffer_t *buffer) { return mexpo_registry_write(g_registry, buffer); }

// The fill of the server whose scrapes take one lock.
int fill_locked(mexpo_buffer_t *buffer, mexpo_format_t, void *user_data, mexpo_http_scrape_t *) {
    std::lock_guard<std::mutex> hold(*static_cast<std::mutex *>(user_data));
    return collect(buffer);
}

struct running_server {
    std::mutex lock;
    mexpo_http_server_t *server = nullptr;
    running_server(unsigned threads, bool locked) {
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        options.listen = "127.0.0.1:0";
        options.threads = threads;
        options.max_connections_per_address = 64;  // the scrapers all come from 127.0.0.1
        mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
        if (locked) {
            handler.fill = fill_locked;
            handler.user_data = &lock;
        } else {
            handler.registry = g_registry;
        }
        server = mexpo_http_server_start(&options, &handler);
        if (server == nullptr) {
            std::fprintf(stderr, "http_bench: %s: %s\n", mexpo_http_last_error(), mexpo_http_last_error_detail());
            std::exit(1);
        }
    }
    ~running_server() { mexpo_http_server_stop(server); }
    unsigned port() const { return mexpo_http_server_port(server); }
};

std::unique_ptr<running_server> g_single, g_pool, g_pool_locked;

// The compression the server does, outside it.
struct gzip_stream {
    z_stream z{};
    std::vector<unsigned char> out;
    gzip_stream() { deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~gzip_stream() { deflateEnd(&z); }
    std::size_t pack(const char *text, std::size_t len) {
        deflateReset(&z);
        uLong bound = deflateBound(&z, static_cast<uLong>(len));
        if (out.size() < bound) out.resize(bound);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
        z.avail_in = static_cast<uInt>(len);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(bound);
        deflate(&z, Z_FINISH);
        return z.total_out;
    }
};

// Collect: args format, gzip.
void Collect(benchmark::State &state) {
    auto format = static_cast<mexpo_format_t>(state.range(0));
    bool gzip = state.range(1) != 0;
    mexpo_buffer_t *buffer = mexpo_buffer_create_format(65536, format, 0);
    gzip_stream z;
    std::size_t bytes = 0;
    for (auto _ : state) {
        mexpo_buffer_reset(buffer);
        if (collect(buffer) != 0 || mexpo_finish(buffer) != 0) state.SkipWithError("collection failed");
        bytes = mexpo_buffer_len(buffer);
        if (gzip) bytes = z.pack(mexpo_buffer_data(buffer), bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    mexpo_buffer_free(buffer);
}

double cpu_seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Scrape: the same over loopback; args format, gzip. exporter_cpu_us: the
// process's CPU time per scrape less this thread's (the server's threads;
// the other servers' threads sleep).
void Scrape(benchmark::State &state) {
    auto format = static_cast<int>(state.range(0));
    bool gzip = state.range(1) != 0;
    mexpo_test::http_connection c("127.0.0.1", g_single->port());
    std::string request = mexpo_test::request("GET", "/metrics",
                                              std::string("Accept: ") + kAccept[format] + "\r\n" +
                                                  (gzip ? "Accept-Encoding: gzip\r\n" : ""));
    std::size_t bytes = 0;
    double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), own = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        c.send_all(request);
        mexpo_test::http_reply reply = c.read_reply();
        if (reply.status != 200 || (gzip && reply.header("content-encoding") != "gzip")) {
            state.SkipWithError("scrape failed");
            break;
        }
        bytes = reply.body.size();
    }
    double exporter = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own);
    state.counters["exporter_cpu_us"] = exporter * 1e6 / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}

// A one-byte round trip to an echoing thread over loopback TCP: the floor
// of any request and answer between two threads on this machine.
void PingPong(benchmark::State &state) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    std::thread echo([listener] {
        int peer = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char byte;
        while (recv(peer, &byte, 1, 0) == 1 && send(peer, &byte, 1, MSG_NOSIGNAL) == 1) {
        }
        close(peer);
    });
    {
        mexpo_test::http_connection c("127.0.0.1", ntohs(address.sin_port));
        for (auto _ : state) {
            c.send_all("x");
            benchmark::DoNotOptimize(c.read_byte());
        }
    }
    echo.join();
    close(listener);
}

// Eight scrapers at once, each on its own connection, OpenMetrics without
// gzip; arg: 0 one thread, 1 four threads, 2 four threads with one lock.
void Concurrent(benchmark::State &state) {
    running_server *s = state.range(0) == 0 ? g_single.get() : state.range(0) == 1 ? g_pool.get() : g_pool_locked.get();
    mexpo_test::http_connection c("127.0.0.1", s->port());
    std::string request = mexpo_test::request("GET", "/metrics", std::string("Accept: ") + kAccept[1] + "\r\n");
    for (auto _ : state) {
        c.send_all(request);
        if (c.read_reply().status != 200) {
            state.SkipWithError("scrape failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Collect)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Scrape)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Concurrent)->Arg(0)->Arg(1)->Arg(2)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The medians (or single runs) side by side, and the target.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            us_[name] = run.GetAdjustedRealTime();
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) per_second_[name] = items->second.value;
            auto bytes = run.counters.find("bytes");
            if (bytes != run.counters.end()) bytes_[name] = bytes->second.value;
            auto cpu = run.counters.find("exporter_cpu_us");
            if (cpu != run.counters.end()) exporter_cpu_[name] = cpu->second.value;
            // CPU time per iteration of the collection (one thread does it all).
            cpu_us_[name] = run.GetAdjustedCPUTime();
        }
    }
    void print_summary() const {
        std::printf("\n%-12s %-5s %9s %9s %6s %12s %12s %6s %7s   target: exporter CPU <= 1.2 x collect CPU\n",
                    "format", "gzip", "collect", "scrape", "wall", "collect CPU", "exporter CPU", "CPU", "bytes");
        std::printf("%-12s %-5s %9s %9s %6s %12s %12s %6s\n", "", "", "us", "us", "ratio", "us", "us/scrape", "ratio");
        for (int f = 0; f < 3; ++f) {
            for (int g = 0; g < 2; ++g) {
                std::string args = "/" + std::to_string(f) + "/" + std::to_string(g) + "/real_time";
                auto c = us_.find("Collect" + args), s = us_.find("Scrape" + args);
                if (c == us_.end() || s == us_.end()) continue;
                double wall = s->second / c->second;
                double collect_cpu = cpu_us_.at("Collect" + args), exporter = exporter_cpu_.at("Scrape" + args);
                double cpu = exporter / collect_cpu;
                std::printf("%-12s %-5s %9.1f %9.1f %6.3f %12.1f %12.1f %6.3f %7.0f   %s\n", kFormatNames[f],
                            g ? "yes" : "no", c->second, s->second, wall, collect_cpu, exporter, cpu,
                            bytes_.at("Scrape" + args), cpu <= 1.2 ? "met" : "NOT met");
            }
        }
        auto ping = us_.find("PingPong/real_time");
        if (ping != us_.end())
            std::printf("a bare round trip between two threads over loopback: %.1f us of every scrape's wall time\n",
                        ping->second);
        const char *names[3] = {"one thread", "four threads, a buffer set each", "four threads, one lock"};
        bool any = false;
        for (int a = 0; a < 3; ++a) {
            std::string name = "Concurrent/" + std::to_string(a) + "/real_time/threads:8";
            auto it = per_second_.find(name);
            if (it == per_second_.end()) continue;
            if (!any) std::printf("\n8 scrapers at once (OpenMetrics, no gzip):\n");
            any = true;
            std::printf("  %-34s %10.0f scrapes/s\n", names[a], it->second);
        }
    }

private:
    std::map<std::string, double> us_, per_second_, bytes_, exporter_cpu_, cpu_us_;
};

}  // namespace

int main(int argc, char **argv) {
    g_registry = mexpo_registry_create();
    if (g_registry == nullptr || node_collect_register(g_registry, nullptr, nullptr) != 0) return 1;
    g_single = std::make_unique<running_server>(1, false);
    g_pool = std::make_unique<running_server>(4, false);
    g_pool_locked = std::make_unique<running_server>(4, true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    g_pool_locked.reset();
    g_pool.reset();
    g_single.reset();
    mexpo_registry_free(g_registry);
    return 0;
}
