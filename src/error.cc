#include "error.h"

#include <cstring>

namespace mexpo {

namespace {
// One slot for the whole process; zero-filled at load, so "" until the
// first failure. The last byte always stays NUL.
char s_last_error[512];
}  // namespace

void set_error(const char *message) {
    // strncpy pads with NULs, so nothing of a longer earlier message remains.
    std::strncpy(s_last_error, message, sizeof s_last_error - 1);
    s_last_error[sizeof s_last_error - 1] = '\0';
}

const char *last_error() { return s_last_error; }

}  // namespace mexpo
