// Shared test helpers: allocation-failure injection, buffer snapshots, and
// protobuf buffers read back by tests/protobuf/read_delimited.py.
#ifndef MEXPO_TESTS_SUPPORT_H
#define MEXPO_TESTS_SUPPORT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mexpo.h"

namespace testsupport {

// While armed, every allocation of the library (its C-heap calls and every
// operator new, the JSON reader's included) is counted, and the one with
// number `fail_at` (1-based) fails. fail_at 0 only counts.
void arm_allocation_failure(long fail_at);
// Stops counting and failing; returns the number of allocations seen.
long disarm_allocation_failure();

// Counts the allocations `call` makes.
long count_allocations(const std::function<void()> &call);

struct BufferDeleter {
    void operator()(mexpo_buffer_t *b) const { mexpo_buffer_free(b); }
};
using Buffer = std::unique_ptr<mexpo_buffer_t, BufferDeleter>;
Buffer make_buffer(std::size_t capacity = 0);

// Appends n bytes, all or nothing, through the buffer's reserve and commit
// (the way every line writer appends); a null source or n of 0 appends
// nothing. Returns 0, or -1 with the message stored as a failed call would.
int append(mexpo_buffer_t *b, const char *bytes, std::size_t n);
int append_char(mexpo_buffer_t *b, char c);
int append_str(mexpo_buffer_t *b, const char *text);

inline std::string text(const mexpo_buffer_t *b) {
    return std::string(mexpo_buffer_data(b), mexpo_buffer_len(b));
}

// One call and what it must do, for tables of cases: run on a buffer that
// already holds a line, it appends exactly `expected`, or (refused) fails
// with the message `expected` in both message slots and leaves the buffer
// as it was.
struct CallCase {
    std::string what;  // shown when the case fails
    std::function<int(mexpo_buffer_t *)> call;
    std::string expected;
    bool refused = false;
};
void check_call(const CallCase &c);

// What the protobuf reader said when it refused a buffer: its whole stderr
// (the buffer, the message's index and byte offset, the reason).
struct ProtobufRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The families of one buffer of delimited MetricFamily messages, as the
// reader (python3-protobuf, strict framing, no unknown fields) prints them:
// one line of protobuf text format per family, each ending in "\n", e.g.
//   name: "up" type: GAUGE metric { gauge { value: 1.0 } }
// (doubles in Python's shortest form: 1.0, 0.1, 1e+300, nan, -inf).
// Throws ProtobufRefused when the reader refuses the bytes, and
// std::runtime_error when it cannot be run. Spawns a Python process: not
// for use while allocation failure is armed.
std::string decode_protobuf(const char *data, std::size_t len);
inline std::string decode_protobuf(const mexpo_buffer_t *b) {
    return decode_protobuf(mexpo_buffer_data(b), mexpo_buffer_len(b));
}
// Many buffers checked in one run of the reader (files buffer-000000,
// buffer-000001, ... in the order given, in a temporary directory); returns
// the number of families in all of them. Throws ProtobufRefused naming the
// first bad buffer's file.
long decode_protobuf_batch(const std::vector<std::string> &buffers);

}  // namespace testsupport

#endif
