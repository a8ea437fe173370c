// The series an open family holds, for telling a repeated one: each kept as
// the place of its key (the bytes that tell it from the family's other
// series) in the family's bytes, from a base that moves with them, with
// part of the key's hash.
//
// Keys that come in increasing byte order (as a registry writes its
// children, and many exporters their series) are kept in a run, in that
// order: a new key is new when it sorts after the last, one comparison
// with bytes just written, and the run is appended to in order. Keys in
// no order go to an open-addressing table of 16-byte entries, which a
// large family would otherwise probe at random, a cache miss per series.
// The first key out of order goes to the table, and the next reserve()
// moves the run there too. Table entries carry the generation of the
// family they were added for, so that a new family starts empty without
// clearing the table.
#ifndef MEXPO_SRC_FAMILIES_SERIES_KEYS_H
#define MEXPO_SRC_FAMILIES_SERIES_KEYS_H

#include <algorithm>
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
    // cannot fail; a run left beside table keys moves into the table.
    Status reserve() {
        if (count_ > 0 && run_count_ > 0) return move_run_to_table();
        if (run_count_ == run_.size() || (count_ + 1) * 2 > entries_.size()) return grow();
        return {};
    }

    // Whether the key is among those kept; `base` is where the places of
    // the kept keys count from.
    bool contains(const char *base, const SeriesKey &key) const {
        if (run_count_ > 0) {
            const int order = compare(key, base, run_[run_count_ - 1]);
            if (order == 0) return true;
            if (order < 0 && run_holds(base, key)) return true;
        }
        return count_ > 0 && table_holds(base, key);
    }

    // Keeps a key that lies `offset` bytes from the base (room reserved
    // before; offset and length at most kMaxPlace).
    void add(const char *base, std::size_t offset, const SeriesKey &key) {
        const Place place{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(key.length), tag_of(key)};
        if (count_ == 0 && (run_count_ == 0 || compare(key, base, run_[run_count_ - 1]) > 0)) {
            run_[run_count_++] = place;
            return;
        }
        table_add(place);
    }

    // Forgets every key: a new family holds none.
    void clear() {
        run_count_ = 0;
        count_ = 0;
        if (++generation_ == 0) {
            for (Entry &entry : entries_) entry.generation = 0;
            generation_ = 1;
        }
    }

    std::size_t memory_bytes() const {
        return run_.capacity() * sizeof(Place) + entries_.capacity() * sizeof(Entry);
    }

private:
    // The half of a key's hash an entry keeps: it chooses the slot (also
    // when the table grows) and tells most keys apart without their bytes.
    static std::uint32_t tag_of(const SeriesKey &key) { return static_cast<std::uint32_t>(key.hash >> 32); }

    struct Place {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t tag;
    };
    struct Entry {
        std::uint32_t tag;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t generation;
    };

    // The key's bytes against a kept key's: below 0 when they sort before.
    static int compare(const SeriesKey &key, const char *base, const Place &kept) {
        const int order = std::memcmp(key.begin, base + kept.offset, std::min<std::size_t>(key.length, kept.length));
        if (order != 0) return order;
        return key.length < kept.length ? -1 : key.length > kept.length ? 1 : 0;
    }

    bool run_holds(const char *base, const SeriesKey &key) const {
        const Place *end = run_.data() + run_count_;
        const Place *at = std::lower_bound(run_.data(), end, key, [base](const Place &kept, const SeriesKey &k) {
            return compare(k, base, kept) > 0;
        });
        return at != end && compare(key, base, *at) == 0;
    }

    bool table_holds(const char *base, const SeriesKey &key) const {
        const std::uint32_t tag = tag_of(key);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Entry &entry = entries_[i];
            if (entry.generation != generation_) return false;
            if (entry.tag == tag && entry.length == key.length &&
                std::memcmp(base + entry.offset, key.begin, key.length) == 0)
                return true;
        }
    }

    void table_add(const Place &place) {
        std::size_t i = place.tag & mask_;
        while (entries_[i].generation == generation_) i = (i + 1) & mask_;
        entries_[i] = {place.tag, place.offset, place.length, generation_};
        ++count_;
    }

    Status rehash(std::size_t capacity);
    Status grow();
    Status move_run_to_table();

    std::vector<Place> run_;      // run_count_ of them in use, in increasing order
    std::size_t run_count_ = 0;
    std::vector<Entry> entries_;  // size a power of two, at most half full
    std::size_t mask_ = 0;        // its size less one; 0 while it has none
    std::size_t count_ = 0;
    std::uint32_t generation_ = 1;
};

}  // namespace mexpo

#endif
