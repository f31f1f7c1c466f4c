// BuilderFromFragment: rebuilds a streaming envelope from bus fragments that
// arrive in any order.
//
// Each fragment is queued in a sorter; every fragment that becomes next in
// order is validated and its entries are poured into one stream message per
// event (items shared, not copied), so consumers read an event's items while
// later fragments still arrive. Once every expected event has been seen with
// its type, the message list is closed; once every event is complete and
// valid, Complete() turns true and Done() is closed. Any validation or
// dispatch failure cancels the reassembly: Done() is closed and the envelope
// fails with the error, which every later Add returns again.
//
// When the envelope's identifier is given (not zero), fragments of any other
// envelope fail with tools::ErrWrongEnvelope when their turn comes.
//
// Fragments that arrive before their turn wait, at most
// MaxWaitingFragmentBytes of them (envelope/limits.h, as it is when the
// reassembly is made); one more that would have to wait fails the
// reassembly with an error that says so, and every fragment waiting is let
// go. A repeat of a fragment already released is not kept.
//
//   auto r = NewFromFragments(id);
//   r->Add(fragment);             // the feeding task
//   ForEachMessage(*r->Envelope(), ...);   // consumers, in other tasks
//
// Thread safety: Add is called by one task at a time (the feeder). Cancel,
// Envelope(), Done() and Complete() may be used from any task, also while the
// feeder adds (Cancel touches only the done signal and the envelope, which
// have locks of their own).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/error.h"
#include "base/signal.h"
#include "envelope/builder.h"
#include "envelope/stream_message.h"
#include "tools/envelope_validator.h"
#include "tools/fragment_sorter.h"

namespace tovu::envelope {

class BuilderFromFragment {
  struct Private {};

 public:
  BuilderFromFragment(Private, record::UUID id);
  BuilderFromFragment(const BuilderFromFragment&) = delete;
  BuilderFromFragment& operator=(const BuilderFromFragment&) = delete;

  static std::shared_ptr<BuilderFromFragment> New(record::UUID id);

  // Queues the fragment and dispatches every fragment that becomes next. No
  // error when it only waits; the error that cancelled the reassembly
  // otherwise.
  base::Error Add(tools::FragmentPtr fragment);
  // Closes Done() unless it is closed, then fails the envelope with err
  // (Builder::CloseWithError) and returns that call's result.
  base::Error Cancel(base::Error err);
  // Closed once, at completion or cancellation.
  base::Signal Done() const { return done_.ReadOnly(); }
  // The streaming envelope consumers read.
  const std::shared_ptr<Builder>& Envelope() const { return builder_; }
  // True once every expected event is complete and valid.
  bool Complete() const { return complete_.load(std::memory_order_acquire); }

  // The validation state, for diagnostics and tests.
  const tools::EnvelopeFragmentSorter& Sorter() const { return sorter_; }

 private:
  base::Error DispatchCurrent();

  std::shared_ptr<Builder> builder_;
  tools::EnvelopeFragmentSorter sorter_;
  // The stream message of each event, by the sorter's number of the event.
  std::vector<std::shared_ptr<StreamMessage>> messages_;
  base::Error dispatch_err_;  // the dispatch failure that ended the reassembly
  std::atomic<bool> complete_{false};
  base::Signal done_;
};

// A reassembly for the envelope with that identifier (zero: the first
// fragment validated names it).
std::shared_ptr<BuilderFromFragment> NewFromFragments(record::UUID id);

}  // namespace tovu::envelope
