// The metadata calls of a protobuf buffer, which write or change the open
// family's header.
#include <cstring>

#include "formats/protobuf/append.h"
#include "formats/protobuf/writers.h"

namespace mexpo::pb {

Status append_metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text) {
    Exposition *exposition = exposition_of(buffer);
    Families &families = exposition->families;
    Exposition::Frame &frame = exposition->frame;
    const bool is_help = plan.metadata == MetadataKind::kHelp;
    const char *help = text.data();
    const std::size_t help_len = text.size();
    // A family that HELP opens is untyped until its TYPE call.
    const ModelType type = is_help && plan.opens_family ? kUntyped : model_type(plan.family_type);
    const std::size_t room_offset = buffer->len;
    Status failure;
    if (plan.opens_family) {
        Measure header;
        put_family_header(header, plan.family_name, is_help ? help : nullptr, help_len, type);
        const std::size_t prefix = varint_size(header.size());
        char *room = buffer_reserve(buffer, prefix + header.size(), &failure);
        if (room == nullptr) return failure;
        Write write(room);
        put_varint(write, header.size());
        put_family_header(write, plan.family_name, is_help ? help : nullptr, help_len, type);
        buffer_commit(buffer, write.end());
        frame = {room_offset, prefix};
        families.commit(plan, buffer->data, room_offset, name_offset(prefix, plan.family_name), nullptr);
        return {};
    }
    // The open family has no Metric yet: its header ends the buffer, with
    // the type field (two bytes) last.
    if (!is_help) {
        buffer->data[buffer->len - 1] = static_cast<char>(type);
        families.commit(plan, buffer->data, room_offset, 0, nullptr);
        return {};
    }
    // HELP after TYPE: the help field goes before the type field.
    Measure field;
    put_bytes_field(field, family_field::kHelp, help, help_len);
    const std::size_t old_body = buffer->len - frame.start - frame.prefix;
    const std::size_t prefix = varint_size(old_body + field.size());
    const std::size_t growth = prefix - frame.prefix;
    char *room = buffer_reserve(buffer, growth + field.size(), &failure);
    if (room == nullptr) return failure;
    char *family = buffer->data + frame.start;
    char type_field[2] = {room[-2], room[-1]};
    std::memmove(family + prefix, family + frame.prefix, old_body - 2);
    Write write(room + growth - 2);
    put_bytes_field(write, family_field::kHelp, help, help_len);
    write.text(type_field, 2);
    write_varint(family, old_body + field.size());
    if (growth != 0) families.shift_open_family(growth);
    frame.prefix = prefix;
    buffer_commit(buffer, write.end());
    families.commit(plan, buffer->data, room_offset, 0, nullptr);
    return {};
}

}  // namespace mexpo::pb
