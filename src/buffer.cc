/*
 * Keeps a NUL-terminated text in one heap block that grows on demand. The append helpers funnel
 * into buf_append_str_len, which reserves room, copies, then commits, so len moves only once the
 * bytes are in place. A failed growth stores a message and leaves the old text intact. A
 * successful one may move the block, so pointers into data taken earlier can dangle.
 */
#include "buffer.h"

#include <cstdint>
#include <cstring>

#include "error.h"
#include "heap.h"

namespace mexpo {

mexpo_buffer_t *buffer_create(std::size_t initial_capacity) {
    // A smaller request is raised to 64, so even a capacity of 0 leaves a byte for the first NUL.
    std::size_t capacity =
        initial_capacity < kMinBufferCapacity ? kMinBufferCapacity : initial_capacity;
    auto *buffer = static_cast<mexpo_buffer_t *>(heap_calloc(1, sizeof(mexpo_buffer_t)));
    if (buffer == nullptr) {
        set_error(msg::kAllocBufferStruct);
        return nullptr;
    }
    buffer->data = static_cast<char *>(heap_malloc(capacity));
    if (buffer->data == nullptr) {
        // The caller gets null and could not release the struct itself.
        heap_free(buffer);
        set_error(msg::kAllocBufferData);
        return nullptr;
    }
    buffer->data[0] = '\0';
    buffer->len = 0;
    buffer->cap = capacity;
    return buffer;
}

void buffer_free(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return;
    heap_free(buffer->data);
    heap_free(buffer);
}

void buffer_reset(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return;
    buffer->len = 0;
    if (buffer->data != nullptr) buffer->data[0] = '\0';
}

int buf_ensure_avail(mexpo_buffer_t *buffer, std::size_t n) {
    if (buffer == nullptr) return -1;
    // A count this large cannot describe text that lies in memory; treat it
    // like any other growth that the heap cannot satisfy.
    if (n > SIZE_MAX - buffer->len - 1025) {
        set_error(msg::kExpandBuffer);
        return -1;
    }
    std::size_t need = buffer->len + n + 1;
    if (buffer->cap >= need) return 0;
    // With cap 64 and len 60, n = 10 needs 71 and doubles to 128; n = 200 needs 261, more than
    // 128, and gets 1285. Above SIZE_MAX / 2 doubling would wrap, so need + 1024 is taken, which
    // the check above keeps in range.
    std::size_t new_cap = buffer->cap <= SIZE_MAX / 2 ? buffer->cap * 2 : need + 1024;
    if (new_cap < need) new_cap = need + 1024;
    auto *data = static_cast<char *>(heap_realloc(buffer->data, new_cap));
    if (data == nullptr) {
        set_error(msg::kExpandBuffer);
        return -1;
    }
    buffer->data = data;
    buffer->cap = new_cap;
    return 0;
}

int buf_append_str_len(mexpo_buffer_t *buffer, const char *bytes, std::size_t n) {
    if (buffer == nullptr) return -1;
    if (bytes == nullptr || n == 0) return 0;
    char *room = buf_reserve(buffer, n);
    if (room == nullptr) return -1;
    std::memcpy(room, bytes, n);
    buf_commit(buffer, n);
    return 0;
}

int buf_append_char(mexpo_buffer_t *buffer, char c) {
    return buf_append_str_len(buffer, &c, 1);
}

int buf_append_str(mexpo_buffer_t *buffer, const char *text) {
    if (text == nullptr) return buffer == nullptr ? -1 : 0;
    return buf_append_str_len(buffer, text, std::strlen(text));
}

}  // namespace mexpo
