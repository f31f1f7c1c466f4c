#include "client/tls_options.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "client/account_name.h"
#include "tools/file_path.h"
#include "tools/files.h"
#include "tools/lock_file.h"
#include "tools/pem.h"

namespace tovu {

namespace {

// The four entries in the order they are loaded.
constexpr std::array<std::string_view, 4> kEntries = {kTLSPrivateKeyKey, kTLSCertificateKey, kTLSCSRKey,
                                                      kTLSRootCAKey};

constexpr std::string_view kSourceReadOnly = "readonly";
constexpr std::string_view kSourceCertFile = "certfile";
constexpr std::string_view kSourceFilePrefix = "file:";

std::string FileKey(std::string_view entry) { return std::string(entry) + "-file"; }

// ---- Certificate file (YAML) ----

// A multi-line text that a literal block scalar gives back exactly: ends with
// one line feed, starts with no blank, holds only printable text and tabs.
bool LiteralSafe(std::string_view s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n') return false;
  if (s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return false;
  for (unsigned char c : s) {
    if (c < 0x20 && c != '\n' && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

void EmitText(YAML::Emitter& out, const std::string& s, bool was_plain) {
  if (s.find('\n') != std::string::npos && LiteralSafe(s)) {
    out << YAML::Literal << s;
  } else if (was_plain) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

// Writes a node back as it was read: scalars keep being quoted or plain,
// collections keep their flow or block style.
void EmitNode(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      EmitText(out, n.Scalar(), n.Tag() == "?");
      break;
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : n) EmitNode(out, e);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        EmitNode(out, kv.first);
        out << YAML::Value;
        EmitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    default:
      out << YAML::Null;
      break;
  }
}

// The certificate file parsed; a missing file gives an empty document.
// *unreadable tells a file that could not be read from one that does not
// parse.
base::Result<YAML::Node> LoadCertFile(const std::string& path, bool* missing, bool* unreadable = nullptr) {
  auto text = tools::ReadRegularFile(path);
  if (!text) {
    if (!tools::IsNotExist(text.error())) {
      if (unreadable) *unreadable = true;
      return base::Fail(text.error());
    }
    if (missing) *missing = true;
    return YAML::Node();
  }
  if (missing) *missing = false;
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  if (!root.IsNull() && !root.IsMap()) {
    return base::Fail(base::Error::New("the document is not a mapping"));
  }
  return root;
}

// Deeper certificate files are not compared (and so not rewritten).
constexpr int kMaxCertFileDepth = 100;

// True when two parsed nodes hold the same data: kinds, texts and order.
bool SameNode(const YAML::Node& a, const YAML::Node& b, int depth = 0) {
  if (depth > kMaxCertFileDepth || a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar: return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameNode(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (!SameNode(ia->first, ib->first, depth + 1) || !SameNode(ia->second, ib->second, depth + 1)) return false;
      }
      return true;
    }
    default: return true;
  }
}

bool IsEntryKey(const YAML::Node& k, std::string_view key) { return k.IsScalar() && k.Scalar() == key; }

// The entries of a change that go into the certificate file.
using CertFileEntries = std::vector<const TLSEntryText*>;

// The entry of `entries` that an item key stands for, or null.
const TLSEntryText* ChangedBy(const CertFileEntries& entries, const YAML::Node& k) {
  for (const TLSEntryText* e : entries) {
    if (IsEntryKey(k, e->key)) return e;
  }
  return nullptr;
}

// True when `doc` reads back as `old` with the items of `entries` set
// (replaced where they stood, or appended in order).
bool ReadsBackAs(const std::string& doc, const YAML::Node& old, const CertFileEntries& entries) {
  YAML::Node back;
  try {
    back = YAML::Load(doc);
  } catch (const YAML::Exception&) {
    return false;
  }
  if (!back.IsMap()) return false;
  auto ib = back.begin();
  std::vector<const TLSEntryText*> found;
  auto same_value = [](const YAML::Node& n, const TLSEntryText& e) { return n.IsScalar() && n.Scalar() == e.text; };
  if (old.IsMap()) {
    for (const auto& kv : old) {
      if (ib == back.end() || !SameNode(kv.first, ib->first)) return false;
      if (const TLSEntryText* e = ChangedBy(entries, kv.first)) {
        found.push_back(e);
        if (!same_value(ib->second, *e)) return false;
      } else if (!SameNode(kv.second, ib->second)) {
        return false;
      }
      ++ib;
    }
  }
  for (const TLSEntryText* e : entries) {
    if (std::find(found.begin(), found.end(), e) != found.end()) continue;
    if (ib == back.end() || !IsEntryKey(ib->first, e->key) || !same_value(ib->second, *e)) return false;
    ++ib;
  }
  return ib == back.end();
}

// The certificate file's new text: the items of `root` (the file as read)
// with those of `entries` replaced in place or appended. The text is read
// back first: should it not give the same items (a text the emitter cannot
// write faithfully), the change is refused.
base::Result<std::string> CertFileWith(const std::string& path, const YAML::Node& root,
                                       const CertFileEntries& entries) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  std::vector<const TLSEntryText*> found;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      out << YAML::Key;
      EmitNode(out, kv.first);
      out << YAML::Value;
      if (const TLSEntryText* e = ChangedBy(entries, kv.first)) {
        found.push_back(e);
        EmitText(out, e->text, false);
      } else {
        EmitNode(out, kv.second);
      }
    }
  }
  for (const TLSEntryText* e : entries) {
    if (std::find(found.begin(), found.end(), e) != found.end()) continue;
    out << YAML::Key << std::string(e->key) << YAML::Value;
    EmitText(out, e->text, false);
  }
  out << YAML::EndMap;
  if (!out.good()) return base::Fail(base::Errorf("Could not write '%s': %s", path, out.GetLastError()));
  std::string doc = out.c_str();
  doc += '\n';
  if (!ReadsBackAs(doc, root, entries)) {
    return base::Fail(base::Errorf(
        "Could not write '%s': its items cannot be written back unchanged; the file is left as it was", path));
  }
  return doc;
}

// Makes the folder of an entry's own file when missing (mode 0700).
base::Error EnsureEntryDir(const std::string& path) {
  std::string dir = tools::DirName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return tools::MakeOSError("stat", dir, errno);
    if (base::Error err = tools::MakeDirs(dir, 0700)) return err;
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("certdir '%s' is not a directory", dir);
  }
  return nullptr;
}

// Writes an entry's own file, making its directory when missing.
base::Error WriteEntryFile(const std::string& path, std::string_view value) {
  if (base::Error err = EnsureEntryDir(path)) return err;
  return tools::WriteFileAtomic(path, value, 0600);
}

// The path of the entry's own file, or the reason it is not written.
base::Result<std::string> EntryFilePath(const std::string& certfile, const TLSEntrySources& sources,
                                        std::string_view key, bool* in_certfile) {
  auto it = sources.find(key);
  if (it == sources.end()) return base::Fail(base::Errorf("Unknown configuration entry: '%s'", key));
  const std::string& source = it->second;
  *in_certfile = source == kSourceCertFile;
  if (*in_certfile) return std::string();
  if (source == kSourceReadOnly) {
    return base::Fail(base::Errorf(
        "Entry '%s' is read-only. Try removing it from the main configuration file and put it in '%s'", key,
        certfile));
  }
  if (source.starts_with(kSourceFilePrefix)) {
    std::string path = source.substr(kSourceFilePrefix.size());
    // A "-file" value holding key material or a line break is PEM text put
    // where a path belongs: writing under it would make directories named
    // after the key, and every error would show it.
    if (tools::IsSecretOrMultiLine(path)) {
      return base::Fail(base::Errorf("Entry '%s' is not written: '%s' does not name a file", key, FileKey(key)));
    }
    return path;
  }
  return base::Fail(base::Errorf("Unknown source type: %s", source));
}

// ---- One change at a time ----

// How long a change waits for another process's change of the same
// material. A change takes milliseconds; a wait this long means the other
// process is stuck, or the disk is.
constexpr auto kMaterialLockWait = std::chrono::seconds(5);

// The threads of this process take turns at the material of every saver:
// the lock file excludes other processes only (tools/lock_file.h). A turn
// is waited for with a deadline.
class MaterialTurns {
 public:
  // False when the turn did not come before `deadline`.
  bool Take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (!free_.wait_until(l, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> l(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

MaterialTurns& Turns() {
  static MaterialTurns turns;
  return turns;
}

// Gives the lock file the owner and group of its folder where the process
// may (the super-user registering in a user's folder), so that the user's
// own commands can open it later. Best effort.
void KeepLockWithItsFolder(const std::string& path) {
  struct stat dir, lock;
  if (::stat(tools::DirName(path).c_str(), &dir) != 0 || ::lstat(path.c_str(), &lock) != 0) return;
  if (!S_ISREG(lock.st_mode) || (lock.st_uid == dir.st_uid && lock.st_gid == dir.st_gid)) return;
  (void)::lchown(path.c_str(), dir.st_uid, dir.st_gid);
}

// Runs `change` while this thread alone in this process, and this process
// alone among those that use the lock file at `lock_path`, changes the
// material (no lock file when the path is empty: nothing of the material
// can be written then).
base::Error WithMaterialLock(const std::string& lock_path, const std::function<base::Error()>& change) {
  const auto deadline = std::chrono::steady_clock::now() + kMaterialLockWait;
  const auto wait_s = std::chrono::duration_cast<std::chrono::seconds>(kMaterialLockWait).count();
  if (!Turns().Take(deadline)) {
    return base::Errorf(
        "Cannot write the TLS material: it is being changed by another thread of this process (for more than %d s)",
        wait_s);
  }
  struct Turn {
    ~Turn() { Turns().Give(); }
  } turn;
  if (lock_path.empty()) return change();
  tools::LockFile lock(lock_path);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  base::Error err = lock.LockWithin(std::max(left, std::chrono::milliseconds(0)));
  if (err == tools::ErrLockHeld) {
    return base::Errorf(
        "Cannot write the TLS material: it is being changed by another process ('%s' stayed locked for %d s)",
        lock_path, wait_s);
  }
  if (err) return base::Errorf("Cannot lock the TLS material: %s", err);
  KeepLockWithItsFolder(lock_path);
  base::Error changed = change();
  (void)lock.Unlock();  // a failure to empty the file leaves the lock free all the same
  return changed;
}

// The text of an entry of the certificate file as the loader takes it (the
// last item of that key; empty when missing or null), or nothing when it is
// not a text.
std::optional<std::string> CertFileItem(const YAML::Node& root, std::string_view key) {
  std::optional<std::string> text = std::string();
  if (!root.IsMap()) return text;
  for (const auto& kv : root) {
    if (!IsEntryKey(kv.first, key)) continue;
    if (kv.second.IsScalar()) {
      text = kv.second.Scalar();
    } else if (kv.second.IsNull()) {
      text = std::string();
    } else {
      text = std::nullopt;
    }
  }
  return text;
}

// The account's identity: the private key and the request over it. Every
// change is made from the identity that its process read or wrote last (a
// certificate is over the key, a new request replaces the one sent
// before); it is refused when another process has stored another identity
// since.
constexpr std::array<std::string_view, 2> kIdentityEntries = {kTLSPrivateKeyKey, kTLSCSRKey};

struct FileSaverState {
  std::string certfile;
  TLSEntrySources sources;
  std::string lock_path;
  bool lock_beside_entry_file = false;  // not beside the certificate file
  // The identity's entries as this saver last read or wrote them; an entry
  // missing here is not checked. Used only in a turn of MaterialTurns.
  TLSEntryTexts known;
};

// The lock file of the material: beside the certificate file when an entry
// lives in it, else beside the first entry's own file (the private key's in
// the tls.certdir layout); none when nothing can be written.
void SetMaterialLockPath(FileSaverState& s) {
  auto beside = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return tools::JoinPath(tools::DirName(path), "." + name + ".lock");
  };
  for (const auto& [key, source] : s.sources) {
    if (source == kSourceCertFile && !s.certfile.empty()) {
      s.lock_path = beside(s.certfile);
      return;
    }
  }
  for (std::string_view entry : kEntries) {
    auto it = s.sources.find(entry);
    if (it == s.sources.end() || !it->second.starts_with(kSourceFilePrefix)) continue;
    const std::string path = it->second.substr(kSourceFilePrefix.size());
    if (!path.empty() && !tools::IsSecretOrMultiLine(path)) {
      s.lock_path = beside(path);
      s.lock_beside_entry_file = true;
      return;
    }
  }
}

base::Error WriteBack(FileSaverState& s, std::span<const TLSEntryText> entries) {
  const std::string& certfile = s.certfile;
  // Where each entry goes, all checked before anything is written. A step is
  // the certificate file's rewrite (no entry) or one entry's own file.
  CertFileEntries in_certfile;
  std::vector<std::pair<std::string, const TLSEntryText*>> steps;
  for (const TLSEntryText& e : entries) {
    bool certfile_entry = false;
    auto path = EntryFilePath(certfile, s.sources, e.key, &certfile_entry);
    if (!path) return path.error();
    if (!certfile_entry) {
      steps.emplace_back(std::move(*path), &e);
      continue;
    }
    if (!base::json::ValidUtf8(e.text)) {
      return base::Errorf("Could not write '%s': the value of %s is not UTF-8 text", certfile, e.key);
    }
    if (in_certfile.empty()) steps.emplace_back(std::string(), nullptr);
    in_certfile.push_back(&e);
  }
  // Beside an entry's own file, the lock's folder is made as the entry's
  // would be (the tls.certdir before the first registration).
  if (s.lock_beside_entry_file) {
    if (base::Error err = EnsureEntryDir(s.lock_path)) return err;
  }

  // From here to the last rename no other process and no other thread
  // changes the material: what is read now is what gets replaced.
  return WithMaterialLock(s.lock_path, [&]() -> base::Error {
    // The certificate file, read once: for the change and for the check.
    bool certfile_read = !in_certfile.empty();
    for (const auto& [key, text] : s.known) {
      auto it = s.sources.find(key);
      if (it != s.sources.end() && it->second == kSourceCertFile) certfile_read = true;
    }
    YAML::Node root;
    if (certfile_read) {
      auto loaded = LoadCertFile(certfile, nullptr);
      if (!loaded) return loaded.error();
      root = *loaded;
    }
    // Another process may have made a new identity since this one read
    // it: a change made from the old one would undo it, or put a
    // certificate beside a key it is not over.
    for (std::string_view key : kIdentityEntries) {
      auto known = s.known.find(key);
      auto source = s.sources.find(key);
      if (known == s.known.end() || source == s.sources.end()) continue;
      std::optional<std::string> now;
      if (source->second == kSourceCertFile) {
        now = CertFileItem(root, key);
      } else if (source->second.starts_with(kSourceFilePrefix)) {
        const std::string path = source->second.substr(kSourceFilePrefix.size());
        if (tools::IsSecretOrMultiLine(path)) continue;
        auto text = tools::ReadRegularFile(path);
        if (text) {
          now = std::move(*text);
        } else if (tools::IsNotExist(text.error()) || tools::OSErrorCode(text.error()) == ENOTDIR) {
          now = std::string();  // as the loader found it: no such file
        } else {
          return base::Errorf("Could not read file '%s': %s", path, text.error());
        }
      } else {
        continue;
      }
      if (now != known->second) {
        return base::Errorf(
            "Cannot write the TLS material: another process changed %s since this one read it; nothing was "
            "written, run the command again",
            key);
      }
    }
    std::string doc;
    if (!in_certfile.empty()) {
      auto made = CertFileWith(certfile, root, in_certfile);
      if (!made) return made.error();
      doc = std::move(*made);
    }
    auto remember = [&](const TLSEntryText& e) {
      if (std::find(kIdentityEntries.begin(), kIdentityEntries.end(), e.key) != kIdentityEntries.end()) {
        s.known[std::string(e.key)] = e.text;
      }
    };
    for (const auto& [path, entry] : steps) {
      base::Error err = entry ? WriteEntryFile(path, entry->text) : tools::WriteFileAtomic(certfile, doc, 0600);
      if (err) return err;
      if (entry != nullptr) {
        remember(*entry);
      } else {
        for (const TLSEntryText* e : in_certfile) remember(*e);
      }
    }
    // The leftovers of rewrites that a killed process never finished, of
    // every file of the material, not only those written now: each may
    // hold a private key.
    if (!certfile.empty()) tools::RemoveStaleTemporaries(certfile);
    for (const auto& [key, source] : s.sources) {
      if (!source.starts_with(kSourceFilePrefix)) continue;
      const std::string path = source.substr(kSourceFilePrefix.size());
      if (!tools::IsSecretOrMultiLine(path)) tools::RemoveStaleTemporaries(path);
    }
    return nullptr;
  });
}

// The configuration with the values found so far laid over it.
class Overlay {
 public:
  explicit Overlay(const ConfigLookup& config) : config_(config) {}

  // The key's value; empty when not set.
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : set_) {
      if (k == key) return v;
    }
    if (!config_) return std::string();
    return config_(key).value_or(std::string());
  }
  bool Has(std::string_view key) const { return !Get(key).empty(); }

  void Set(std::string_view key, std::string value) {
    for (auto& [k, v] : set_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    set_.emplace_back(std::string(key), std::move(value));
  }

  std::vector<std::pair<std::string, std::string>> Take() { return std::move(set_); }

 private:
  const ConfigLookup& config_;
  std::vector<std::pair<std::string, std::string>> set_;
};

}  // namespace

// ---- TLSOptions ----

base::Error TLSOptions::Set(TLSChange change) {
  tools::EVPKey pub;
  if (change.PrivKey && *change.PrivKey) {
    auto p = tools::PublicKeyOf(*change.PrivKey);
    if (!p) return p.error();
    pub = std::move(*p);
  }
  if (change.PrivKey) {
    PrivKey = *change.PrivKey;
    PubKey = std::move(pub);
  }
  if (change.CSR) CSR = *change.CSR;
  if (change.Certificate) Certificate = *change.Certificate;
  if (change.RootCAs) RootCAs = *change.RootCAs;
  return TLSSaver ? TLSSaver->Set(change) : nullptr;
}

base::Error TLSOptions::SetPrivKey(tools::EVPKey key) { return Set({.PrivKey = std::move(key)}); }

base::Error TLSOptions::SetCertificate(base::Bytes der) { return Set({.Certificate = std::move(der)}); }

base::Error TLSOptions::SetCSR(base::Bytes der) { return Set({.CSR = std::move(der)}); }

base::Error TLSOptions::SetRootCAs(std::vector<base::Bytes> ders) { return Set({.RootCAs = std::move(ders)}); }

// ---- Savers ----

base::Error TLSOptionsSaver::SetCSR(const base::Bytes& der) { return Set({.CSR = der}); }

base::Error TLSOptionsSaver::SetCertificate(const base::Bytes& der) { return Set({.Certificate = der}); }

base::Error TLSOptionsSaver::SetPrivKey(const tools::EVPKey& key) { return Set({.PrivKey = key}); }

base::Error TLSOptionsSaver::SetRootCAs(const std::vector<base::Bytes>& ders) { return Set({.RootCAs = ders}); }

base::Error TLSKeyValueSaver::Set(const TLSChange& change) {
  std::vector<TLSEntryText> entries;
  auto block = [](std::string_view type, const base::Bytes& der) {
    return der.empty() ? std::string() : tools::EncodePEM(type, der.view());
  };
  if (change.CSR) entries.push_back({kTLSCSRKey, block("CERTIFICATE REQUEST", *change.CSR)});
  if (change.RootCAs) {
    std::string pem;
    for (const auto& der : *change.RootCAs) pem += tools::EncodePEM("CERTIFICATE", der.view());
    entries.push_back({kTLSRootCAKey, std::move(pem)});
  }
  if (change.Certificate) entries.push_back({kTLSCertificateKey, block("CERTIFICATE", *change.Certificate)});
  if (change.PrivKey) {
    std::string pem;
    if (*change.PrivKey) {
      auto made = tools::PKeyToPEM(*change.PrivKey);
      if (!made) return made.error();
      pem = std::move(*made);
    }
    entries.push_back({kTLSPrivateKeyKey, std::move(pem)});
  }
  if (entries.empty()) return nullptr;
  return set_(entries);
}

std::shared_ptr<TLSOptionsSaver> TLSOptionsFileSaver(std::string certfile, TLSEntrySources sources,
                                                     TLSEntryTexts read) {
  auto state = std::make_shared<FileSaverState>();
  state->certfile = std::move(certfile);
  state->sources = std::move(sources);
  SetMaterialLockPath(*state);
  for (std::string_view key : kIdentityEntries) {
    auto it = read.find(key);
    if (it != read.end()) state->known.emplace(it->first, std::move(it->second));
  }
  return std::make_shared<TLSKeyValueSaver>(
      [state](std::span<const TLSEntryText> entries) { return WriteBack(*state, entries); });
}

// ---- Loading ----

base::Result<TLSOptionFiles> LoadTLSOptionFiles(const ConfigLookup& config, std::string_view config_file,
                                                logger::Logger& log) {
  auto base_dir = tools::AbsPath(tools::DirName(config_file));
  if (!base_dir) return base::Fail(base_dir.error());
  auto resolve = [&](std::string_view p) { return tools::IsAbsPath(p) ? tools::CleanPath(p) : tools::JoinPath(*base_dir, p); };

  Overlay cfg(config);
  const std::string account = cfg.Get("account-name");
  if (account.empty()) return base::Fail(base::Errorf("Cannot do much without a '%s' defined", "account-name"));
  if (base::Error err = CheckAccountName(account)) return base::Fail(err);

  const std::string certdir_value = cfg.Get(kTLSCertDirKey);
  const std::string certfile_value = cfg.Get(kTLSCertFileKey);
  if (!certdir_value.empty() && !certfile_value.empty()) {
    return base::Fail(base::Errorf("you cannot define both '%s' and '%s'", kTLSCertDirKey, kTLSCertFileKey));
  }

  if (!certdir_value.empty()) {
    const std::string certdir = resolve(certdir_value);
    const std::pair<std::string_view, std::string> defaults[] = {
        {kTLSPrivateKeyKey, account + ".key"},
        {kTLSCertificateKey, account + ".crt"},
        {kTLSCSRKey, account + ".csr"},
        {kTLSRootCAKey, "root.crt"},
    };
    for (const auto& [entry, name] : defaults) {
      if (!cfg.Has(entry) && !cfg.Has(FileKey(entry))) cfg.Set(FileKey(entry), tools::JoinPath(certdir, name));
    }
  }

  for (std::string_view entry : kEntries) {
    const std::string file_key = FileKey(entry);
    if (cfg.Has(entry) && cfg.Has(file_key)) {
      return base::Fail(base::Errorf("you cannot define both '%s' and '%s'-file", entry, entry));
    }
    if (!cfg.Has(file_key)) continue;
    const std::string path = cfg.Get(file_key);
    const std::string_view shown = tools::PrintableValue(path, file_key);
    auto content = tools::ReadRegularFile(path, tools::kMaxConfiguredFileSize, shown);
    if (!content) {
      if (tools::IsNotExist(content.error())) {
        log.Noticef("%s: Ignoring inexistent file '%s'", file_key, shown);
        continue;
      }
      return base::Fail(base::Errorf("Could not read file '%s': %s", shown, content.error()));
    }
    cfg.Set(entry, std::move(*content));
  }

  TLSEntrySources sources;
  for (std::string_view entry : kEntries) {
    const std::string file_key = FileKey(entry);
    if (cfg.Has(file_key)) {
      sources.emplace(entry, std::string(kSourceFilePrefix) + cfg.Get(file_key));
    } else if (cfg.Has(entry)) {
      sources.emplace(entry, kSourceReadOnly);
    } else {
      sources.emplace(entry, kSourceCertFile);
    }
  }

  std::string certfile = certfile_value;
  if (certdir_value.empty() && certfile_value.empty()) certfile = account + ".certs";
  if (!certfile.empty()) certfile = resolve(certfile);

  if (!certfile.empty()) {
    bool missing = false, unreadable = false;
    auto doc = LoadCertFile(certfile, &missing, &unreadable);
    if (!doc) {
      if (unreadable) {
        return base::Fail(base::Errorf("could not load '%s': %s", certfile, doc.error()));
      }
      return base::Fail(base::Errorf("Could not parse '%s': %s", certfile, doc.error()));
    }
    if (!missing && doc->IsMap()) {
      for (std::string_view entry : kEntries) {
        const YAML::Node* item = nullptr;
        YAML::Node found;
        for (const auto& kv : *doc) {
          if (kv.first.IsScalar() && kv.first.Scalar() == entry) {
            found = kv.second;
            item = &found;
          }
        }
        if (item == nullptr) continue;
        if (!item->IsScalar() && !item->IsNull()) {
          return base::Fail(base::Errorf("Could not parse '%s': the value of %s is not a text", certfile, entry));
        }
        if (sources.find(entry)->second != kSourceCertFile) {
          return base::Fail(base::Errorf("%s is redefined in '%s'", entry, certfile));
        }
        cfg.Set(entry, item->IsScalar() ? item->Scalar() : std::string());
      }
    }
  }

  // What was read of each entry that a change may replace: the saver
  // checks, before it writes, that no other process has replaced it since.
  TLSEntryTexts read;
  for (const auto& [entry, source] : sources) {
    if (source != kSourceReadOnly) read.emplace(entry, cfg.Get(entry));
  }
  TLSOptionFiles out;
  out.saver = TLSOptionsFileSaver(certdir_value.empty() ? certfile : std::string(), sources, std::move(read));
  out.overrides = cfg.Take();
  out.sources = std::move(sources);
  out.certfile = certdir_value.empty() ? certfile : std::string();
  return out;
}

ConfigLookup OverrideLookup(ConfigLookup config, std::vector<std::pair<std::string, std::string>> overrides) {
  return [config = std::move(config), overrides = std::move(overrides)](std::string_view key)
             -> std::optional<std::string> {
    for (const auto& [k, v] : overrides) {
      if (k == key) return v;
    }
    return config ? config(key) : std::nullopt;
  };
}

base::Result<TLSOptions> ReadTLSOptions(const ConfigLookup& config, logger::Logger& log) {
  auto get = [&](std::string_view key) {
    return config ? config(key).value_or(std::string()) : std::string();
  };
  // Names the entry in messages in place of a value that must not be shown,
  // with the file it came from when there is one.
  auto label = [&](std::string_view entry) {
    std::string l(entry);
    std::string file = get(FileKey(entry));
    if (!file.empty() && !tools::IsSecretOrMultiLine(file)) l += " (file '" + file + "')";
    return l;
  };

  TLSOptions tls;
  if (std::string v = get(kTLSPrivateKeyKey); !v.empty()) {
    log.Debugf("Loading pkey");
    auto der = tools::ReadPEM("EC PRIVATE KEY", v, label(kTLSPrivateKeyKey));
    if (!der) return base::Fail(der.error());
    auto key = tools::ParseECPrivateKey(der->view());
    if (!key) return base::Fail(key.error());
    tls.PrivKey = std::move(*key);
  }
  // A certificate or request entry, when given, as DER bytes.
  auto read_der = [&](std::string_view key, std::string_view block_type, std::string_view debug_line,
                      base::Bytes& out) -> base::Error {
    std::string v = get(key);
    if (v.empty()) return nullptr;
    log.Debug(debug_line);
    auto der = tools::ReadPEM(block_type, v, label(key));
    if (!der) return der.error();
    out = std::move(*der);
    return nullptr;
  };
  if (base::Error err = read_der(kTLSCSRKey, "CERTIFICATE REQUEST", "Loading CSR", tls.CSR)) {
    return base::Fail(err);
  }
  if (base::Error err = read_der(kTLSCertificateKey, "CERTIFICATE", "Loading certificate", tls.Certificate)) {
    return base::Fail(err);
  }
  if (std::string v = get(kTLSRootCAKey); !v.empty()) {
    log.Debugf("Loading RootCA");
    auto ders = tools::ReadPEMAll("CERTIFICATE", v, label(kTLSRootCAKey));
    if (!ders) return base::Fail(ders.error());
    tls.RootCAs = std::move(*ders);
  }
  return tls;
}

}  // namespace tovu
