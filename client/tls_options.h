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
// never leaves a half-written key; they end with mode 0600 and keep their
// owner and group where the process may set them, and a directory made for
// them has mode 0700. A change of several entries (a new key with its
// request and the emptied certificate, a certificate with its CA) is one
// rewrite of the certificate file; in files of their own the entries are
// written in an order that keeps the set usable at every step (see
// TLSKeyValueSaver). Error texts never print key material or any
// multi-line value: they name the entry instead.
//
// The configuration is reached through a lookup function so that any
// configuration store can feed it; a key whose value is missing or empty
// counts as not set.
//
// Several processes may change one account's material at once (register
// and renew-cert run side by side). Each change of the file saver reads
// what it replaces and renames its files in while it holds the material's
// lock file, so changes come one after the other; a change made from an
// identity (key and request) that another process has replaced since is
// refused instead of undoing it (see TLSOptionsFileSaver).
//
// Thread safety: TLSOptions has no lock; it is used by the one task that
// registers. The file saver may be used from any thread: its changes take
// a process-wide lock as well as the lock file, and wait a bounded time for
// either.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

// A change of the TLS material: every entry that is set is stored, an empty
// value (no key, no bytes, no list) as an empty entry. The entries of one
// change are stored together (see TLSOptionsFileSaver for what that means
// where the material lives).
struct TLSChange {
  std::optional<tools::EVPKey> PrivKey = std::nullopt;
  std::optional<base::Bytes> CSR = std::nullopt;
  std::optional<base::Bytes> Certificate = std::nullopt;
  std::optional<std::vector<base::Bytes>> RootCAs = std::nullopt;
};

// Writes changed TLS material back to where it is kept.
class TLSOptionsSaver {
 public:
  virtual ~TLSOptionsSaver() = default;
  // Stores every entry that `change` sets, as one change.
  virtual base::Error Set(const TLSChange& change) = 0;
  // A change of one entry each.
  base::Error SetCSR(const base::Bytes& der);
  base::Error SetCertificate(const base::Bytes& der);
  base::Error SetPrivKey(const tools::EVPKey& key);
  base::Error SetRootCAs(const std::vector<base::Bytes>& ders);
};

// The TLS material in memory, decoded.
struct TLSOptions {
  tools::EVPKey PubKey;        // public half of PrivKey; set with PrivKey only
  tools::EVPKey PrivKey;       // ECDSA private key, or none
  base::Bytes Certificate;     // DER; empty for none
  base::Bytes CSR;             // DER; empty for none
  std::vector<base::Bytes> RootCAs;  // DER certificates
  std::shared_ptr<TLSOptionsSaver> TLSSaver;  // may be null

  // Stores every entry that `change` sets (a key together with its public
  // half, PubKey), then passes the change to TLSSaver (when set) and returns
  // its error; the values are kept even when the write-back fails. A key
  // whose public half cannot be taken fails with nothing changed.
  base::Error Set(TLSChange change);
  // A change of one entry each.
  base::Error SetPrivKey(tools::EVPKey key);
  base::Error SetCertificate(base::Bytes der);
  base::Error SetCSR(base::Bytes der);
  base::Error SetRootCAs(std::vector<base::Bytes> ders);
};

// One entry of a change as PEM text.
struct TLSEntryText {
  std::string_view key;  // the entry's key (kTLSCSRKey, ...)
  std::string text;      // empty for an emptied entry
};

// A saver that turns each value of a change into PEM text and hands the
// change's entries, all at once, to one function: the key as "EC PRIVATE
// KEY", the request as "CERTIFICATE REQUEST", the certificate as
// "CERTIFICATE", the root CAs as one "CERTIFICATE" block each, concatenated
// in order. The entries come in this order: request, root CAs, certificate,
// private key. Where entries are written one by one, that order keeps what
// is stored usable at every step: until the certificate goes, the old key
// and its certificate still serve beside a new request (a request that is
// not over the stored key counts as none: CreateIdentity makes a new one);
// an emptied certificate is gone before a new key comes, so a new key never
// sits beside the old certificate; a new certificate comes after the root
// CAs that verify it; the key comes last.
class TLSKeyValueSaver final : public TLSOptionsSaver {
 public:
  using SetFunc = std::function<base::Error(std::span<const TLSEntryText> entries)>;
  explicit TLSKeyValueSaver(SetFunc set) : set_(std::move(set)) {}

  base::Error Set(const TLSChange& change) override;

 private:
  SetFunc set_;
};

// Entry sources, by entry key: "file:" and a path (the entry's own file),
// "readonly" (given in the configuration itself), "certfile" (the
// certificate file).
using TLSEntrySources = std::map<std::string, std::string, std::less<>>;

// Entry texts, by entry key (PEM text as stored; empty for none).
using TLSEntryTexts = std::map<std::string, std::string, std::less<>>;

// The saver that writes entries back to their sources: into the
// certificate file at `certfile` (the items replaced in place or appended,
// other items kept in order), into each entry's own file (its directory made
// with mode 0700 when missing). An entry whose source is "readonly", and one
// whose "-file" value holds key material or a line break (PEM text given
// where a path belongs), is refused. A change is checked whole before
// anything is written: a refused entry, or a certificate file that cannot
// take the change, writes nothing. The entries of one change that live in
// the certificate file go into it in one rewrite; entries in files of their
// own are written one by one, in the order TLSKeyValueSaver gives, the
// certificate file's rewrite taking the place of its first entry. Each file
// is replaced atomically (tools::WriteFileAtomic). Once a change is written,
// the temporary files that rewrites of any of the material's files left
// when their process was killed are removed.
//
// One change at a time: from the reading of what it replaces (the
// certificate file's other items, the identity it checks) to its last
// rename, a change holds the material's lock file (tools::LockFile) and a
// lock of the process. The lock file is "." and the file's name and ".lock"
// beside the certificate file when an entry lives there, else beside the
// first entry's own file in the order private key, certificate, request,
// root CAs (the private key's in the tls.certdir layout, whose folder is
// made first when missing); it is made with mode 0600, given its folder's
// owner and group where the process may, and left in place; no sweep takes
// it for a temporary file. A change waits at most 5 s in all for others to
// end, then fails with "Cannot write the TLS material: it is being changed
// by another process (...)" (or "by another thread of this process") and
// writes nothing; one that cannot make or lock the file fails with "Cannot
// lock the TLS material: <cause>".
//
// `read` holds the entries as the caller read them (LoadTLSOptionFiles
// passes what it loaded). With the lock held, the private key and the
// request that are stored must still be those this saver read or last
// wrote: when another process has replaced either since, the change fails
// with "Cannot write the TLS material: another process changed <entry>
// since this one read it; nothing was written, run the command again" and
// writes nothing. An entry absent from `read` is checked from the saver's
// first write of it on; entries given in the configuration are never
// checked.
std::shared_ptr<TLSOptionsSaver> TLSOptionsFileSaver(std::string certfile, TLSEntrySources sources,
                                                     TLSEntryTexts read = {});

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
