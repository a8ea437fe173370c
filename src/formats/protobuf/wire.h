// The protobuf wire format, as the descriptions of this folder write it:
// field tags, varints, doubles and length-delimited messages, each a
// function template over the line outputs of text/sink.h, so that a
// message is measured and written by the same code (a Measure gives its
// exact room, a Write writes it).
//
// Only what the io.prometheus.client model needs: every field number is
// below 16, so every tag is one byte.
#ifndef MEXPO_SRC_FORMATS_PROTOBUF_WIRE_H
#define MEXPO_SRC_FORMATS_PROTOBUF_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/sink.h"

namespace mexpo::pb {

enum WireType : unsigned { kVarint = 0, kFixed64 = 1, kDelimited = 2 };

constexpr char tag(unsigned field, WireType wire) { return static_cast<char>(field << 3 | wire); }

// Bytes of v as a varint: 1 to 10.
inline std::size_t varint_size(std::uint64_t v) {
    // Lengths and counts are mostly below 2^14: settled by a comparison.
    if (v < 0x80) return 1;
    if (v < 0x4000) return 2;
    return static_cast<std::size_t>(9 * (64 - __builtin_clzll(v)) + 64) / 64;
}

// sint32/sint64 fields hold zigzag numbers: small magnitudes stay short.
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

inline char *write_varint(char *at, std::uint64_t v) {
    // Lengths and counts are mostly below 2^14: one or two bytes, no loop.
    if (v < 0x80) {
        *at = static_cast<char>(v);
        return at + 1;
    }
    if (v < 0x4000) {
        at[0] = static_cast<char>(v | 0x80);
        at[1] = static_cast<char>(v >> 7);
        return at + 2;
    }
    while (v >= 0x80) {
        *at++ = static_cast<char>(v | 0x80);
        v >>= 7;
    }
    *at++ = static_cast<char>(v);
    return at;
}

template <typename Out>
void put_varint(Out &out, std::uint64_t v) {
    if constexpr (Out::kMeasures) {
        out.measured(varint_size(v));
    } else if (v < 0x80) {  // lengths of names and values, mostly
        out.byte(static_cast<char>(v));
    } else {
        out.raw([v](char *at) { return write_varint(at, v); });
    }
}

template <typename Out>
void put_varint_field(Out &out, unsigned field, std::uint64_t v) {
    out.byte(tag(field, kVarint));
    put_varint(out, v);
}

// A double as the wire has it: eight bytes, little-endian (as this
// library's targets store them).
template <typename Out>
void put_double_field(Out &out, unsigned field, double v) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "doubles are copied as they lie");
    out.byte(tag(field, kFixed64));
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.text(bytes, 8);
}

template <typename Out>
void put_bytes_field(Out &out, unsigned field, const char *bytes, std::size_t n) {
    out.byte(tag(field, kDelimited));
    put_varint(out, n);
    out.text(bytes, n);
}

// A length-delimited field whose body, of `size` bytes, put_body(out)
// writes; measured without running it.
template <typename Out, typename PutBody>
void put_sized_message_field(Out &out, unsigned field, std::size_t size, PutBody &&put_body) {
    out.byte(tag(field, kDelimited));
    put_varint(out, size);
    if constexpr (Out::kMeasures) {
        out.measured(size);
    } else {
        put_body(out);
    }
}

// The same for a body measured first for its length, so a message n levels
// deep is measured n times while written; the model's messages are at most
// four deep, and a native histogram's buckets measure in constant time.
template <typename Out, typename PutBody>
void put_message_field(Out &out, unsigned field, PutBody &&put_body) {
    Measure body;
    put_body(body);
    put_sized_message_field(out, field, body.size(), put_body);
}

}  // namespace mexpo::pb

#endif
