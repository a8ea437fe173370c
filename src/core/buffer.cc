/*
 * Creates, empties, grows and frees the storage that the inline reserve and commit steps write
 * text into. A buffer is two heap blocks, the state and its text. Reserving calls the growth path
 * only when the room left is too small, and growth may move the text, so pointers into it must be
 * taken anew afterwards.
 */
#include "core/buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/heap.h"

namespace mexpo {

static_assert(std::is_standard_layout_v<buffer_state_t>,
              "the caller's mexpo_buffer_t pointer must be the state's address");

mexpo_buffer_t *buffer_create(std::size_t initial_capacity, BufferExtension *extension,
                              Status *failure) {
    std::size_t capacity =
        initial_capacity < kMinBufferCapacity ? kMinBufferCapacity : initial_capacity;
    // Zeroed memory starts the buffer with no stored failure and no reserved room.
    auto *state = static_cast<buffer_state_t *>(heap_calloc(1, sizeof(buffer_state_t)));
    if (state == nullptr) {
        delete extension;
        *failure = msg::kAllocBufferStruct;
        return nullptr;
    }
    mexpo_buffer_t *buffer = &state->buffer;
    buffer->data = static_cast<char *>(heap_malloc(capacity));
    if (buffer->data == nullptr) {
        heap_free(state);
        delete extension;
        *failure = msg::kAllocBufferData;
        return nullptr;
    }
    state->extension = extension;
    buffer->data[0] = '\0';
    buffer->len = 0;
    buffer->cap = capacity;
    return buffer;
}

void buffer_free(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return;
    // The state block goes last, since it holds both other pointers.
    delete buffer_state(buffer)->extension;
    heap_free(buffer->data);
    heap_free(buffer_state(buffer));
}

void buffer_reset(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return;
    buffer->len = 0;
    if (buffer->data != nullptr) buffer->data[0] = '\0';
    buffer_state_t *state = buffer_state(buffer);
    state->last_error = nullptr;
    state->last_error_code = MEXPO_OK;
    if (state->extension != nullptr) state->extension->reset();
}

Status buffer_make_room(mexpo_buffer_t *buffer, std::size_t n) {
    // A count this large cannot describe text that lies in memory; treat it
    // like any other growth that the heap cannot satisfy.
    if (n > SIZE_MAX - buffer->len - 1025) return msg::kExpandBuffer;
    std::size_t need = buffer->len + n + 1;
    if (buffer->cap >= need) return {};
    // With cap 64 and len 60, n = 10 needs 71 and gets 128; n = 200 needs 261, more than 128, and
    // gets 1285. The check above keeps need + 1024 from wrapping.
    std::size_t new_cap = buffer->cap <= SIZE_MAX / 2 ? buffer->cap * 2 : need + 1024;
    if (new_cap < need) new_cap = need + 1024;
    // A failed realloc leaves the old block valid, so buffer->data is replaced only after success.
    auto *data = static_cast<char *>(heap_realloc(buffer->data, new_cap));
    if (data == nullptr) return msg::kExpandBuffer;
    buffer->data = data;
    buffer->cap = new_cap;
    return {};
}

// An end before the start of the room shows up as a huge written count, the negative difference
// cast to size_t.
void reservation_overrun(std::size_t reserved, std::size_t written) {
    std::fprintf(stderr,
                 "mexpo: internal error: a line writer committed %zu bytes into a reservation "
                 "of %zu; please report this bug\n",
                 written, reserved);
    std::abort();
}

}  // namespace mexpo
