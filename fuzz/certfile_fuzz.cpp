// The certificate file: the bytes are the YAML file of an account's TLS
// entries, read as the loader reads it. A file that loads is then written
// back with one entry changed (the request, the certificate or the root CAs,
// as the input's size picks, to bytes of the input): a refused write leaves
// the file as it was; a write that succeeds leaves a private file that loads
// again to the same entries, the changed one aside, which holds the new
// value.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/tls_options.h"
#include "fuzz/work_dir.h"
#include "logger/discard_logger.h"
#include "tools/pem.h"

namespace {

using namespace tovu;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entries the loader found in the certificate file.
base::Result<std::map<std::string, std::string>> Load(std::shared_ptr<TLSOptionsSaver>* saver) {
  static logger::DiscardLogger log;
  ConfigLookup config = [](std::string_view key) -> std::optional<std::string> {
    if (key == "account-name") return std::string("fuzz");
    return std::nullopt;
  };
  auto files = LoadTLSOptionFiles(config, fuzz::WorkDir("certfile-fuzz") + "/client.yaml", log);
  if (!files) return base::Fail(files.error());
  if (saver != nullptr) *saver = files->saver;
  return std::map<std::string, std::string>(files->overrides.begin(), files->overrides.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WorkDir("certfile-fuzz") + "/fuzz.certs";
  fuzz::WriteInput(path, text);
  std::shared_ptr<TLSOptionsSaver> saver;
  auto before = Load(&saver);
  if (!before) return 0;
  if (saver == nullptr) std::abort();

  const base::Bytes der = base::Bytes::Copy(data, std::min<size_t>(size, 1 + size % 97));
  std::string key, value;
  base::Error err;
  switch (size % 3) {
    case 0:
      key = std::string(kTLSCSRKey);
      value = tools::EncodePEM("CERTIFICATE REQUEST", der.view());
      err = saver->SetCSR(der);
      break;
    case 1:
      key = std::string(kTLSCertificateKey);
      value = tools::EncodePEM("CERTIFICATE", der.view());
      err = saver->SetCertificate(der);
      break;
    default:
      key = std::string(kTLSRootCAKey);
      value = tools::EncodePEM("CERTIFICATE", der.view()) + tools::EncodePEM("CERTIFICATE", der.view());
      err = saver->SetRootCAs({der, der});
      break;
  }
  if (err) {
    if (ReadAll(path) != text) std::abort();
    return 0;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::abort();
  auto after = Load(nullptr);
  if (!after) std::abort();
  std::map<std::string, std::string> want = *before;
  want[key] = value;
  if (*after != want) std::abort();
  return 0;
}
