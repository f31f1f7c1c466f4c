// Subjects from the bus. The first byte picks the parameter counts of the
// layout to parse against (the actor agent's among them); the rest is the
// subject. What parses is the layout's fixed tokens, the parameters, the
// method and the tail, so joining them gives the subject back, and the tail
// reads as method parameters and an encoding only at its two lengths. The
// token checks agree with each other: a valid token is a sendable literal
// subject of one token, and stands as a parameter exactly when it is valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nrpc/subject.h"
#include "nrpc/subject_parse.h"
#include "nrpc/subject_token.h"

namespace {

struct Layout {
  std::string_view package;
  std::vector<std::string_view> package_tokens;
  std::string_view service;
  std::vector<std::string_view> service_tokens;
};
const Layout kLayouts[] = {{"tovu.default", {"tovu", "default"}, "actoragent", {"actoragent"}},
                           {"tovu", {"tovu"}, "core.events", {"core", "events"}},
                           {"", {}, "svc", {"svc"}}};

template <typename List>
void AppendAll(std::vector<std::string_view>& out, const List& tokens) {
  out.insert(out.end(), tokens.begin(), tokens.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  if (size < 1) return 0;
  const Layout& layout = kLayouts[(data[0] & 3) % 3];
  const int package_params = (data[0] >> 2) & 3;
  const int service_params = (data[0] >> 4) & 3;
  const int method_params = (data[0] >> 6) & 3;
  std::string_view subject(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto p = nrpc::ParseSubject(layout.package, package_params, layout.service, service_params, subject)) {
    if (p->package_params.size() != static_cast<size_t>(package_params) ||
        p->service_params.size() != static_cast<size_t>(service_params)) {
      std::abort();
    }
    std::vector<std::string_view> tokens;
    AppendAll(tokens, layout.package_tokens);
    AppendAll(tokens, p->package_params);
    AppendAll(tokens, layout.service_tokens);
    AppendAll(tokens, p->service_params);
    tokens.push_back(p->method);
    AppendAll(tokens, p->tail);
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) joined.push_back('.');
      joined.append(tokens[i]);
    }
    if (joined != subject) std::abort();
    auto tail = nrpc::ParseSubjectTail(method_params, p->tail);
    const size_t m = static_cast<size_t>(method_params);
    const bool fits = p->tail.size() == m || p->tail.size() == m + 1;
    if (static_cast<bool>(tail) != fits) std::abort();
    if (tail && (tail->method_params.size() != m ||
                 tail->encoding != (p->tail.size() == m ? std::string("protobuf") : p->tail[m]))) {
      std::abort();
    }
  }

  const bool token = !nrpc::CheckSubjectToken(subject);
  const bool sendable = nrpc::IsSendableSubject(subject);
  const bool literal = nrpc::IsLiteralSubject(subject);
  if (literal && !sendable) std::abort();
  if (token && (!literal || subject.find('.') != std::string_view::npos)) std::abort();
  auto built = nrpc::BuildSubject({nrpc::Fixed("tovu.default.client"), nrpc::Param(subject), nrpc::Fixed("getactors")});
  if (static_cast<bool>(built) != token) std::abort();
  if (built) {
    auto p = nrpc::ParseSubject("tovu.default", 0, "client", 1, *built);
    if (!p || p->service_params.size() != 1 || p->service_params[0] != subject || p->method != "getactors" ||
        !p->tail.empty()) {
      std::abort();
    }
  }
  return 0;
}
