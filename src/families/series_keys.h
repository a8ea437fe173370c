// The series an open family holds, for telling a repeated one: each kept as
// the place of its key (the bytes that tell it from the family's other
// series) in the family's bytes, from a base that moves with them, with
// part of the key's hash, in an open-addressing table of 16-byte entries.
// Entries carry the generation of the family they were added for, so that
// a new family starts empty without clearing the table.
#ifndef MEXPO_SRC_FAMILIES_SERIES_KEYS_H
#define MEXPO_SRC_FAMILIES_SERIES_KEYS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/error.h"

namespace mexpo {

// A call's series key: where it was written, and its hash.
struct SeriesKey {
    const char *begin;
    std::size_t length;
    std::uint64_t hash;
};

class SeriesKeys {
public:
    // A key's place and length are kept in 32 bits: a family's bytes and
    // a key beyond 4 GiB are not kept.
    static constexpr std::size_t kMaxPlace = UINT32_MAX;

    // Room for one more key before anything is written, so that adding it
    // cannot fail.
    Status reserve() {
        if ((count_ + 1) * 2 <= entries_.size()) return {};
        return grow();
    }

    // Whether the key is among those kept; `base` is where the places of
    // the kept keys count from.
    bool contains(const char *base, const SeriesKey &key) const {
        if (count_ == 0) return false;
        const std::uint32_t tag = tag_of(key);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Entry &entry = entries_[i];
            if (entry.generation != generation_) return false;
            if (entry.tag == tag && entry.length == key.length &&
                std::memcmp(base + entry.offset, key.begin, key.length) == 0)
                return true;
        }
    }

    // Keeps a key that lies `offset` bytes from the base (room reserved
    // before; offset and length at most kMaxPlace).
    void add(std::size_t offset, const SeriesKey &key) {
        const std::uint32_t tag = tag_of(key);
        std::size_t i = tag & mask_;
        while (entries_[i].generation == generation_) i = (i + 1) & mask_;
        entries_[i] = {tag, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(key.length), generation_};
        ++count_;
    }

    // Forgets every key: a new family holds none.
    void clear() {
        count_ = 0;
        if (++generation_ == 0) {
            for (Entry &entry : entries_) entry.generation = 0;
            generation_ = 1;
        }
    }

    std::size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry); }

private:
    // The half of a key's hash an entry keeps: it chooses the slot (also
    // when the table grows) and tells most keys apart without their bytes.
    static std::uint32_t tag_of(const SeriesKey &key) { return static_cast<std::uint32_t>(key.hash >> 32); }

    struct Entry {
        std::uint32_t tag;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t generation;
    };

    Status grow();

    std::vector<Entry> entries_;  // size a power of two, at most half full
    std::size_t mask_ = 0;        // its size less one; 0 while it has none
    std::size_t count_ = 0;
    std::uint32_t generation_ = 1;
};

}  // namespace mexpo

#endif
