// The parts of a request and the web configuration that libmexpo-http reads
// itself, case by case; and basic auth against bcrypt hashes made here.
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cmath>
#include <string>

#include "auth.h"
#include "request.h"
#include "web_config.h"

namespace {

using namespace mexpo::http;

// The rows pin how target_is_path reads a raw request target against a configured path. A query or
// fragment is cut off, an absolute http or https form loses its scheme and host, and "%6d" (0x6d
// is 'm') counts as the letter it stands for, with hex digits in either case. An escape of a NUL
// or of '/' makes the target differ, as does one cut short, and dot segments are compared as they
// stand.
TEST(HttpRequest, TargetIsPathAsSent) {
    struct row {
        const char *target;
        bool metrics;
    };
    const row rows[] = {
        {"/metrics", true},
        {"/metrics?format=text", true},
        {"/metrics#x", true},
        {"/%6detrics", true},          // an unreserved character's escape is that character
        {"/%6Detrics", true},
        {"/metrics%00junk", false},    // libmicrohttpd would cut this to /metrics
        {"/metrics%00", false},
        {"/metrics%2", false},
        {"/metrics%", false},
        {"%2Fmetrics", false},         // an escaped '/' is no '/'
        {"/metrics%2F", false},
        {"/metrics/", false},
        {"/x/../metrics", false},      // nothing folded
        {"/./metrics", false},
        {"/metrics/..", false},
        {"/metricsx", false},
        {"/METRICS", false},
        {"/metric", false},
        {"", false},
        {"*", false},
        {"metrics", false},
        {"http://127.0.0.1:9100/metrics", true},  // absolute form
        {"HTTPS://h/metrics?x=1", true},
        {"http://h", false},
        {"http://h/other", false},
        {"//metrics", false},
    };
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the streamed
    // target tells which row it was.
    for (const row &r : rows) EXPECT_EQ(target_is_path(r.target, "/metrics"), r.metrics) << r.target;
    // The punctuation '-', '.', '_' and '~' belongs to the unreserved characters, so a path
    // holding it matches itself unescaped.
    EXPECT_TRUE(target_is_path("/a/b-c.d_e~f", "/a/b-c.d_e~f"));
    // 0x62 is 'b', so the escape and the plain letter are the same path.
    EXPECT_TRUE(target_is_path("/a/%62", "/a/b"));
    // "%2F" would decode to '/', but '/' is reserved: decoding it would make one segment look like
    // two, so the target stays different.
    EXPECT_FALSE(target_is_path("/a%2Fb", "/a/b"));
}

// valid_path judges the path an operator configures, not one a client sends. It must begin with
// '/' and hold printable ASCII without space, '?', '#' or '%'. A '?' or '#' in it could not match,
// since target_is_path ends the path there.
TEST(HttpRequest, ValidPaths) {
    for (const char *good : {"/", "/metrics", "/a/b:c", "/x-y_z.~"}) EXPECT_TRUE(valid_path(good)) << good;
    // The last three rows are DEL, a two-byte UTF-8 letter and a tab: the bounds of printable
    // ASCII from above and below.
    for (const char *bad : {"", "metrics", "/a b", "/a?b", "/a#b", "/a%20", "/\x7f", "/\xc3\xa9", "/a\tb"})
        EXPECT_FALSE(valid_path(bad)) << bad;
}

// Two outcomes must stay apart here: none means that no format parameter was given, so the Accept
// header decides, while invalid means that one was given with an unusable value, which the server
// answers with 400.
TEST(HttpRequest, FormatInQuery) {
    struct row {
        const char *target;
        query_format format;
    };
    // The name must match whole, so "formats=text" is none. The value is unescaped before it is
    // compared ("te%78t" is "text", 0x78 being 'x') and is case-sensitive. With the parameter
    // given twice the first one counts, and whatever follows '#' is no longer query.
    const row rows[] = {
        {"/metrics", query_format::none},
        {"/metrics?", query_format::none},
        {"/metrics?x=1", query_format::none},
        {"/metrics?formats=text", query_format::none},
        {"/metrics?format=text", query_format::text},
        {"/metrics?format=openmetrics", query_format::openmetrics},
        {"/metrics?format=protobuf", query_format::protobuf},
        {"/metrics?x=1&format=text", query_format::text},
        {"/metrics?format=text&x=1", query_format::text},
        {"/metrics?format=text&format=protobuf", query_format::text},  // the first
        {"/metrics?format=te%78t", query_format::text},
        {"/metrics?format=text#frag", query_format::text},
        {"/metrics?format=", query_format::invalid},
        {"/metrics?format=TEXT", query_format::invalid},
        {"/metrics?format=json", query_format::invalid},
        {"/metrics?format=text%00", query_format::invalid},  // libmicrohttpd would read "text"
        {"/metrics?format=text+", query_format::invalid},
        {"/metrics?format=text ", query_format::invalid},
        {"/metrics?format=openmetricsopenmetrics", query_format::invalid},
        {"/metrics#?format=text", query_format::none},
    };
    for (const row &r : rows) EXPECT_EQ(format_in_query(r.target), r.format) << r.target;
}

// A coding is accepted when its q value is above zero, so "q=0.001" passes while "q=0", "q=0.000"
// and "q=0." do not. An entry that names gzip outweighs '*': "gzip;q=0.000, *" stays refused
// although the wildcard alone would allow it. A missing header means no gzip.
TEST(HttpRequest, AcceptsGzip) {
    struct row {
        const char *header;
        bool gzip;
    };
    const row rows[] = {
        {nullptr, false},        {"", false},
        {"gzip", true},          {"GZip", true},
        {"deflate, gzip;q=0.5", true},
        {"gzip ; q=0.001", true},
        {"x-gzip", true},        {"*", true},
        {"br;q=1, *;q=0.1", true},
        {"gzip;q=0", false},     {"gzip;q=0.000, *", false},
        {"*;q=0", false},        {"identity", false},
        {"br, deflate", false},  {"gzipx", false},
        {"gzip;Q=0", false},     {"gzip;q=0.", false},
    };
    // Streaming a null const char pointer is undefined, so the row without a header is named by
    // hand.
    for (const row &r : rows) EXPECT_EQ(accepts_gzip(r.header), r.gzip) << (r.header ? r.header : "NULL");
}

// basic_credentials takes the header's value, checks the scheme without regard to case, skips
// blanks around the token, decodes it as base64 and splits at the first ':'. Either side may be
// empty, but the ':' must be there.
TEST(HttpRequest, BasicCredentials) {
    struct row {
        const char *header;
        bool ok;
        const char *user, *password;
    };
    // An example of the leftover bits: "cHc" holds 18 bits, of which 16 make "pw". The last two
    // come from 'c' (28, binary 011100) and are zero. In "cHd" they come from 'd' (29, binary
    // 011101) and are 01, so the text is not what an encoder would write and is refused.
    const row rows[] = {
        {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
        {"basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
        {"BASIC \t YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
        {"Basic YWxpY2U6", true, "alice", ""},
        {"Basic OnB3", true, "", "pw"},
        {"Basic YWxpY2U6cGE6c3M=", true, "alice", "pa:ss"},  // the first ':' splits
        {"Basic YWxpY2U6cHc=", true, "alice", "pw"},
        {"Basic YWxpY2U6cHc", true, "alice", "pw"},          // padding may be left out
        {"Basic w6lsw6g6w6k=", true, "\xc3\xa9l\xc3\xa8", "\xc3\xa9"},
        {"Basic YWxpY2U6cHd=", false, "", ""},               // bits left over that are not zero
        {"Basic YWxpY2U6cHc==", false, "", ""},
        {"Basic YWxpY2U=", false, "", ""},                   // no ':'
        {"Basic YWxpY2U6AHB3", false, "", ""},               // a NUL in the password
        {"Basic YWxp Y2U6", false, "", ""},
        {"Basic Y", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
        {"BasicYWxpY2U6c2VjcmV0", false, "", ""},
        {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
        {"Basic YWxpY2U6c2VjcmV0!", false, "", ""},
        {"Basic =", false, "", ""},
    };
    for (const row &r : rows) {
        // Both strings start with a text that no row expects, so a success that forgot to set an
        // empty user or password would show up.
        std::string user = "unchanged", password = "unchanged";
        EXPECT_EQ(basic_credentials(r.header, user, password), r.ok) << r.header;
        // What the outputs hold after a refusal is not part of the contract tested here, so they
        // are compared on success alone.
        if (r.ok) {
            EXPECT_EQ(user, r.user) << r.header;
            EXPECT_EQ(password, r.password) << r.header;
        }
    }
}

// timeout_seconds has one answer for a missing, malformed or out-of-range header: 0, which stands
// for no timeout. Thus a caller needs no separate error path.
TEST(HttpRequest, TimeoutSeconds) {
    struct row {
        const char *header;
        double seconds;
    };
    // Blanks around the number are allowed, a sign is not, not even '+'. The whole text must be a
    // number, so "1.5s", "1,5" and "1e" give 0 instead of the part that could be read. "1e400"
    // overflows a double and "1e-400" underflows, and both give 0 too.
    const row rows[] = {
        {nullptr, 0}, {"", 0},       {"10", 10},     {"0.5", 0.5},  {" 2 ", 2},     {"1.5e1", 15},
        {".5", 0.5},  {"5.", 5},     {"2E-1", 0.2},  {"0", 0},      {"-1", 0},      {"+1", 0},
        {"abc", 0},   {"1,5", 0},    {"1.5s", 0},    {"1e", 0},     {"1e400", 0},   {"1e-400", 0},
        {"nan", 0},   {"inf", 0},    {"3 4", 0},
    };
    // The tolerance covers decimal fractions such as 0.2. A NaN or an infinity let through would
    // still fail, as neither lies within 1e-12 of 0.
    for (const row &r : rows)
        EXPECT_NEAR(timeout_seconds(r.header), r.seconds, 1e-12) << (r.header ? r.header : "NULL");
}

// parse_listen takes numeric addresses, with IPv6 in brackets because "::1:9100" could not be told
// from a longer address. The port needs plain digits from 0 to 65535; port 0 is valid and leaves
// the choice to the system.
TEST(HttpRequest, ListenAddresses) {
    struct row {
        const char *text;
        bool ok;
        int family;
        bool any;
        unsigned port;
    };
    const row rows[] = {
        {"127.0.0.1:9100", true, AF_INET, false, 9100},
        {"0.0.0.0:0", true, AF_INET, false, 0},
        {"[::1]:9100", true, AF_INET6, false, 9100},
        {"[::]:65535", true, AF_INET6, false, 65535},
        {":9100", true, AF_INET6, true, 9100},
        {nullptr, false, 0, false, 0},
        {"", false, 0, false, 0},
        {"9100", false, 0, false, 0},
        {"::1:9100", false, 0, false, 0},
        {"[::1]", false, 0, false, 0},
        {"[::1]9100", false, 0, false, 0},
        {"[]:9100", false, 0, false, 0},
        {"[127.0.0.1]:9100", false, 0, false, 0},
        {"127.0.0.1:", false, 0, false, 0},
        {"127.0.0.1:65536", false, 0, false, 0},
        {"127.0.0.1:123456", false, 0, false, 0},
        {"127.0.0.1:+80", false, 0, false, 0},
        {"127.0.0.1:-1", false, 0, false, 0},
        {"localhost:9100", false, 0, false, 0},
        {"[fe80::1%lo]:x", false, 0, false, 0},
    };
    for (const row &r : rows) {
        listen_address a{};
        // An ASSERT, because the checks below would read an address that was not filled in if the
        // verdict were wrong.
        ASSERT_EQ(parse_listen(r.text, a), r.ok) << (r.text ? r.text : "NULL");
        if (!r.ok) continue;
        EXPECT_EQ(a.address.ss_family, r.family) << r.text;
        EXPECT_EQ(a.any, r.any) << r.text;
        // The port sits in a struct chosen by family and is in network byte order, hence the two
        // casts and ntohs.
        unsigned port = ntohs(r.family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&a.address)->sin6_port
                                                   : reinterpret_cast<const sockaddr_in *>(&a.address)->sin_port);
        EXPECT_EQ(port, r.port) << r.text;
    }
}

// The 60 characters of a bcrypt hash: "$2y$10$" gives variant and cost, then come 22 characters of
// salt and 31 of digest. The tests using it check its form and where it is shown, and none
// verifies a password against it.
const char kHash[] = "$2y$10$abcdefghijklmnopqrstuu5Hs3aqRdb0ZVLgHQ7p0drCQ9eFhu3y2";

// One web_config goes through parse after parse on purpose: what an earlier file set must not
// linger when a later one leaves it out.
TEST(HttpWebConfig, AcceptedFiles) {
    web_config c;
    std::string detail;
    // The second argument is put before relative file names and so ends in '/'. An empty file is
    // valid and turns on neither TLS nor users.
    ASSERT_TRUE(parse_web_config("", "/etc/x/", c, detail)) << detail;
    EXPECT_FALSE(c.tls);
    EXPECT_TRUE(c.users.empty());
    ASSERT_TRUE(parse_web_config("# only a comment\n", "", c, detail)) << detail;
    ASSERT_TRUE(parse_web_config("tls_server_config:\nbasic_auth_users: ~\n", "", c, detail)) << detail;
    EXPECT_FALSE(c.tls);

    // The file mixes plain, single-quoted and double-quoted scalars, and relative and absolute
    // names, so that one parse covers these forms together.
    const std::string full = std::string("tls_server_config:\n"
                                         "  cert_file: server.crt\n"
                                         "  key_file: \"/abs/server.key\"\n"
                                         "  client_auth_type: RequireAndVerifyClientCert\n"
                                         "  client_ca_file: 'ca.crt'\n"
                                         "  min_version: TLS13\n"
                                         "basic_auth_users:\n"
                                         "  alice: ") + kHash + "\n  \"bob\": '" + kHash + "'\n";
    ASSERT_TRUE(parse_web_config(full, "/etc/x/", c, detail)) << detail;
    EXPECT_TRUE(c.tls);
    // A relative name gets the directory in front, "/etc/x/" + "server.crt", while the absolute
    // key_file in the next check is kept as written.
    EXPECT_EQ(c.cert_file, "/etc/x/server.crt");
    EXPECT_EQ(c.key_file, "/abs/server.key");
    EXPECT_EQ(c.client_ca_file, "/etc/x/ca.crt");
    EXPECT_EQ(c.auth, client_auth::require_and_verify);
    EXPECT_EQ(c.min_version, tls_version::tls13);
    // The size is asserted first, since indexing a shorter vector would be undefined. Users keep
    // the order of the file.
    ASSERT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users[0].first, "alice");
    EXPECT_EQ(c.users[1].first, "bob");
    EXPECT_EQ(c.users[1].second, kHash);

    ASSERT_TRUE(parse_web_config("tls_server_config: {cert_file: a, key_file: b, client_auth_type: "
                                 "VerifyClientCertIfGiven, client_ca_file: c}\n",
                                 "", c, detail))
        << detail;
    EXPECT_EQ(c.auth, client_auth::verify_if_given);
    // The file before this one set TLS13. Getting tls12 here shows both the default and that the
    // parse began from a clean configuration.
    EXPECT_EQ(c.min_version, tls_version::tls12);
    EXPECT_EQ(c.cert_file, "a");
}

// Each row breaks one rule, and its detail is matched as a part, so wording around it may change.
// Where a line number is expected it is that of the offending entry, counted from 1.
TEST(HttpWebConfig, RefusedFilesSayWhereAndNeverShowAHash) {
    const std::string h = kHash;
    struct row {
        std::string text;
        const char *detail;  // a part of the detail
    };
    // The hash rows start from a good hash and spoil one property: length 59 or 61 instead of 60,
    // prefix "$1$", cost 03 or 32 just outside bcrypt's 04 to 31, or a '!' that its alphabet
    // lacks. substr(6) begins at the '$' after the cost, so the length stays right. User names
    // with ':' are refused because basic_credentials splits at the first one.
    const row rows[] = {
        {"tls_server_config: [1, 2]\n", "line 1: tls_server_config must be a mapping"},
        {"just text\n", "line 1: the file must be a mapping"},
        {"- a\n- b\n", "line 1: the file must be a mapping"},
        {"tls_server_config:\n  cert_file: a\n", "key_file is missing"},
        {"tls_server_config:\n  key_file: a\n", "cert_file is missing"},
        {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n", "cert_file and key_file are missing"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
         "needs client_ca_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAnyClientCert\n",
         "line 4: tls_server_config: client_auth_type RequireAnyClientCert is not supported"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Sometimes\n",
         "line 4: tls_server_config: client_auth_type is not one of"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS11\n", "line 4: tls_server_config: min_version TLS11 is not served"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n", "min_version is not one of TLS12, TLS13"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  max_version: TLS13\n", "line 4: tls_server_config: \"max_version\" is not supported"},
        {"tls_server_config:\n  cert_fil: a\n", "line 2: tls_server_config: \"cert_fil\" is not a known key"},
        {"tls_server_config:\n  cert_file: [a]\n", "line 2: tls_server_config: cert_file must be a text"},
        {"tls_server_config:\n  cert_file: a\n  cert_file: b\n", "line 3: tls_server_config: \"cert_file\" is given twice"},
        {"tls: 1\n", "line 1: \"tls\" is not a known key"},
        {"http_server_config:\n  http2: true\n", "http_server_config is not supported"},
        {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping"},
        {"basic_auth_users:\n  alice:\n", "line 2: basic_auth_users: user \"alice\": the value must be a bcrypt hash"},
        {"basic_auth_users:\n  alice: secret\n", "line 2: basic_auth_users: user \"alice\": not a bcrypt hash"},
        {"basic_auth_users:\n  alice: " + h.substr(0, 59) + "\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: " + h + "x\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: $1$" + h.substr(3) + "\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: $2y$03" + h.substr(6) + "\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: $2y$32" + h.substr(6) + "\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: " + h.substr(0, 20) + "!" + h.substr(21) + "\n", "not a bcrypt hash"},
        {"basic_auth_users:\n  alice: {a: b}\n", "the value must be a bcrypt hash"},
        {"basic_auth_users:\n  al:ice: " + h + "\n", "a user name must be a text without ':'"},
        {"basic_auth_users:\n  \"\": " + h + "\n", "a user name must be a text without ':'"},
        {"basic_auth_users:\n  alice: " + h + "\n  alice: " + h + "\n", "line 3: basic_auth_users: \"alice\" is given twice"},
        // A hash put where a key or a user name goes stays out of the detail.
        {"basic_auth_users:\n  " + h + ": x\n", "user on this line: not a bcrypt hash"},
        {h + ": 1\n", "line 1: a key is not a known key"},
        {"basic_auth_users:\n  alice: &a " + h + "\n  bob: *a\n", "line 3: aliases are not supported"},
        {"basic_auth_users:\n  alice: '" + h + "\n", "not YAML: "},
        {"a: 1\n---\nb: 2\n", "line 2: more than one YAML document"},
        {"\t- x\n", "not YAML: "},
        {std::string(100, '[') + std::string(100, ']') + "\n", "nested too deeply"},
    };
    for (const row &r : rows) {
        // Fresh objects per row, so that a detail left from the row before cannot satisfy the
        // search.
        web_config c;
        std::string detail;
        EXPECT_FALSE(parse_web_config(r.text, "", c, detail)) << r.text;
        EXPECT_NE(detail.find(r.detail), std::string::npos) << r.text << " gave: " << detail;
        // A bcrypt hash begins with '$', and no message needs that character otherwise. Its
        // absence is therefore a simple test that no hash was quoted from its start.
        EXPECT_EQ(detail.find('$'), std::string::npos) << r.text << " gave: " << detail;
    }
}

TEST(HttpWebConfig, BcryptForms) {
    EXPECT_TRUE(is_bcrypt_hash(kHash));
    std::string h = kHash;
    // Index 2 is the variant letter in "$2y$". All three letters name the same algorithm to the
    // checker.
    for (char variant : {'a', 'b', 'y'}) {
        h[2] = variant;
        EXPECT_TRUE(is_bcrypt_hash(h));
    }
    h[2] = 'x';
    EXPECT_FALSE(is_bcrypt_hash(h));
}

// A bcrypt hash of password at cost 4, made by libcrypt itself.
std::string make_hash(const char *password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 4 is bcrypt's lowest and keeps the tests quick. A null pointer with length 0 lets
    // libcrypt draw the random bytes for the salt itself.
    EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_r needs this zeroed before its first use and writes its result into it, so the pointer
    // it returns is good no longer than data.
    crypt_data data{};
    const char *hash = crypt_r(password, salt, &data);
    EXPECT_NE(hash, nullptr);
    // The conversion to std::string copies the hash before data goes out of scope.
    return hash;
}

// Besides wrong passwords the cases try another user's password, one character less or more, a
// name in other case, an unknown user and an empty pair. Running them again shows that remembering
// a good pair does not let a similar one through.
TEST(HttpBasicAuth, ChecksUsersAndPasswords) {
    basic_auth auth({{"alice", make_hash("right")}, {"bob", make_hash("other")}});
    ASSERT_TRUE(auth.ready());
    for (int round = 0; round < 2; ++round) {  // the second from the cache of good pairs
        EXPECT_TRUE(auth.allows("alice", "right"));
        EXPECT_TRUE(auth.allows("bob", "other"));
        EXPECT_FALSE(auth.allows("alice", "other"));
        EXPECT_FALSE(auth.allows("bob", "right"));
        EXPECT_FALSE(auth.allows("alice", "righ"));
        EXPECT_FALSE(auth.allows("alice", "right "));
        EXPECT_FALSE(auth.allows("alice", ""));
        EXPECT_FALSE(auth.allows("Alice", "right"));
        EXPECT_FALSE(auth.allows("carol", "right"));
        EXPECT_FALSE(auth.allows("", ""));
    }
    // This overload takes the Authorization header as received, then the client address and the
    // time, and has to decode before it checks.
    EXPECT_TRUE(auth.allows("Basic YWxpY2U6cmlnaHQ=", {}, 0));  // alice:right
    EXPECT_FALSE(auth.allows("Basic YWxpY2U6d3Jvbmc=", {}, 0));  // alice:wrong
    // The cast gives the null pointer the type of a header, so this is the request that sent no
    // Authorization at all.
    EXPECT_FALSE(auth.allows(static_cast<const char *>(nullptr), {}, 0));
    EXPECT_FALSE(auth.allows("Digest x", {}, 0));
}

// bcrypt rounds per client address: a burst, then a few a second; a pair
// that passed before is never held back, and other addresses have budgets
// of their own.
TEST(HttpBasicAuth, BudgetOfBcryptRoundsPerAddress) {
    basic_auth auth({{"alice", make_hash("right")}});
    const std::string attacker("\x7f\x00\x00\x01", 4), other("\x7f\x00\x00\x02", 4);
    // One second in nanoseconds, the unit of the time argument. Passing the time in lets the test
    // move the clock without sleeping.
    const int64_t s = 1000000000;
    EXPECT_TRUE(auth.allows("alice", "right", other, 0));  // remembered from here on
    // All at time 0, so nothing refills between the calls and the burst is used up to its last
    // round.
    for (int i = 0; i < static_cast<int>(basic_auth::kBurst); ++i) EXPECT_FALSE(auth.allows("alice", "w", attacker, 0));
    // The budget is spent: the right password is refused unchecked...
    basic_auth fresh({{"alice", make_hash("right")}});
    for (int i = 0; i < static_cast<int>(basic_auth::kBurst); ++i) EXPECT_FALSE(fresh.allows("alice", "w", attacker, 0));
    // fresh has not seen this pair succeed, so it would need a bcrypt round, and none is left at
    // time 0.
    EXPECT_FALSE(fresh.allows("alice", "right", attacker, 0));
    EXPECT_FALSE(fresh.allows("carol", "right", attacker, s / 4));  // unknown users spend it too
    // ...until it refills (kPerSecond a second), while other addresses have their own.
    EXPECT_TRUE(fresh.allows("alice", "right", other, s / 4));
    // By now time has brought back a round for this address, and the right password is checked
    // again and passes.
    EXPECT_TRUE(fresh.allows("alice", "right", attacker, s / 2 + 1));
    // A remembered pair needs no bcrypt round: it passes whatever the budget.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(auth.allows("alice", "right", attacker, 0));
    // Still time 0: a wrong password needs a round, and the remembered passes above have not given
    // any back.
    EXPECT_FALSE(auth.allows("alice", "w", attacker, 0));
}

// same_text compares whole strings by length and bytes. The last case differs after a NUL, where a
// comparison of C strings would already have stopped and called them equal.
TEST(HttpBasicAuth, SameText) {
    EXPECT_TRUE(same_text("", ""));
    EXPECT_TRUE(same_text("abc", "abc"));
    EXPECT_FALSE(same_text("abc", "abd"));
    EXPECT_FALSE(same_text("abc", "ab"));
    EXPECT_FALSE(same_text(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
