// Basic auth against the users of a web configuration: bcrypt hashes
// checked with crypt_r, compared in constant time, and a small cache of the
// pairs that passed (as keyed hashes, never the passwords), so that a
// scraper's every scrape does not cost a bcrypt round.
#ifndef MEXPO_HTTP_AUTH_H
#define MEXPO_HTTP_AUTH_H

#include <array>
#include <cstddef>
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

    // Whether an Authorization header value names a user with its password.
    // Any number of threads at once.
    bool allows(const char *authorization);

    // The same for a user and password already decoded.
    bool allows(const std::string &user, const std::string &password);

private:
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
};

}  // namespace mexpo::http

#endif
