// The series an open family holds, for telling a repeated one: each kept as
// the place of its key in the buffer's text (the bytes that tell it from
// the family's other series) with the key's hash, in an open-addressing
// table. Entries carry the generation of the family they were added for,
// so that a new family starts empty without clearing the table.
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
    // Room for one more key before anything is written, so that adding it
    // cannot fail.
    Status reserve() {
        if ((count_ + 1) * 2 <= entries_.size()) return {};
        return grow();
    }

    // The longest key kept (its length is kept in 32 bits).
    static constexpr std::size_t kMaxKeyLength = UINT32_MAX;

    // Whether the key is among those kept; `text` is the buffer's text,
    // where the kept keys lie.
    bool contains(const char *text, const SeriesKey &key) const {
        if (count_ == 0) return false;
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
            const Entry &entry = entries_[i];
            if (entry.generation != generation_) return false;
            if (entry.hash == key.hash && entry.length == key.length &&
                std::memcmp(text + entry.offset, key.begin, key.length) == 0)
                return true;
        }
    }

    // Keeps a key that lies at `offset` in the text (room reserved before).
    void add(std::size_t offset, const SeriesKey &key) {
        const std::size_t mask = entries_.size() - 1;
        std::size_t i = key.hash & mask;
        while (entries_[i].generation == generation_) i = (i + 1) & mask;
        entries_[i] = {key.hash, offset, static_cast<std::uint32_t>(key.length), generation_};
        ++count_;
    }

    // The kept keys moved forward in the text by `by` bytes.
    void shift(std::size_t by) {
        for (Entry &entry : entries_) {
            if (entry.generation == generation_) entry.offset += by;
        }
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
    struct Entry {
        std::uint64_t hash;
        std::size_t offset;
        std::uint32_t length;
        std::uint32_t generation;
    };

    Status grow();

    std::vector<Entry> entries_;  // size a power of two, at most half full
    std::size_t count_ = 0;
    std::uint32_t generation_ = 1;
};

}  // namespace mexpo

#endif
