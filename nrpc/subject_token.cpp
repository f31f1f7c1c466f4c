/*
 * Checks strings byte by byte before they reach the wire, as three independent and stateless
 * tests.
 */
#include "nrpc/subject_token.h"

#include "base/format.h"

namespace tovu::nrpc {

namespace {

// Space, the C0 control characters and DEL.
bool IsSpaceOrControl(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as a control character;
  // converted, it is 195 and passes.
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

}  // namespace

base::Error CheckSubjectToken(std::string_view token) {
  bool ok = !token.empty();
  for (char c : token) {
    if (c == '.' || c == '*' || c == '>' || IsSpaceOrControl(c)) {
      ok = false;
      break;
    }
  }
  if (ok) return nullptr;
  return base::Errorf("Invalid subject parameter %q", token);
}

bool IsSendableSubject(std::string_view subject) {
  if (subject.empty()) return false;
  for (char c : subject) {
    if (IsSpaceOrControl(c)) return false;
  }
  return true;
}

// Empty text passes, unlike in the two checks above.
bool IsHandshakeText(std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace tovu::nrpc
