// PEM decoding and EC key loading: the blocks of a text, ReadPEM on a PEM
// value, SEC 1 key parsing of each block and of the raw bytes; a key that
// parses writes a PEM form that reads back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/ec_key.h"
#include "tools/pem.h"

namespace {

void TryKey(tovu::base::ByteView der) {
  using namespace tovu::tools;
  auto key = ParseECPrivateKey(der);
  if (!key) return;
  auto pem = PKeyToPEM(*key);
  if (!pem) return;
  auto block = DecodePEM(*pem);
  if (!block || block->type != "EC PRIVATE KEY") std::abort();
  auto back = ParseECPrivateKey(block->der);
  if (!back) std::abort();
  auto again = PKeyToPEM(*back);
  if (!again || *again != *pem) std::abort();
  (void)PublicKeyOf(*key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu::tools;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const PEMBlock& b : DecodeAllPEM(text)) {
    std::string encoded = EncodePEM(b.type, b.der);
    auto back = DecodePEM(encoded);
    if (!back || back->type != b.type || back->der != b.der) std::abort();
    TryKey(b.der);
  }
  TryKey(tovu::base::ByteView(data, size));
  (void)IsSecretOrMultiLine(text);
  // A value without a PEM head names a file; only PEM values are given here.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    auto key = ReadPEM("EC PRIVATE KEY", text, "tls.private-key");
    if (!key) {
      // A key value never shows in the error.
      std::string msg = key.error().Message();
      if (text.size() > 16 && msg.find(text) != std::string::npos) std::abort();
    }
    (void)ReadPEMAll("CERTIFICATE", text, "tls.rootca");
  }
  return 0;
}
