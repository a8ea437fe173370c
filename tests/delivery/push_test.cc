// libmexpo-push against the real Pushgateway that push_gateway.sh started
// (its URL in MEXPO_TEST_GATEWAY): PUT, POST and DELETE as the gateway's
// rules say, grouping values arriving exactly, refusals before sending, the
// gateway's own reason for a refused push, unreachable gateways within the
// timeout, and many threads at once. What the gateway holds is read from
// its /api/v1/metrics.
//   push_test [gtest flags]          the tests
//   push_test fixture URL JOB        pushes the text that Prometheus must
//                                    store exactly, and prints it
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mexpo.h"
#include "mexpo_push.h"

namespace {

using labels_t = std::map<std::string, std::string>;

// Reads the environment afresh on each call and turns an unset variable into an empty string,
// which main refuses before any test runs. The fixture mode never calls it, since its URL comes
// from the command line.
std::string gateway() {
    const char *url = std::getenv("MEXPO_TEST_GATEWAY");
    return url != nullptr ? url : "";
}

// Frees the buffer on every way out of a test, including the early return of a failed ASSERT. Pass
// on b rather than a copy of the struct: a copy would hold the same pointer and free it a second
// time.
struct Buffer {
    mexpo_buffer_t *b = mexpo_buffer_create(0);
    ~Buffer() { mexpo_buffer_free(b); }
};

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but size
// * count would make libcurl abort the transfer as a write error.
size_t collect(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// Every group the gateway holds: its labels, and per family the value of
// each series (the series' labels without the group's).
struct Group {
    labels_t labels;
    std::map<std::string, std::map<labels_t, std::string>> families;
    bool last_push_successful = false;
};

// Fetches one snapshot over HTTP. A failed request or an unreadable answer is recorded as a test
// failure and gives an empty list, so a caller that looks for a group's absence can get that
// answer, but the test fails all the same.
std::vector<Group> groups() {
    std::string body;
    CURL *curl = curl_easy_init();
    const std::string url = gateway() + "/api/v1/metrics";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_OK) << url;
    std::vector<Group> out;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object and so lands in the failure branch below.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("data")) {
        ADD_FAILURE() << "gateway answered: " << body.substr(0, 300);
        return out;
    }
    for (const auto &g : doc["data"]) {
        Group group;
        for (const auto &[k, v] : g["labels"].items()) group.labels[k] = v.get<std::string>();
        group.last_push_successful = g.value("last_push_successful", false);
        for (const auto &[name, family] : g.items()) {
            // Families sit beside "labels" and "last_push_successful" in the same JSON object;
            // having a "metrics" member is what tells them apart.
            if (!family.is_object() || !family.contains("metrics")) continue;
            // The gateway adds these two to a group by itself. Leaving them out lets the tests
            // compare a group with exactly what they pushed.
            if (name == "push_time_seconds" || name == "push_failure_time_seconds") continue;
            for (const auto &m : family["metrics"]) {
                labels_t series;
                // The gateway puts the grouping labels on every series. Taking them off leaves
                // only the series' own: pt_a{instance="host-1",job="pt_rules"} ends up under the
                // empty label set, which is what values() looks for.
                for (const auto &[k, v] : m["labels"].items())
                    if (group.labels.count(k) == 0 && k != "instance") series[k] = v.get<std::string>();
                // The value stays the text the gateway sent, so tests compare "5.25" and not a
                // double. A metric without a single value, such as a histogram, gives an empty
                // string.
                group.families[name][series] = m.value("value", "");
            }
        }
        out.push_back(std::move(group));
    }
    return out;
}

// The group with exactly these labels (the gateway adds instance="" when
// none is given), or null.
const Group *find(const std::vector<Group> &all, labels_t labels) {
    // emplace does nothing when the key exists, so a given instance is kept. Both sides are filled
    // in the same way, so a group matches whether or not the gateway lists its empty instance. The
    // returned pointer points into the caller's vector and is good only while that vector lives.
    labels.emplace("instance", "");
    for (const auto &g : all) {
        labels_t have = g.labels;
        have.emplace("instance", "");
        if (have == labels) return &g;
    }
    return nullptr;
}

// Waits (bounded) until the group is gone: a DELETE applies shortly after
// the gateway's answer.
bool gone(const labels_t &labels) {
    // Each round fetches a new snapshot. The pauses alone add up to 5 seconds before the wait is
    // given up.
    for (int i = 0; i < 50; ++i) {
        if (find(groups(), labels) == nullptr) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Keeps only the series that have no labels beyond the group's. A null group gives the same empty
// map as a group without metrics, so a test that must tell these apart has to check find() itself.
std::map<std::string, std::string> values(const Group *g) {
    std::map<std::string, std::string> out;
    if (g == nullptr) return out;
    for (const auto &[name, series] : g->families)
        for (const auto &[labels, value] : series)
            if (labels.empty()) out[name] = value;
    return out;
}

// Replaces the buffer's content with the named gauges. The ASSERT needs a function returning void,
// and its failure leaves only this function, not the calling test.
void gauges(mexpo_buffer_t *b, const std::map<std::string, double> &named) {
    mexpo_buffer_reset(b);
    for (const auto &[name, value] : named)
        ASSERT_EQ(mexpo_emit_gauge(b, name.c_str(), "A test gauge.", nullptr, value), 0);
}

// Sends to the gateway under test with a 5 second timeout and hands back the library's result
// unchecked, so that tests of refused pushes can use it too.
int push(const mexpo_buffer_t *b, const char *job, const std::vector<mexpo_label_t> &grouping,
         mexpo_push_method_t method, char *detail = nullptr, size_t detail_size = 0) {
    return mexpo_push(b, gateway().c_str(), job, grouping.data(), grouping.size(), method, 5000,
                      detail, detail_size);
}

TEST(Push, ReplaceAddAndDelete) {
    // The steps build on each other's state and must stay in order. The group goes from {a 1, b 2}
    // by PUT to {a 3}, by POST to {a 3, b 4}, and by POST again to {a 5.25, b 4}.
    Buffer buf;
    const std::vector<mexpo_label_t> grouping = {{"instance", "host-1"}};
    // The gateway identifies a group by the job together with all grouping labels, so the job
    // belongs in the key although it is passed separately when pushing.
    const labels_t key = {{"job", "pt_rules"}, {"instance", "host-1"}};
    using V = std::map<std::string, std::string>;

    gauges(buf.b, {{"pt_a", 1}, {"pt_b", 2}});
    ASSERT_EQ(push(buf.b, "pt_rules", grouping, MEXPO_PUSH_REPLACE), 0) << mexpo_push_last_error();
    EXPECT_EQ(values(find(groups(), key)), (V{{"pt_a", "1"}, {"pt_b", "2"}}));

    gauges(buf.b, {{"pt_a", 3}});  // PUT: the group holds what was pushed, nothing else
    ASSERT_EQ(push(buf.b, "pt_rules", grouping, MEXPO_PUSH_REPLACE), 0) << mexpo_push_last_error();
    EXPECT_EQ(values(find(groups(), key)), (V{{"pt_a", "3"}}));

    gauges(buf.b, {{"pt_b", 4}});  // POST: the families sent, the others stay
    ASSERT_EQ(push(buf.b, "pt_rules", grouping, MEXPO_PUSH_ADD), 0) << mexpo_push_last_error();
    EXPECT_EQ(values(find(groups(), key)), (V{{"pt_a", "3"}, {"pt_b", "4"}}));
    gauges(buf.b, {{"pt_a", 5.25}});
    ASSERT_EQ(push(buf.b, "pt_rules", grouping, MEXPO_PUSH_ADD), 0) << mexpo_push_last_error();
    EXPECT_EQ(values(find(groups(), key)), (V{{"pt_a", "5.25"}, {"pt_b", "4"}}));

    // Another group of the same job is a group of its own.
    const std::vector<mexpo_label_t> other = {{"instance", "host-2"}};
    // The buffer still holds only pt_a 5.25. Had this PUT reached the first group, its pt_b would
    // be gone in the next check.
    ASSERT_EQ(push(buf.b, "pt_rules", other, MEXPO_PUSH_REPLACE), 0) << mexpo_push_last_error();
    EXPECT_EQ(values(find(groups(), key)), (V{{"pt_a", "5.25"}, {"pt_b", "4"}}));

    mexpo_buffer_reset(buf.b);  // an empty PUT deletes the group's metrics
    ASSERT_EQ(push(buf.b, "pt_rules", grouping, MEXPO_PUSH_REPLACE), 0) << mexpo_push_last_error();
    // The group itself outlives its metrics. Without this check a vanished group would pass the
    // next line as well, because values(nullptr) is empty too.
    ASSERT_NE(find(groups(), key), nullptr);
    EXPECT_EQ(values(find(groups(), key)), V{});
    EXPECT_EQ(mexpo_push_delete(gateway().c_str(), "pt_rules", grouping.data(), 1, 5000, nullptr, 0), 0);
    EXPECT_TRUE(gone(key));

    // The filler shows that a successful call writes to detail as well, leaving an empty string
    // and not the old text.
    char detail[64] = "untouched";
    EXPECT_EQ(mexpo_push_delete(gateway().c_str(), "pt_rules", other.data(), other.size(), 5000,
                                detail, sizeof detail),
              0)
        << mexpo_push_last_error();
    EXPECT_STREQ(detail, "");
    EXPECT_TRUE(gone({{"job", "pt_rules"}, {"instance", "host-2"}}));
}

TEST(Push, GroupingValuesArriveExactly) {
    // Grouping values travel in the URL path, where each of these could be changed on the way: a
    // slash splits segments, an empty value leaves none, "." and ".." get resolved, "%2F" could be
    // decoded to "/", and "@base64" is the gateway's own marker for encoded values. A changed
    // value shows up below as a missing group.
    const std::vector<std::string> tricky = {
        "/", "", "a/b", "/leading", "trailing/", ".", "..", "sp ace", "\xc3\xbc\xe2\x82\xac", "%2F",
        "@base64", "=", "a+b", "x?y#z&w", "plain-1.2_~", "tab\there", "new\nline", "q\"uote\\"};
    Buffer buf;
    gauges(buf.b, {{"pt_exact", 7}});
    for (size_t i = 0; i < tricky.size(); ++i) {
        // A job of its own for each value keeps the groups apart, and its slash puts the job name
        // through the same test.
        const std::string job = "pt_exact/" + std::to_string(i);
        // A null value counts as an empty one: the group is looked up with "" below and deleted
        // with "" at the end. The label structs only point at the strings, so tricky must outlive
        // each call.
        const std::vector<mexpo_label_t> grouping = {{"v", tricky[i].c_str()}, {"empty", nullptr}};
        ASSERT_EQ(push(buf.b, job.c_str(), grouping, MEXPO_PUSH_REPLACE), 0)
            << "'" << tricky[i] << "': " << mexpo_push_last_error();
    }
    // One snapshot after all the pushes serves every lookup, and the pointers that find() returns
    // stay valid as long as it does.
    const auto all = groups();
    for (size_t i = 0; i < tricky.size(); ++i) {
        const labels_t key = {{"job", "pt_exact/" + std::to_string(i)}, {"v", tricky[i]}, {"empty", ""}};
        const Group *g = find(all, key);
        ASSERT_NE(g, nullptr) << "no group for value '" << tricky[i] << "'";
        EXPECT_EQ(values(g), (std::map<std::string, std::string>{{"pt_exact", "7"}}));
    }
    for (size_t i = 0; i < tricky.size(); ++i) {
        const std::string job = "pt_exact/" + std::to_string(i);
        const std::vector<mexpo_label_t> grouping = {{"v", tricky[i].c_str()}, {"empty", ""}};
        EXPECT_EQ(mexpo_push_delete(gateway().c_str(), job.c_str(), grouping.data(), 2, 5000, nullptr, 0), 0);
    }
}

TEST(Push, RefusedPushGivesTheGatewaysReason) {
    Buffer counter, gauge;
    // One metric name with two types: the gateway refuses a push that is inconsistent with the
    // metrics it already holds. The counter must therefore be accepted first, and the gauge goes
    // to a different group so that it does not simply replace the counter.
    ASSERT_EQ(mexpo_emit_counter(counter.b, "pt_conflict", "A counter here.", nullptr, 1), 0);
    ASSERT_EQ(mexpo_emit_gauge(gauge.b, "pt_conflict", "A gauge there.", nullptr, 1), 0);
    const std::vector<mexpo_label_t> first = {{"instance", "one"}}, second = {{"instance", "two"}};
    ASSERT_EQ(push(counter.b, "pt_refused", first, MEXPO_PUSH_REPLACE), 0) << mexpo_push_last_error();

    char detail[512];
    EXPECT_EQ(push(gauge.b, "pt_refused", second, MEXPO_PUSH_REPLACE, detail, sizeof detail), -1);
    EXPECT_STREQ(mexpo_push_last_error(), "pushgateway refused the push");
    const std::string full = detail;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(full.rfind("HTTP 400: ", 0), 0u) << full;
    EXPECT_NE(full.find("pt_conflict"), std::string::npos) << full;
    EXPECT_NE(full.find("inconsistent"), std::string::npos) << full;

    char small[16];  // cut to fit, NUL-terminated
    EXPECT_EQ(push(gauge.b, "pt_refused", second, MEXPO_PUSH_REPLACE, small, sizeof small), -1);
    // 16 bytes leave room for 15 characters and the NUL: the 10 of "HTTP 400: " and the first 5 of
    // the gateway's reason.
    EXPECT_EQ(std::string(small), full.substr(0, sizeof small - 1));
    EXPECT_EQ(push(gauge.b, "pt_refused", second, MEXPO_PUSH_REPLACE), -1);  // no detail at all

    // Any answer outside 2xx is a refusal: here a path the gateway does not serve.
    const std::string wrong = gateway() + "/no/such/prefix";
    // The gateway accepted this same counter text above, so the path alone causes the refusal.
    EXPECT_EQ(mexpo_push(counter.b, wrong.c_str(), "pt_refused", nullptr, 0, MEXPO_PUSH_REPLACE, 5000,
                         detail, sizeof detail),
              -1);
    EXPECT_STREQ(mexpo_push_last_error(), "pushgateway refused the push");
    EXPECT_EQ(std::string(detail).rfind("HTTP 404", 0), 0u) << detail;

    for (const auto *g : {&first, &second})
        EXPECT_EQ(mexpo_push_delete(gateway().c_str(), "pt_refused", g->data(), 1, 5000, nullptr, 0), 0);
}

TEST(Push, RefusalsSendNothing) {
    Buffer ok, stamped;
    ASSERT_EQ(mexpo_emit_gauge(ok.b, "pt_nothing", "Never sent.", nullptr, 1), 0);
    // The quoted label value contains a closing brace, a space and a digit, so a search for
    // timestamps cannot take the first brace as the end of the labels. The next sample carries the
    // real timestamp for which the buffer must be refused.
    ASSERT_EQ(mexpo_emit_sample(stamped.b, "pt_nothing", "{\"v\":\"} 1\"}", 1, 0), 0);
    ASSERT_EQ(mexpo_emit_sample(stamped.b, "pt_nothing", nullptr, 1, 1700000000000), 0);
    // The gateway reads the text format only.
    mexpo_buffer_t *openmetrics = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0);
    mexpo_buffer_t *protobuf = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
    ASSERT_EQ(mexpo_emit_sample(openmetrics, "pt_nothing", nullptr, 1, 0), 0);
    ASSERT_EQ(mexpo_emit_sample(protobuf, "pt_nothing", nullptr, 1, 0), 0);
    const mexpo_label_t bad_name[] = {{"1x", "v"}};
    const mexpo_label_t null_name[] = {{nullptr, "v"}};
    const mexpo_label_t reserved[] = {{"__name__", "v"}};
    const mexpo_label_t job_again[] = {{"job", "other"}};
    // The repeated name is not next to its first use, so comparing neighbours alone would miss it.
    const mexpo_label_t twice[] = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
    const mexpo_label_t fine[] = {{"a", "1"}};
    // Each row spoils one argument of an otherwise valid call, so the expected message can have
    // only that cause. A null grouping is refused here because the count is 1; other tests pass
    // null with 0 for no grouping.
    const struct {
        const mexpo_buffer_t *buffer;
        const char *job;
        const mexpo_label_t *grouping;
        size_t count;
        const char *message;
    } cases[] = {
        {nullptr, "pt_nothing", fine, 1, "null buffer pointer"},
        {ok.b, nullptr, fine, 1, "invalid push job"},
        {ok.b, "", fine, 1, "invalid push job"},
        {ok.b, "pt_nothing", nullptr, 1, "invalid label name"},
        {ok.b, "pt_nothing", bad_name, 1, "invalid label name"},
        {ok.b, "pt_nothing", null_name, 1, "invalid label name"},
        {ok.b, "pt_nothing", reserved, 1, "invalid label name"},
        {ok.b, "pt_nothing", job_again, 1, "invalid label name"},
        {ok.b, "pt_nothing", twice, 3, "invalid label name"},
        {stamped.b, "pt_nothing", fine, 1, "push text must not hold timestamps"},
        {openmetrics, "pt_nothing", fine, 1, "push text must be in the text format"},
        {protobuf, "pt_nothing", fine, 1, "push text must be in the text format"},
    };
    for (const auto &c : cases) {
        // Refusals made before sending fill detail too, with the same text as the thread's last
        // error.
        char detail[128] = "untouched";
        EXPECT_EQ(mexpo_push(c.buffer, gateway().c_str(), c.job, c.grouping, c.count, MEXPO_PUSH_REPLACE,
                             5000, detail, sizeof detail),
                  -1)
            << c.message;
        EXPECT_STREQ(mexpo_push_last_error(), c.message);
        EXPECT_STREQ(detail, c.message);
        // A delete takes no buffer, so only the rows with the good buffer, whose fault lies in the
        // job or the grouping, apply to it. It must give the same messages as a push.
        if (c.buffer != ok.b) continue;  // the buffer's own refusals
        EXPECT_EQ(mexpo_push_delete(gateway().c_str(), c.job, c.grouping, c.count, 5000, nullptr, 0), -1);
        EXPECT_STREQ(mexpo_push_last_error(), c.message);
    }
    // Comes after all the calls, so one snapshot covers every row. The return codes alone would
    // not show that nothing had reached the gateway.
    for (const auto &g : groups()) EXPECT_NE(g.labels.at("job"), "pt_nothing") << "a refused push was sent";
    mexpo_buffer_free(openmetrics);
    mexpo_buffer_free(protobuf);
}

// A loopback port that refuses connections, and one that accepts them into
// its backlog but never answers.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    explicit Listener(bool listening) {
        // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
        // getsockname then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), n), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n), 0);
        port = ntohs(a.sin_port);
        if (listening) {
            // The kernel completes connections into the backlog without accept being called. A
            // client can connect and send its request, then waits for an answer until its own
            // timeout ends the call.
            EXPECT_EQ(listen(fd, 16), 0);
        } else {
            close(fd);  // the port is free again: connecting is refused
            // Keeps the destructor from closing the number again, which by then could belong to
            // another open descriptor.
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(Push, UnreachableWithinTheTimeout) {
    Buffer buf;
    gauges(buf.b, {{"pt_unreachable", 1}});
    // Each kind of port is tried with a push and with a delete, and all four calls must end in the
    // same error.
    for (bool listening : {false, true}) {
        Listener l(listening);
        const long timeout_ms = 700;
        for (bool is_delete : {false, true}) {
            char detail[256] = "";
            const auto start = std::chrono::steady_clock::now();
            const int rc = is_delete
                               ? mexpo_push_delete(l.url().c_str(), "pt_unreachable", nullptr, 0,
                                                   timeout_ms, detail, sizeof detail)
                               : mexpo_push(buf.b, l.url().c_str(), "pt_unreachable", nullptr, 0,
                                            MEXPO_PUSH_ADD, timeout_ms, detail, sizeof detail);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(mexpo_push_last_error(), "pushgateway unreachable");
            EXPECT_NE(detail[0], '\0');
            // The margin of 1500 ms allows for a slow machine: with a timeout of 700 ms, a call
            // has to return in under 2200 ms.
            EXPECT_LT(ms, timeout_ms + 1500) << detail;
            if (listening) {
                // Only the silent listener uses up the whole timeout, so only there is a lower
                // bound of 650 ms checked. A refused connection may fail at once.
                EXPECT_GE(ms, timeout_ms - 50) << detail;
                EXPECT_NE(std::string(detail).find("timed out"), std::string::npos) << detail;
            }
        }
    }
    // The real gateway's address without its scheme is no http URL either:
    // nothing is pushed to it.
    const std::string scheme_less = gateway().substr(gateway().find("://") + 3);
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char *url : {static_cast<const char *>(nullptr), "", "ftp://127.0.0.1/", "not a url",
                            scheme_less.c_str()}) {
        EXPECT_EQ(mexpo_push(buf.b, url, "pt_unreachable", nullptr, 0, MEXPO_PUSH_ADD, 1000, nullptr, 0), -1);
        EXPECT_STREQ(mexpo_push_last_error(), "pushgateway unreachable") << (url ? url : "NULL");
        EXPECT_EQ(mexpo_push_last_error_code(), MEXPO_ERROR_PUSH_UNREACHABLE);
    }
    // The list above included the real gateway's address, so this shows that the push was refused
    // and not sent with an assumed scheme.
    EXPECT_EQ(find(groups(), {{"job", "pt_unreachable"}}), nullptr);
    // The scheme in any case.
    std::string upper = "HTTP://" + scheme_less;
    EXPECT_EQ(mexpo_push(buf.b, upper.c_str(), "pt_scheme", nullptr, 0, MEXPO_PUSH_ADD, 5000, nullptr, 0), 0)
        << mexpo_push_last_error();
}

// Threads at once: each pushes to its own group, and each sees its own
// messages, whatever the others' calls do.
TEST(Push, ThreadsAtOnce) {
    const int kThreads = 8, kPushes = 15;
    Listener closed(false);
    // Sized before the threads start, so no element moves, and each thread writes only its own
    // slot. That needs no lock, and the main thread reads the slots after the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. Everything else is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            Buffer buf;
            const std::string id = std::to_string(t);
            const std::vector<mexpo_label_t> grouping = {{"thread", id.c_str()}};
            for (int i = 1; i <= kPushes && errors[t].empty(); ++i) {
                mexpo_buffer_reset(buf.b);
                mexpo_emit_gauge(buf.b, "pt_thread_push", "Pushes so far.", nullptr, i);
                // Odd rounds use PUT and even ones POST. The group holds a single family, so
                // either way the newest count replaces the last.
                if (push(buf.b, "pt_threads", grouping, i % 2 ? MEXPO_PUSH_REPLACE : MEXPO_PUSH_ADD) != 0)
                    errors[t] = std::string("push: ") + mexpo_push_last_error();
                // A failure of this thread's own: the others' calls never change it.
                const bool unreachable = t % 2 == 0;
                // Even threads fail on the closed port and odd ones on the empty job. Two
                // different messages are in play at once, so one thread's message showing up in
                // another would be noticed.
                if (unreachable
                        ? mexpo_push(buf.b, closed.url().c_str(), "pt_threads", nullptr, 0,
                                     MEXPO_PUSH_ADD, 1000, nullptr, 0) != -1
                        : mexpo_push(buf.b, gateway().c_str(), "", nullptr, 0, MEXPO_PUSH_ADD, 1000,
                                     nullptr, 0) != -1)
                    errors[t] = "a failing call succeeded";
                // Gives other threads a chance to run their failing calls between this thread's
                // failure and its reading of the message.
                std::this_thread::yield();
                const char *want = unreachable ? "pushgateway unreachable" : "invalid push job";
                if (std::strcmp(mexpo_push_last_error(), want) != 0)
                    errors[t] = std::string("message: ") + mexpo_push_last_error();
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
    const auto all = groups();
    for (int t = 0; t < kThreads; ++t) {
        const labels_t key = {{"job", "pt_threads"}, {"thread", std::to_string(t)}};
        // Every thread's last push carried 15, so a lost push or one that landed in another
        // thread's group would show here.
        EXPECT_EQ(values(find(all, key)),
                  (std::map<std::string, std::string>{{"pt_thread_push", std::to_string(kPushes)}}));
        const std::string id = std::to_string(t);
        const mexpo_label_t grouping[] = {{"thread", id.c_str()}};
        EXPECT_EQ(mexpo_push_delete(gateway().c_str(), "pt_threads", grouping, 1, 5000, nullptr, 0), 0);
    }
}

// The text Prometheus must store exactly: values of every shape, labels that
// need escaping, a grouping value that needs the base64 form.
int fixture(const char *url, const char *job) {
    Buffer buf;
    // The backslash and the quotes must be escaped in the text format, while the brace inside the
    // quotes must not end the label set.
    const mexpo_label_t path[] = {{"path", "C:\\new \"quoted\" }"}};
    const double bounds[] = {0.1, 2.5};
    const uint64_t counts[] = {3, 5};
    // The struct points at both arrays, so they have to live until the histogram is emitted. The 2
    // is the length of each.
    const mexpo_histogram_t hist = {bounds, counts, 2, 8, 7.125};
    // The slash in the first value and the emptiness of the second keep either from being sent as
    // a plain path segment.
    const mexpo_label_t grouping[] = {{"instance", "batch/host 1"}, {"run", ""}};
    // The chain stops at the first failing call, so the error printed below belongs to that call.
    // The counter's value is 2^53, up to which a double holds every whole number exactly.
    if (mexpo_emit_gauge(buf.b, "pt_prom_tenth", "0.1 exactly.", nullptr, 0.1) != 0 ||
        mexpo_emit_gauge(buf.b, "pt_prom_third", "14 digits of a third.", nullptr, 1.0 / 3) != 0 ||
        mexpo_emit_gauge(buf.b, "pt_prom_tiny", "Near the bottom.", nullptr, 1.5e-300) != 0 ||
        mexpo_emit_gauge(buf.b, "pt_prom_big", "Large.", nullptr, -123456789012.5) != 0 ||
        mexpo_emit_gauge(buf.b, "pt_prom_inf", "Infinite.", nullptr, 1.0 / 0.0) != 0 ||
        mexpo_emit_counter_labels(buf.b, "pt_prom_total", "A counter.", path, 1, 9007199254740992.0) != 0 ||
        mexpo_emit_type(buf.b, "pt_prom_seconds", MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_histogram(buf.b, "pt_prom_seconds", nullptr, &hist) != 0) {
        std::fprintf(stderr, "fixture: %s\n", mexpo_last_error());
        return 1;
    }
    char detail[512];
    if (mexpo_push(buf.b, url, job, grouping, 2, MEXPO_PUSH_REPLACE, 5000, detail, sizeof detail) != 0) {
        std::fprintf(stderr, "fixture: %s: %s\n", mexpo_push_last_error(), detail);
        return 1;
    }
    // Printed only once the gateway has accepted the push, and with errors going to stderr, stdout
    // holds exactly the pushed text for a caller to compare.
    std::fwrite(mexpo_buffer_data(buf.b), 1, mexpo_buffer_len(buf.b), stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Handled before the environment check, so the fixture runs without MEXPO_TEST_GATEWAY.
    if (argc == 4 && std::strcmp(argv[1], "fixture") == 0) return fixture(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    // Without a gateway the run ends with status 2, which sets it apart from the 1 that failed
    // tests give.
    if (gateway().empty()) {
        std::fprintf(stderr, "push_test: set MEXPO_TEST_GATEWAY to the gateway's URL\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
