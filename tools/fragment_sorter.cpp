#include "tools/fragment_sorter.h"

namespace tovu::tools {

void EnvelopeFragmentSorter::Add(FragmentPtr fragment) {
  queued_++;
  File(next_seq_++, std::move(fragment));
}

void EnvelopeFragmentSorter::File(uint64_t seq, FragmentPtr fragment) {
  const WaitKey* wait = nullptr;
  WaitKey key;
  for (const auto& entry : fragment->Events) {
    uint64_t cur = CurrentIndex(entry.ID);
    if (entry.Index == cur + 1) continue;
    if (entry.Index <= cur) {
      // Indexes only grow: this entry's turn has passed for good.
      never_next_.push_back(std::move(fragment));
      return;
    }
    if (wait == nullptr) {
      key = WaitKey{entry.ID, entry.Index - 1};
      wait = &key;
    }
  }
  if (wait == nullptr) {
    ready_.emplace(seq, std::move(fragment));
  } else {
    waiting_[key].emplace_back(seq, std::move(fragment));
  }
}

bool EnvelopeFragmentSorter::Next() {
  if (err_) return false;
  while (!ready_.empty()) {
    auto it = ready_.begin();
    uint64_t seq = it->first;
    FragmentPtr fragment = std::move(it->second);
    ready_.erase(it);
    if (!IsNext(*fragment)) {
      // An earlier release moved one of its events past it.
      File(seq, std::move(fragment));
      continue;
    }
    queued_--;
    if (base::Error err = EnvelopeValidator::Add(*fragment)) {
      err_ = err;
      current_ = nullptr;
      return false;
    }
    current_ = fragment;
    // Each accepted entry moved its event to the entry's index: the fragments
    // waiting for exactly that may be next now.
    for (const auto& entry : fragment->Events) {
      auto w = waiting_.find(WaitKey{entry.ID, entry.Index});
      if (w == waiting_.end()) continue;
      std::vector<Waiting> woken = std::move(w->second);
      waiting_.erase(w);
      for (auto& [s, f] : woken) File(s, std::move(f));
    }
    return true;
  }
  return false;
}

}  // namespace tovu::tools
