/*
 * Turns fragments into an envelope that can be read while they are still arriving. Add queues a
 * fragment in the sorter, and for each one that comes due DispatchCurrent moves its items into the
 * stream message kept for that event, which the builder already lists for consumers. Errors of
 * either stage go through Cancel, which ends both the done signal and the envelope.
 */
#include "envelope/builder_from_fragment.h"

#include "envelope/errors.h"
#include "envelope/limits.h"

namespace tovu::envelope {

BuilderFromFragment::BuilderFromFragment(Private, record::UUID id)
    : builder_(NewOpenedEnvelopeWithID(id)), sorter_(id) {
  sorter_.SetWaitLimit(MaxWaitingFragmentBytes);
}

std::shared_ptr<BuilderFromFragment> BuilderFromFragment::New(record::UUID id) {
  return std::make_shared<BuilderFromFragment>(Private{}, id);
}

std::shared_ptr<BuilderFromFragment> NewFromFragments(record::UUID id) { return BuilderFromFragment::New(id); }

base::Error BuilderFromFragment::Add(tools::FragmentPtr fragment) {
  if (dispatch_err_) return dispatch_err_;
  sorter_.Take(std::move(fragment));
  while (sorter_.Next()) {
    if (base::Error err = DispatchCurrent()) {
      // Kept like a validation failure: the reassembly is over, and a later
      // fragment must not look accepted.
      dispatch_err_ = err;
      Cancel(err);
      return err;
    }
  }
  auto [current, err] = sorter_.Get();
  if (err) {
    Cancel(err);
    return err;
  }
  return nullptr;
}

base::Error BuilderFromFragment::Cancel(base::Error err) {
  done_.Close();
  return builder_->CloseWithError(err);
}

base::Error BuilderFromFragment::DispatchCurrent() {
  // Checked before anything is poured, so entries of a fragment that failed validation do not
  // reach consumers.
  if (base::Error sorter_err = sorter_.Get().second) return sorter_err;
  for (const auto& entry : sorter_.Released()) {
    // Event numbers index this vector: event 3 on an empty vector makes four slots, and the first
    // three stay null until their own entries come.
    if (entry.event >= messages_.size()) messages_.resize(entry.event + 1);
    std::shared_ptr<StreamMessage>& m = messages_[entry.event];
    if (!m) {
      auto made = NewStreamMessage(*entry.id, *entry.type);
      // The message is remembered only once the builder has taken it; a Cancel from another task
      // makes this Add fail.
      if (base::Error err = builder_->Add(made)) return err;
      m = made;
    }
    if (m->Checksum() == record::Checksum(0) && entry.checksum != record::Checksum(0)) m->SetChecksum(entry.checksum);
    // The validator has just summed the event up to this entry (the same
    // sum the message makes, from its identifier and type on).
    const tools::EventValidator* v = entry.validator;
    std::vector<base::Bytes>& items = *entry.items;
    if (base::Error err = v != nullptr ? m->AddChunks(std::move(items), v->CurrentChecksum)
                                       : m->AddChunks(std::move(items))) {
      return err;
    }
    if (v != nullptr && v->Complete) {
      if (base::Error err = m->AddEndMark()) return err;
    }
  }
  if (sorter_.Complete() && !done_.IsClosed()) {
    // Stored before the signal closes, so a task woken by completion finds Complete() true.
    complete_.store(true, std::memory_order_release);
    done_.Close();
  }
  // The types can all be known while items are still missing; the messages then go on growing
  // under a closed list.
  if (sorter_.EventTypesKnown() && builder_->Opened()) builder_->Close();
  return nullptr;
}

}  // namespace tovu::envelope
