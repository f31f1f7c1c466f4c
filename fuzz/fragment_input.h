// Envelope fragments made from a fuzzer's bytes, for the targets of the
// fragment sorter and the validators.
//
// Fragments decoded from raw bytes would almost never name the same envelope
// or event twice, so the bytes pick from small alphabets instead: four event
// identifiers, a few types, small indexes and item counts, checksums that are
// zero, right or wrong. ArbitraryFragments reads any sequence of such
// fragments; WholeEnvelope writes one envelope that is valid when its
// fragments are taken in their natural order, and then shuffles them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"
#include "record/checksum.h"
#include "record/uuid.h"
#include "tools/envelope_validator.h"

namespace tovu::fuzz {

// Reads the input a byte at a time; past its end every byte is 0.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Up to `k` bytes.
  std::string_view Take(size_t k) {
    k = std::min(k, n_);
    std::string_view out(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

inline record::UUID FuzzID(unsigned k) {
  record::UUID id;
  if (k == 0) return id;  // the zero identifier
  id.bytes.fill(static_cast<uint8_t>(0x40 + k));
  return id;
}

inline record::UUID EnvelopeID() { return FuzzID(9); }

// The checksum an event's validator expects: over the identifier, the type
// and the items in order.
inline record::Checksum EventChecksum(const record::UUID& id, std::string_view type,
                                      const std::vector<record::Item>& items) {
  record::Checksum c = record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
  for (const auto& item : items) c = c.Update(item.view());
  return c;
}

// Any sequence of fragments, at most `max` of them. Each starts with a head
// byte: bit 0 the last mark, bit 1 a list of expected events, bit 2 another
// envelope, bits 3-4 the number of entries; an entry takes four bytes (event
// 0-4 where 0 is the zero identifier, index 0-5, type, item count and
// checksum choice) and its items one length byte each.
inline std::vector<tools::FragmentPtr> ArbitraryFragments(ByteReader& in, size_t max) {
  static constexpr std::string_view kTypes[] = {"", "a", "b", "a"};
  std::vector<tools::FragmentPtr> out;
  while (!in.Empty() && out.size() < max) {
    auto f = std::make_shared<api::Envelope>();
    const uint8_t head = in.Byte();
    f->Last = head & 1;
    f->ID = (head & 4) ? FuzzID(8) : EnvelopeID();
    if (head & 2) {
      const uint8_t ids = in.Byte();
      for (unsigned k = 0; k < (ids & 3) + 1u; ++k) f->EventIDs.push_back(FuzzID(((ids >> (2 + 2 * k)) & 3) + 1));
    }
    const unsigned entries = (head >> 3) & 3;
    for (unsigned e = 0; e < entries; ++e) {
      api::Event ev;
      const uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
      ev.ID = FuzzID(a % 5);
      ev.Index = (a >> 3) % 6;
      ev.Type = std::string(kTypes[b & 3]);
      ev.ItemCount = (b >> 2) & 7;
      const unsigned items = (b >> 5) & 3;
      for (unsigned i = 0; i < items; ++i) {
        std::string_view bytes = in.Take(in.Byte() & 7);
        ev.Items.push_back(base::Bytes::FromString(bytes));
      }
      switch (c & 3) {
        case 0: break;
        case 1: ev.Checksum = record::Checksum(c); break;
        default: ev.Checksum = EventChecksum(ev.ID, ev.Type, ev.Items); break;
      }
      f->Events.push_back(std::move(ev));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// One envelope whose fragments are valid in their natural order: 1-4 events
// of 1-4 entries, each event with at least one item and its item count and
// checksum on one of its entries; entries are interleaved and cut into
// fragments as the input says (never two entries of one event in a
// fragment), the first fragment lists the events, the last one is marked.
// The fragments are then put in an order the input picks.
inline std::vector<tools::FragmentPtr> WholeEnvelope(ByteReader& in) {
  struct Plan {
    record::UUID id;
    std::string type;
    std::vector<api::Event> entries;
  };
  const uint8_t shape = in.Byte();
  const unsigned events = (shape & 3) + 1;
  std::vector<Plan> plans;
  for (unsigned k = 0; k < events; ++k) {
    Plan p;
    p.id = FuzzID(k + 1);
    p.type = "type" + std::to_string(k);
    const uint8_t b = in.Byte();
    const unsigned n = (b & 3) + 1;
    const unsigned declare_at = (b >> 2) % n;
    std::vector<record::Item> all;
    for (unsigned i = 0; i < n; ++i) {
      api::Event ev;
      ev.ID = p.id;
      ev.Index = i + 1;
      const uint8_t c = in.Byte();
      if (i == 0 || (c & 0x80)) ev.Type = p.type;
      unsigned items = (c & 3) + (i == 0 ? 1 : 0);
      for (unsigned j = 0; j < items; ++j) {
        ev.Items.push_back(base::Bytes::FromString(in.Take((in.Byte() & 15) + 1)));
        all.push_back(ev.Items.back());
      }
      p.entries.push_back(std::move(ev));
    }
    api::Event& decl = p.entries[declare_at];
    decl.ItemCount = all.size();
    decl.Checksum = EventChecksum(p.id, p.type, all);
    plans.push_back(std::move(p));
  }
  // Interleave: each step takes the next entry of an event the input names
  // (the next one left when that one is done); a new fragment starts when
  // the input says so or the event is already in the current one.
  std::vector<size_t> next(plans.size(), 0);
  size_t left = 0;
  for (const Plan& p : plans) left += p.entries.size();
  std::vector<std::shared_ptr<api::Envelope>> frags;
  std::vector<bool> in_frag(plans.size(), false);
  auto start = [&] {
    frags.push_back(std::make_shared<api::Envelope>());
    frags.back()->ID = EnvelopeID();
    std::fill(in_frag.begin(), in_frag.end(), false);
  };
  start();
  for (const Plan& p : plans) frags.back()->EventIDs.push_back(p.id);
  while (left > 0) {
    const uint8_t c = in.Byte();
    size_t k = c % plans.size();
    while (next[k] == plans[k].entries.size()) k = (k + 1) % plans.size();
    if (in_frag[k] || ((c & 0x40) && !frags.back()->Events.empty())) start();
    frags.back()->Events.push_back(plans[k].entries[next[k]++]);
    in_frag[k] = true;
    --left;
  }
  frags.back()->Last = true;
  std::vector<tools::FragmentPtr> out(frags.begin(), frags.end());
  // The arrival order: a shuffle the input drives.
  for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[in.Byte() % i]);
  return out;
}

}  // namespace tovu::fuzz
