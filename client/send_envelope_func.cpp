#include "client/send_envelope_func.h"

#include <algorithm>
#include <string>

#include "record/wire.h"

namespace tovu {

base::Error NewEnvelopeRefusal(std::string reason) {
  return base::MakeValueError(EnvelopeRefusal{std::move(reason)});
}

bool IsEnvelopeRefusal(const base::Error& err) { return base::ErrorValue<EnvelopeRefusal>(err) != nullptr; }

int64_t FragmentBoundWithin(int64_t max_payload, const api::ProcessingContext* processing, std::string_view output) {
  if (max_payload <= 0) return 0;
  api::OutputRequest req;
  if (processing != nullptr) req.Context = *processing;
  req.Output = std::string(output);
  // The request around the fragment, and the fragment's key and length
  // (a length below max_payload takes at most the varint of max_payload).
  const int64_t around =
      req.Size() + 1 + static_cast<int64_t>(record::wire::VarintSize(static_cast<uint64_t>(max_payload)));
  return std::max<int64_t>(max_payload - around, 1);
}

}  // namespace tovu
