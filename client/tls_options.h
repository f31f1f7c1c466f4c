// TLS material of a client: its EC private key, certificate, certificate
// signing request and root CAs, where each of them lives, and how changes
// are written back.
//
// Each of the four entries ("tls.private-key", "tls.certificate", "tls.csr",
// "tls.rootca") is given in the configuration (a PEM text or a file path),
// or in a file named by the entry's key with "-file", or in the per-account
// files of "tls.certdir", or else in the YAML certificate file
// ("tls.certfile", by default the account name with ".certs" beside the
// configuration file). LoadTLSOptionFiles resolves this once, before the
// options are read, and returns the values to lay over the configuration and
// the saver that writes changes back to where each entry came from.
// ReadTLSOptions then decodes the four entries into a TLSOptions.
//
// Files named by the configuration are read only when they are regular
// files of at most 1 MiB. A rewritten certificate file is read back before
// it replaces the old one and must give the same items, the changed one
// aside; otherwise the write fails and the old file stays.
//
// Files that get key material, and the certificate file, are replaced
// atomically (temporary file with mode 0600, flushed, renamed), so a crash
// never leaves a half-written key; they end with mode 0600, and a directory
// made for them has mode 0700. Error texts never print key material or any
// multi-line value: they name the entry instead.
//
// The configuration is reached through a lookup function so that any
// configuration store can feed it; a key whose value is missing or empty
// counts as not set.
//
// Thread safety: no lock. TLSOptions and the saver are used by the one task
// that registers; nothing else writes the certificate file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "logger/logger.h"
#include "tools/ec_key.h"

namespace tovu {

inline constexpr std::string_view kTLSPrivateKeyKey = "tls.private-key";
inline constexpr std::string_view kTLSCertificateKey = "tls.certificate";
inline constexpr std::string_view kTLSCSRKey = "tls.csr";
inline constexpr std::string_view kTLSRootCAKey = "tls.rootca";
inline constexpr std::string_view kTLSCertDirKey = "tls.certdir";
inline constexpr std::string_view kTLSCertFileKey = "tls.certfile";

// Writes changed TLS material back to where it is kept. An empty value (no
// key, no bytes, no list) writes an empty entry.
class TLSOptionsSaver {
 public:
  virtual ~TLSOptionsSaver() = default;
  virtual base::Error SetCSR(const base::Bytes& der) = 0;
  virtual base::Error SetCertificate(const base::Bytes& der) = 0;
  virtual base::Error SetPrivKey(const tools::EVPKey& key) = 0;
  virtual base::Error SetRootCAs(const std::vector<base::Bytes>& ders) = 0;
};

// The TLS material in memory, decoded.
struct TLSOptions {
  tools::EVPKey PubKey;        // public half of PrivKey; set by SetPrivKey only
  tools::EVPKey PrivKey;       // ECDSA private key, or none
  base::Bytes Certificate;     // DER; empty for none
  base::Bytes CSR;             // DER; empty for none
  std::vector<base::Bytes> RootCAs;  // DER certificates
  std::shared_ptr<TLSOptionsSaver> TLSSaver;  // may be null

  // Each stores the value, then passes it to TLSSaver (when set) and returns
  // its error. SetPrivKey also sets PubKey; a key whose public half cannot be
  // taken fails with nothing changed.
  base::Error SetPrivKey(tools::EVPKey key);
  base::Error SetCertificate(base::Bytes der);
  base::Error SetCSR(base::Bytes der);
  base::Error SetRootCAs(std::vector<base::Bytes> ders);
};

// A saver that turns each value into PEM text and hands it to one function
// (entry key, PEM text): the key as "EC PRIVATE KEY", the request as
// "CERTIFICATE REQUEST", the certificate as "CERTIFICATE", the root CAs as
// one "CERTIFICATE" block each, concatenated in order.
class TLSKeyValueSaver final : public TLSOptionsSaver {
 public:
  using SetFunc = std::function<base::Error(std::string_view key, std::string_view value)>;
  explicit TLSKeyValueSaver(SetFunc set) : set_(std::move(set)) {}

  base::Error SetCSR(const base::Bytes& der) override;
  base::Error SetCertificate(const base::Bytes& der) override;
  base::Error SetPrivKey(const tools::EVPKey& key) override;
  base::Error SetRootCAs(const std::vector<base::Bytes>& ders) override;

 private:
  SetFunc set_;
};

// Entry sources, by entry key: "file:" and a path (the entry's own file),
// "readonly" (given in the configuration itself), "certfile" (the
// certificate file).
using TLSEntrySources = std::map<std::string, std::string, std::less<>>;

// The saver that writes an entry back to its source: into the certificate
// file at `certfile` (the item replaced in place or appended, other items
// kept in order), into the entry's own file (its directory made with mode
// 0700 when missing), or refused for a "readonly" entry and for an entry
// whose "-file" value holds key material or a line break (PEM text given
// where a path belongs).
std::shared_ptr<TLSOptionsSaver> TLSOptionsFileSaver(std::string certfile, TLSEntrySources sources);

// A configuration look-up: the key's value, or nothing when it is not set.
using ConfigLookup = std::function<std::optional<std::string>(std::string_view key)>;

// What LoadTLSOptionFiles found.
struct TLSOptionFiles {
  std::shared_ptr<TLSOptionsSaver> saver;
  // Values to lay over every other layer of the configuration, in the order
  // they were found: the "-file" defaults of tls.certdir and the entries read
  // from files and from the certificate file.
  std::vector<std::pair<std::string, std::string>> overrides;
  TLSEntrySources sources;
  std::string certfile;  // empty when tls.certdir is used
};

// Resolves where each entry lives and reads the files (see the header
// comment). `config_file` is the configuration file's path: its directory is
// the base of a relative tls.certdir or tls.certfile and of the default
// certificate file. An account name that cannot stand as one file name and
// one subject token is refused (CheckAccountName). Notices go to `log`.
base::Result<TLSOptionFiles> LoadTLSOptionFiles(const ConfigLookup& config, std::string_view config_file,
                                                logger::Logger& log);

// `config` with `overrides` laid over it.
ConfigLookup OverrideLookup(ConfigLookup config, std::vector<std::pair<std::string, std::string>> overrides);

// Decodes the four entries (PEM text or file path each): the private key as
// an EC key in SEC 1 form, the certificate and request as DER, and every
// block of tls.rootca as one root CA. PubKey and TLSSaver are left empty.
// Debug lines go to `log`.
base::Result<TLSOptions> ReadTLSOptions(const ConfigLookup& config, logger::Logger& log);

}  // namespace tovu
