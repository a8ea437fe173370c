// libmexpo-http: the server on libmicrohttpd. A request goes through
// classify_target (the target as sent, before libmicrohttpd unescapes it),
// then on_request: the client certificate, basic auth, the path, the method,
// the format, and for a scrape collect() into the buffer of a slot, gzip,
// the answer, the statistics and the handler's done.
// No C++ exception leaves the exported functions or the callbacks
// libmicrohttpd calls.
#include "mexpo_http.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "request.h"
#include "tls.h"
#include "web_config.h"

namespace {

using namespace mexpo::http;

namespace msg {
constexpr char kNullOptions[] = "null options pointer";
constexpr char kInvalidHandler[] = "invalid handler";
constexpr char kInvalidListen[] = "invalid listen address";
constexpr char kInvalidPath[] = "invalid metrics path";
constexpr char kInvalidFormats[] = "invalid formats";
constexpr char kInvalidLimits[] = "invalid limits";
constexpr char kInvalidWebConfig[] = "invalid web configuration";
constexpr char kNoTls[] = "TLS not available";
constexpr char kCannotListen[] = "cannot listen";
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kCannotStart[] = "cannot start the server";
constexpr char kNullServerOrBuffer[] = "null server or buffer pointer";
constexpr char kSelfMetrics[] = "cannot write the server's metrics";
constexpr char kSelfMetricsRegister[] = "cannot register the server's metrics";
}  // namespace msg

// The message points at one of the constants of msg, so keeping only the pointer is enough; the
// detail is usually built from a temporary string and is copied into t_detail instead. Both belong
// to the calling thread, so two threads that fail at once do not mix their texts.
thread_local const char *t_error = "";
thread_local char t_detail[512] = "";

// Cuts the text to the 511 bytes that fit before the terminator. It writes into the fixed array
// and allocates nothing, so it can report running out of memory as well.
void set_detail(const char *text) {
    std::size_t n = std::strlen(text);
    if (n >= sizeof t_detail) n = sizeof t_detail - 1;
    std::memcpy(t_detail, text, n);
    t_detail[n] = '\0';
}

// The nullptr_t result converts to any pointer type, so a function that returns a server can
// record the error and leave in one statement: return fail(...).
std::nullptr_t fail(const char *message, const std::string &detail) {
    t_error = message;
    set_detail(detail.c_str());
    return nullptr;
}

// A format's enum value serves as an index below kFormats (slot::buffers, kFormatNames) and as a
// bit position in the formats mask. A new format has to extend the count, the mask and the names
// together.
constexpr unsigned kFormats = 3;
constexpr unsigned kAllFormats = MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT) |
                                 MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS) |
                                 MEXPO_FORMAT_MASK(MEXPO_FORMAT_PROTOBUF);
// Indexed by bit position in bad_format_text, so the order has to follow the values of the format
// constants.
const char *const kFormatNames[kFormats] = {"text", "openmetrics", "protobuf"};
constexpr char kPlainText[] = "text/plain; charset=utf-8";
// The body depends on both request headers: Accept chooses the format and Accept-Encoding the
// compression. Without this a shared cache could hand a gzip or protobuf answer to a client that
// cannot read it.
constexpr char kVary[] = "Accept, Accept-Encoding";
constexpr char kChallenge[] = "Basic realm=\"metrics\", charset=\"UTF-8\"";

// The statuses a scrape is counted under, and the scrape-duration buckets.
constexpr unsigned kCodes[] = {200, 400, 401, 500};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
// Must stay in ascending order: statistics::observe stops at the first bound that is not below the
// value. The same array describes the histogram in the registry and the one that
// mexpo_http_server_write_metrics emits, so the two agree on their buckets.
constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};
constexpr std::size_t kBucketCount = sizeof kBounds / sizeof kBounds[0];

// The monotonic clock does not jump when the wall time is set, so differences between two readings
// are usable as durations. A single reading means nothing as a date.
int64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What a scrape needs for itself: a buffer per format, kept from one scrape
// to the next, and a gzip stream with its output. One per thread that
// answers, each under its own lock.
struct slot {
    std::mutex mutex;
    // Created by buffer() on the first scrape in that format, so a format nobody asks for costs no
    // memory.
    mexpo_buffer_t *buffers[kFormats] = {};
    // Whether deflateInit2 has succeeded on the stream, and so whether the destructor owes it a
    // deflateEnd.
    bool gzip_ready = false;
    z_stream gzip{};
    // Grows to the largest bound needed so far and is not shrunk; its size is therefore the room
    // available, not the length of the last gzip member, which compress returns in packed_len.
    std::vector<unsigned char> packed;

    slot() = default;
    // A copy would free the same buffers and end the same stream twice, and zlib's internal state
    // points back at the z_stream it was set up for, so a slot has to stay where it was built.
    slot(const slot &) = delete;
    slot &operator=(const slot &) = delete;
    ~slot() {
        for (auto *b : buffers) mexpo_buffer_free(b);
        if (gzip_ready) deflateEnd(&gzip);
    }

    // Returns NULL when the buffer cannot be created. The entry then stays NULL, so the next
    // scrape in this format tries again. The caller must hold the slot's mutex.
    mexpo_buffer_t *buffer(mexpo_format_t format) {
        auto &b = buffers[format];
        if (b == nullptr) b = mexpo_buffer_create_format(65536, format, 0);
        return b;
    }

    // The text as one gzip member in packed; false when zlib fails.
    bool compress(const char *text, std::size_t len, std::size_t &packed_len) {
        if (!gzip_ready) {
            // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of its own
            // zlib wrapper, which is what Content-Encoding: gzip promises. The stream is set up
            // once and only reset for later scrapes.
            if (deflateInit2(&gzip, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return false;
            gzip_ready = true;
        }
        // zlib counts avail_in and avail_out in 32 bits. Refusing more than half that range keeps
        // both len and the slightly larger bound from being cut by the casts below. The reset also
        // sets total_out back to 0, so that it counts this body alone.
        if (len > UINT32_MAX / 2 || deflateReset(&gzip) != Z_OK) return false;
        uLong bound = deflateBound(&gzip, static_cast<uLong>(len));
        if (packed.size() < bound) packed.resize(bound);
        gzip.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
        gzip.avail_in = static_cast<uInt>(len);
        gzip.next_out = packed.data();
        gzip.avail_out = static_cast<uInt>(bound);
        // The output has room for the worst case, so one call with Z_FINISH has to end the stream;
        // any other result counts as a failure, and scrape then sends the plain text.
        if (deflate(&gzip, Z_FINISH) != Z_STREAM_END) return false;
        packed_len = gzip.total_out;
        return true;
    }
};

// The server's own statistics, written by every answering thread.
struct statistics {
    std::atomic<uint64_t> scrapes[kCodeCount] = {};
    // One entry more than there are bounds: the index kBucketCount takes the scrapes slower than
    // the last bound. The running sums are made only when the metrics are written.
    std::atomic<uint64_t> hits[kBucketCount + 1] = {};  // not cumulative; the last above every bound
    std::atomic<uint64_t> nanoseconds{0};
    std::atomic<uint64_t> bytes{0};

    // A status that is not in kCodes changes nothing, so a new status for scrapes has to be added
    // there to be counted.
    void count(unsigned status) {
        for (std::size_t i = 0; i < kCodeCount; ++i)
            if (kCodes[i] == status) scrapes[i].fetch_add(1, std::memory_order_relaxed);
    }
    // Finds the first bound that is not below the duration; a value equal to a bound belongs to
    // that bound. For example 3,000,000 ns is 0.003 s, which is above 0.0005, 0.001 and 0.0025 but
    // not above 0.005, so hits[3] grows. 12 s passes all 14 bounds and lands in hits[14].
    void observe(int64_t ns, std::size_t sent) {
        double seconds = static_cast<double>(ns) / 1e9;
        std::size_t bucket = 0;
        while (bucket < kBucketCount && seconds > kBounds[bucket]) ++bucket;
        hits[bucket].fetch_add(1, std::memory_order_relaxed);
        nanoseconds.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
        bytes.fetch_add(sent, std::memory_order_relaxed);
    }
};

// What fills a scrape's buffer: the handler's fill, or its registry.
struct source {
    // Exactly one of fill and registry is set, which start checks; collect relies on it when it
    // calls fill without testing it.
    mexpo_http_fill_t fill = nullptr;
    void *user_data = nullptr;
    mexpo_registry_t *registry = nullptr;
};

constexpr char kScrapesName[] = "mexpo_http_scrapes_total";
constexpr char kScrapesHelp[] = "Scrapes answered, by status code.";
constexpr char kDurationName[] = "mexpo_http_scrape_duration_seconds";
constexpr char kDurationHelp[] = "Time from a scrape's request to its answer, of the scrapes answered with 200.";
constexpr char kBytesName[] = "mexpo_http_response_bytes_total";
constexpr char kBytesHelp[] = "Body bytes of the scrapes answered with 200, as sent.";

// The server's own metrics as metric objects of the handler's registry
// (self_metrics): the same families mexpo_http_server_write_metrics writes
// from the statistics, counted by every answering thread without a lock.
struct registry_counts {
    // scrapes[i] is the child for the status kCodes[i]; register_in fills the array and count
    // reads it by that shared index.
    mexpo_counter_t *scrapes[kCodeCount] = {};
    mexpo_observer_t *duration = nullptr;
    mexpo_counter_t *bytes = nullptr;

    registry_counts() = default;
    registry_counts(const registry_counts &) = delete;
    registry_counts &operator=(const registry_counts &) = delete;
    ~registry_counts() {
        for (auto *c : scrapes) mexpo_counter_release(c);
        mexpo_observer_release(duration);
        mexpo_counter_release(bytes);
    }

    // Registers the families and takes their children; false with the
    // registry's message in detail.
    bool register_in(mexpo_registry_t *registry, std::string &detail) {
        static const char *const code_label[] = {"code"};
        mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
        desc.name = kScrapesName;
        desc.help = kScrapesHelp;
        desc.label_names = code_label;
        desc.label_count = 1;
        desc.flags = MEXPO_FAMILY_CREATED;
        mexpo_family_t *by_code = mexpo_register_counter(registry, &desc);
        // Starting again from the initial value drops the code label, because the duration and the
        // bytes have no labels. The description is then reused for the bytes, where only the name,
        // help and unit change.
        desc = MEXPO_FAMILY_DESC_INIT;
        desc.flags = MEXPO_FAMILY_CREATED;
        desc.name = kDurationName;
        desc.help = kDurationHelp;
        desc.unit = "seconds";
        mexpo_family_t *seconds = by_code != nullptr ? mexpo_register_histogram(registry, &desc, kBounds, kBucketCount)
                                                     : nullptr;
        desc.name = kBytesName;
        desc.help = kBytesHelp;
        desc.unit = "bytes";
        mexpo_family_t *sent = seconds != nullptr ? mexpo_register_counter(registry, &desc) : nullptr;
        bool ok = sent != nullptr;
        for (std::size_t i = 0; ok && i < kCodeCount; ++i) {
            char code[8];
            std::snprintf(code, sizeof code, "%u", kCodes[i]);
            const char *value = code;
            // Taking the children for all the codes now spares count any lookup while a request is
            // being answered.
            ok = (scrapes[i] = mexpo_counter_child(by_code, &value, 1)) != nullptr;
        }
        ok = ok && (duration = mexpo_observer_child(seconds, nullptr, 0)) != nullptr &&
             (bytes = mexpo_counter_child(sent, nullptr, 0)) != nullptr;
        if (!ok) detail = mexpo_last_error();
        return ok;
    }

    void count(unsigned status, int64_t ns, std::size_t sent) {
        for (std::size_t i = 0; i < kCodeCount; ++i)
            if (kCodes[i] == status) mexpo_counter_inc(scrapes[i]);
        // Durations and bytes describe successful scrapes only, the same rule that scraped applies
        // to the statistics; the two sets of figures would drift apart if one of them changed.
        if (status != 200) return;
        mexpo_observe(duration, static_cast<double>(ns) / 1e9);
        mexpo_counter_add_int(bytes, sent);
    }
};

// Where a request goes, decided from its target as sent; the second of each
// pair marks a request whose headers have been seen. The addresses are the
// request state libmicrohttpd hands back to on_request.
enum request_kind { kOther, kMetrics, kAsksText, kAsksOpenMetrics, kAsksProtobuf, kAsksInvalid, kKinds };
// Only the addresses matter; the bytes themselves are neither read nor written. As the states are
// static, a request needs no allocation for its state and nothing has to be freed when it ends. A
// request for format=text whose headers have been seen, for instance, is
// &g_request_states[1][kAsksText].
char g_request_states[2][kKinds];

void *request_state(int kind, int stage) { return &g_request_states[stage][kind]; }

// Turns the address back into its two indexes by finding the row it lies in. For a pointer outside
// both rows it returns false, with kind untouched and stage left at 2, so the caller has to choose
// the kind itself.
bool read_request_state(void *state, int &kind, int &stage) {
    auto *p = static_cast<char *>(state);
    for (stage = 0; stage < 2; ++stage) {
        if (p >= &g_request_states[stage][0] && p < &g_request_states[stage][0] + kKinds) {
            kind = static_cast<int>(p - &g_request_states[stage][0]);
            return true;
        }
    }
    return false;
}

}  // namespace

// start fills in the settings before the daemon runs, and the answering threads only read them.
// What changes later has its own protection: the contents of a slot are under its mutex, and the
// statistics are atomic.
struct mexpo_http_server_t {
    std::string path;
    unsigned formats = kAllFormats;
    bool format_query = false;
    source from;
    mexpo_http_done_t done = nullptr;
    // Handed both to fill (through from.user_data) and to done, so the two callbacks see the same
    // object.
    void *user_data = nullptr;
    mexpo_http_log_t log = nullptr;
    void *log_user_data = nullptr;
    std::string bad_format_text;

    web_config config;
    std::unique_ptr<basic_auth> auth;
    std::unique_ptr<tls_material> tls;

    // Held through pointers because a slot can be neither copied nor moved. The vector itself is
    // complete before the daemon starts and must not change afterwards, since acquire reads it
    // without a lock.
    std::vector<std::unique_ptr<slot>> slots;
    statistics stats;
    std::unique_ptr<registry_counts> counts;  // self_metrics only
    MHD_Daemon *daemon = nullptr;
    // The port really bound, which differs from the one in the options when those ask for port 0.
    unsigned port = 0;
    std::string url;

    void write_log(const char *line) const {
        if (log != nullptr) log(line, log_user_data);
    }

    // Returns a slot whose mutex is already locked; the caller must adopt that lock and release
    // it. The thread's hash picks the starting slot, so a thread tends to get its own warm buffers
    // back. With 4 slots and a start of 2 it tries 2, 3, 0, 1, goes round once more, and then
    // waits for slot 2. There must be at least one slot, or the modulo divides by zero.
    slot &acquire() {
        std::size_t n = slots.size();
        std::size_t start = std::hash<std::thread::id>()(std::this_thread::get_id()) % n;
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < n; ++i)
                if (slots[(start + i) % n]->mutex.try_lock()) return *slots[(start + i) % n];
        slots[start]->mutex.lock();
        return *slots[start];
    }
};

namespace {

// ---- Collection ---------------------------------------------------------------

void copy_reason(mexpo_http_scrape_t *scrape, const char *text) {
    // The text is cut to the caller's reason_size. It goes in as an argument and not as the
    // format, because a percent sign in an error message must not be interpreted.
    std::snprintf(scrape->reason, scrape->reason_size, "%s", text);
}

// Fills buffer (reset) for one scrape and finishes it. False with the reason
// in scrape->reason.
bool collect(const source &from, mexpo_buffer_t *buffer, mexpo_format_t format, mexpo_http_scrape_t *scrape) {
    if (from.registry != nullptr) {
        if (mexpo_registry_write(from.registry, buffer) != 0) {
            copy_reason(scrape, mexpo_last_error());
            return false;
        }
    } else {
        int filled = from.fill(buffer, format, from.user_data, scrape);
        // The handler writes the reason itself and may fill it to the last byte, so the terminator
        // is set here before anything reads it as a string.
        scrape->reason[scrape->reason_size - 1] = '\0';
        if (filled != 0) return false;
    }
    // A fill can return 0 although one of its writes failed; the error kept in the buffer catches
    // that, so that a partial exposition is not sent as a good one.
    if (const char *failed = mexpo_buffer_last_error(buffer)) {
        copy_reason(scrape, failed);
        return false;
    }
    if (mexpo_finish(buffer) != 0) {
        const char *why = mexpo_buffer_last_error(buffer);
        // A fill may have finished the buffer itself, which is no failure. The case is recognised
        // by the library's exact message, so this comparison has to follow any change of that
        // wording.
        if (why != nullptr && std::strcmp(why, "buffer already finished") == 0) return true;
        copy_reason(scrape, why != nullptr ? why : "finishing the exposition failed");
        return false;
    }
    return true;
}

// ---- Answers --------------------------------------------------------------------

// An answer whose body libmicrohttpd copies, so that the buffers may be
// refilled while it is still being sent. headers: name/value pairs, a NULL
// name ends them.
MHD_Result answer(MHD_Connection *connection, unsigned status, const void *body, std::size_t len,
                  const char *const *headers) {
    // The response takes its own copy of the body, hence the caller's string or buffer may go as
    // soon as this returns. The const_cast only satisfies the C signature.
    MHD_Response *response =
        MHD_create_response_from_buffer(len, const_cast<void *>(body), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_Result queued = MHD_NO;
    bool added = true;
    for (; headers[0] != nullptr && added; headers += 2)
        added = MHD_add_response_header(response, headers[0], headers[1]) == MHD_YES;
    if (added) queued = MHD_queue_response(connection, status, response);
    // Drops this function's reference only. A queued response is kept by libmicrohttpd until it
    // has been sent, so this is needed after success and failure alike.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_text(MHD_Connection *connection, unsigned status, const std::string &text,
                       const char *name = nullptr, const char *value = nullptr) {
    // Without an extra header name is NULL and ends the list right after the content type; with
    // one, the last entry ends it. The order of the five entries is what makes the optional pair
    // work.
    const char *headers[] = {MHD_HTTP_HEADER_CONTENT_TYPE, kPlainText, name, value, nullptr};
    return answer(connection, status, text.data(), text.size(), headers);
}

// HEAD: the headers of a scrape, with no body and no collection; the size is
// unknown, so no Content-Length.
ssize_t no_body(void *, uint64_t, char *, size_t) { return MHD_CONTENT_READER_END_OF_STREAM; }

MHD_Result answer_head(MHD_Connection *connection, mexpo_format_t format) {
    MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, no_body, nullptr, nullptr);
    if (response == nullptr) return MHD_NO;
    if (response == nullptr) return MHD_NO;  // no memory for the answer: the connection closes
    MHD_Result queued = MHD_NO;
    if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mexpo_content_type(format)) == MHD_YES &&
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, kVary) == MHD_YES)
        queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// NULL when the request has no such header. The text belongs to the connection and is valid only
// while the request is being handled.
const char *header(MHD_Connection *connection, const char *name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The scrape borrows all its pointers: reason is the caller's array, and the user agent lies in
// the connection's memory. It must not outlive the request, so a handler that wants to keep a text
// has to copy it. A missing timeout header becomes 0, which mexpo_http_scrape_seconds_left takes
// as no limit.
mexpo_http_scrape_t new_scrape(mexpo_http_server_t *server, MHD_Connection *connection, int64_t started,
                               char *reason, std::size_t reason_size) {
    mexpo_http_scrape_t scrape{};
    scrape.format = MEXPO_FORMAT_TEXT;
    scrape.timeout_seconds = timeout_seconds(header(connection, "X-Prometheus-Scrape-Timeout-Seconds"));
    scrape.started_ns = started;
    const char *agent = header(connection, MHD_HTTP_HEADER_USER_AGENT);
    scrape.user_agent = agent != nullptr ? agent : "";
    scrape.server = server;
    reason[0] = '\0';
    scrape.reason = reason;
    scrape.reason_size = reason_size;
    return scrape;
}

// Counts an answered scrape and tells the handler.
void scraped(mexpo_http_server_t *server, mexpo_http_scrape_t &scrape, unsigned status, std::size_t bytes) {
    int64_t ns = now_ns() - scrape.started_ns;
    scrape.status = status;
    scrape.bytes = bytes;
    scrape.seconds = static_cast<double>(ns) / 1e9;
    server->stats.count(status);
    if (status == MHD_HTTP_OK) server->stats.observe(ns, bytes);
    if (server->counts != nullptr) server->counts->count(status, ns, bytes);
    if (server->done != nullptr) server->done(&scrape, server->user_data);
}

// A scrape that is not answered with metrics: counted, then told.
MHD_Result refuse_scrape(mexpo_http_server_t *server, MHD_Connection *connection, mexpo_http_scrape_t &scrape,
                         unsigned status, const std::string &text, const char *name = nullptr,
                         const char *value = nullptr) {
    MHD_Result queued = answer_text(connection, status, text, name, value);
    // An answer that could not be queued is neither counted nor told to the handler, because the
    // client gets no status.
    if (queued == MHD_YES) scraped(server, scrape, status, text.size());
    return queued;
}

MHD_Result scrape(mexpo_http_server_t *server, MHD_Connection *connection, mexpo_format_t format,
                  int64_t started) {
    // Lives until the end of the function, since s.reason points at it while fill runs and again
    // when scraped hands s to done.
    char reason[256];
    mexpo_http_scrape_t s = new_scrape(server, connection, started, reason, sizeof reason);
    s.format = format;
    s.gzip = accepts_gzip(header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING)) ? 1 : 0;
    MHD_Response *response = nullptr;
    bool failed = false;
    std::string failure;
    {
        // The slot is held only while its buffers are in use. The response copies the body before
        // the block ends, so another thread may refill the buffer at once, and the log of a
        // failure and the done callback run without the lock.
        slot &held = server->acquire();
        std::lock_guard<std::mutex> unlock(held.mutex, std::adopt_lock);
        mexpo_buffer_t *buffer = held.buffer(format);
        if (buffer == nullptr) {
            failed = true;
            failure = "out of memory";
        } else {
            // The buffer still holds the previous scrape's text, and possibly its error, so it has
            // to be emptied before it is filled again.
            mexpo_buffer_reset(buffer);
            if (!collect(server->from, buffer, format, &s)) {
                failed = true;
                // Copied while the array is still untouched; it is empty when fill failed without
                // giving a reason, and the answer is then the general sentence alone. With a
                // reason the client reads, for example, "collecting the metrics failed: out of
                // memory".
                failure = reason;
            } else {
                const char *body = mexpo_buffer_data(buffer);
                std::size_t len = mexpo_buffer_len(buffer);
                std::size_t packed_len = 0;
                if (s.gzip && held.compress(body, len, packed_len)) {
                    body = reinterpret_cast<const char *>(held.packed.data());
                    len = packed_len;
                } else if (s.gzip) {
                    s.gzip = 0;  // the plain text is still a whole exposition
                    server->write_log("gzip failed; answering uncompressed");
                }
                response = MHD_create_response_from_buffer(len, const_cast<char *>(body), MHD_RESPMEM_MUST_COPY);
                // The length after compression, so that the byte counts match what goes over the
                // wire.
                s.bytes = len;
            }
        }
    }
    if (failed) {
        std::string text = "collecting the metrics failed";
        if (!failure.empty()) text += ": " + failure;
        server->write_log(("scrape answered 500: " + text).c_str());
        return refuse_scrape(server, connection, s, MHD_HTTP_INTERNAL_SERVER_ERROR, text + "\n");
    }
    if (response == nullptr) return MHD_NO;  // no memory for the answer: the connection closes
    MHD_Result queued = MHD_NO;
    if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mexpo_content_type(format)) == MHD_YES &&
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, kVary) == MHD_YES &&
        (!s.gzip || MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip") == MHD_YES))
        queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) scraped(server, s, MHD_HTTP_OK, s.bytes);
    return queued;
}

// The format to answer in: the one the query names, else the best offered
// by the Accept header, else OpenMetrics, text or protobuf, the first offered.
// Returns -1 for a query naming another value or a format not offered.
int chosen_format(const mexpo_http_server_t *server, int kind, MHD_Connection *connection) {
    // A format named in the query is binding: when the server does not offer it the result is -1
    // and a 400 follows, with no fallback to Accept. Requests of kind kMetrics, by contrast, get
    // some offered format whatever they accept.
    if (kind != kMetrics) {
        if (kind == kAsksInvalid) return -1;
        int asked = kind == kAsksText ? MEXPO_FORMAT_TEXT : kind == kAsksOpenMetrics ? MEXPO_FORMAT_OPENMETRICS
                                                                                     : MEXPO_FORMAT_PROTOBUF;
        return (server->formats & (1u << asked)) != 0 ? asked : -1;
    }
    mexpo_format_t negotiated = mexpo_negotiate_among(header(connection, MHD_HTTP_HEADER_ACCEPT), server->formats);
    if ((server->formats & MEXPO_FORMAT_MASK(negotiated)) != 0) return negotiated;
    // Reached when negotiation settled on a format that is not offered. The mask is not 0, because
    // start replaces 0 with kAllFormats and refuses unknown bits, so the loop finds a format.
    for (mexpo_format_t f : {MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_TEXT, MEXPO_FORMAT_PROTOBUF})
        if ((server->formats & MEXPO_FORMAT_MASK(f)) != 0) return f;
    return MEXPO_FORMAT_TEXT;
}

// The client's address as bytes (4 for IPv4, 16 for IPv6), the key of its
// budget of bcrypt rounds; empty when unknown.
std::string_view client_address(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return {};
    const sockaddr *a = info->client_addr;
    if (a->sa_family == AF_INET)
        return {reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr), 4};
    if (a->sa_family == AF_INET6)
        return {reinterpret_cast<const char *>(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr), 16};
    return {};
}

// True when no certificate is asked for. When one is, a connection without a TLS session counts as
// refused, so that missing information does not let a client in.
bool client_ok(const mexpo_http_server_t *server, MHD_Connection *connection) {
    if (server->tls == nullptr || server->tls->auth == client_auth::none) return true;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (info == nullptr || info->tls_session == nullptr) return false;
    return client_certificate_ok(static_cast<gnutls_session_t>(info->tls_session), server->tls->auth);
}

MHD_Result handle(mexpo_http_server_t *server, MHD_Connection *connection, const char *method,
                  std::size_t *upload_data_size, void **state) {
    int kind = kOther, stage = 1;
    // A state that is not one of ours is treated as a request for some other path, which cannot
    // reach the metrics.
    if (!read_request_state(*state, kind, stage)) kind = kOther;
    // libmicrohttpd calls once when the headers are in, then once per piece
    // of the body, then once more with none left. The client certificate is
    // checked at the first; the answer comes at the last, with any body read
    // and ignored, so that the connection stays open for the next scrape.
    if (stage == 0) {
        if (!client_ok(server, connection)) return MHD_NO;  // closed before any answer
        *state = request_state(kind, 1);
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    // Taken after the body has been read, so a client that sends slowly does not lengthen the
    // measured scrape or use up its timeout.
    int64_t started = now_ns();
    bool metrics = kind != kOther;
    bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // Kept short because a refused scrape does not run fill; the array only gives done a valid,
    // empty reason.
    char reason[8];
    mexpo_http_scrape_t refused = new_scrape(server, connection, started, reason, sizeof reason);
    // Credentials come before the path, so a client without them gets 401 for an unknown path too
    // and does not learn where the metrics are. Only a GET of the metrics path counts as a scrape;
    // other refused requests get the same answer without touching the statistics.
    if (server->auth != nullptr &&
        !server->auth->allows(header(connection, MHD_HTTP_HEADER_AUTHORIZATION), client_address(connection), started)) {
        const std::string text = "unauthorized\n";
        if (metrics && get)
            return refuse_scrape(server, connection, refused, MHD_HTTP_UNAUTHORIZED, text,
                                 MHD_HTTP_HEADER_WWW_AUTHENTICATE, kChallenge);
        return answer_text(connection, MHD_HTTP_UNAUTHORIZED, text, MHD_HTTP_HEADER_WWW_AUTHENTICATE, kChallenge);
    }
    if (!metrics) return answer_text(connection, MHD_HTTP_NOT_FOUND, "not found: the metrics are at " + server->path + "\n");
    if (!get && !head)
        return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed: use GET\n", "Allow",
                           "GET, HEAD");
    // Settled before HEAD is told apart from GET, so HEAD reports the content type, or the 400,
    // that the same GET would get.
    int format = chosen_format(server, kind, connection);
    if (format < 0) {
        if (get) return refuse_scrape(server, connection, refused, MHD_HTTP_BAD_REQUEST, server->bad_format_text);
        return answer_text(connection, MHD_HTTP_BAD_REQUEST, server->bad_format_text);
    }
    if (head) return answer_head(connection, static_cast<mexpo_format_t>(format));
    return scrape(server, connection, static_cast<mexpo_format_t>(format), started);
}

// ---- Callbacks of libmicrohttpd ------------------------------------------------

MHD_Result on_request(void *cls, MHD_Connection *connection, const char *, const char *method, const char *,
                      const char *, size_t *upload_data_size, void **state) {
    // The caller is C code, through which an exception must not unwind.
    try {
        return handle(static_cast<mexpo_http_server_t *>(cls), connection, method, upload_data_size, state);
    } catch (...) {  // std::bad_alloc: the connection closes
        return MHD_NO;
    }
}

// Called with the request target as sent, before libmicrohttpd unescapes it
// (which would cut "/metrics%00junk" to "/metrics").
void *classify_target(void *cls, const char *target, MHD_Connection *) {
    // The returned address becomes the initial *state of on_request, which is how the decision
    // made on the raw target reaches handle. Stage 0 marks that the headers have not been handled
    // yet.
    const auto *server = static_cast<const mexpo_http_server_t *>(cls);
    if (target == nullptr || !target_is_path(target, server->path)) return request_state(kOther, 0);
    // With format_query off the query is not looked at, so format=anything is ignored and Accept
    // decides.
    if (!server->format_query) return request_state(kMetrics, 0);
    switch (format_in_query(target)) {
    case query_format::none: return request_state(kMetrics, 0);
    case query_format::text: return request_state(kAsksText, 0);
    case query_format::openmetrics: return request_state(kAsksOpenMetrics, 0);
    case query_format::protobuf: return request_state(kAsksProtobuf, 0);
    case query_format::invalid: break;
    }
    return request_state(kAsksInvalid, 0);
}

void on_log(void *cls, const char *format, va_list args) {
    const auto *server = static_cast<const mexpo_http_server_t *>(cls);
    if (server->log == nullptr) return;
    // Longer messages are cut to 511 bytes. The line ends are stripped because the log callback
    // receives one line without its newline, as it does from the other callers of write_log.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    server->write_log(line);
}

// ---- Start ----------------------------------------------------------------------

bool in_range(unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; }

// Keeps the trailing slash, so that a relative name can simply be appended: "/etc/mexpo/web.yml"
// gives "/etc/mexpo/", and "web.yml", having no slash, gives an empty string.
std::string directory_of(const std::string &file) {
    std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// The web configuration file's text; false with detail.
bool read_config_file(const std::string &name, std::string &text, std::string &detail) {
    FILE *f = std::fopen(name.c_str(), "rbe");
    if (f == nullptr) {
        detail = name + ": cannot read: " + std::strerror(errno);
        return false;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= (1u << 20)) text.append(chunk, n);
    bool failed = std::ferror(f) != 0;
    // Saved first because the calls that follow, fclose above all, may change errno.
    int error = errno;
    // The file can hold password hashes. An ordinary memset before the array goes out of scope
    // could be optimised away; explicit_bzero is not.
    explicit_bzero(chunk, sizeof chunk);
    std::fclose(f);
    if (failed) detail = name + ": cannot read: " + std::strerror(error);
    else if (text.size() > (1u << 20)) detail = name + ": larger than 1 MiB";
    return detail.empty();
}

// A listening socket on the address; -1 with detail.
int open_listener(const listen_address &address, const char *text, unsigned &port, std::string &detail) {
    int family = address.address.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        detail = std::string(text) + ": " + std::strerror(errno);
        return -1;
    }
    // For ":PORT" the one IPv6 socket also takes IPv4 clients, while "[::]:PORT" stays IPv6 only.
    // The option is set explicitly so that the system's default does not matter, and it has to be
    // set before bind.
    int on = 1, v6only = address.any ? 0 : 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address.address), address.size) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        detail = std::string(text) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // Asks the socket for its address, since with port 0 the kernel picks the port during bind.
    // The number lands in server->port and in the URL.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port
                                    : reinterpret_cast<const sockaddr_in *>(&bound)->sin_port);
    return fd;
}

// Names only the formats on offer: one gives "text", two "text or openmetrics", three "text,
// openmetrics, or protobuf". start builds the sentence once and requests only read it.
std::string bad_format_text(unsigned formats) {
    std::vector<const char *> names;
    for (unsigned f = 0; f < kFormats; ++f)
        if ((formats & (1u << f)) != 0) names.push_back(kFormatNames[f]);
    std::string text = "bad request: format is ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? (names.size() > 2 ? ", or " : " or ") : ", ";
        text += names[i];
    }
    return text + "\n";
}

mexpo_http_server_t *start(const mexpo_http_options_t *options, const mexpo_http_handler_t *handler) {
    if (options == nullptr || handler == nullptr) return fail(msg::kNullOptions, "");
    // Equal results mean that both are NULL or both are set, and the handler must have exactly one
    // source.
    if ((handler->fill == nullptr) == (handler->registry == nullptr))
        return fail(msg::kInvalidHandler, handler->fill == nullptr ? "neither fill nor registry is set"
                                                                   : "fill and registry are both set");
    if (handler->self_metrics != 0 && handler->registry == nullptr)
        return fail(msg::kInvalidHandler, "self_metrics needs a registry");
    listen_address address{};
    if (!parse_listen(options->listen, address))
        return fail(msg::kInvalidListen, options->listen == nullptr
                                             ? std::string("listen is NULL")
                                             : std::string("not ADDR:PORT, [IPv6]:PORT or :PORT: \"") +
                                                   options->listen + "\"");
    const char *path = options->path != nullptr ? options->path : "/metrics";
    if (!valid_path(path)) return fail(msg::kInvalidPath, std::string("\"") + path + "\"");
    unsigned formats = options->formats == 0 ? kAllFormats : options->formats;
    if ((formats & ~kAllFormats) != 0) return fail(msg::kInvalidFormats, "a bit outside the three formats");
    // Zeros become defaults before the limits are checked, so the defaults are checked too:
    // max_connections 4 with the limit per address left at 0 is refused, because the default of 8
    // is above 4.
    unsigned max_connections = options->max_connections == 0 ? 256 : options->max_connections;
    unsigned per_address = options->max_connections_per_address == 0 ? 8 : options->max_connections_per_address;
    unsigned idle = options->idle_timeout_seconds == 0 ? 10 : options->idle_timeout_seconds;
    std::size_t header_bytes = options->max_header_bytes == 0 ? 16384 : options->max_header_bytes;
    unsigned threads = options->threads == 0 ? 1 : options->threads;
    if (!in_range(max_connections, 1, 65536)) return fail(msg::kInvalidLimits, "max_connections above 65536");
    if (per_address > max_connections)
        return fail(msg::kInvalidLimits, "max_connections_per_address above max_connections");
    if (!in_range(idle, 1, 3600)) return fail(msg::kInvalidLimits, "idle_timeout_seconds above 3600");
    if (header_bytes < 4096 || header_bytes > (1u << 20))
        return fail(msg::kInvalidLimits, "max_header_bytes outside 4096 to 1048576");
    if (!in_range(threads, 1, 64)) return fail(msg::kInvalidLimits, "threads above 64");

    auto server = std::make_unique<mexpo_http_server_t>();
    server->path = path;
    server->formats = formats;
    server->format_query = options->format_query != 0;
    server->from.fill = handler->fill;
    server->from.user_data = handler->user_data;
    server->from.registry = handler->registry;
    server->done = handler->done;
    server->user_data = handler->user_data;
    server->log = options->log;
    server->log_user_data = options->log_user_data;
    server->bad_format_text = bad_format_text(formats);

    if (options->web_config_file != nullptr && options->web_config_file[0] != '\0') {
        std::string file = options->web_config_file, text, detail;
        if (!read_config_file(file, text, detail)) return fail(msg::kInvalidWebConfig, detail);
        bool parsed = parse_web_config(text, directory_of(file), server->config, detail);
        // Wiped before the result is looked at, so the configuration's text does not linger in
        // freed memory whether or not it parsed.
        explicit_bzero(&text[0], text.size());
        if (!parsed) return fail(msg::kInvalidWebConfig, file + ": " + detail);
        if (server->config.tls) {
            if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
                return fail(msg::kNoTls, "libmicrohttpd was built without TLS");
            server->tls = std::make_unique<tls_material>();
            if (!load_tls(server->config, *server->tls, detail))
                return fail(msg::kInvalidWebConfig, file + ": " + detail);
        }
        if (!server->config.users.empty()) {
            server->auth = std::make_unique<basic_auth>(server->config.users);
            if (!server->auth->ready()) return fail(msg::kOutOfMemory, "no random key for the password cache");
        }
        // From here on the configuration keeps the user names but only zeroed password texts; code
        // that needs those has to run before this loop.
        for (auto &user : server->config.users) explicit_bzero(&user.second[0], user.second.size());
    }
    for (unsigned i = 0; i < threads; ++i) server->slots.push_back(std::make_unique<slot>());

    // Everything that may throw or fail is ready before the socket opens, so
    // that nothing is left open behind a failure.
    std::vector<MHD_OptionItem> items;
    // At most 14 options are added below, TLS and the end marker included, so push_back does not
    // allocate while the socket is open. Adding more than 20 would need a larger reserve.
    items.reserve(20);
    std::string listen = options->listen;
    std::string host = address.any ? std::string("[::]") : listen.substr(0, listen.rfind(':'));
    server->url = server->tls != nullptr ? "https://" : "http://";
    server->url += host;
    // The longest port text, ":65535", has 6 characters, so 8 leave enough room for it before the
    // path.
    server->url.reserve(server->url.size() + 8 + server->path.size());
    std::string detail;
    int fd = open_listener(address, options->listen, server->port, detail);
    if (fd < 0) return fail(msg::kCannotListen, detail);
    // Comes after the listener, so that a port already in use fails without having added families
    // to the caller's registry.
    if (handler->self_metrics != 0) {
        server->counts = std::make_unique<registry_counts>();
        if (!server->counts->register_in(handler->registry, detail)) {
            close(fd);
            return fail(msg::kSelfMetricsRegister, detail);
        }
    }
    char port_text[8];  // appended within the room reserved: no allocation
    std::snprintf(port_text, sizeof port_text, ":%u", server->port);
    server->url += port_text;
    server->url += server->path;

    auto add = [&](MHD_OPTION option, intptr_t value, void *pointer) { items.push_back({option, value, pointer}); };
    // First in the list, so that libmicrohttpd's complaints about later options already go to the
    // caller's log.
    add(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&on_log), server.get());
    // The daemon gets a socket that is already bound and listening, which is why the port passed
    // to MHD_start_daemon is 0.
    add(MHD_OPTION_LISTEN_SOCKET, fd, nullptr);
    add(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&classify_target), server.get());
    add(MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(max_connections), nullptr);
    add(MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(per_address), nullptr);
    add(MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle), nullptr);
    add(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(header_bytes), nullptr);
    add(MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr);
    // One thread is what the internal polling thread already provides; a pool is asked for only
    // above that. The number matches the slots made earlier.
    if (threads > 1) add(MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    if (address.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (server->tls != nullptr) {
        flags |= MHD_USE_TLS;
        // The options carry bare pointers into strings that server->tls owns, so that object must
        // stay unchanged for as long as the daemon runs.
        add(MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(server->tls->cert_pem.c_str()));
        add(MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(server->tls->key_pem.c_str()));
        add(MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(server->tls->priorities.c_str()));
        if (server->tls->auth != client_auth::none)
            add(MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(server->tls->ca_pem.c_str()));
    }
    add(MHD_OPTION_END, 0, nullptr);
    // Requests can arrive before this call returns, so everything the callbacks read has to be in
    // place by now; the daemon member is set only afterwards and is not used by them.
    server->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, server.get(), MHD_OPTION_ARRAY,
                                      items.data(), MHD_OPTION_END);
    if (server->daemon == nullptr) {
        close(fd);
        return fail(msg::kCannotStart, "libmicrohttpd refused the options (its log has the reason)");
    }
    // Ownership passes to the caller, who gives it back through mexpo_http_server_stop.
    return server.release();
}

}  // namespace

extern "C" {

// mexpo_http_server_start, in two versions (the version script names
// both): this one for the handler of this header, the default.
MEXPO_API mexpo_http_server_t *mexpo_http_server_start_1_3(const mexpo_http_options_t *options,
                                                           const mexpo_http_handler_t *handler) {
    try {
        return start(options, handler);
    } catch (...) {  // std::bad_alloc
        // The empty detail fits inside the string object itself, so reporting the lack of memory
        // does not need any.
        return fail(msg::kOutOfMemory, "");
    }
}
// The double @ marks the default version, which newly linked programs get; the single @ further
// down keeps the older symbol for programs already linked to it.
__asm__(".symver mexpo_http_server_start_1_3,mexpo_http_server_start@@MEXPO_HTTP_1.3");

// The handler of programs built against the first version of this
// library: no self_metrics, and registry where a pointer that had to be
// NULL was. They keep calling this version of the function, which reads
// no more than they passed.
struct handler_1_0 {
    // The order and types of these fields are a binary interface that compiled programs rely on,
    // so they must not change.
    mexpo_http_fill_t fill;
    void *user_data;
    mexpo_http_done_t done;
    mexpo_registry_t *registry;
};

MEXPO_API mexpo_http_server_t *mexpo_http_server_start_1_0(const mexpo_http_options_t *options,
                                                           const handler_1_0 *old) {
    // Passes the NULL on, so that both versions report the same error for it.
    if (old == nullptr) return mexpo_http_server_start_1_3(options, nullptr);
    const mexpo_http_handler_t handler{old->fill, old->user_data, old->done, old->registry, 0};
    return mexpo_http_server_start_1_3(options, &handler);
}
__asm__(".symver mexpo_http_server_start_1_0,mexpo_http_server_start@MEXPO_HTTP_1.0");

MEXPO_API void mexpo_http_server_stop(mexpo_http_server_t *server) {
    if (server == nullptr) return;
    // The daemon must stop before the server is deleted, because its threads use the slots, the
    // statistics and the TLS texts. Stopping waits for those threads, so calling this from fill or
    // done, which run on one of them, would make the thread wait for itself.
    MHD_stop_daemon(server->daemon);
    delete server;
}

MEXPO_API unsigned mexpo_http_server_port(const mexpo_http_server_t *server) {
    return server != nullptr ? server->port : 0;
}

MEXPO_API const char *mexpo_http_server_url(const mexpo_http_server_t *server) {
    // The text belongs to the server and is valid until it is stopped.
    return server != nullptr ? server->url.c_str() : "";
}

// Writes three families and stops at the first failure; what was already written stays in the
// buffer. It does not finish the buffer, so a caller can add its own metrics before or after. It
// takes no slot and may run while scrapes are being answered.
MEXPO_API int mexpo_http_server_write_metrics(mexpo_http_server_t *server, mexpo_buffer_t *buffer) {
    if (server == nullptr || buffer == nullptr) {
        t_error = msg::kNullServerOrBuffer;
        set_detail("");
        return -1;
    }
    const statistics &st = server->stats;
    const char *scrapes = kScrapesName, *duration = kDurationName, *bytes = kBytesName;
    bool ok = mexpo_emit_help(buffer, scrapes, kScrapesHelp) == 0 &&
              mexpo_emit_type(buffer, scrapes, MEXPO_METRIC_COUNTER) == 0;
    for (std::size_t i = 0; ok && i < kCodeCount; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "%u", kCodes[i]);
        const mexpo_label_t label = {"code", code};
        ok = mexpo_emit_sample_labels(buffer, scrapes, &label, 1,
                                      static_cast<double>(st.scrapes[i].load(std::memory_order_relaxed)), 0) == 0;
    }
    // Turns the separate hits into running sums: hits of 2, 0, 3 become 2, 2, 5. The total is
    // summed from the same loads, so it cannot fall below the last bucket even when scrapes finish
    // meanwhile; the sum of seconds is read separately and may be slightly ahead or behind.
    uint64_t cumulative[kBucketCount], count = 0;
    for (std::size_t i = 0; i < kBucketCount; ++i) {
        count += st.hits[i].load(std::memory_order_relaxed);
        cumulative[i] = count;
    }
    count += st.hits[kBucketCount].load(std::memory_order_relaxed);
    const mexpo_histogram_t histogram = {kBounds, cumulative, kBucketCount, count,
                                         static_cast<double>(st.nanoseconds.load(std::memory_order_relaxed)) / 1e9};
    ok = ok && mexpo_emit_help(buffer, duration, kDurationHelp) == 0 &&
         mexpo_emit_type(buffer, duration, MEXPO_METRIC_HISTOGRAM) == 0 &&
         mexpo_emit_unit(buffer, duration, "seconds") == 0 &&
         mexpo_emit_histogram_labels(buffer, duration, nullptr, 0, &histogram) == 0;
    ok = ok && mexpo_emit_help(buffer, bytes, kBytesHelp) == 0 &&
         mexpo_emit_type(buffer, bytes, MEXPO_METRIC_COUNTER) == 0 &&
         mexpo_emit_unit(buffer, bytes, "bytes") == 0 &&
         mexpo_emit_sample_labels(buffer, bytes, nullptr, 0,
                                  static_cast<double>(st.bytes.load(std::memory_order_relaxed)), 0) == 0;
    if (ok) return 0;
    t_error = msg::kSelfMetrics;
    const char *why = mexpo_buffer_last_error(buffer);
    set_detail(why != nullptr ? why : "");
    return -1;
}

MEXPO_API double mexpo_http_scrape_seconds_left(const mexpo_http_scrape_t *scrape) {
    // Written as a negated comparison so that a NaN counts as no limit, like 0 and a NULL scrape.
    if (scrape == nullptr || !(scrape->timeout_seconds > 0)) return HUGE_VAL;
    // Not clamped: with a timeout of 10 s and 2.5 s gone it returns 7.5, and once the time is over
    // the result is negative.
    return scrape->timeout_seconds - static_cast<double>(now_ns() - scrape->started_ns) / 1e9;
}

// Success does not clear the message, so it is meaningful only right after a call on this thread
// has failed.
MEXPO_API const char *mexpo_http_last_error(void) { return t_error; }

// Points at the thread's own array, which the next failure on the same thread overwrites; copy the
// text to keep it.
MEXPO_API const char *mexpo_http_last_error_detail(void) { return t_detail; }

}  // extern "C"
