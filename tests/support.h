// Shared test helpers: allocation-failure injection and buffer snapshots.
#ifndef MEXPO_TESTS_SUPPORT_H
#define MEXPO_TESTS_SUPPORT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace testsupport

#endif
