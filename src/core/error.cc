#include "core/error.h"

#include <cstring>
#include <mutex>

#include "core/buffer.h"

namespace mexpo {

namespace {
// One slot for the whole process; zero-filled at load, so "" until the
// first failure. The last byte always stays NUL.
char s_last_error[512];
std::mutex s_last_error_writer;
}  // namespace

void set_error(const char *message) {
    std::lock_guard<std::mutex> lock(s_last_error_writer);
    // strncpy pads with NULs, so nothing of a longer earlier message remains.
    std::strncpy(s_last_error, message, sizeof s_last_error - 1);
    s_last_error[sizeof s_last_error - 1] = '\0';
}

const char *last_error() { return s_last_error; }

int record_failure(mexpo_buffer_t *buffer, Status status) {
    set_error(status.message());
    if (buffer != nullptr) buffer_state(buffer)->last_error = status.message();
    return -1;
}

}  // namespace mexpo
