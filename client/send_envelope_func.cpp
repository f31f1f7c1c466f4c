#include "client/send_envelope_func.h"

namespace tovu {

base::Error NewEnvelopeRefusal(std::string reason) {
  return base::MakeValueError(EnvelopeRefusal{std::move(reason)});
}

bool IsEnvelopeRefusal(const base::Error& err) { return base::ErrorValue<EnvelopeRefusal>(err) != nullptr; }

}  // namespace tovu
