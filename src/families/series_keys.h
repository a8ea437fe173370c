// The series an open family holds, for telling a repeated one: each kept as
// the place of its key (the bytes that tell it from the family's other
// series) in the family's bytes, from a base that moves with them, with
// part of the key's hash.
//
// They are kept in an open-addressing table of 16-byte entries. A family
// that grows past kRunFrom keys would probe that table at random, a cache
// miss per series once it outgrows the caches; if its keys so far came in
// increasing byte order (as a registry writes its children, and many
// exporters their series), its keys go on in a run, in that order: a new
// key is new when it sorts after the last, one comparison with bytes just
// written. The first key out of order goes to the table, and the next
// make_room() moves the run's keys there too; the family stays with the
// table from then on. Table entries carry the generation of the family
// they were added for, so that a new family starts empty without clearing
// the table.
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
    // The table's keys at which a family in order turns to a run: its
    // table is then 32 KiB, beyond the first-level cache.
    static constexpr std::size_t kRunFrom = 1024;

    // Room for one more key before anything is written, so that adding it
    // cannot fail: has_room(), and only without it make_room(), so that
    // most calls need not work out make_room()'s arguments. `base`: where
    // the places count from; `current`: whether the keys kept are the open
    // family's (else base is not theirs).
    bool has_room() const { return count_ + run_count_ < fast_below_; }
    Status make_room(const char *base, bool current);

    // Whether the key is among those kept; the room was made first.
    bool contains(const char *base, const SeriesKey &key) const {
        if (run_count_ != 0) return run_contains(base, key);
        return count_ != 0 && table_holds(base, key);
    }

    // Keeps a key that lies `offset` bytes from the base (room reserved
    // before; offset and length at most kMaxPlace).
    __attribute__((always_inline)) void add(std::size_t offset, const SeriesKey &key) {
        const Place place{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(key.length),
                          static_cast<std::uint32_t>(key.hash >> 32)};
        if (run_count_ == 0) {
            // contains() probed for this key and stopped at a free slot.
            put_at(key.begin == hole_key_ ? hole_ : free_slot(place.tag), place);
        } else if (key.begin == after_last_) {
            run_[run_count_++] = place;  // contains() found it sorts after the last
        } else {
            put_in_table(place);  // out of order: the run joins the table at the next make_room()
            fast_below_ = 0;
        }
        after_last_ = nullptr;
        hole_key_ = nullptr;
    }

    // Forgets every key: a new family holds none.
    void clear() {
        count_ = 0;
        run_count_ = 0;
        table_in_run_ = 0;
        after_last_ = nullptr;
        hole_key_ = nullptr;
        run_tried_ = false;
        if (++generation_ == 0) {
            for (Entry &entry : entries_) entry.generation = 0;
            generation_ = 1;
        }
        set_fast_below();
    }

    std::size_t memory_bytes() const { return run_.capacity() * sizeof(Place) + entries_.capacity() * sizeof(Entry); }

private:
    struct Place {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t tag;  // the half of the key's hash the table keeps
    };
    struct Entry {
        std::uint32_t tag;  // chooses the slot and tells most keys apart without their bytes
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t generation;
    };

    bool table_holds(const char *base, const SeriesKey &key) const {
        const auto tag = static_cast<std::uint32_t>(key.hash >> 32);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Entry &entry = entries_[i];
            if (entry.generation != generation_) {
                hole_ = i;
                hole_key_ = key.begin;
                return false;
            }
            if (entry.tag == tag && entry.length == key.length &&
                std::memcmp(base + entry.offset, key.begin, key.length) == 0)
                return true;
        }
    }
    std::size_t free_slot(std::uint32_t tag) const {
        std::size_t i = tag & mask_;
        while (entries_[i].generation == generation_) i = (i + 1) & mask_;
        return i;
    }
    void put_at(std::size_t slot, const Place &place) {
        entries_[slot] = {place.tag, place.offset, place.length, generation_};
        ++count_;
    }
    void put_in_table(const Place &place) { put_at(free_slot(place.tag), place); }

    // Below how many keys there is room (make_room() has nothing to do): the table's room
    // (and, until the family is looked at for a run, kRunFrom), or the run's.
    void set_fast_below() {
        if (run_count_ != 0) {
            fast_below_ = count_ + run_.size();
        } else {
            fast_below_ = entries_.size() / 2;
            if (!run_tried_ && fast_below_ > kRunFrom) fast_below_ = kRunFrom;
        }
    }

    // Out of line, so that the calls above stay small where they are
    // inlined: the run's lookups.
    bool run_contains(const char *base, const SeriesKey &key) const;
    void start_run(const char *base);
    Status rehash(std::size_t capacity);

    std::vector<Entry> entries_;  // size a power of two, at most half full
    std::size_t mask_ = 0;        // its size less one; 0 while it has none
    std::size_t count_ = 0;       // keys in the table
    std::uint32_t generation_ = 1;
    // The run: run_count_ keys in increasing order, of which the first
    // table_in_run_ are the table's too (it held them when the run began).
    std::vector<Place> run_;
    std::size_t run_count_ = 0;
    std::size_t table_in_run_ = 0;
    bool run_tried_ = false;  // the family's keys were looked at for a run
    std::size_t fast_below_ = 0;
    // The key contains() last found to sort after the run's last, so that
    // add() need not compare it again.
    mutable const char *after_last_ = nullptr;
    // The free slot where the table's lookup of the key hole_key_ ended:
    // where add() puts that key.
    mutable const char *hole_key_ = nullptr;
    mutable std::size_t hole_ = 0;
};

}  // namespace mexpo

#endif
