/*
 * Joins parts into a dotted subject and checks finished subjects token by token, both through
 * CheckSubjectToken, whose error marks a bad token.
 */
#include "nrpc/subject.h"

#include "nrpc/subject_token.h"

namespace tovu::nrpc {

base::Result<std::string> BuildSubject(std::initializer_list<SubjectPart> parts) {
  std::string out;
  for (const SubjectPart& p : parts) {
    if (p.param) {
      if (base::Error err = CheckSubjectToken(p.text)) return base::Fail(err);
    } else if (p.text.empty()) {
      continue;
    }
    if (!out.empty()) out.push_back('.');
    out.append(p.text);
  }
  return out;
}

bool IsLiteralSubject(std::string_view subject) {
  if (!IsSendableSubject(subject)) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = subject.find('.', start);
    std::string_view token = subject.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (CheckSubjectToken(token)) return false;
    if (dot == std::string_view::npos) return true;
    // After a dot at the very end, start equals the size, which substr accepts, so the empty last
    // token is checked too.
    start = dot + 1;
  }
}

}  // namespace tovu::nrpc
