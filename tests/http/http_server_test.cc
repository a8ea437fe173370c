// libmexpo-http's server in this process, asked over loopback by a raw
// client: start refusals, formats, failed collections, HEAD, 404/405/400,
// gzip, keep-alive, header limits, basic auth, the scrape record and the
// server's own metrics, and threads scraping at once (the ThreadSanitizer
// build runs that case alone).
#include <crypt.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "mexpo_http.h"

// The handler of the library's first version (four fields), and that
// version of mexpo_http_server_start, which programs built against it call.
struct handler_1_0 {
    // The order and types of these four fields are the binary layout that old programs pass, so
    // they must stay as they are even when the current handler grows.
    mexpo_http_fill_t fill;
    void *user_data;
    mexpo_http_done_t done;
    void *reserved;
};
// C linkage keeps the symbol's name unmangled, so that the directive below can refer to it as
// start_1_0.
extern "C" mexpo_http_server_t *start_1_0(const mexpo_http_options_t *options, const handler_1_0 *handler);
// Binds start_1_0 to the symbol version MEXPO_HTTP_1.0 of mexpo_http_server_start. Without it the
// linker would look for a function called start_1_0, and a plain call would get the library's
// default version instead.
__asm__(".symver start_1_0,mexpo_http_server_start@MEXPO_HTTP_1.0");

namespace {

using mexpo_test::http_connection;
using mexpo_test::http_reply;
using mexpo_test::request;

// The three content types are compared as whole strings, parameters included, since scrapers
// choose their parser by them.
const char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
const char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
const char kProtobufType[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
// OpenMetrics 1.0.0 has no q and so counts as 1, ahead of text at 0.5. A server offering both must
// choose OpenMetrics.
const char kPrometheusAccept[] =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// Here protobuf leads with an implied q of 1, followed by OpenMetrics at 0.8 and text at 0.5.
const char kNativeAccept[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// A server whose fill and done are std::functions of the test.
struct test_server {
    // By default a scrape yields one gauge and passes on the emitter's return value, so a refused
    // emit would fail the scrape. A test that replaces fill or done does so before start, as the
    // server may call them from then on.
    std::function<int(mexpo_buffer_t *, mexpo_format_t, mexpo_http_scrape_t *)> fill =
        [](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *) {
            return mexpo_emit_gauge(b, "up_gauge", "A gauge.", nullptr, 1);
        };
    // An empty body instead of an empty std::function, which would throw when call_done invokes
    // it.
    std::function<void(const mexpo_http_scrape_t *)> done = [](const mexpo_http_scrape_t *) {};
    // Counts collections begun, failed ones included. It is atomic because the server's threads
    // raise it while the test reads it.
    std::atomic<int> fills{0};
    std::mutex log_mutex;
    std::vector<std::string> log;
    mexpo_http_server_t *server = nullptr;

    // The C interface takes plain function pointers, so static functions recover the object from
    // the user data and forward to its std::function.
    static int call_fill(mexpo_buffer_t *b, mexpo_format_t f, void *self, mexpo_http_scrape_t *s) {
        auto *t = static_cast<test_server *>(self);
        ++t->fills;
        return t->fill(b, f, s);
    }
    static void call_done(const mexpo_http_scrape_t *s, void *self) { static_cast<test_server *>(self)->done(s); }
    static void call_log(const char *line, void *self) {
        auto *t = static_cast<test_server *>(self);
        // Log lines may come from several threads at once, and growing a vector from two of them
        // would be a data race.
        std::lock_guard<std::mutex> lock(t->log_mutex);
        // Builds a std::string from the line, so the log does not depend on the caller's buffer.
        t->log.emplace_back(line);
    }

    // Takes the options by value: a test can reuse its own struct for the next server, as the
    // changes below stay in this copy. The log fields are overwritten whatever the caller set.
    // Since the server keeps this as user data, the object has to stay where it is until the
    // server is stopped.
    bool start(mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT) {
        // Port 0 makes the system choose a free port, so tests can run side by side; port() tells
        // which one it was.
        if (options.listen == nullptr) options.listen = "127.0.0.1:0";
        options.log = call_log;
        options.log_user_data = this;
        mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
        handler.fill = call_fill;
        handler.done = call_done;
        handler.user_data = this;
        server = mexpo_http_server_start(&options, &handler);
        return server != nullptr;
    }
    // The body of a destructor runs before the members are destroyed, so the server is stopped
    // while fill, done and the log still exist for its callbacks.
    ~test_server() { mexpo_http_server_stop(server); }
    unsigned port() const { return mexpo_http_server_port(server); }

    // Opens a connection of its own for the one request. Lines in extra must each end in "\r\n",
    // as they go into the header unchanged.
    http_reply get(const std::string &target, const std::string &extra = "", const std::string &method = "GET") {
        http_connection c("127.0.0.1", port());
        c.send_all(request(method, target, extra));
        // A reply to HEAD has headers but no body, and the reader must be told so or it could wait
        // for bytes that do not come.
        return c.read_reply(method == "HEAD");
    }
};

// Unpacks a complete gzip body in one call and gives an empty string for anything damaged, cut
// short or longer than the buffer, so that the comparison in the calling test fails.
std::string inflate_gzip(const std::string &packed) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead
    // of its own format.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
    // One MiB is the upper limit for an unpacked body here, as the buffer does not grow.
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH the whole stream has to fit in this call. Z_STREAM_END is returned after the
    // trailer's checksum and length have been checked too.
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

// A temporary directory with files, removed at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char name[] = "/tmp/mexpo-http-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string &name, const std::string &text) const {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before its name is handed out. An existing file of that name is replaced.
        std::ofstream(path + "/" + name) << text;
        return path + "/" + name;
    }
};

// Hashes at cost 4 with a new random salt, so two calls with one password give different texts.
// The result is copied out of data as it is returned.
std::string bcrypt(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
    crypt_data data{};
    return crypt_r(password, salt, &data);
}

// Each row starts from options and a handler that would do, and change spoils one thing, so the
// refusal can be put down to it.
TEST(HttpServer, StartRefusals) {
    struct row {
        std::function<void(mexpo_http_options_t &, mexpo_http_handler_t &)> change;
        const char *message, *detail;
    };
    // A static local can be used in the lambdas below without a capture.
    static mexpo_registry_t *registry = mexpo_registry_create();
    // The limits are tried one step outside their range: 65537 connections, 3601 seconds, 4095
    // bytes and one byte over 1 MiB, 65 threads. The loop has set fill already, so the row that
    // adds a registry ends up with both, and the one that sets self_metrics has no registry to go
    // with it.
    const row rows[] = {
        {[](auto &, auto &h) { h.fill = nullptr; }, "invalid handler", "neither fill nor registry"},
        {[](auto &, auto &h) { h.registry = registry; }, "invalid handler", "fill and registry are both set"},
        {[](auto &, auto &h) { h.self_metrics = 1; }, "invalid handler", "self_metrics needs a registry"},
        {[](auto &o, auto &) { o.listen = nullptr; }, "invalid listen address", "listen is NULL"},
        {[](auto &o, auto &) { o.listen = "localhost:9100"; }, "invalid listen address", "\"localhost:9100\""},
        {[](auto &o, auto &) { o.listen = "127.0.0.1"; }, "invalid listen address", ""},
        {[](auto &o, auto &) { o.path = "metrics"; }, "invalid metrics path", "\"metrics\""},
        {[](auto &o, auto &) { o.path = "/a b"; }, "invalid metrics path", ""},
        {[](auto &o, auto &) { o.path = "/a?b"; }, "invalid metrics path", ""},
        {[](auto &o, auto &) { o.formats = 8; }, "invalid formats", ""},
        {[](auto &o, auto &) { o.max_connections = 65537; }, "invalid limits", "max_connections"},
        {[](auto &o, auto &) { o.max_connections = 4, o.max_connections_per_address = 5; }, "invalid limits",
         "max_connections_per_address"},
        {[](auto &o, auto &) { o.idle_timeout_seconds = 3601; }, "invalid limits", "idle_timeout_seconds"},
        {[](auto &o, auto &) { o.max_header_bytes = 4095; }, "invalid limits", "max_header_bytes"},
        {[](auto &o, auto &) { o.max_header_bytes = (1u << 20) + 1; }, "invalid limits", "max_header_bytes"},
        {[](auto &o, auto &) { o.threads = 65; }, "invalid limits", "threads"},
        {[](auto &o, auto &) { o.web_config_file = "/nonexistent/web.yml"; }, "invalid web configuration",
         "/nonexistent/web.yml: cannot read: No such file or directory"},
        {[](auto &o, auto &) { o.web_config_file = "/"; }, "invalid web configuration", "/: cannot read"},
    };
    for (const row &r : rows) {
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
        options.listen = "127.0.0.1:0";
        // A valid fill that does nothing: no server starts in this loop, so it is there to pass
        // the handler check.
        handler.fill = [](mexpo_buffer_t *, mexpo_format_t, void *, mexpo_http_scrape_t *) { return 0; };
        r.change(options, handler);
        EXPECT_EQ(mexpo_http_server_start(&options, &handler), nullptr) << r.message;
        // Message and detail are read straight after the failed call, before another call into the
        // library could replace them.
        EXPECT_STREQ(mexpo_http_last_error(), r.message);
        EXPECT_NE(std::string(mexpo_http_last_error_detail()).find(r.detail), std::string::npos)
            << r.message << ": " << mexpo_http_last_error_detail();
    }
    // The handler has no fill either, yet the message is about the options: the null pointer is
    // reported first.
    mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
    EXPECT_EQ(mexpo_http_server_start(nullptr, &handler), nullptr);
    EXPECT_STREQ(mexpo_http_last_error(), "null options pointer");

    // A port in use: nothing is started, and the first server goes on.
    test_server first;
    ASSERT_TRUE(first.start());
    // The port is known after the first server is up, so the address for the second is built from
    // it. options.listen points into this string, which therefore has to outlive the call to
    // start.
    std::string taken = "127.0.0.1:" + std::to_string(first.port());
    test_server second;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.listen = taken.c_str();
    EXPECT_FALSE(second.start(options));
    EXPECT_STREQ(mexpo_http_last_error(), "cannot listen");
    EXPECT_NE(std::string(mexpo_http_last_error_detail()).find("Address already in use"), std::string::npos);
    // A reply from the first server shows that the failed start took nothing from it.
    EXPECT_EQ(first.get("/metrics").status, 200);
}

// A program built against the first version passes the shorter handler:
// the server reads none of what lies past it (here a word that would ask
// for self_metrics) and answers scrapes with its fill.
TEST(HttpServer, HandlerOfTheFirstVersion) {
    // Four pointers followed by a word of pointer size leave no padding, so after lies exactly
    // where the longer handler would continue. All its bits are set, so a server reading on would
    // not mistake it for zero.
    struct {
        handler_1_0 handler;
        std::uintptr_t after;
    } call{{[](mexpo_buffer_t *b, mexpo_format_t, void *, mexpo_http_scrape_t *) { return mexpo_emit_gauge(b, "up", nullptr, nullptr, 1); },
            nullptr, nullptr, nullptr},
           ~std::uintptr_t{0}};
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.listen = "127.0.0.1:0";
    mexpo_http_server_t *server = start_1_0(&options, &call.handler);
    ASSERT_NE(server, nullptr) << mexpo_http_last_error() << ": " << mexpo_http_last_error_detail();
    http_connection c("127.0.0.1", mexpo_http_server_port(server));
    // Asking for text makes the body comparable as lines.
    c.send_all(request("GET", "/metrics", "Accept: text/plain;version=0.0.4\r\n"));
    const http_reply reply = c.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("up 1\n"), std::string::npos) << reply.body;
    // No test_server owns this one, so it has to be stopped by hand.
    mexpo_http_server_stop(server);
}

// The web configuration's files: each refusal names the file and says why,
// and no byte of a key or a hash is in the message.
TEST(HttpServer, WebConfigFilesCheckedAtStart) {
    temp_dir dir;
    // Makes a self-signed certificate with its key, and a second key, other.pem, that is valid but
    // belongs to no certificate. The commands are joined by && so that one failure makes the whole
    // line fail.
    std::string make = "cd '" + dir.path + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                       "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=t -addext subjectAltName=IP:127.0.0.1 "
                       ">/dev/null 2>&1 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                       "-out other.pem >/dev/null 2>&1";
    // Without these files the rows below would be refused too, but for the wrong reason, so the
    // test ends here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ifstream key_file(dir.path + "/key.pem");
    // The key's text is read in to search the messages for a piece of it later.
    std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
    dir.write("empty.pem", "");
    std::string hash = bcrypt("pw");
    struct row {
        std::string yaml;
        const char *message;
        std::string detail;
    };
    // One fault per row: a missing file, a certificate where the key goes, a key where the
    // certificate goes, a key of another pair, an empty file, a key in place of the CA
    // certificate, and a hash without its leading '$'. The mismatch names both files, as neither
    // is wrong by itself.
    const row rows[] = {
        {"tls_server_config:\n  cert_file: missing.pem\n  key_file: key.pem\n", "invalid web configuration",
         "cert_file " + dir.path + "/missing.pem: cannot read: No such file or directory"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: cert.pem\n", "invalid web configuration",
         "key_file " + dir.path + "/cert.pem: "},
        {"tls_server_config:\n  cert_file: key.pem\n  key_file: key.pem\n", "invalid web configuration",
         "cert_file " + dir.path + "/key.pem: "},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: other.pem\n", "invalid web configuration",
         "cert_file " + dir.path + "/cert.pem and key_file " + dir.path + "/other.pem: "},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: empty.pem\n", "invalid web configuration",
         "key_file " + dir.path + "/empty.pem: empty"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  client_auth_type: "
         "RequireAndVerifyClientCert\n  client_ca_file: other.pem\n",
         "invalid web configuration", "client_ca_file " + dir.path + "/other.pem: "},
        {"basic_auth_users:\n  alice: " + hash + "\n  bob: " + hash.substr(1) + "\n", "invalid web configuration",
         "web.yml: line 3: basic_auth_users: user \"bob\": not a bcrypt hash"},
    };
    for (const row &r : rows) {
        test_server t;
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        // web.yml lies beside the PEM files, whose relative names are resolved against its
        // directory and not the one the test runs in. Each row overwrites it.
        std::string file = dir.write("web.yml", r.yaml);
        options.web_config_file = file.c_str();
        EXPECT_FALSE(t.start(options)) << r.yaml;
        std::string detail = mexpo_http_last_error_detail();
        EXPECT_STREQ(mexpo_http_last_error(), r.message) << r.yaml;
        EXPECT_NE(detail.find(r.detail), std::string::npos) << r.yaml << " gave: " << detail;
        // PEM blocks open with a line containing BEGIN, so this catches a file's contents copied
        // from their start.
        EXPECT_EQ(detail.find("BEGIN"), std::string::npos) << detail;
        // The first seven characters, "$2b$04$", are the same for any hash of this cost. The
        // twenty after them belong to the salt and identify this one.
        EXPECT_EQ(detail.find(hash.substr(7, 20)), std::string::npos) << detail;
        // Offset 40 lies past the opening PEM line, so these twenty characters are part of the
        // encoded key itself.
        EXPECT_EQ(detail.find(key.substr(40, 20)), std::string::npos) << detail;
        for (const std::string &line : t.log) EXPECT_EQ(line.find(hash.substr(7, 20)), std::string::npos) << line;
    }
    // The same files in good order start a server with TLS.
    test_server t;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    std::string file = dir.write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n");
    options.web_config_file = file.c_str();
    ASSERT_TRUE(t.start(options)) << mexpo_http_last_error() << ": " << mexpo_http_last_error_detail();
    // The URL takes its scheme from the web configuration and holds the real port, not the 0 that
    // was asked for.
    EXPECT_EQ(std::string(mexpo_http_server_url(t.server)), "https://127.0.0.1:" + std::to_string(t.port()) + "/metrics");
    // Plain HTTP to the TLS port gets no answer, and the server goes on.
    EXPECT_EQ(t.get("/metrics").status, 0);
}

// Two ways to choose a format meet here: the query, when format_query is on, goes before the
// Accept header, and both are held to the formats the server was started with.
TEST(HttpServer, FormatsFromAcceptAndQuery) {
    struct row {
        unsigned formats;
        const char *target, *accept, *type;
        int status;
    };
    // formats is a bit mask, and 0 stands for no restriction.
    const unsigned all = 0, om = MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS),
                   pb = MEXPO_FORMAT_MASK(MEXPO_FORMAT_PROTOBUF),
                   text_pb = MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT) | pb;
    // With one format offered, an Accept header that does not list it still gets that format and
    // no error, but a query asking for another is a 400. With text and protobuf offered, the
    // Prometheus header ends at text: OpenMetrics, its first choice, is not to be had, and text at
    // 0.5 is the best left.
    const row rows[] = {
        {all, "/metrics", nullptr, kTextType, 200},
        {all, "/metrics", kPrometheusAccept, kOpenMetricsType, 200},
        {all, "/metrics", kNativeAccept, kProtobufType, 200},
        {all, "/metrics", "text/plain", kTextType, 200},
        {all, "/metrics?format=openmetrics", "text/plain", kOpenMetricsType, 200},
        {all, "/metrics?format=protobuf", nullptr, kProtobufType, 200},
        {all, "/metrics?format=text", kNativeAccept, kTextType, 200},
        {all, "/metrics?format=json", nullptr, kTextType, 400},
        {all, "/metrics?format=text%00", nullptr, kTextType, 400},
        {om, "/metrics", "text/plain", kOpenMetricsType, 200},  // fixed by the caller
        {om, "/metrics", kNativeAccept, kOpenMetricsType, 200},
        {om, "/metrics?format=text", nullptr, kTextType, 400},
        {pb, "/metrics", nullptr, kProtobufType, 200},
        {text_pb, "/metrics", kPrometheusAccept, kTextType, 200},
        {text_pb, "/metrics", kNativeAccept, kProtobufType, 200},
    };
    for (const row &r : rows) {
        // The formats are fixed at start, so each row needs a server of its own.
        test_server t;
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        options.formats = r.formats;
        options.format_query = 1;
        ASSERT_TRUE(t.start(options));
        std::string extra = r.accept != nullptr ? std::string("Accept: ") + r.accept + "\r\n" : "";
        http_reply reply = t.get(r.target, extra);
        EXPECT_EQ(reply.status, r.status) << r.target << " " << (r.accept ? r.accept : "-");
        // A bad query is turned down before anything is collected, hence no fill. The type column
        // has no meaning for these rows.
        if (r.status != 200) {
            EXPECT_EQ(t.fills, 0);
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
            continue;
        }
        EXPECT_EQ(reply.header("content-type"), r.type) << r.target;
        // The same URL gives different bodies depending on these two request headers, and a cache
        // must know that.
        EXPECT_EQ(reply.header("vary"), "Accept, Accept-Encoding");
        // The fill emits the same gauge for each format. The closing "# EOF" is added when the
        // server finishes an OpenMetrics buffer, and text must not have it.
        if (std::string(r.type) == kOpenMetricsType) {
            EXPECT_EQ(reply.body, "# HELP up_gauge A gauge.\n# TYPE up_gauge gauge\nup_gauge 1\n# EOF\n");
        }
        if (std::string(r.type) == kTextType) {
            EXPECT_EQ(reply.body, "# HELP up_gauge A gauge.\n# TYPE up_gauge gauge\nup_gauge 1\n");
        }
        // Protobuf stores strings as plain bytes, so the name can be found without decoding the
        // message.
        if (std::string(r.type) == kProtobufType) {
            EXPECT_NE(reply.body.find("up_gauge"), std::string::npos);
        }
    }
    // The 400 names the formats offered.
    test_server t;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.format_query = 1;
    ASSERT_TRUE(t.start(options));
    EXPECT_EQ(t.get("/metrics?format=json").body, "bad request: format is text, openmetrics, or protobuf\n");
    test_server two;
    // The other options carry over from the server before, format_query among them, so the list in
    // the message is what changes.
    options.formats = text_pb;
    ASSERT_TRUE(two.start(options));
    EXPECT_EQ(two.get("/metrics?format=json").body, "bad request: format is text or protobuf\n");
    // Without format_query the query is not read.
    test_server plain;
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(plain.get("/metrics?format=json").status, 200);
}

// A scrape must be whole or an error. Each row gives a fill and what the client sees; a null body
// means that its exact text is not compared.
TEST(HttpServer, FailedCollectionsAre500WithTheirReason) {
    struct row {
        std::function<int(mexpo_buffer_t *, mexpo_format_t, mexpo_http_scrape_t *)> fill;
        int status;
        const char *body;
    };
    const row rows[] = {
        {[](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *s) {
             // Already in the buffer when the fill fails. The check for half_written below makes
             // sure that it does not reach the client.
             mexpo_emit_gauge(b, "half_written", "Written before the failure.", nullptr, 1);
             // The reason goes into a buffer of the server with reason_size bytes, and snprintf
             // keeps within it and terminates it.
             std::snprintf(s->reason, s->reason_size, "the database is down");
             return -1;
         },
         500, "collecting the metrics failed: the database is down\n"},
        {[](mexpo_buffer_t *, mexpo_format_t, mexpo_http_scrape_t *) { return -1; }, 500,
         "collecting the metrics failed\n"},
        {[](mexpo_buffer_t *, mexpo_format_t, mexpo_http_scrape_t *s) {
             std::memset(s->reason, 'x', s->reason_size);  // not terminated: the server cuts it
             return -1;
         },
         500, nullptr},
        // A refused call the fill ignored still fails the scrape.
        {[](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *) {
             mexpo_emit_gauge(b, "fine", "Fine.", nullptr, 1);
             // The space makes the name invalid. The fill drops the return value and reports
             // success, so the buffer's own error has to fail the scrape.
             mexpo_emit_gauge(b, "bad name", "Refused.", nullptr, 1);
             return 0;
         },
         500, "collecting the metrics failed: invalid metric name for HELP emission\n"},
        {[](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *) {
             mexpo_emit_gauge(b, "fine", "Fine.", nullptr, 1);
             return mexpo_finish(b);  // the server's finish is then no failure
         },
         200, "# HELP fine Fine.\n# TYPE fine gauge\nfine 1\n# EOF\n"},
    };
    for (const row &r : rows) {
        test_server t;
        // Replaced before start, so that no server thread can be calling it meanwhile.
        t.fill = r.fill;
        unsigned done_status = 0;
        // done gets the final status, which is not known while fill runs.
        t.done = [&](const mexpo_http_scrape_t *s) { done_status = s->status; };
        ASSERT_TRUE(t.start());
        http_reply reply = t.get("/metrics", std::string("Accept: ") + kPrometheusAccept + "\r\n");
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(done_status, static_cast<unsigned>(r.status));
        if (r.body != nullptr) {
            EXPECT_EQ(reply.body, r.body);
        }
        if (r.status == 500) {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
            // Lines of HELP and TYPE begin with "# ", so not finding it shows that no metrics were
            // mixed into the error.
            EXPECT_EQ(reply.body.find("# "), std::string::npos);
            EXPECT_EQ(reply.body.find("half_written"), std::string::npos);
            // Bounds the row whose reason fills its buffer without a terminator: the server must
            // not read on past its end.
            EXPECT_LE(reply.body.size(), 300u);
            // back() on an empty vector is undefined, so this has to hold before the next check.
            ASSERT_FALSE(t.log.empty());
            // rfind with position 0 can match just at the start, which makes it a test for a
            // prefix.
            EXPECT_EQ(t.log.back().rfind("scrape answered 500: collecting the metrics failed", 0), 0u);
        }
    }
}

// fills stays the measure here: answers without metrics must not cost a collection, as fill may be
// slow.
TEST(HttpServer, OnlyGetOfThePathCollects) {
    test_server t;
    ASSERT_TRUE(t.start());
    struct row {
        const char *method, *target;
        int status;
        const char *allow;
    };
    // The path is judged before the method, so POST to "/other" is 404 and not 405. The 405 rows
    // must name the permitted methods in Allow, even for a method the server does not know.
    const row rows[] = {
        {"HEAD", "/metrics", 200, nullptr},       {"POST", "/metrics", 405, "GET, HEAD"},
        {"PUT", "/metrics", 405, "GET, HEAD"},    {"DELETE", "/metrics", 405, "GET, HEAD"},
        {"OPTIONS", "/metrics", 405, "GET, HEAD"}, {"FOO", "/metrics", 405, "GET, HEAD"},
        {"GET", "/", 404, nullptr},               {"GET", "/metrics%00junk", 404, nullptr},
        {"GET", "/metrics/../metrics", 404, nullptr}, {"GET", "/metrics/", 404, nullptr},
        {"HEAD", "/other", 404, nullptr},         {"POST", "/other", 404, nullptr},
    };
    for (const row &r : rows) {
        http_reply reply = t.get(r.target, "", r.method);
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target;
        if (r.allow != nullptr) {
            EXPECT_EQ(reply.header("allow"), r.allow);
        }
        if (r.status == 404 && std::string(r.method) != "HEAD") {
            EXPECT_EQ(reply.body, "not found: the metrics are at /metrics\n");
        }
    }
    http_reply head = t.get("/metrics", std::string("Accept: ") + kPrometheusAccept + "\r\n", "HEAD");
    EXPECT_EQ(head.header("content-type"), kOpenMetricsType);
    EXPECT_EQ(head.header("vary"), "Accept, Accept-Encoding");
    // header() gives an empty string for a header that is absent. The length would be known after
    // collecting alone, and HEAD does not collect, so none is announced.
    EXPECT_EQ(head.header("content-length"), "");
    // Covers the whole table and the HEAD request above: none of them ran the fill.
    EXPECT_EQ(t.fills, 0);
    EXPECT_EQ(t.get("/%6detrics").status, 200);
    EXPECT_EQ(t.fills, 1);

    test_server other_path;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.path = "/custom/stats";
    ASSERT_TRUE(other_path.start(options));
    EXPECT_EQ(other_path.get("/custom/stats").status, 200);
    // The 404 text names the configured path and not the default one.
    EXPECT_EQ(other_path.get("/metrics").body, "not found: the metrics are at /custom/stats\n");
}

TEST(HttpServer, ScrapeRecordGzipAndKeepAlive) {
    test_server t;
    std::vector<mexpo_http_scrape_t> seen;
    std::vector<std::string> agents;
    double left = 0, left_without = 0;
    t.fill = [&](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *s) {
        // Keeps a copy of the record as it is at the time of the fill, to be compared with the
        // finished one that done gets.
        seen.push_back(*s);
        // The text is copied while the scrape is still running.
        agents.emplace_back(s->user_agent);
        (s->timeout_seconds > 0 ? left : left_without) = mexpo_http_scrape_seconds_left(s);
        // 200 samples with fixed values: the body is the same for each scrape, which allows
        // comparing them byte for byte, and repetitive enough to compress well.
        for (int i = 0; i < 200; ++i) {
            const std::string n = std::to_string(i);
            // The label points into n, which lives until the end of this round and so through the
            // call that uses it.
            const mexpo_label_t label = {"series", n.c_str()};
            if (mexpo_emit_sample_labels(b, "many_series", &label, 1, i * 1.5, 0) != 0) return -1;
        }
        return 0;
    };
    std::vector<mexpo_http_scrape_t> done;
    t.done = [&](const mexpo_http_scrape_t *s) { done.push_back(*s); };
    ASSERT_TRUE(t.start());

    // All three requests use this connection. If the server closed it or sent a wrong length, the
    // second or third reply could not be read.
    http_connection c("127.0.0.1", t.port());
    c.send_all(request("GET", "/metrics", "User-Agent: Prometheus/2.42.0\r\nX-Prometheus-Scrape-Timeout-Seconds: 2.5\r\n"));
    http_reply plain = c.read_reply();
    c.send_all(request("GET", "/metrics", "Accept-Encoding: gzip\r\n"));
    http_reply packed = c.read_reply();
    c.send_all(request("GET", "/metrics", "Accept-Encoding: gzip;q=0\r\n"));
    http_reply third = c.read_reply();  // the same connection all along
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(packed.status, 200);
    ASSERT_EQ(third.status, 200);
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    EXPECT_EQ(third.header("content-encoding"), "");
    // Less than a third of the plain size shows that the body was really compressed and not merely
    // labelled so.
    EXPECT_LT(packed.body.size(), plain.body.size() / 3);
    EXPECT_EQ(inflate_gzip(packed.body), plain.body);
    EXPECT_EQ(third.body, plain.body);

    // Asserted because the checks below index the first three records.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].timeout_seconds, 2.5);
    // Read inside the first fill, just after the scrape began: less than half of the 2.5 seconds
    // should be gone by then, and the value cannot exceed the timeout.
    EXPECT_GT(left, 2.0);
    EXPECT_LE(left, 2.5);
    // With no timeout given the time left is infinite, so a fill can compare against it without a
    // special case.
    EXPECT_EQ(left_without, HUGE_VAL);
    EXPECT_EQ(mexpo_http_scrape_seconds_left(nullptr), HUGE_VAL);
    EXPECT_EQ(agents[0], "Prometheus/2.42.0");
    EXPECT_EQ(agents[1], "");
    EXPECT_EQ(seen[1].gzip, 1);
    EXPECT_EQ(seen[2].gzip, 0);
    EXPECT_EQ(seen[0].server, t.server);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].status, 200u);
    EXPECT_EQ(done[0].bytes, plain.body.size());
    // bytes is the size as sent, so for the packed reply it is the compressed length.
    EXPECT_EQ(done[1].bytes, packed.body.size());
    EXPECT_GT(done[0].seconds, 0);
    EXPECT_LT(done[0].seconds, 5);

    // The server's own metrics count the three scrapes and their bytes.
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    ASSERT_EQ(mexpo_http_server_write_metrics(t.server, b), 0);
    std::string text = mexpo_buffer_data(b);
    EXPECT_NE(text.find("mexpo_http_scrapes_total{code=\"200\"} 3\n"), std::string::npos) << text;
    // The 401 series is written although nothing was refused, so a rate over it works from the
    // first refusal on.
    EXPECT_NE(text.find("mexpo_http_scrapes_total{code=\"401\"} 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mexpo_http_scrape_duration_seconds_count 3\n"), std::string::npos) << text;
    // The third reply was as long as the plain one, so the total is twice the plain size plus the
    // packed size.
    EXPECT_NE(text.find("mexpo_http_response_bytes_total " +
                        std::to_string(2 * plain.body.size() + packed.body.size()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(mexpo_http_server_write_metrics(nullptr, b), -1);
    EXPECT_STREQ(mexpo_http_last_error(), "null server or buffer pointer");
    // Finishing closes the buffer to further writes, which sets up the failure tested next. The
    // detail then carries the buffer's own message.
    mexpo_finish(b);
    EXPECT_EQ(mexpo_http_server_write_metrics(t.server, b), -1);
    EXPECT_STREQ(mexpo_http_last_error(), "cannot write the server's metrics");
    EXPECT_STREQ(mexpo_http_last_error_detail(), "buffer already finished");
    mexpo_buffer_free(b);
}

// A registry as the handler: each scrape writes it, a failed write is 500
// with its message, and the self metrics are the registry's own families,
// counted on by a second server on the same registry.
TEST(HttpServer, RegistryHandlerAndSelfMetrics) {
    mexpo_registry_t *registry = mexpo_registry_create();
    mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
    desc.name = "jobs_total";
    desc.help = "Jobs done.";
    mexpo_family_t *jobs = mexpo_register_counter(registry, &desc);
    // No labels, so the family has this single child, and the test holds a reference that it
    // releases at the end.
    mexpo_counter_t *done = mexpo_counter_child(jobs, nullptr, 0);
    mexpo_counter_add_int(done, 7);
    // Static, so that the collector can stay without captures and convert to a function pointer;
    // atomic, because a server thread reads it while the test sets it.
    static std::atomic<bool> fail_collector{false};
    ASSERT_EQ(mexpo_registry_add_collector(
                  registry, [](mexpo_buffer_t *, void *) { return fail_collector ? -1 : 0; }, nullptr, nullptr),
              0);

    // fill keeps the null of the initializer, since registry and fill exclude each other.
    auto start = [&](int self_metrics) {
        mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
        options.listen = "127.0.0.1:0";
        options.format_query = 1;
        mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
        handler.registry = registry;
        handler.self_metrics = self_metrics;
        return mexpo_http_server_start(&options, &handler);
    };
    auto get = [](mexpo_http_server_t *server, const std::string &target) {
        http_connection c("127.0.0.1", mexpo_http_server_port(server));
        c.send_all(request("GET", target, "Accept: text/plain;version=0.0.4\r\n"));
        return c.read_reply();
    };
    mexpo_http_server_t *first = start(1);
    ASSERT_NE(first, nullptr) << mexpo_http_last_error() << ": " << mexpo_http_last_error_detail();
    http_reply one = get(first, "/metrics");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.header("content-type"), kTextType);
    EXPECT_NE(one.body.find("jobs_total 7\n"), std::string::npos) << one.body;
    // The first scrape sees the families at zero: nothing was answered before it.
    EXPECT_NE(one.body.find("mexpo_http_scrapes_total{code=\"200\"} 0\n"), std::string::npos) << one.body;
    // Refused before collecting, but still counted under its code, as the second server's metrics
    // show below.
    EXPECT_EQ(get(first, "/metrics?format=bogus").status, 400);
    fail_collector = true;
    http_reply failed = get(first, "/metrics");
    // Switched off again at once, so that the scrapes to come succeed.
    fail_collector = false;
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "collecting the metrics failed: metric collector failed\n");
    mexpo_http_server_stop(first);

    // Registered already with the same metadata: a second server counts on.
    mexpo_http_server_t *second = start(1);
    ASSERT_NE(second, nullptr) << mexpo_http_last_error_detail();
    http_reply two = get(second, "/metrics");
    ASSERT_EQ(two.status, 200);
    // These three counts stem from the first server: one 200, one 400 and one 500. The scrape
    // being answered is not in its own output, as it is counted once it is done.
    EXPECT_NE(two.body.find("mexpo_http_scrapes_total{code=\"200\"} 1\n"), std::string::npos) << two.body;
    EXPECT_NE(two.body.find("mexpo_http_scrapes_total{code=\"400\"} 1\n"), std::string::npos) << two.body;
    EXPECT_NE(two.body.find("mexpo_http_scrapes_total{code=\"500\"} 1\n"), std::string::npos) << two.body;
    // Three requests were counted by code but one duration was recorded, that of the 200. The byte
    // total below likewise equals the first body alone, without the error texts.
    EXPECT_NE(two.body.find("mexpo_http_scrape_duration_seconds_count 1\n"), std::string::npos) << two.body;
    EXPECT_NE(two.body.find("mexpo_http_response_bytes_total " + std::to_string(one.body.size()) + "\n"),
              std::string::npos)
        << two.body;
    mexpo_http_server_stop(second);

    // Without self_metrics the registry is served as it is.
    mexpo_http_server_t *plain = start(0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(get(plain, "/metrics").status, 200);
    mexpo_http_server_stop(plain);

    // A name of the server's taken by another family: refused at start.
    mexpo_registry_t *taken = mexpo_registry_create();
    desc.name = "mexpo_http_response_bytes_total";
    // A gauge under a name that the server wants for itself, and with the help text of jobs_total,
    // so the metadata cannot agree.
    ASSERT_NE(mexpo_register_gauge(taken, &desc), nullptr);
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.listen = "127.0.0.1:0";
    mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
    handler.registry = taken;
    handler.self_metrics = 1;
    EXPECT_EQ(mexpo_http_server_start(&options, &handler), nullptr);
    EXPECT_STREQ(mexpo_http_last_error(), "cannot register the server's metrics");
    EXPECT_STREQ(mexpo_http_last_error_detail(), "metric family registered with other metadata");
    mexpo_registry_free(taken);
    // The child is released before the registry it came from is freed, and both after the servers
    // using them have been stopped.
    mexpo_counter_release(done);
    mexpo_registry_free(registry);
}

// The limit is on the size of the request's header, so one of about 6000 bytes fits into 8192 and
// one of 20000 does not.
TEST(HttpServer, HeaderLimit) {
    test_server t;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.max_header_bytes = 8192;
    ASSERT_TRUE(t.start(options));
    EXPECT_EQ(t.get("/metrics", "X-Fill: " + std::string(6000, 'a') + "\r\n").status, 200);
    http_connection c("127.0.0.1", t.port());
    c.send_all(request("GET", "/metrics", "X-Fill: " + std::string(20000, 'a') + "\r\n"));
    http_reply big = c.read_reply();
    // The server may answer 431 or drop the connection without a reply, which the client reports
    // as 0. Either way the connection must be closed, since the rest of the header is unread.
    EXPECT_TRUE(big.status == 431 || big.status == 0) << big.status;
    EXPECT_TRUE(c.closed_by_server());
    // The small request ran the fill and the large one did not.
    EXPECT_EQ(t.fills, 1);
    EXPECT_EQ(t.get("/metrics").status, 200);
}

TEST(HttpServer, BasicAuth) {
    temp_dir dir;
    std::string file = dir.write("web.yml", "basic_auth_users:\n  alice: " + bcrypt("s3cret pass") +
                                                "\n  bob: " + bcrypt("other") + "\n");
    test_server t;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.web_config_file = file.c_str();
    ASSERT_TRUE(t.start(options)) << mexpo_http_last_error_detail();
    struct row {
        const char *method, *target, *authorization;
        int status;
    };
    // alice:s3cret pass = YWxpY2U6czNjcmV0IHBhc3M=, alice:wrong = YWxpY2U6d3Jvbmc=,
    // carol:s3cret pass = Y2Fyb2w6czNjcmV0IHBhc3M=
    const row rows[] = {
        {"GET", "/metrics", nullptr, 401},
        {"GET", "/metrics", "Basic YWxpY2U6d3Jvbmc=", 401},
        {"GET", "/metrics", "Basic Y2Fyb2w6czNjcmV0IHBhc3M=", 401},
        {"GET", "/metrics", "Bearer YWxpY2U6czNjcmV0IHBhc3M=", 401},
        {"GET", "/metrics", "Basic YWxpY2U6czNjcmV0IHBhc3M=", 200},
        {"GET", "/metrics", "basic YWxpY2U6czNjcmV0IHBhc3M=", 200},
        {"HEAD", "/metrics", nullptr, 401},
        {"GET", "/other", nullptr, 401},  // no path is told apart without credentials
        {"GET", "/other", "Basic YWxpY2U6czNjcmV0IHBhc3M=", 404},
        {"POST", "/metrics", "Basic YWxpY2U6czNjcmV0IHBhc3M=", 405},
    };
    // Counts the refused requests that were scrapes, GET of "/metrics": four of the rows. The
    // refused HEAD and the refused "/other" are not scrapes and must stay out of the server's
    // counter.
    int scrapes_401 = 0;
    for (const row &r : rows) {
        std::string extra = r.authorization ? std::string("Authorization: ") + r.authorization + "\r\n" : "";
        http_reply reply = t.get(r.target, extra, r.method);
        EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target << " " << (r.authorization ? r.authorization : "-");
        if (r.status == 401) {
            EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"metrics\", charset=\"UTF-8\"");
            if (std::string(r.method) == "GET" && std::string(r.target) == "/metrics") ++scrapes_401;
        }
    }
    // The two rows answered 200. Valid credentials with a wrong path or method collect nothing.
    EXPECT_EQ(t.fills, 2);
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    ASSERT_EQ(mexpo_http_server_write_metrics(t.server, b), 0);
    EXPECT_NE(std::string(mexpo_buffer_data(b)).find("mexpo_http_scrapes_total{code=\"401\"} " + std::to_string(scrapes_401) + "\n"),
              std::string::npos);
    mexpo_buffer_free(b);
    for (const std::string &line : t.log) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // This is "alice:" in base64, the start of each header sent for her, so a logged
        // Authorization value would be found.
        EXPECT_EQ(line.find("YWxpY2U6"), std::string::npos) << line;
    }
}

// Many scrapers at once on a server with several threads: every answer whole
// and right, every scrape counted. The ThreadSanitizer build runs this test.
TEST(HttpServerThreads, ConcurrentScrapes) {
    test_server t;
    std::atomic<int> at_once{0}, most_at_once{0};
    t.fill = [&](mexpo_buffer_t *b, mexpo_format_t, mexpo_http_scrape_t *s) {
        int now = ++at_once;
        int seen = most_at_once.load();
        // Raises the maximum without a lock. When another thread gets in first, the exchange fails
        // and puts the new maximum into seen; the loop ends once that is at least now.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        int rc = 0;
        for (int i = 0; i < 50 && rc == 0; ++i) {
            const std::string n = std::to_string(i);
            const mexpo_label_t label = {"i", n.c_str()};
            rc = mexpo_emit_sample_labels(b, "series", &label, 1, i, 0);
        }
        // Writes the server's own counters from within a scrape, while other threads are updating
        // them: the access this test is meant to put under strain.
        if (rc == 0) rc = mexpo_http_server_write_metrics(s->server, b);
        // Reached on each path, as errors are carried in rc and not returned early.
        --at_once;
        return rc;
    };
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.threads = 4;
    // The 16 clients share one address, so the limit per address has to leave room for them.
    options.max_connections_per_address = 64;
    ASSERT_TRUE(t.start(options));
    const int clients = 16, each = 100;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // c is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            http_connection conn("127.0.0.1", t.port());
            for (int i = 0; i < each; ++i) {
                // Mixes packed and plain replies on each connection and shifts the pattern from
                // client to client, so both kinds are in progress at once.
                bool gzip = (i + c) % 3 == 0;
                conn.send_all(request("GET", "/metrics", gzip ? "Accept-Encoding: gzip\r\n" : ""));
                http_reply r = conn.read_reply();
                std::string body = gzip ? inflate_gzip(r.body) : r.body;
                // Looks for the first sample at the very start, for the last one and for a metric
                // written after the loop, so a truncated or mixed-up body is not counted.
                if (r.status == 200 && body.rfind("series{i=\"0\"} 0\n", 0) == 0 &&
                    body.find("series{i=\"49\"} 49\n") != std::string::npos &&
                    body.find("mexpo_http_response_bytes_total ") != std::string::npos)
                    ++good;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(good, clients * each);
    mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    // Compared after the joins, when 16 times 100 replies have been read, so the counter must be
    // exactly 1600.
    ASSERT_EQ(mexpo_http_server_write_metrics(t.server, b), 0);
    EXPECT_NE(std::string(mexpo_buffer_data(b)).find("mexpo_http_scrapes_total{code=\"200\"} " +
                                                     std::to_string(clients * each) + "\n"),
              std::string::npos);
    mexpo_buffer_free(b);
    // Printed and not checked, since how many fills overlap depends on scheduling.
    std::printf("at most %d fills at once on 4 threads\n", most_at_once.load());
}

TEST(HttpServer, Ipv6AndEveryAddress) {
    test_server six;
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    options.listen = "[::1]:0";
    // A machine without IPv6 cannot run this test, so it is skipped and not failed.
    if (!six.start(options)) GTEST_SKIP() << "no IPv6 loopback: " << mexpo_http_last_error_detail();
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    EXPECT_EQ(std::string(mexpo_http_server_url(six.server)), "http://[::1]:" + std::to_string(six.port()) + "/metrics");
    http_connection c("::1", six.port());
    c.send_all(request("GET", "/metrics"));
    EXPECT_EQ(c.read_reply().status, 200);

    test_server any;
    // The empty host that parse_listen marks with its any flag: one server for IPv4 and IPv6
    // together, whose URL shows the IPv6 wildcard.
    options.listen = ":0";
    ASSERT_TRUE(any.start(options));
    EXPECT_EQ(std::string(mexpo_http_server_url(any.server)), "http://[::]:" + std::to_string(any.port()) + "/metrics");
    EXPECT_EQ(any.get("/metrics").status, 200);  // over IPv4 too
    http_connection c6("::1", any.port());
    c6.send_all(request("GET", "/metrics"));
    EXPECT_EQ(c6.read_reply().status, 200);
}

}  // namespace
