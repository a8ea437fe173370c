// The format chosen from a scrape's Accept header, and the Content-Type of
// each format.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mexpo.h"
#include "support.h"

namespace {

// Checks which exposition format the library picks for an Accept header and which Content-Type it
// reports for each format. Two constant tables pair headers with the expected answer: kCases for
// the choice between text and OpenMetrics, kAmongCases for the choice among a mask of offered
// formats. The table tests run the rows whole; other tests cut the same headers at every length,
// compare the two functions with each other and count allocations, so a new row takes part in
// those checks too. The tests share nothing but constants and can run in any order.
constexpr mexpo_format_t kText = MEXPO_FORMAT_TEXT;
constexpr mexpo_format_t kOm = MEXPO_FORMAT_OPENMETRICS;

// What Prometheus 2.42 sends, and what it sends with native histograms on.
const char kPrometheus[] =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
// The protobuf range has no q and so weighs 1, above OpenMetrics at 0.8. The expected answer is
// protobuf where it is offered, and OpenMetrics from mexpo_negotiate, which does not offer it.
const char kPrometheusNative[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// What Prometheus 2.42 sends with native histograms on, weights written out.
const char kPrometheusNativeWeighted[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
    "application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
    "text/plain;version=0.0.4;q=0.3,*/*;q=0.2";

// One header and the answer mexpo_negotiate must give for it. A null accept stands for a scrape
// that sent no such header.
struct Case {
    const char *accept;
    mexpo_format_t format;
};

// Text is both a choice and the fallback, so many rows come in pairs that differ in one detail.
// With OpenMetrics at q=0.5, text at 0.5 loses the tie, while text at 0.501 wins. An unknown
// version takes a range out of the running but leaves the rest of the header valid, whereas one
// malformed element voids the whole header: "application/openmetrics-text;q=1,bad" gives text
// although its first range alone would give OpenMetrics. A \x escape takes in every hex digit that
// follows it, so end the literal before adding a letter from a to f or a digit there.
const Case kCases[] = {
    {kPrometheus, kOm},
    {kPrometheusNative, kOm},
    // What is offered.
    {"application/openmetrics-text", kOm},
    {"application/openmetrics-text; version=1.0.0; charset=utf-8", kOm},
    {"application/openmetrics-text;version=0.0.1", kOm},
    {"application/openmetrics-text;version=2.0.0", kText},
    {"application/openmetrics-text;version=1.0", kText},
    {"application/openmetrics-text;version=", kText},
    {"text/plain;version=0.0.4", kText},
    {"text/plain", kText},
    {"*/*", kText},
    {"text/*", kText},
    {"application/*", kText},
    {"application/json", kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;q=1,text/plain;q=0.5", kText},
    // Case, quoting, space.
    {"APPLICATION/OpenMetrics-Text;VERSION=1.0.0", kOm},
    {"application/openmetrics-text;version=\"1.0.0\"", kOm},
    {"application/openmetrics-text;version=\"1.0\\.0\"", kOm},
    {"application/openmetrics-text;version=\"1.0.0 \"", kText},
    {"application/openmetrics-text ; q=1", kOm},
    {"application/openmetrics-text;\tq=1 ,\ttext/plain;q=0.5", kOm},
    {"  , application/openmetrics-text ,, ", kOm},
    {"application/openmetrics-text;;charset=utf-8;", kOm},
    {"application/openmetrics-text;foo=\"a,b;q=0\"", kOm},
    {"application/openmetrics-text;foo=\"caf\xc3\xa9\"", kOm},
    {"application/openmetrics-text;foo=\"a\\\\\"", kOm},
    {"application/openmetrics-text;foo=\"\"", kOm},
    // Weights.
    {"application/openmetrics-text;q=0", kText},
    {"application/openmetrics-text;Q=0.000", kText},
    {"application/openmetrics-text;q=0.", kText},
    {"application/openmetrics-text;q=0.001", kOm},
    {"application/openmetrics-text;q=1.", kOm},
    {"application/openmetrics-text;q=1.000", kOm},
    {"application/openmetrics-text;q=0.5,text/plain;q=0.5", kOm},
    {"application/openmetrics-text;q=0.5,text/plain;q=0.501", kText},
    {"text/plain;q=0.9, application/openmetrics-text", kOm},
    {"text/plain, application/openmetrics-text", kOm},
    {"text/plain, application/openmetrics-text;q=0.999", kText},
    {"application/openmetrics-text;q=0.5,text/*", kText},
    {"application/openmetrics-text;q=0.5,*/*", kText},
    {"application/openmetrics-text;q=0.5,*/*;q=0.4", kOm},
    {"application/openmetrics-text;q=0.5,text/*;version=0.0.3", kText},
    {"application/openmetrics-text;q=0.5,text/plain;version=0.0.4", kText},
    {"application/openmetrics-text;q=0.5,text/plain;version=0.0.3", kOm},
    {"application/openmetrics-text;q=0.5,text/html", kOm},
    {"application/openmetrics-text;q=0.5,application/*", kOm},
    {"application/openmetrics-text;q=0,application/openmetrics-text;version=0.0.1;q=0.3,text/plain;q=0.2", kOm},
    {"application/openmetrics-text;version=2.0.0,text/plain;q=0.5", kText},
    {"application/openmetrics-text;q=0,text/plain;q=0", kText},
    // Unreadable anywhere: the text format.
    {nullptr, kText},
    {"", kText},
    {" \t", kText},
    {",,,", kText},
    {"application/openmetrics-text;q =1", kText},
    {"application/openmetrics-text;q= 1", kText},
    {"application/openmetrics-text;q=\"1\"", kText},
    {"application/openmetrics-text;q=1.001", kText},
    {"application/openmetrics-text;q=1.0000", kText},
    {"application/openmetrics-text;q=0.1234", kText},
    {"application/openmetrics-text;q=2", kText},
    {"application/openmetrics-text;q=-1", kText},
    {"application/openmetrics-text;q=.5", kText},
    {"application/openmetrics-text;q=", kText},
    {"application/openmetrics-text;q=1;q=1", kText},
    {"application/openmetrics-text;version=1.0.0;version=1.0.0", kText},
    {"application/openmetrics-text;charset", kText},
    {"application/openmetrics-text;charset=", kText},
    {"application/openmetrics-text;version=\"1.0.0", kText},
    {"application/openmetrics-text;foo=\"a\\\"", kText},
    {"application/openmetrics-text;foo=\"a\x01\"", kText},
    {"application/openmetrics-text;foo=\"a\x7f\"", kText},
    {"application/openmetrics-text text/plain", kText},
    {"application /openmetrics-text", kText},
    {"application/ openmetrics-text", kText},
    {"application/openmetrics-text/x", kText},
    {"application/", kText},
    {"/openmetrics-text", kText},
    {"application", kText},
    {"*/openmetrics-text", kText},
    {"application/openmetrics-text\x80", kText},
    {"application/openmetrics-text;q=1,bad", kText},
    {"bad,application/openmetrics-text", kText},
    {"application/openmetrics-text;version=1.0.0\r\n", kText},
};

// Expected only in kAmongCases: mexpo_negotiate must answer with text or OpenMetrics even when the
// header names protobuf.
constexpr mexpo_format_t kPb = MEXPO_FORMAT_PROTOBUF;
constexpr unsigned kMaskText = MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT);
constexpr unsigned kMaskOm = MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS);
constexpr unsigned kMaskPb = MEXPO_FORMAT_MASK(MEXPO_FORMAT_PROTOBUF);
// The three known formats, not every bit. The rows with ~0u and 1u << 7 cover masks that carry
// other bits, which must neither hide an offered format nor add one.
constexpr unsigned kMaskAll = kMaskText | kMaskOm | kMaskPb;

// A macro rather than a constant, because the rows append parameters by joining adjacent string
// literals, as in PB_RANGE ";q=0", and an array cannot be joined that way.
#define PB_RANGE "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"

struct AmongCase {
    const char *accept;
    // The formats on offer, combined with |. Text can be the answer even when its bit is clear,
    // since it is also what a header gets when nothing offered matches: PB_RANGE with kMaskOm
    // alone expects kText.
    unsigned formats;
    mexpo_format_t format;
};

const AmongCase kAmongCases[] = {
    // Prometheus with native histograms on: protobuf when offered, else as before.
    {kPrometheusNativeWeighted, kMaskAll, kPb},
    {kPrometheusNativeWeighted, kMaskPb, kPb},
    {kPrometheusNativeWeighted, kMaskText | kMaskPb, kPb},
    {kPrometheusNativeWeighted, kMaskText | kMaskOm, kOm},
    {kPrometheusNativeWeighted, kMaskOm, kOm},
    {kPrometheusNativeWeighted, kMaskText, kText},
    {kPrometheusNativeWeighted, 0, kText},
    {kPrometheusNative, kMaskAll, kPb},
    {kPrometheusNative, kMaskText | kMaskOm, kOm},
    {kPrometheus, kMaskAll, kOm},
    {kPrometheus, kMaskText | kMaskPb, kText},
    // Wildcards never choose protobuf (nor OpenMetrics).
    {"*/*", kMaskAll, kText},
    {"*/*", kMaskPb, kText},
    {"application/*", kMaskPb, kText},
    {"application/*;proto=io.prometheus.client.MetricFamily;encoding=delimited", kMaskPb, kText},
    // Protobuf by name, with both parameters once, values as written.
    {PB_RANGE, kMaskAll, kPb},
    {"Application/VND.Google.Protobuf;PROTO=io.prometheus.client.MetricFamily;Encoding=delimited", kMaskPb, kPb},
    {"application/vnd.google.protobuf;encoding=delimited;proto=io.prometheus.client.MetricFamily", kMaskPb, kPb},
    {"application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=\"delimited\"",
     kMaskPb, kPb},
    {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; q=0.1", kMaskPb,
     kPb},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", kMaskAll, kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily,text/plain;q=0.1", kMaskAll, kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", kMaskAll, kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text", kMaskAll,
     kText},
    {"application/vnd.google.protobuf;encoding=delimited", kMaskAll, kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.Metric;encoding=delimited", kMaskAll, kText},
    {"application/vnd.google.protobuf;proto=io.prometheus.client.metricfamily;encoding=delimited", kMaskAll, kText},
    {"application/vnd.google.protobuf", kMaskAll, kText},
    {PB_RANGE ";encoding=delimited", kMaskAll, kText},
    {PB_RANGE ";proto=io.prometheus.client.MetricFamily", kMaskAll, kText},
    {"application/x-protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited", kMaskAll, kText},
    // Weights among the three; ties to protobuf, then OpenMetrics.
    {PB_RANGE ";q=0", kMaskAll, kText},
    {PB_RANGE ";q=0,application/openmetrics-text;q=0.1", kMaskAll, kOm},
    {PB_RANGE ";q=0.5,application/openmetrics-text;q=0.5,text/plain;q=0.5", kMaskAll, kPb},
    {PB_RANGE ";q=0.5,application/openmetrics-text;q=0.5,text/plain;q=0.5", kMaskText | kMaskOm, kOm},
    {PB_RANGE ";q=0.5,text/plain;q=0.5", kMaskAll, kPb},
    {PB_RANGE ";q=0.5,*/*;q=0.501", kMaskAll, kText},
    {PB_RANGE ";q=0.5,*/*;q=0.501", kMaskOm | kMaskPb, kPb},
    {PB_RANGE ";q=0.5,application/openmetrics-text;q=0.6", kMaskAll, kOm},
    {PB_RANGE ";q=0.5,application/openmetrics-text;q=0.6", kMaskText | kMaskPb, kPb},
    {"text/plain,application/openmetrics-text;q=0.5", kMaskOm, kOm},
    {"text/plain,application/openmetrics-text;q=0.5", kMaskOm | kMaskPb, kOm},
    // Masks without any offered format, and unknown bits.
    {"application/openmetrics-text", kMaskText, kText},
    {PB_RANGE, kMaskText | kMaskOm, kText},
    {PB_RANGE, kMaskOm, kText},
    {PB_RANGE, ~kMaskPb, kText},
    {PB_RANGE, ~0u, kPb},
    {"application/openmetrics-text", 1u << 7, kText},
    // Unreadable or absent: text, whatever the mask.
    {nullptr, kMaskAll, kText},
    {nullptr, kMaskPb, kText},
    {"", kMaskPb, kText},
    {PB_RANGE ";q=2", kMaskAll, kText},
    {PB_RANGE ",bad", kMaskAll, kText},
    {PB_RANGE ";proto=\"io.prometheus.client.MetricFamily", kMaskAll, kText},
};

#undef PB_RANGE

// A copy of the text in an allocation of exactly its size, so that a read
// past the NUL is a heap overflow for AddressSanitizer.
std::unique_ptr<char[]> exact_copy(const char *text, std::size_t n) {
    // The caller keeps n within the length of text and passes no null pointer. The array starts
    // uninitialised, so the NUL has to be written by hand; with n = 0 it is the only byte.
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), text, n);
    copy[n] = '\0';
    return copy;
}

}  // namespace

TEST(Negotiate, Table) {
    for (const Case &c : kCases) {
        // A mismatch does not stop the loop, so one run reports every failing row, each named by
        // its header.
        EXPECT_EQ(mexpo_negotiate(c.accept), c.format) << (c.accept ? c.accept : "(null)");
    }
}

// Every prefix of every header, cut anywhere, quoted strings and
// parameters included: read up to its NUL and no further.
TEST(Negotiate, ReadsNoFurtherThanTheNul) {
    long prefixes = 0;
    for (const Case &c : kCases) {
        // A null header has no length to cut; the table test passes it as it is.
        if (c.accept == nullptr) continue;
        std::size_t length = std::strlen(c.accept);
        // Starts at the empty string and ends at the whole header, so the 28 characters of
        // "application/openmetrics-text" make 29 pieces.
        for (std::size_t n = 0; n <= length; ++n, ++prefixes) {
            auto copy = exact_copy(c.accept, n);
            mexpo_format_t format = mexpo_negotiate(copy.get());
            // A cut can turn the answer either way, so a piece is only held to the two formats
            // this function may return. The uncut header has a known answer and is checked against
            // its row.
            EXPECT_TRUE(format == kText || format == kOm);
            if (n == length) {
                EXPECT_EQ(format, c.format) << c.accept;
            }
        }
    }
    // Guards against a loop that passes because it had little to do: cutting the table down to
    // 3000 pieces or fewer fails here.
    EXPECT_GT(prefixes, 3000);
    // Cut inside the default header: each piece is judged as a header of its own.
    const struct { std::size_t length; mexpo_format_t format; } cuts[] = {
        {std::strlen("application/openmetrics-text"), kOm},
        {std::strlen("application/openmetrics-text;version=1.0"), kText},
        {std::strlen("application/openmetrics-text;version=1.0.0,"), kOm},
        {std::strlen("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q="),
         kText},
    };
    // Version 1.0 is not one the library offers, so the second piece gives text. The third ends in
    // a comma, and the empty element after it is skipped. The fourth ends in an empty weight,
    // which spoils the whole header, its readable first range included.
    for (const auto &cut : cuts) {
        // The temporary copy lives until the call has returned, and the result is a plain value,
        // so nothing points into freed memory.
        EXPECT_EQ(mexpo_negotiate(exact_copy(kPrometheus, cut.length).get()), cut.format)
            << std::string(kPrometheus, cut.length);
    }
}

TEST(NegotiateAmong, Table) {
    for (const AmongCase &c : kAmongCases) {
        EXPECT_EQ(mexpo_negotiate_among(c.accept, c.formats), c.format)
            << (c.accept ? c.accept : "(null)") << " among " << c.formats;
    }
}

// mexpo_negotiate is the choice among text and OpenMetrics, for every
// header of both tables and every prefix of them; among all three formats,
// a header that does not name protobuf gets the same answer.
TEST(NegotiateAmong, TextAndOpenMetricsIsNegotiate) {
    // Borrowed pointers to string literals and constant arrays, valid for the whole run. Headers
    // found in both tables are simply tried twice.
    std::vector<const char *> headers;
    for (const Case &c : kCases) headers.push_back(c.accept);
    for (const AmongCase &c : kAmongCases) headers.push_back(c.accept);
    for (const char *accept : headers) {
        // A null header counts as length 0, which gives it exactly one pass, with a null pointer
        // handed to both functions.
        std::size_t length = accept != nullptr ? std::strlen(accept) : 0;
        for (std::size_t n = 0; n <= length; ++n) {
            auto copy = accept != nullptr ? exact_copy(accept, n) : nullptr;
            const mexpo_format_t two = mexpo_negotiate_among(copy.get(), kMaskText | kMaskOm);
            // Stops at the first difference, since one broken rule would otherwise be reported
            // again for many longer pieces of the same header.
            ASSERT_EQ(two, mexpo_negotiate(copy.get())) << (accept ? std::string(accept, n) : "(null)");
            const mexpo_format_t three = mexpo_negotiate_among(copy.get(), kMaskAll);
            // Protobuf has no counterpart in the narrower choice, so those pieces are passed over.
            // For the rest, adding protobuf to the offer must leave the answer alone: with
            // protobuf at 0.5 and OpenMetrics at 0.6, both masks give OpenMetrics.
            if (three != kPb) {
                EXPECT_EQ(three, two) << std::string(accept, n);
            }
        }
    }
}

TEST(Negotiate, AllocatesNothing) {
    // Only the library calls run inside the counted function. The results are dropped because the
    // table tests check them, and an assertion in here could add allocations of its own. The rows
    // take in null, malformed and quoted headers, so the early exits are counted as well.
    long allocations = testsupport::count_allocations([] {
        for (const Case &c : kCases) mexpo_negotiate(c.accept);
        for (const AmongCase &c : kAmongCases) mexpo_negotiate_among(c.accept, c.formats);
    });
    EXPECT_EQ(allocations, 0);
}

TEST(ContentType, PerFormat) {
    EXPECT_STREQ(mexpo_content_type(MEXPO_FORMAT_TEXT), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(mexpo_content_type(MEXPO_FORMAT_OPENMETRICS),
                 "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // The literals above pin the exact text sent to a scraper; these two lines keep the public
    // macros equal to what the function returns.
    EXPECT_STREQ(mexpo_content_type(MEXPO_FORMAT_TEXT), MEXPO_CONTENT_TYPE);
    EXPECT_STREQ(mexpo_content_type(MEXPO_FORMAT_OPENMETRICS), MEXPO_CONTENT_TYPE_OPENMETRICS);
    EXPECT_STREQ(mexpo_content_type(MEXPO_FORMAT_PROTOBUF),
                 "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
    // A value that is no format must yield a null pointer, not the text type as a default, so
    // callers can tell it apart.
    for (int outside : {3, -1, 1 << 30}) {
        EXPECT_EQ(mexpo_content_type(static_cast<mexpo_format_t>(outside)), nullptr) << outside;
    }
    // The type each format is served with is the one the format's own
    // header choice picks again.
    EXPECT_EQ(mexpo_negotiate(mexpo_content_type(MEXPO_FORMAT_OPENMETRICS)), kOm);
    EXPECT_EQ(mexpo_negotiate(mexpo_content_type(MEXPO_FORMAT_TEXT)), kText);
}
