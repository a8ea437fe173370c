// How a call's bytes reach a protobuf buffer. The buffer is a sequence of
// MetricFamily messages, each after its length; the last one is the open
// family, which each call that adds to it grows in place: its Metric goes
// at the end, and the family's length prefix is rewritten, the family's
// body moving forward when the prefix needs a byte more. After every call
// the buffer holds whole messages only.
//
// A call is all or nothing as everywhere else: the room for the Metric and
// for the prefix's growth is reserved first, the Metric is written past the
// text where it will stay, its series checked against the family's, and
// only then does anything of the text before it change.
#ifndef MEXPO_SRC_FORMATS_PROTOBUF_APPEND_H
#define MEXPO_SRC_FORMATS_PROTOBUF_APPEND_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/buffer.h"
#include "core/error.h"
#include "core/hash.h"
#include "formats/format.h"
#include "formats/protobuf/model.h"
#include "formats/protobuf/wire.h"
#include "text/sink.h"

namespace mexpo::pb {

// A MetricFamily's fields before its metrics: name, help when given, type.
// The type comes last, so that a later TYPE call rewrites one byte.
template <typename Out>
void put_family_header(Out &out, std::string_view name, const char *help, std::size_t help_len,
                       ModelType type) {
    put_bytes_field(out, family_field::kName, name.data(), name.size());
    if (help != nullptr) put_bytes_field(out, family_field::kHelp, help, help_len);
    out.byte(tag(family_field::kType, kVarint));
    out.byte(static_cast<char>(type));
}

// Where the family's name lies in a family message of this name that
// starts at its length prefix of `prefix` bytes.
inline std::size_t name_offset(std::size_t prefix, std::string_view name) {
    return prefix + 1 + varint_size(name.size());
}

// Appends one Metric, put_body(out) its fields (which mark its labels as
// the series' key; key_hash, when given, is their hash, made before), to
// the family the plan leaves open: a new family message (with the type the
// plan gives it) when the plan opens one, the open family otherwise (and
// its type byte set when the plan writes its type).
template <typename PutBody>
Status append_metric(mexpo_buffer_t *buffer, const FamilyPlan &plan, const std::uint64_t *key_hash,
                     PutBody &&put_body) {
    Exposition *exposition = exposition_of(buffer);
    Families &families = exposition->families;
    Exposition::Frame &frame = exposition->frame;
    Measure measure;
    put_body(measure);
    const std::size_t body = measure.size();
    const std::size_t metric = 1 + varint_size(body) + body;
    if (Status status = families.reserve_series(buffer->data); !status.ok()) return status;

    const ModelType type = model_type(plan.family_type);
    std::size_t before;  // bytes before the Metric in this call's room
    std::size_t family_body = 0, prefix = 0;
    if (plan.opens_family) {
        Measure header;
        put_family_header(header, plan.family_name, nullptr, 0, type);
        family_body = header.size() + metric;
        prefix = varint_size(family_body);
        before = prefix + header.size();
    } else {
        family_body = buffer->len - frame.start - frame.prefix + metric;
        prefix = varint_size(family_body);
        before = prefix - frame.prefix;  // the growth of the open family's prefix
    }
    Status failure;
    char *room = buffer_reserve(buffer, before + metric, &failure);
    if (room == nullptr) return failure;

    Write write(room + before);
    write.byte(tag(family_field::kMetric, kDelimited));
    put_varint(write, body);
    put_body(write);
    // A length prefix says what follows: a Metric of another size than
    // measured would break the framing, short or long.
    if (write.end() != room + before + metric)
        reservation_overrun(before + metric, static_cast<std::size_t>(write.end() - room));
    const auto key_length = static_cast<std::size_t>(write.key_stop() - write.key_start());
    const SeriesKey key{write.key_start(), key_length,
                        key_hash != nullptr ? *key_hash : hash_bytes(write.key_start(), key_length)};
    if (Status status = families.check_series(buffer->data, plan, key); !status.ok()) {
        *room = '\0';  // the refused Metric lies past the text: it ends where it did
        return status;
    }

    const std::size_t room_offset = buffer->len;
    std::size_t name_at = 0;
    if (plan.opens_family) {
        Write head(room);
        put_varint(head, family_body);
        put_family_header(head, plan.family_name, nullptr, 0, type);
        frame = {room_offset, prefix};
        name_at = name_offset(prefix, plan.family_name);
    } else {
        char *family = buffer->data + frame.start;
        if (before != 0) {
            std::memmove(family + prefix, family + frame.prefix, room_offset - frame.start - frame.prefix);
            families.shift_open_family(before);
        }
        // A series call on a family that HELP opened gives it its type:
        // the header's last byte, just before this Metric.
        // When the prefix did not grow (before 0) that byte lies just before
        // room: the index is signed so that it is -1 then.
        if (plan.writes_type_line) room[static_cast<std::ptrdiff_t>(before) - 1] = static_cast<char>(type);
        write_varint(family, family_body);
        frame.prefix = prefix;
    }
    // The key was written in room + before, which moved with nothing.
    buffer_commit(buffer, write.end());
    families.commit(plan, buffer->data, room_offset, name_at, &key);
    return {};
}

}  // namespace mexpo::pb

#endif
