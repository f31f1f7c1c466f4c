// EventValidator: follows one event across the entries of the fragments that
// carry it, checking index, type, item count and checksum, and telling when
// the event is complete and valid.
//
// It is a plain value: Update returns the validator after the entry and
// leaves the one it is called on unchanged. A checksum mismatch found at
// completion is carried in Error (Update itself succeeds then); the envelope
// validator turns it into a failure at once. Items beyond the announced item
// count fail the update at once as well.
//
// The JSON form is a diagnostic: one compact object with the keys "EventID",
// "Type", "ItemCount", "Checksum", "CurrentIndex", "CurrentItemCount",
// "CurrentChecksum", "Complete", "Valid" in this order, and "Error" when an
// error is set.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/checksum.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu::tools {

struct EventValidator {
  static constexpr std::string_view kTypeName = "tools.EventValidator";

  record::UUID EventID;
  std::string Type;
  uint64_t ItemCount = 0;        // announced; 0 = not yet
  record::Checksum Checksum;        // announced; 0 = not yet
  uint64_t CurrentIndex = 0;     // entries accepted
  uint64_t CurrentItemCount = 0;  // items accepted
  record::Checksum CurrentChecksum;  // over what was accepted
  bool Complete = false;
  bool Valid = false;
  base::Error Error;  // the checksum failure found at completion

  // The checksum of an entry's items alone (started from 0) and their bytes.
  struct ItemsSum {
    record::Checksum alone;
    uint64_t length = 0;
    static ItemsSum Of(const api::Event& entry);
  };

  // What an update reads of an entry besides its items: a holder of an
  // entry's parts, whose entry has gone, updates with these.
  struct EntryParts {
    const record::UUID& ID;
    std::string_view Type;
    uint64_t Index = 0;
    uint64_t ItemCount = 0;
    record::Checksum Checksum;
    size_t Items = 0;  // how many
    static EntryParts Of(const api::Event& entry) {
      return {entry.ID, entry.Type, entry.Index, entry.ItemCount, entry.Checksum, entry.Items.size()};
    }
  };

  // The validator after accepting the entry, or the entry's fault (and an
  // empty validator).
  base::Result<EventValidator> Update(const api::Event& entry) const;
  // The same for an entry whose items were summed before (ItemsSum::Of):
  // the items are not read again, and the result is the same.
  base::Result<EventValidator> Update(const api::Event& entry, const ItemsSum& items) const;
  base::Result<EventValidator> Update(const EntryParts& entry, const ItemsSum& items) const;

  base::Result<std::string> MarshalJSON() const;
  // Reads the keys above in any order; absent keys keep their values.
  base::Error UnmarshalJSON(std::string_view data);

 private:
  // items: nullptr when the checksum is taken from the items of `whole`.
  base::Result<EventValidator> Update(const EntryParts& entry, const ItemsSum* items, const api::Event* whole) const;
};

}  // namespace tovu::tools
