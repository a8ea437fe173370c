// A small blocking HTTP/1.1 client over loopback for the tests and the
// benchmark of libmexpo-http: one connection, raw request bytes out, one
// answer read back (Content-Length bodies, or up to the close).
#ifndef MEXPO_TESTS_HTTP_CLIENT_H
#define MEXPO_TESTS_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace mexpo_test {

// Runs HTTP exchanges over one TCP socket and hands each answer back as an http_reply. The
// constructor connects, send_all() writes bytes as they are, such as those built by request(), and
// the reading methods take their input from pending_, which fill() tops up from the socket. Bytes
// past the end of one answer stay in pending_ for the next read, so answers must be read in the
// order of their requests. Failures show in return values, not exceptions.
struct http_reply {
    int status = 0;                             // 0: no answer (closed, timed out, unreadable)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    // Keys are stored in lower case, so name must be too. A missing header and an empty one both
    // give "".
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class http_connection {
public:
    // Connects to host:port (IPv4 or IPv6 text), from source when given.
    http_connection(const char *host, unsigned port, const char *source = nullptr) {
        bool six = std::strchr(host, ':') != nullptr;
        fd_ = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        int one = 1;
        // Sends small writes at once instead of holding them back to merge with later ones, which
        // would distort timings.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage to{};
        socklen_t size;
        if (six) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, host, &a->sin6_addr);
            size = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &a->sin_addr);
            size = sizeof *a;
            if (source != nullptr) {
                sockaddr_in from{};
                // sin_port stays 0, so the kernel picks a free source port.
                from.sin_family = AF_INET;
                inet_pton(AF_INET, source, &from.sin_addr);
                if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) close_now();
            }
        }
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&to), size) != 0) close_now();
    }
    ~http_connection() { close_now(); }
    http_connection(const http_connection &) = delete;
    http_connection &operator=(const http_connection &) = delete;

    // Tells whether the constructor connected; it stays true after the server closes, which
    // closed_by_server() detects.
    bool open() const { return fd_ >= 0; }

    bool send_all(const std::string &bytes) {
        std::size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write
            // to a closed connection fail here instead of killing the process with SIGPIPE.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return fd_ >= 0;
    }

    // One answer; a HEAD answer has no body whatever its headers say.
    http_reply read_reply(bool head = false, int timeout_ms = 5000) {
        http_reply reply;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(timeout_ms)) return reply;
        std::string head_text = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        std::size_t line_end = head_text.find("\r\n");
        std::string status_line = head_text.substr(0, line_end);
        // In "HTTP/1.1 200" the code starts at index 9 and ends the 12 characters required here.
        if (status_line.compare(0, 5, "HTTP/") != 0 || status_line.size() < 12) return reply;
        int status = std::atoi(status_line.c_str() + 9);
        std::size_t p = line_end == std::string::npos ? head_text.size() : line_end + 2;
        while (p < head_text.size()) {
            std::size_t e = head_text.find("\r\n", p);
            // The last header line has no \r\n of its own, since the head was cut before the blank
            // line.
            if (e == std::string::npos) e = head_text.size();
            std::string line = head_text.substr(p, e - p);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            p = e + 2;
        }
        if (!head) {
            std::string length = reply.header("content-length");
            if (!length.empty()) {
                std::size_t want = std::strtoull(length.c_str(), nullptr, 10);
                // With a length of 5 and 8 bytes pending, the body takes 5 and the other 3 stay
                // for the next answer.
                while (pending_.size() < want)
                    if (!fill(timeout_ms)) return reply;
                reply.body = pending_.substr(0, want);
                pending_.erase(0, want);
            } else {
                while (fill(timeout_ms)) {
                }
                reply.body.swap(pending_);
            }
        }
        reply.status = status;
        return reply;
    }

    // One byte of the answer (-1 when none comes within timeout_ms).
    int read_byte(int timeout_ms = 5000) {
        if (pending_.empty() && !fill(timeout_ms)) return -1;
        // Through unsigned char, so a 0xFF byte returns 255 and not the -1 that means no byte.
        int c = static_cast<unsigned char>(pending_[0]);
        pending_.erase(0, 1);
        return c;
    }

    // Whether the server closed the connection (within timeout_ms).
    bool closed_by_server(int timeout_ms = 5000) {
        // Anything that still arrives is kept in pending_, and each arrival restarts the timeout.
        while (fill(timeout_ms)) {
        }
        return fd_ < 0 || eof_;
    }

private:
    bool fill(int timeout_ms) {
        if (fd_ < 0 || eof_) return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout leaves eof_ false, so a later call can try again; a close or a receive error
        // sets it for good.
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second call harmless, as when the destructor follows a failed connect.
        fd_ = -1;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string pending_;
};

// "GET path HTTP/1.1" with Host and the extra header lines given (each
// ending in \r\n).
inline std::string request(const std::string &method, const std::string &target, const std::string &extra = "") {
    // The last \r\n is the blank line that ends the head, so a body can be appended to the result.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace mexpo_test

#endif
