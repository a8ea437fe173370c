// Basic auth against the users of a web configuration: bcrypt hashes
// checked with crypt_r, compared in constant time, and a small cache of the
// pairs that passed (as keyed hashes, never the passwords), so that a
// scraper's every scrape does not cost a bcrypt round. bcrypt rounds run on
// the thread that serves the connection, so each client address has a
// budget of them: a burst of kBurst, then kPerSecond a second; a pair not
// in the cache from an address past its budget is refused unchecked. A
// scraper whose pair passed once is never held back by another client
// trying passwords from its address.
#ifndef MEXPO_HTTP_AUTH_H
#define MEXPO_HTTP_AUTH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mexpo::http {

// Compares two texts in time that depends on their lengths only.
bool same_text(std::string_view a, std::string_view b);

class basic_auth {
public:
    // users: names and bcrypt hashes, at least one. ready() is false when
    // the cache's key could not be drawn.
    explicit basic_auth(std::vector<std::pair<std::string, std::string>> users);
    ~basic_auth();
    basic_auth(const basic_auth &) = delete;
    basic_auth &operator=(const basic_auth &) = delete;
    bool ready() const { return ready_; }

    static constexpr double kPerSecond = 2, kBurst = 5;

    // Whether an Authorization header value names a user with its password,
    // for a request from client (the address's bytes; empty: no budget) at
    // now_ns (CLOCK_MONOTONIC). Any number of threads at once.
    bool allows(const char *authorization, std::string_view client, int64_t now_ns);

    // The same for a user and password already decoded.
    bool allows(const std::string &user, const std::string &password, std::string_view client = {},
                int64_t now_ns = 0);

private:
    // Takes one bcrypt round from the client's budget; false when spent.
    bool spend(std::string_view client, int64_t now_ns);

    using digest = std::array<unsigned char, 32>;
    bool keyed_hash(const std::string &user, const std::string &password, digest &out) const;
    bool remembered(std::size_t user, const digest &d);
    void remember(std::size_t user, const digest &d);

    std::vector<std::pair<std::string, std::string>> users_;
    std::array<unsigned char, 32> key_{};
    bool ready_ = false;
    static constexpr std::size_t kCacheSize = 64;
    struct entry {
        std::size_t user = 0;
        digest hash{};
        bool used = false;
    };
    std::mutex mutex_;
    std::array<entry, kCacheSize> cache_{};
    std::size_t next_ = 0;
    // Budgets of bcrypt rounds, one per address met lately (by a hash of it;
    // a collision starts the newcomer afresh).
    static constexpr std::size_t kBudgets = 256;
    struct budget {
        std::array<unsigned char, 16> address{};
        std::size_t size = 0;
        double tokens = 0;
        int64_t at_ns = 0;
    };
    std::mutex budget_mutex_;
    std::array<budget, kBudgets> budgets_{};
};

}  // namespace mexpo::http

#endif
