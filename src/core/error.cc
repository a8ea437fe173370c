#include "core/error.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/buffer.h"

namespace mexpo {

namespace {

// The texts by code, filled from the one list of messages.
struct MessageTexts {
    const char *text[kErrorCodeCount] = {};
    constexpr MessageTexts() {
        text[MEXPO_OK] = "";
#define MEXPO_MESSAGE_TEXT(name, code, message) text[code] = message;
        MEXPO_MESSAGE_LIST(MEXPO_MESSAGE_TEXT)
#undef MEXPO_MESSAGE_TEXT
    }
    constexpr bool complete() const {
        for (const char *t : text) {
            if (t == nullptr) return false;
        }
        return true;
    }
};
constexpr MessageTexts kMessageTexts{};
static_assert(kMessageTexts.complete(), "every code from 0 to the last one names a message");

// One slot for the whole process; zero-filled at load, so "" until the
// first failure. The last byte always stays NUL.
char s_last_error[512];
std::atomic<mexpo_error_t> s_last_error_code{MEXPO_OK};
std::mutex s_last_error_writer;

}  // namespace

const char *message_text(mexpo_error_t code) {
    auto index = static_cast<unsigned>(code);
    return index < kErrorCodeCount ? kMessageTexts.text[index] : nullptr;
}

void set_error(const char *text, mexpo_error_t code) {
    std::lock_guard<std::mutex> lock(s_last_error_writer);
    // strncpy pads with NULs, so nothing of a longer earlier message remains.
    std::strncpy(s_last_error, text, sizeof s_last_error - 1);
    s_last_error[sizeof s_last_error - 1] = '\0';
    s_last_error_code.store(code, std::memory_order_relaxed);
}

void set_error(Status status) { set_error(status.message(), status.code()); }

const char *last_error() { return s_last_error; }

mexpo_error_t last_error_code() { return s_last_error_code.load(std::memory_order_relaxed); }

int record_failure(mexpo_buffer_t *buffer, Status status) {
    set_error(status);
    if (buffer != nullptr) {
        buffer_state_t *state = buffer_state(buffer);
        state->last_error = status.message();
        state->last_error_code = status.code();
    }
    return -1;
}

}  // namespace mexpo
