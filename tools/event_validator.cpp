/*
 * Advances the state of one event by one entry at a time and converts that state to and from JSON.
 * The public Update overloads all lead to the private one, which checks the entry against a copy
 * of the validator, adds its items to the running count and checksum, and decides completion. The
 * checksum grows either item by item or by appending a sum made earlier with ItemsSum::Of. Entries
 * have to come in index order, starting at 1.
 */
#include "tools/event_validator.h"

#include <limits>

#include "base/format.h"
#include "base/json.h"

namespace tovu::tools {

namespace {

// Seeds the running checksum with the raw identifier bytes and then the type. Items are added
// after these, so an announced checksum matches only if it covers identifier, type and items in
// that order.
record::Checksum OverIDAndType(const record::UUID& id, std::string_view type) {
  return record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
}

// The kind numbers of the "Expected an object" message.
int KindNumber(base::json::Kind k) {
  switch (k) {
    case base::json::Kind::String:
      return 1;
    case base::json::Kind::Number:
      return 2;
    case base::json::Kind::Null:
      return 3;
    case base::json::Kind::Bool:
      return 4;
    case base::json::Kind::Array:
      return 5;
    case base::json::Kind::Object:
      return 6;
  }
  // No listed kind has the number 0; UnmarshalJSON also reports 0 for blank input.
  return 0;
}

}  // namespace

// Starts from 0 and not from the identifier and type, so the sum can be made without the event's
// state. Concat later appends it to the running checksum and takes the byte length for that.
EventValidator::ItemsSum EventValidator::ItemsSum::Of(const api::Event& entry) {
  ItemsSum sum;
  for (const auto& item : entry.Items) {
    sum.alone = sum.alone.Update(item.view());
    sum.length += item.size();
  }
  return sum;
}

base::Result<EventValidator> EventValidator::Update(const api::Event& entry) const {
  // Without a sum made beforehand, the entry itself is passed for its items. Exactly one of the
  // last two arguments is non-null in each of the three calls, and the private Update relies on
  // it.
  return Update(EntryParts::Of(entry), nullptr, &entry);
}

base::Result<EventValidator> EventValidator::Update(const api::Event& entry, const ItemsSum& items) const {
  return Update(EntryParts::Of(entry), &items, nullptr);
}

base::Result<EventValidator> EventValidator::Update(const EntryParts& entry, const ItemsSum& items) const {
  return Update(entry, &items, nullptr);
}

base::Result<EventValidator> EventValidator::Update(const EntryParts& entry, const ItemsSum* items,
                                                    const api::Event* whole) const {
  // All changes go into this copy, so a fault at any step leaves the validator it was called on as
  // it was.
  EventValidator v = *this;
  if (v.CurrentIndex == 0) {
    if (entry.ID.IsZero()) return base::Fail(base::Error::New("First Event must have an ID"));
    if (entry.Type.empty()) return base::Fail(base::Error::New("First Event must have a Type"));
    v.EventID = entry.ID;
    v.Type = entry.Type;
    v.CurrentChecksum = OverIDAndType(entry.ID, entry.Type);
  }
  // After two accepted entries only index 3 passes; a repeated 2 or a jump to 4 fails. Past the
  // first entry the identifier serves only for the message, so the caller has to choose the
  // validator by it, as AddEntries does.
  if (entry.Index != v.CurrentIndex + 1) {
    return base::Fail(base::Errorf("Invalid event %s index. Expected %d, got %d", entry.ID.String(),
                                   v.CurrentIndex + 1, entry.Index));
  }
  // Entries without items may still follow completion; they take the next index like any other.
  if (v.Complete && entry.Items != 0) {
    return base::Fail(base::Error::New(
        "Event validator already complete. Next events can only contains ItemCount & Checksum, not Items"));
  }
  // Only the first entry must name the type. Later ones may leave it empty, but may not change it.
  if (!entry.Type.empty() && entry.Type != v.Type) {
    return base::Fail(base::Errorf("Event type changed. Previously had %s, and got %s at index %d", v.Type,
                                   entry.Type, entry.Index));
  }
  // Zero means that this entry announces no count. The first non-zero count is kept, whichever
  // entry brings it, and later ones must repeat it.
  if (entry.ItemCount != 0) {
    if (v.ItemCount == 0) {
      v.ItemCount = entry.ItemCount;
    } else if (v.ItemCount != entry.ItemCount) {
      return base::Fail(base::Errorf("Inconsistent ItemCount at index %d. Previously had %d, got %d", entry.Index,
                                     v.ItemCount, entry.ItemCount));
    }
  }
  // The same rule as for the count: a checksum of 0 reads as not announced, and the first other
  // value is binding.
  if (entry.Checksum != record::Checksum(0)) {
    if (v.Checksum == record::Checksum(0)) {
      v.Checksum = entry.Checksum;
    } else if (v.Checksum != entry.Checksum) {
      return base::Fail(base::Errorf("Inconsistent Checksum at index %d. Previously had 0x%x, got 0x%x", entry.Index,
                                     v.Checksum.Value(), entry.Checksum.Value()));
    }
  }
  v.CurrentIndex++;
  v.CurrentItemCount += entry.Items;
  // Both branches give the same checksum; the first needs no access to the items, whose entry may
  // be gone by now.
  if (items != nullptr) {
    v.CurrentChecksum = v.CurrentChecksum.Concat(items->alone, items->length);
  } else {
    for (const auto& item : whole->Items) v.CurrentChecksum = v.CurrentChecksum.Update(item.view());
  }
  // More items than announced can never complete: say so now rather than
  // letting the envelope wait for an end that cannot come.
  if (v.ItemCount != 0 && v.CurrentItemCount > v.ItemCount) {
    // Reached as well when the count comes late, as when four items were accepted and a count of 3
    // is then announced.
    return base::Fail(base::Errorf("Inconsistent ItemCount at index %d. Previously had %d, got %d", entry.Index,
                                   v.ItemCount, v.CurrentItemCount));
  }
  // With a count of 3, entries of 2 and 1 items complete the event at the second one. Its checksum
  // must be announced by then at the latest, because the comparison below runs at once and would
  // otherwise be made against 0.
  if (v.ItemCount != 0 && v.ItemCount == v.CurrentItemCount) {
    v.Complete = true;
  } else if (v.ItemCount == 0 && v.CurrentItemCount == 0 && v.Checksum != record::Checksum(0)) {
    // An event without items ends with the entry that announces its checksum
    // (the only entry that carries one); a wrong checksum fails it here.
    v.Complete = true;
  }
  if (v.Complete) {
    if (v.CurrentChecksum == v.Checksum) {
      v.Valid = true;
    } else {
      v.Valid = false;
      v.Error = base::Errorf("Checksum error. Expected 0x%x, got 0x%x", v.Checksum.Value(), v.CurrentChecksum.Value());
    }
  }
  return v;
}

base::Result<std::string> EventValidator::MarshalJSON() const {
  const EventValidator v = *this;
  std::string out = "{\"EventID\":";
  out += v.EventID.MarshalJSON();
  out += ",\"Type\":";
  base::json::AppendString(out, v.Type);
  // Checksums are written as decimal numbers, the form UnmarshalJSON reads back, while the error
  // texts show them in hexadecimal.
  base::AppendF(out, ",\"ItemCount\":%d,\"Checksum\":%d,\"CurrentIndex\":%d,\"CurrentItemCount\":%d", v.ItemCount,
                v.Checksum.Value(), v.CurrentIndex, v.CurrentItemCount);
  base::AppendF(out, ",\"CurrentChecksum\":%d,\"Complete\":%s,\"Valid\":%s", v.CurrentChecksum.Value(),
                v.Complete ? "true" : "false", v.Valid ? "true" : "false");
  if (v.Error) {
    out += ",\"Error\":";
    base::json::AppendString(out, v.Error.Message());
  }
  out += "}";
  return out;
}

// Fields are assigned as their keys are read, so a failure midway leaves the earlier ones changed:
// {"ItemCount":3,"Type":5} fails at Type with ItemCount already 3. Complete and Valid are taken as
// given and not worked out again from the counts and checksums.
base::Error EventValidator::UnmarshalJSON(std::string_view data) {
  // Blank input is caught before the parser, so that it gets the "Expected an object" text and not
  // a syntax error.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Errorf("EventValidator.UnmarshalJSON: Expected an object, got: %d", 0);
  }
  auto parsed = base::json::Parse(data);
  if (!parsed) return parsed.error();
  const base::json::Value& root = *parsed;
  if (root.kind != base::json::Kind::Object) {
    return base::Errorf("EventValidator.UnmarshalJSON: Expected an object, got: %d", KindNumber(root.kind));
  }
  // Returns nullptr when the kind fits. Otherwise the text names the raw value, the wanted kind
  // and the key, as in "cannot read 5 into string Type".
  auto want = [](const std::string& key, const base::json::Value& v, base::json::Kind kind,
                 const char* what) -> base::Error {
    if (v.kind == kind) return nullptr;
    return base::Errorf("json: cannot read %s into %s of tools.EventValidator", v.raw, std::string(what) + " " + key);
  };
  auto uint64_of = [&](const std::string& key, const base::json::Value& v) -> base::Result<uint64_t> {
    if (base::Error err = want(key, v, base::json::Kind::Number, "number")) return base::Fail(err);
    return base::json::ToUint64(v);
  };
  for (const auto& [key, v] : root.members) {
    if (key == "EventID") {
      if (base::Error err = EventID.UnmarshalJSON(v.raw)) return err;
    } else if (key == "Type") {
      if (base::Error err = want(key, v, base::json::Kind::String, "string")) return err;
      Type = v.text;
    } else if (key == "ItemCount" || key == "CurrentIndex" || key == "CurrentItemCount") {
      // The number is converted before any field is touched; the conditional expression below then
      // selects which of the three fields receives it.
      auto n = uint64_of(key, v);
      if (!n) return n.error();
      (key == "ItemCount" ? ItemCount : key == "CurrentIndex" ? CurrentIndex : CurrentItemCount) = *n;
    } else if (key == "Checksum" || key == "CurrentChecksum") {
      auto n = uint64_of(key, v);
      if (!n) return n.error();
      // Without this test the cast would cut the value down silently: 4294967296 would become 0,
      // which stands for a checksum not announced.
      if (*n > std::numeric_limits<uint32_t>::max()) {
        return base::Errorf("json: %s overflows the 32-bit %s of tools.EventValidator", v.raw, key);
      }
      (key == "Checksum" ? Checksum : CurrentChecksum) = record::Checksum(static_cast<uint32_t>(*n));
    } else if (key == "Complete" || key == "Valid") {
      if (base::Error err = want(key, v, base::json::Kind::Bool, "boolean")) return err;
      (key == "Complete" ? Complete : Valid) = v.boolean;
    } else if (key == "Error") {
      if (base::Error err = want(key, v, base::json::Kind::String, "string")) return err;
      Error = base::Error::New(v.text);
    } else {
      // An unknown key is an error, so a misspelt one cannot pass as a field that was left out.
      return base::Errorf("json: unknown field %q in tools.EventValidator", key);
    }
  }
  return nullptr;
}

}  // namespace tovu::tools
