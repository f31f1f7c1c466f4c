// EnvelopeFragmentSorter: puts the fragments of one envelope back in order.
//
// Fragments are queued as they arrive, in any order. Next releases the oldest
// queued fragment that is next in order for every event it carries (IsNext),
// validating it on release; the first validation failure stops the sorter for
// good. A fragment that can never be next (one whose indexes were already
// accepted) stays queued and changes nothing; queued with Take, it is not
// kept at all (a repeat of what was released is not held again).
//
// HeldBytes measures what the sorter holds for the fragments it keeps: their
// items' bytes, their records and entries, and a share of the sorter's own
// tables per fragment; it is summed as fragments come and go, never by
// walking them. With a wait limit (SetWaitLimit) a fragment that arrives
// and has to wait (it is not next at once) is kept only while what is held
// stays within the limit; one that would pass it stops the sorter for good
// with an error that says so. A stopped sorter lets go of every fragment it
// kept, since none can come out any more, and keeps none it is given.
//
// Queued fragments are filed under the (event, index) they wait for, so a
// release only looks at the fragments that it may have made next: feeding n
// fragments costs about n log n whatever their order, and no more than
// a constant per fragment when they wait for indexes close to their events'
// current ones.
//
// What filing and validation need is taken from a fragment once, when it
// arrives and is likely still in the cache: each entry's event (numbered in
// a flat table), its index, and the checksum and length of its items
// alone, which the release folds into the event's checksum
// (Checksum::Concat) instead of reading the items again. Filing again never
// reads the fragment, and each event's current index is kept in a plain
// array. The fragments waiting on one event sit in a window of slots by the
// index they wait for, starting at the event's next index: filing and
// waking are subscripts, and the records of a slot are chained in one pool
// of blocks that never move and are reused, with no allocation per
// fragment (one for the entries of a fragment with several, reused too).
// The windows together hold at most 16 four-byte slots per kept fragment
// (and 4096 spare), less than the fragments themselves take; a fragment
// waiting beyond its event's window waits in the event's heap of far
// indexes. A wake starts loading what the next indexes of the event wait
// with, since a release often wakes the next index at once and a fragment
// that waited is cold.
//
// A caller that pours the released entries on, and does not need the
// fragments themselves, queues them with Take: a plain fragment then leaves
// in the sorter only its one item and what its release needs, taken while it
// is in the cache, and the fragment itself is let go at once. A release of
// fragments that arrived out of order comes in no order of their memory, and
// reading each one again there (and dropping it) cost more than all the
// rest of the release once they spread beyond what the address cache
// covers.
//
// Thread safety: none; one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "record/uuid.h"
#include "base/bytes.h"
#include "base/error.h"
#include "tools/envelope_validator.h"
#include "tools/event_numbers.h"

namespace tovu::tools {

class EnvelopeFragmentSorter : public EnvelopeValidator {
 public:
  EnvelopeFragmentSorter() = default;
  // The envelope is known: see EnvelopeValidator.
  explicit EnvelopeFragmentSorter(record::UUID envelope_id) : EnvelopeValidator(envelope_id) {}

  // At most `bytes` held (HeldBytes) for fragments that wait; 0 or less: no
  // limit (the default).
  void SetWaitLimit(int64_t bytes) { wait_limit_ = bytes; }
  // Queues the fragment; nothing is validated here.
  void Add(FragmentPtr fragment);
  // Queues the fragment as Add does, for a caller that reads releases
  // through Released(). A plain fragment is not kept: the sorter shares its
  // item and lets it go, and its release gives no fragment from Get; one
  // that can never be next is not kept at all. Plain: of the envelope given
  // (else of the first fragment queued), without an event list, not marked
  // last, with one entry of at most one item, no item count, no checksum,
  // and no type or the type its event was first queued with.
  void Take(FragmentPtr fragment);
  // Releases the next fragment in order, if any: true when one was released
  // (Get gives it); false when none is next or validation failed.
  bool Next();
  // The fragment released last, and the error that stopped the sorter.
  std::pair<FragmentPtr, base::Error> Get() const { return {current_, err_}; }

  // An entry of the fragment released last: its event (identifier, and
  // number: 0, 1, 2, ... in the order the sorter first kept them), type,
  // checksum, items (which the caller may move from), and the event's
  // validator after the entry.
  struct ReleasedEntry {
    const record::UUID* id;
    uint32_t event;
    const std::string* type;
    record::Checksum checksum;
    std::vector<base::Bytes>* items;
    const EventValidator* validator;
  };
  // The entries of the fragment released last, valid until the next Add,
  // Take or Next.
  std::span<const ReleasedEntry> Released();
  // Fragments queued and not released.
  size_t Queued() const { return queued_; }
  // What the fragments kept (waiting, or next and not released yet) hold.
  int64_t HeldBytes() const { return held_; }

 private:
  // An entry of a queued fragment: its event's number and its index.
  struct Entry {
    uint64_t index;
    uint32_t event;
  };
  // The entries of a fragment that has more than one, and their sums.
  struct Many {
    std::vector<Entry> entries;
    std::vector<EventValidator::ItemsSum> sums;
  };
  // A queued fragment, at a position (RecordAt), with its entries and the
  // sums of their items, made when it arrived, and the link of the chain it
  // waits in; one cache line, which a wake reads for the link and the
  // filing after it for the rest. A taken one (Take) holds the item of its
  // one entry instead of the fragment, and is released from the line alone.
  struct alignas(64) Record {
    Record() : fragment() {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() {
      if (taken) {
        item.~Bytes();
      } else {
        fragment.~FragmentPtr();
      }
    }
    union {
      FragmentPtr fragment;  // when not taken
      base::Bytes item;      // when taken: its entry's item, if it has one
    };
    uint64_t seq = 0;  // arrival number
    // When count == 1, the entry's ItemsSum (length and alone), its halves
    // apart so that next fits in the line.
    uint64_t one_length = 0;
    uint64_t one_index = 0;  // the entry's index when count == 1; the position in many_ when count > 1
    record::Checksum one_alone;
    uint32_t one_event = 0;
    uint32_t count : 28 = 0;  // entries; a fragment cannot hold 2^28 of them in this memory
    uint32_t by_take : 1 = 0;  // queued by Take: let go once its turn has passed
    uint32_t taken : 1 = 0;
    uint32_t typed : 1 = 0;     // taken, its entry has its event's type
    uint32_t has_item : 1 = 0;  // taken, its entry has one item
    uint32_t next = 0;  // the next record in the same slot's chain, as 1 + position
  };
  static_assert(sizeof(Record) == 64);
  // One event: the index of its last released entry, and what waits on it.
  // Window slot i (at ring[(start + i) & (ring.size() - 1)]) chains the
  // records waiting for index base + i (as 1 + position; 0: none). base
  // never passes the event's next index, so every index waited for is in or
  // after the window; those after it are in far.
  struct EventWait {
    uint64_t current = 0;
    uint64_t base = 0;
    size_t start = 0;
    size_t waiting = 0;          // records in the window
    std::vector<uint32_t> ring;  // a power of two long, or empty
    std::vector<std::pair<uint64_t, uint32_t>> far;  // a heap, the lowest index on top: index, position
  };
  struct Ready {
    uint64_t seq;
    uint32_t at;  // position
  };
  // Where a record goes when it is filed.
  enum class Filing { kReady, kWaits, kPassed };

  // Add, and Take when take is true.
  void Queue(FragmentPtr fragment, bool take);
  // Validates a taken record from its parts and makes its entry the one
  // released.
  base::Error ReleaseTaken(Record& r);
  // Files a queued record as ready, waiting for an (event, index), or never
  // next.
  void File(uint32_t at);
  // Where the record goes, and (kWaits) the entry it waits with.
  Filing Classify(const Record& r, Entry* wait) const;
  void FileAs(uint32_t at, Filing filing, Entry wait);
  // True when an entry of the fragment can never be next: index 0, or, in a
  // fragment of several, an index its event has passed. Numbers no event.
  bool PassedOnArrival(const api::Envelope& fragment) const;
  // What a kept record holds (HeldBytes), and a kept fragment with items of
  // that many bytes.
  int64_t Held(const Record& r) const;
  static int64_t FragmentHeld(const api::Envelope& fragment, uint64_t item_bytes);
  // True when keeping `cost` more bytes would pass the wait limit.
  bool PassesLimit(int64_t cost) const { return wait_limit_ > 0 && held_ + cost > wait_limit_; }
  base::Error WaitLimitError() const;
  // Stops the sorter for good with err, and lets go of everything kept.
  void Stop(base::Error err);
  // Records in use.
  size_t Live() const { return records_made_ - free_records_.size(); }
  // True when every entry of the record is next for its event.
  bool RecordIsNext(const Record& r) const;
  // Files the record as waiting until the event's current index is index.
  void Wait(uint32_t event, uint64_t index, uint32_t at);
  // Makes the event's window at least slots long, within the budget; false
  // when it may not grow that far.
  bool Reach(EventWait& w, uint64_t slots);
  // Moves the records waiting until the event's current index is index to
  // woken_; the event's current index has just become index.
  void Wake(uint32_t event, uint64_t index);
  Entry EntryAt(const Record& r, uint32_t i) const {
    return r.count > 1 ? many_[r.one_index].entries[i] : Entry{r.one_index, r.one_event};
  }
  // The sums of the record's entries; one holds the sum of a single entry.
  std::span<const EventValidator::ItemsSum> Sums(const Record& r, EventValidator::ItemsSum& one) const {
    if (r.count > 1) return many_[r.one_index].sums;
    one = {r.one_alone, r.one_length};
    return {&one, r.count};
  }
  // Frees a record's position.
  void Free(uint32_t at);

  // The records sit in blocks that never move. A table that grew by copying
  // would move every waiting record once more at each doubling, when it has
  // long gone cold; with many waiting, that copy cost more than all the
  // rest the records take. A block is small enough to come from the heap's
  // free memory rather than be mapped anew.
  static constexpr uint32_t kBlockBits = 10;
  static constexpr uint32_t kBlockMask = (1u << kBlockBits) - 1;
  Record& RecordAt(uint32_t at) { return blocks_[at >> kBlockBits][at & kBlockMask]; }
  const Record& RecordAt(uint32_t at) const { return blocks_[at >> kBlockBits][at & kBlockMask]; }

  EventNumbers numbers_;
  std::vector<EventWait> events_wait_;  // by event number
  std::vector<std::unique_ptr<Record[]>> blocks_;
  uint32_t records_made_ = 0;  // positions handed out so far, free or not
  std::vector<uint32_t> free_records_;
  std::vector<Many> many_;
  std::vector<uint32_t> free_many_;
  std::vector<Ready> ready_;  // a heap, the oldest arrival on top
  std::vector<uint32_t> woken_;
  size_t ring_slots_ = 0;  // the windows' slots together
  std::vector<FragmentPtr> never_next_;
  uint64_t next_seq_ = 0;
  size_t queued_ = 0;
  int64_t held_ = 0;
  int64_t wait_limit_ = 0;
  FragmentPtr current_;
  base::Error err_;
  // For Take: the envelope a plain fragment is of (the one given, else that
  // of the first fragment queued), and each event's type as first queued (by
  // event number).
  record::UUID plain_id_;
  bool plain_id_known_ = false;
  std::vector<std::string> types_;
  // What Released gives, and the items of its entries.
  std::vector<ReleasedEntry> released_;
  std::vector<std::vector<base::Bytes>> released_items_;
  bool released_ready_ = false;  // released_ is for the fragment released last
};

}  // namespace tovu::tools
