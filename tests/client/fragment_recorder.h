// Test helpers for the envelope senders: a recording SendEnvelopeFunc,
// checks of captured fragments against the fragment rules, and small views
// of a captured stream (items per fragment, whether one is marked last).
//
// Recorder keeps every fragment it is given (items shared, as sent) and
// answers RECEIVING, or ACCEPTED for a fragment marked last, unless a reply
// function is set. CheckFragments runs a captured stream through the shared
// fragment-rules checker (support/fragment_rules.h) and the receiving side's
// validator, and gathers the items each event carried.
//
// Thread safety: Recorder may be called from any task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "record/checksum.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/clock.h"
#include "base/format.h"
#include "client/send_envelope_func.h"
#include "support/fragment_rules.h"
#include "tools/envelope_validator.h"

namespace tovu::testing {

using Status = api::EnvelopeAck_ReceptionStatus;

class Recorder {
 public:
  using Reply = std::function<base::Result<Status>(const base::ContextPtr&, const api::Envelope*, int call)>;

  // Replaces the default answers; `call` counts from 0 over all calls.
  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }

  SendEnvelopeFunc Func() {
    return [this](const base::ContextPtr& ctx, const api::Envelope* fragment) -> base::Result<Status> {
      Reply reply;
      int call;
      {
        std::lock_guard<std::mutex> lock(mu_);
        call = calls_++;
        if (fragment) {
          fragments_.push_back(*fragment);
        } else {
          ++close_requests_;
        }
        reply = reply_;
        cond_.notify_all();
      }
      if (reply) return reply(ctx, fragment, call);
      if (fragment && fragment->Last) return Status::ACCEPTED;
      return Status::RECEIVING;
    };
  }

  std::vector<api::Envelope> Fragments() {
    std::lock_guard<std::mutex> lock(mu_);
    return fragments_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int CloseRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return close_requests_;
  }
  // True once at least n calls were made; false after the time-out.
  bool WaitForCalls(int n, base::Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cond_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  Reply reply_;
  std::vector<api::Envelope> fragments_;
  int calls_ = 0;
  int close_requests_ = 0;
};

inline record::Checksum ChecksumOf(const record::UUID& id, std::string_view type, const std::vector<record::Item>& items) {
  record::Checksum c = record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
  for (const auto& item : items) c = c.Update(item.view());
  return c;
}

// What a fragment stream carried, event by event.
struct CarriedEvent {
  std::string type;
  std::vector<record::Item> items;
  bool ended = false;
};

struct FragmentCheck {
  std::vector<std::string> faults;  // empty: the stream follows the rules
  std::vector<record::UUID> event_ids;
  std::unordered_map<record::UUID, CarriedEvent> events;
  bool Ok() const { return faults.empty(); }
  std::string Faults() const {
    std::string out;
    for (const auto& f : faults) out += f + "\n";
    return out;
  }
};

// Checks the stream with the shared fragment-rules checker and with the
// receiving side's validator, and collects what it carried. `complete`: the
// stream must also have been accepted as a whole envelope. `max_encoded`:
// the bound on a fragment's encoded size (0: none).
inline FragmentCheck CheckFragments(const std::vector<api::Envelope>& fragments, int64_t max_size,
                                    int64_t max_items, bool complete = true, int64_t max_encoded = 0) {
  FragmentCheck r;
  if (complete) {
    testsupport::FragmentLimits limits{max_size, max_items, max_encoded};
    if (base::Error err = testsupport::CheckFragmentStream(fragments, limits)) r.faults.push_back(err.Message());
    tools::EnvelopeValidator validator(fragments.empty() ? record::UUID() : fragments[0].ID);
    for (const auto& frag : fragments) {
      if (base::Error err = validator.Add(frag)) r.faults.push_back("validator: " + err.Message());
    }
    if (!validator.Complete() || !validator.Valid()) r.faults.push_back("validator: not complete and valid");
  }
  for (const api::Envelope& frag : fragments) {
    if (!frag.EventIDs.empty()) r.event_ids = frag.EventIDs;
    for (const api::Event& e : frag.Events) {
      CarriedEvent& ev = r.events[e.ID];
      if (ev.type.empty()) ev.type = e.Type;
      ev.items.insert(ev.items.end(), e.Items.begin(), e.Items.end());
      if (e.ItemCount != 0 || e.Checksum != record::Checksum(0)) ev.ended = true;
    }
  }
  return r;
}

// The number of items each fragment carried, over all its events, in order.
inline std::vector<size_t> ItemsPerFragment(const std::vector<api::Envelope>& fragments) {
  std::vector<size_t> out;
  for (const auto& f : fragments) {
    size_t n = 0;
    for (const auto& e : f.Events) n += e.Items.size();
    out.push_back(n);
  }
  return out;
}

// True when one of the fragments is marked last.
inline bool HasLast(const std::vector<api::Envelope>& frags) {
  for (const auto& f : frags) {
    if (f.Last) return true;
  }
  return false;
}

inline std::vector<record::Item> MakeItems(int n, size_t size, char fill = 'x') {
  std::vector<record::Item> items;
  for (int i = 0; i < n; ++i) {
    std::string s(size, fill);
    if (size >= 4) s.replace(0, 4, base::Sprintf("%04d", i % 10000));
    items.push_back(base::Bytes::FromString(s));
  }
  return items;
}

}  // namespace tovu::testing
