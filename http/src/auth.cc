/*
 * Decides whether a request's credentials belong to a configured user. The header form of allows
 * decodes the pair; the other form looks up the name, asks the cache, takes a round from the
 * client's budget and only then runs bcrypt, storing a pair that passed. The cache and the budgets
 * have separate mutexes, and neither is held during a bcrypt round, so a slow check does not block
 * other threads' lookups.
 */
#include "auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <memory>

#include "request.h"

namespace mexpo::http {

namespace {

// explicit_bzero, because a compiler may drop a plain memset of memory that is not read again.
void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }
void wipe(std::string &s) {
    if (!s.empty()) wipe(&s[0], s.size());
}

// crypt_r's output for password under a stored hash, compared with the hash
// in constant time. A password crypt_r cannot take (it fails, "*0"/"*1")
// never matches.
bool bcrypt_matches(const std::string &password, const std::string &hash) {
    // crypt_data is a large structure, so it goes on the heap and not on a serving thread's stack.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    // The stored hash is also the setting: crypt_r takes the variant, cost and salt from its
    // start, so the right password reproduces the whole text.
    const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool match = out != nullptr && out[0] != '*' && same_text(out, hash);
    // out points into data, so the comparison must be finished before this.
    wipe(data.get(), sizeof *data);
    return match;
}

}  // namespace

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR, without leaving at the first one, so the time does not
    // tell how many leading bytes agree.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

basic_auth::basic_auth(std::vector<std::pair<std::string, std::string>> users) : users_(std::move(users)) {
    // Without users or a random key ready_ stays false, and allows then refuses everyone.
    ready_ = !users_.empty() && gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()) == 0;
}

basic_auth::~basic_auth() {
    wipe(key_.data(), key_.size());
    for (auto &e : cache_) wipe(e.hash.data(), e.hash.size());
    for (auto &user : users_) wipe(user.second);
}

bool basic_auth::keyed_hash(const std::string &user, const std::string &password, digest &out) const {
    std::string text;
    // Reserving the full size avoids a reallocation that would leave an unwiped copy of the
    // password behind.
    text.reserve(user.size() + 1 + password.size());
    text += user;
    // The NUL keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise hash alike.
    text += '\0';
    text += password;
    bool ok = gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), text.data(), text.size(),
                               out.data()) == 0;
    wipe(text);
    return ok;
}

bool basic_auth::remembered(std::size_t user, const digest &d) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (const auto &e : cache_) {
        bool same = e.used && e.user == user &&
                    same_text(std::string_view(reinterpret_cast<const char *>(e.hash.data()), e.hash.size()),
                              std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
        found = found || same;
    }
    return found;
}

void basic_auth::remember(std::size_t user, const digest &d) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The slots are used in a ring: once all 64 are filled, the next pair replaces the oldest.
    entry &e = cache_[next_];
    next_ = (next_ + 1) % kCacheSize;
    e.user = user;
    e.hash = d;
    e.used = true;
}

bool basic_auth::spend(std::string_view client, int64_t now_ns) {
    if (client.empty()) return true;
    std::size_t size = client.size() < 16 ? client.size() : 16;
    uint64_t hash = 1469598103934665603u;  // FNV-1a
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(client[i])) * 1099511628211u;
    std::lock_guard<std::mutex> lock(budget_mutex_);
    budget &b = budgets_[hash % kBudgets];
    // An unused slot has size 0, which no client reaching this point has, so a first visit also
    // starts with a full burst.
    if (b.size != size || std::memcmp(b.address.data(), client.data(), size) != 0) {
        std::memcpy(b.address.data(), client.data(), size);
        b.size = size;
        b.tokens = kBurst;
        b.at_ns = now_ns;
    }
    // Fractions are kept: from 0 tokens, 0.25 s adds 0.5, which is still refused, and another 0.25
    // s makes 1. A time older than at_ns, possible with several threads, adds nothing and does not
    // move the clock back.
    if (now_ns > b.at_ns) {
        b.tokens += static_cast<double>(now_ns - b.at_ns) / 1e9 * kPerSecond;
        if (b.tokens > kBurst) b.tokens = kBurst;
        b.at_ns = now_ns;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

bool basic_auth::allows(const std::string &user, const std::string &password, std::string_view client,
                        int64_t now_ns) {
    if (!ready_) return false;
    // Every name is compared, whichever matches.
    std::size_t found = users_.size();
    for (std::size_t i = 0; i < users_.size(); ++i)
        if (same_text(user, users_[i].first) && found == users_.size()) found = i;
    if (found == users_.size()) {
        // An unknown user costs a bcrypt round too, so that the answer's
        // time does not tell which names exist.
        if (spend(client, now_ns)) bcrypt_matches(password, users_[0].second);
        return false;
    }
    digest d{};
    // If hashing fails, the pair is still checked with bcrypt, only never cached.
    bool hashed = keyed_hash(user, password, d);
    // The cache comes before the budget, so a remembered pair costs no token.
    if (hashed && remembered(found, d)) return true;
    if (!spend(client, now_ns)) return false;
    bool match = bcrypt_matches(password, users_[found].second);
    if (match && hashed) remember(found, d);
    wipe(d.data(), d.size());
    return match;
}

bool basic_auth::allows(const char *authorization, std::string_view client, int64_t now_ns) {
    if (authorization == nullptr) return false;
    std::string user, password;
    bool ok = basic_credentials(authorization, user, password) && allows(user, password, client, now_ns);
    wipe(password);
    return ok;
}

}  // namespace mexpo::http
