// libmexpo-push: the group URL, the request and the answer, on libcurl.
// No C++ exception leaves the exported functions: the only allocations are
// the URL's std::string, whose failure becomes "pushgateway unreachable".
#include "mexpo_push.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "delivery/text_checks.h"

namespace {

// The fixed messages with their codes (mexpo.h), as mexpo_push.h lists them.
struct Message {
    mexpo_error_t code;
    const char *text;
};

namespace msg {
constexpr Message kNullBuffer{MEXPO_ERROR_NULL_BUFFER, "null buffer pointer"};
constexpr Message kTextFormat{MEXPO_ERROR_PUSH_TEXT_FORMAT, "push text must be in the text format"};
constexpr Message kInvalidJob{MEXPO_ERROR_PUSH_JOB, "invalid push job"};
constexpr Message kInvalidLabelName{MEXPO_ERROR_LABEL_NAME, "invalid label name"};
constexpr Message kTimestamps{MEXPO_ERROR_PUSH_TIMESTAMPS, "push text must not hold timestamps"};
constexpr Message kUnreachable{MEXPO_ERROR_PUSH_UNREACHABLE, "pushgateway unreachable"};
constexpr Message kRefused{MEXPO_ERROR_PUSH_REFUSED, "pushgateway refused the push"};
}  // namespace msg

// The calling thread's last failure; one slot per thread.
thread_local Message t_last_error{MEXPO_OK, ""};

// How much of an answer's body is kept for detail.
constexpr std::size_t kBodyKept = 1024;

// Copies text into detail, cut to fit, always NUL-terminated.
void set_detail(char *detail, std::size_t detail_size, const char *text) {
    // The size test comes first because the cut below computes detail_size - 1, which would wrap
    // round for 0. With detail_size 8 and a text of 12 bytes, n becomes 7 and the NUL goes to
    // index 7. The cut counts bytes, so it can split a UTF-8 character.
    if (detail == nullptr || detail_size == 0) return;
    std::size_t n = std::strlen(text);
    if (n >= detail_size) n = detail_size - 1;
    std::memcpy(detail, text, n);
    detail[n] = '\0';
}

int fail(Message message, char *detail, std::size_t detail_size, const char *why) {
    t_last_error = message;
    set_detail(detail, detail_size, why != nullptr ? why : message.text);
    return -1;
}

// Plain ASCII ranges rather than isalpha: the answer does not depend on the locale, and bytes
// above 0x7f are refused whether char is signed or not.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label_name(const char *name) {
    // An empty name fails here, since its NUL is neither a letter nor '_'. That matters for the
    // loop below, which starts at name + 1 and would otherwise begin past the terminator.
    if (name == nullptr || !(is_letter(name[0]) || name[0] == '_')) return false;
    for (const char *p = name + 1; *p != '\0'; ++p)
        if (!(is_letter(*p) || is_digit(*p) || *p == '_')) return false;
    return std::strcmp(name, "__name__") != 0;
}

// The grouping names: the label-name rule, not "job" (the job is its own
// argument), each at most once. The gateway would keep the last of two.
bool grouping_names_ok(const mexpo_label_t *grouping, std::size_t count) {
    // Must come before the null test: a count of 0 is valid with any pointer, and the pointer is
    // then not read.
    if (count == 0) return true;
    if (grouping == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const char *name = grouping[i].name;
        if (!is_label_name(name) || std::strcmp(name, "job") == 0) return false;
        // Compares with the earlier names only, and those have already passed is_label_name, so
        // strcmp gets no null pointer. The comparison is by exact bytes: "Zone" and "zone" count
        // as two names.
        for (std::size_t j = 0; j < i; ++j)
            if (std::strcmp(grouping[j].name, name) == 0) return false;
    }
    return true;
}

// A value that can stand in the URL as it is: URI-unreserved bytes only,
// and not a dot segment, which clients and servers fold away.
bool is_plain(const char *value) {
    // An empty value would leave an empty path segment in the URL, so it is sent to the encoded
    // form instead.
    if (value[0] == '\0') return false;
    if (std::strcmp(value, ".") == 0 || std::strcmp(value, "..") == 0) return false;
    // The loop's NUL test also guards strchr, which would find the terminator of its own list and
    // accept a NUL byte.
    for (const char *p = value; *p != '\0'; ++p)
        if (!(is_letter(*p) || is_digit(*p) || std::strchr("-._~", *p) != nullptr)) return false;
    return true;
}

// "/name/value", or "/name@base64/<base64url of value>" ("=" for "").
void append_pair(std::string &url, const char *name, const char *value) {
    // The URL-safe alphabet ends in '-' and '_' where standard base64 has '+' and '/'; a '/' here
    // would split the value into two path segments.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    if (value == nullptr) value = "";
    url += '/';
    url += name;
    if (is_plain(value)) {
        url += '/';
        url += value;
        return;
    }
    url += "@base64/";
    const auto *bytes = reinterpret_cast<const unsigned char *>(value);
    std::size_t n = std::strlen(value);
    // The loop below would add nothing for an empty value, so the lone '=' stands in for it and
    // keeps the segment from being empty.
    if (n == 0) {
        url += '=';
        return;
    }
    // Packs up to three bytes into 24 bits and writes them as four 6-bit digits, with '=' for the
    // digits that have no source byte. For example "a/b" (61 2f 62 hex) gives the indexes 24, 18,
    // 61, 34 and so "YS9i", while "/" alone gives "Lw==".
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned long group = static_cast<unsigned long>(bytes[i]) << 16;
        if (i + 1 < n) group |= static_cast<unsigned long>(bytes[i + 1]) << 8;
        if (i + 2 < n) group |= bytes[i + 2];
        url += alphabet[(group >> 18) & 63];
        url += alphabet[(group >> 12) & 63];
        url += i + 1 < n ? alphabet[(group >> 6) & 63] : '=';
        url += i + 2 < n ? alphabet[group & 63] : '=';
    }
}

// Keeps the start of the answer's body and drops the rest.
struct answer_body {
    // One byte more than is ever filled, so that exchange can put a NUL after a full body.
    char text[kBodyKept + 1];
    std::size_t len;
};

// libcurl may call this several times for one answer, so each call appends at len. With 1000 bytes
// kept and 100 arriving, room is 24 and only 24 are copied; later calls copy none.
std::size_t keep_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto *body = static_cast<answer_body *>(user);
    std::size_t n = size * count;
    std::size_t room = kBodyKept - body->len;
    std::size_t take = n < room ? n : room;
    std::memcpy(body->text + body->len, data, take);
    body->len += take;
    // Returning less than n would make libcurl abort the transfer, and a long refusal would then
    // be reported as "pushgateway unreachable".
    return n;  // all of it taken, as far as libcurl is concerned
}

// Whether the URL starts with http:// or https://, the scheme in any case.
bool has_http_scheme(const char *url) {
    for (const char *scheme : {"http://", "https://"}) {
        const std::size_t n = std::strlen(scheme);
        if (strncasecmp(url, scheme, n) == 0) return true;
    }
    return false;
}

// libcurl's global set-up, once per process, whichever thread comes first.
CURLcode curl_ready() {
    // A function-local static is initialised once even when threads race for it. The code is kept
    // whatever it is, so a failed set-up is not tried again and every later call gets the same
    // failure.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// One request: PUT or POST with the text as body, or DELETE (text null).
int exchange(const char *gateway_url, const std::string &path, const char *method,
             const char *text, std::size_t len, long timeout_ms, char *detail,
             std::size_t detail_size) {
    if (gateway_url == nullptr || gateway_url[0] == '\0')
        return fail(msg::kUnreachable, detail, detail_size, "no gateway URL given");
    // libcurl would take a URL without a scheme for an http one.
    if (!has_http_scheme(gateway_url))
        return fail(msg::kUnreachable, detail, detail_size, "the gateway URL is not an http:// or https:// URL");
    std::size_t base_len = std::strlen(gateway_url);
    while (base_len > 0 && gateway_url[base_len - 1] == '/') --base_len;
    std::string url(gateway_url, base_len);
    url += path;
    if (curl_ready() != CURLE_OK)
        return fail(msg::kUnreachable, detail, detail_size, "libcurl could not be set up");

    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return fail(msg::kUnreachable, detail, detail_size, "libcurl could not make a handle");
    char error_text[CURL_ERROR_SIZE];
    error_text[0] = '\0';
    answer_body body;
    body.len = 0;
    struct curl_slist *headers = nullptr;
    struct curl_slist *more = curl_slist_append(headers, "Content-Type: " MEXPO_CONTENT_TYPE);
    if (more != nullptr) {
        headers = more;
        // No "Expect: 100-continue" wait before a large body.
        more = curl_slist_append(headers, "Expect:");
    }
    CURLcode rc = more == nullptr ? CURLE_OUT_OF_MEMORY : CURLE_OK;
    if (more != nullptr) headers = more;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for name look-up timeouts
    set(CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, "mexpo-push/" MEXPO_VERSION_STRING);
    set(CURLOPT_WRITEFUNCTION, keep_body);
    set(CURLOPT_WRITEDATA, static_cast<void *>(&body));
    set(CURLOPT_CUSTOMREQUEST, method);
    if (text != nullptr) {
        set(CURLOPT_HTTPHEADER, headers);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        set(CURLOPT_POSTFIELDS, text);
    }
    if (rc == CURLE_OK) rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK)
        return fail(msg::kUnreachable, detail, detail_size,
                    error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
    if (status < 200 || status > 299) {
        while (body.len > 0 && (body.text[body.len - 1] == '\n' || body.text[body.len - 1] == '\r'))
            --body.len;
        body.text[body.len] = '\0';
        char answer[kBodyKept + 32];
        std::snprintf(answer, sizeof answer, "HTTP %ld: %s", status, body.text);
        return fail(msg::kRefused, detail, detail_size, answer);
    }
    set_detail(detail, detail_size, "");
    return 0;
}

// "/metrics/job/<job>{/<name>/<value>}"
std::string group_path(const char *job, const mexpo_label_t *grouping, std::size_t count) {
    // Names are appended unescaped, so grouping_names_ok must have passed first. Job "nightly"
    // with zone="a/b" gives "/metrics/job/nightly/zone@base64/YS9i".
    std::string path = "/metrics";
    append_pair(path, "job", job);
    for (std::size_t i = 0; i < count; ++i) append_pair(path, grouping[i].name, grouping[i].value);
    return path;
}

// Shared body of both exported calls. The checks keep the order the header promises, so with
// several bad arguments the first one listed there decides the message. A delete ignores buffer
// and method and leaves text null, which tells exchange to send no body.
int push_or_delete(const mexpo_buffer_t *buffer, bool is_delete, const char *gateway_url,
                   const char *job, const mexpo_label_t *grouping, std::size_t grouping_count,
                   mexpo_push_method_t method, long timeout_ms, char *detail,
                   std::size_t detail_size) noexcept {
    if (!is_delete) {
        if (buffer == nullptr) return fail(msg::kNullBuffer, detail, detail_size, nullptr);
        if (!mexpo::buffer_is_text_format(buffer))
            return fail(msg::kTextFormat, detail, detail_size, nullptr);
    }
    if (job == nullptr || job[0] == '\0') return fail(msg::kInvalidJob, detail, detail_size, nullptr);
    if (!grouping_names_ok(grouping, grouping_count))
        return fail(msg::kInvalidLabelName, detail, detail_size, nullptr);
    const char *text = nullptr;
    std::size_t len = 0;
    if (!is_delete) {
        text = mexpo_buffer_data(buffer);
        len = mexpo_buffer_len(buffer);
        if (mexpo::text_has_timestamp(text, len))
            return fail(msg::kTimestamps, detail, detail_size, nullptr);
    }
    try {
        // Any method value other than MEXPO_PUSH_ADD is sent as PUT. group_path is called inside
        // the try because it allocates as well.
        return exchange(gateway_url, group_path(job, grouping, grouping_count),
                        is_delete ? "DELETE" : method == MEXPO_PUSH_ADD ? "POST" : "PUT", text, len,
                        timeout_ms, detail, detail_size);
    } catch (...) {  // std::bad_alloc from the URL
        // fail only stores a pointer and copies into the caller's memory, so it works even when no
        // memory is left.
        return fail(msg::kUnreachable, detail, detail_size, "out of memory");
    }
}

}  // namespace

extern "C" {

MEXPO_API int mexpo_push(const mexpo_buffer_t *buffer, const char *gateway_url, const char *job,
                         const mexpo_label_t *grouping, size_t grouping_count,
                         mexpo_push_method_t method, long timeout_ms, char *detail,
                         size_t detail_size) {
    return push_or_delete(buffer, false, gateway_url, job, grouping, grouping_count, method,
                          timeout_ms, detail, detail_size);
}

MEXPO_API int mexpo_push_delete(const char *gateway_url, const char *job,
                                const mexpo_label_t *grouping, size_t grouping_count,
                                long timeout_ms, char *detail, size_t detail_size) {
    return push_or_delete(nullptr, true, gateway_url, job, grouping, grouping_count,
                          MEXPO_PUSH_REPLACE, timeout_ms, detail, detail_size);
}

MEXPO_API const char *mexpo_push_last_error(void) { return t_last_error.text; }

MEXPO_API mexpo_error_t mexpo_push_last_error_code(void) { return t_last_error.code; }

}  // extern "C"
