#include "client/tls_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "client_test_util.h"
#include "support/ec_material.h"
#include "support/ec_material_suite.h"
#include "support/log_test_util.h"
#include "support/temp_dir.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

namespace tovu {
namespace {

using testing::DerOfPem;
using testing::ReadOrMissing;
using testsupport::EcMaterial;
using testsupport::TempDir;

unsigned Mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class TLSOptionsTest : public testsupport::EcMaterialSuite {
 protected:
  void SetUp() override {
    auto d = TempDir::Make("tovu-tls");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    app_ = dir_.File("app");
    ASSERT_EQ(mkdir(app_.c_str(), 0755), 0);
    config_file_ = app_ + "/client.yaml";
    config_ = {{"account-name", "a1"}};
  }

  ConfigLookup Lookup() const {
    auto copy = config_;
    return [copy](std::string_view key) -> std::optional<std::string> {
      auto it = copy.find(std::string(key));
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
  }

  base::Result<TLSOptionFiles> Load() { return LoadTLSOptionFiles(Lookup(), config_file_, log_); }

  // Loads, then decodes the entries as the client's options would.
  base::Result<TLSOptions> LoadAndRead() {
    auto files = Load();
    if (!files) return base::Fail(files.error());
    auto tls = ReadTLSOptions(OverrideLookup(Lookup(), files->overrides), log_);
    if (tls) tls->TLSSaver = files->saver;
    return tls;
  }

  static std::string Override(const TLSOptionFiles& f, const std::string& key) {
    for (const auto& [k, v] : f.overrides) {
      if (k == key) return v;
    }
    return "<unset>";
  }

  TempDir dir_;
  std::string app_;
  std::string config_file_;
  std::map<std::string, std::string> config_;
  testsupport::RecordingLogger log_;
};

TEST_F(TLSOptionsTest, CertDirDefaultsNoticesAndWriteBack) {
  config_["tls.certdir"] = "certs";
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  const std::string certs = app_ + "/certs";
  EXPECT_EQ(files->sources, (TLSEntrySources{{"tls.private-key", "file:" + certs + "/a1.key"},
                                             {"tls.certificate", "file:" + certs + "/a1.crt"},
                                             {"tls.csr", "file:" + certs + "/a1.csr"},
                                             {"tls.rootca", "file:" + certs + "/root.crt"}}));
  EXPECT_EQ(log_.notices, (std::vector<std::string>{
                              "tls.private-key-file: Ignoring inexistent file '" + certs + "/a1.key'",
                              "tls.certificate-file: Ignoring inexistent file '" + certs + "/a1.crt'",
                              "tls.csr-file: Ignoring inexistent file '" + certs + "/a1.csr'",
                              "tls.rootca-file: Ignoring inexistent file '" + certs + "/root.crt'",
                          }));
  EXPECT_EQ(Override(*files, "tls.csr-file"), certs + "/a1.csr");
  EXPECT_EQ(files->certfile, "");

  // Registration writes the four entries back.
  TLSOptions tls;
  tls.TLSSaver = files->saver;
  auto key = tools::ParseECPrivateKey(base::Bytes::FromString(DerOfPem(material_->key_pem)).view());
  ASSERT_TRUE(key);
  ASSERT_FALSE(tls.SetPrivKey(*key));
  ASSERT_FALSE(tls.SetCSR(base::Bytes::FromString(DerOfPem(material_->csr_pem))));
  ASSERT_FALSE(tls.SetCertificate(base::Bytes::FromString(DerOfPem(material_->cert_pem))));
  ASSERT_FALSE(tls.SetRootCAs({base::Bytes::FromString(DerOfPem(material_->ca_pem)),
                               base::Bytes::FromString(DerOfPem(material_->ca2_pem))}));
  EXPECT_EQ(Mode(certs), 0700u);
  // The lock file of the changes beside the key.
  EXPECT_EQ(DirEntries(certs), (std::vector<std::string>{".a1.key.lock", "a1.crt", "a1.csr", "a1.key", "root.crt"}));
  EXPECT_EQ(Mode(certs + "/.a1.key.lock"), 0600u);
  for (const char* f : {"a1.key", "a1.crt", "a1.csr", "root.crt"}) EXPECT_EQ(Mode(certs + "/" + f), 0600u) << f;
  EXPECT_EQ(ReadOrMissing(certs + "/a1.key"), material_->key_pem);
  EXPECT_EQ(ReadOrMissing(certs + "/a1.csr"), material_->csr_pem);
  EXPECT_EQ(ReadOrMissing(certs + "/a1.crt"), material_->cert_pem);
  EXPECT_EQ(ReadOrMissing(certs + "/root.crt"), material_->ca_pem + material_->ca2_pem);

  // A later start reads what was written, both root CAs included.
  log_.notices.clear();
  auto again = LoadAndRead();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(log_.notices.empty());
  ASSERT_TRUE(again->PrivKey);
  EXPECT_EQ(EVP_PKEY_eq(again->PrivKey.get(), key->get()), 1);
  EXPECT_FALSE(again->PubKey);
  EXPECT_EQ(again->CSR.str(), DerOfPem(material_->csr_pem));
  EXPECT_EQ(again->Certificate.str(), DerOfPem(material_->cert_pem));
  ASSERT_EQ(again->RootCAs.size(), 2u);
  EXPECT_EQ(again->RootCAs[1].str(), DerOfPem(material_->ca2_pem));
  EXPECT_EQ(log_.debugs,
            (std::vector<std::string>{"Loading pkey", "Loading CSR", "Loading certificate", "Loading RootCA"}));
}

TEST_F(TLSOptionsTest, AbsoluteCertDirAndGivenFileKeysWin) {
  const std::string certs = dir_.File("abs/../abs-certs");
  config_["tls.certdir"] = certs;
  config_["tls.csr-file"] = material_->csr_file;
  config_["tls.certificate"] = material_->cert_pem;
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->sources.at("tls.private-key"), "file:" + dir_.File("abs-certs/a1.key"));
  EXPECT_EQ(files->sources.at("tls.csr"), "file:" + material_->csr_file);
  EXPECT_EQ(files->sources.at("tls.certificate"), "readonly");
  EXPECT_EQ(Override(*files, "tls.csr"), material_->csr_pem);
  EXPECT_EQ(Override(*files, "tls.certificate-file"), "<unset>");
  EXPECT_EQ(log_.notices.size(), 2u);  // key and root CA files are missing
}

TEST_F(TLSOptionsTest, CertificateFileBesideTheConfigurationFile) {
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  const std::string certfile = app_ + "/a1.certs";
  EXPECT_EQ(files->certfile, certfile);
  for (const auto& [k, v] : files->sources) EXPECT_EQ(v, "certfile") << k;
  EXPECT_TRUE(files->overrides.empty());

  TLSOptions tls;
  tls.TLSSaver = files->saver;
  ASSERT_FALSE(tls.SetCSR(base::Bytes::FromString(DerOfPem(material_->csr_pem))));
  EXPECT_EQ(Mode(certfile), 0600u);
  YAML::Node doc = YAML::LoadFile(certfile);
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["tls.csr"].as<std::string>(), material_->csr_pem);
  EXPECT_NE(ReadOrMissing(certfile).find("tls.csr: |\n  -----BEGIN CERTIFICATE REQUEST-----\n"), std::string::npos)
      << ReadOrMissing(certfile);

  ASSERT_FALSE(tls.SetPrivKey(*tools::ParseECPrivateKey(base::Bytes::FromString(DerOfPem(material_->key_pem)).view())));
  ASSERT_TRUE(tls.PubKey);
  ASSERT_FALSE(tls.SetRootCAs({base::Bytes::FromString(DerOfPem(material_->ca_pem)),
                               base::Bytes::FromString(DerOfPem(material_->ca2_pem))}));
  ASSERT_FALSE(tls.SetCertificate(base::Bytes()));  // an empty entry

  auto again = Load();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Override(*again, "tls.csr"), material_->csr_pem);
  EXPECT_EQ(Override(*again, "tls.private-key"), material_->key_pem);
  EXPECT_EQ(Override(*again, "tls.rootca"), material_->ca_pem + material_->ca2_pem);
  EXPECT_EQ(Override(*again, "tls.certificate"), "");
  auto read = ReadTLSOptions(OverrideLookup(Lookup(), again->overrides), log_);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->RootCAs.size(), 2u);
  EXPECT_TRUE(read->Certificate.empty());
  // No temporary file left; the lock file of the changes stays.
  EXPECT_EQ(DirEntries(app_), (std::vector<std::string>{".a1.certs.lock", "a1.certs"}));
}

TEST_F(TLSOptionsTest, WriteBackKeepsUnknownKeysAndTheirOrder) {
  const std::string certfile = app_ + "/sub/my.certs";
  config_["tls.certfile"] = "sub/my.certs";
  ASSERT_EQ(mkdir((app_ + "/sub").c_str(), 0755), 0);
  const std::string before =
      "# a comment\n"
      "zeta: 1\n"
      "tls.csr: old\n"
      "alpha: \"007\"\n"
      "nested: {b: 'x', a: [1, 2]}\n"
      "omega: plain text\n";
  ASSERT_FALSE(dir_.Write("app/sub/my.certs", before));
  chmod(certfile.c_str(), 0644);
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->certfile, certfile);
  EXPECT_EQ(Override(*files, "tls.csr"), "old");

  ASSERT_FALSE(files->saver->SetCertificate(base::Bytes::FromString(DerOfPem(material_->cert_pem))));
  ASSERT_FALSE(files->saver->SetCSR(base::Bytes::FromString(DerOfPem(material_->csr_pem))));
  EXPECT_EQ(Mode(certfile), 0600u);

  YAML::Node doc = YAML::LoadFile(certfile);
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "tls.csr", "alpha", "nested", "omega", "tls.certificate"}));
  EXPECT_EQ(doc["tls.csr"].as<std::string>(), material_->csr_pem);
  EXPECT_EQ(doc["tls.certificate"].as<std::string>(), material_->cert_pem);
  // Quoted texts stay texts: "007" is not turned into the number 7.
  EXPECT_EQ(doc["alpha"].Tag(), "!");
  EXPECT_EQ(doc["alpha"].as<std::string>(), "007");
  EXPECT_EQ(doc["zeta"].as<int>(), 1);
  EXPECT_EQ(doc["nested"]["b"].as<std::string>(), "x");
  EXPECT_EQ(doc["nested"]["a"][1].as<int>(), 2);
  EXPECT_EQ(doc["omega"].as<std::string>(), "plain text");
}

TEST_F(TLSOptionsTest, EntryFileWrittenBackEndsWithMode0600AndKeepsItsLink) {
  // The key file is a link to a file elsewhere with a wider mode.
  const std::string real = dir_.File("real.key");
  ASSERT_FALSE(dir_.Write("real.key", "old"));
  chmod(real.c_str(), 0644);
  const std::string link = app_ + "/a1.key";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  config_["tls.private-key-file"] = link;
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  auto key = tools::GenerateP521Key();
  ASSERT_TRUE(key);
  ASSERT_FALSE(files->saver->SetPrivKey(*key));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Mode(real), 0600u);
  EXPECT_EQ(ReadOrMissing(real), *tools::PKeyToPEM(*key));
  EXPECT_EQ(DirEntries(dir_.Path()), (std::vector<std::string>{"app", "real.key"}));
}

TEST_F(TLSOptionsTest, LoadErrors) {
  struct Case {
    std::map<std::string, std::string> config;
    std::string certfile_text;  // written to app/a1.certs when not empty
    std::string want;
  };
  const std::string certfile = app_ + "/a1.certs";
  const Case cases[] = {
      {{{"account-name", ""}}, "", "Cannot do much without a 'account-name' defined"},
      {{{"account-name", "../a1"}}, "", "Invalid account name \"../a1\": it must be one subject token and one file name"},
      {{{"account-name", "a/b"}}, "", "Invalid account name \"a/b\": it must be one subject token and one file name"},
      {{{"account-name", "a.b"}}, "", "Invalid account name \"a.b\": it must be one subject token and one file name"},
      {{{"account-name", "a b"}}, "", "Invalid account name \"a b\": it must be one subject token and one file name"},
      {{{"account-name", "a*"}}, "", "Invalid account name \"a*\": it must be one subject token and one file name"},
      {{{"account-name", ">"}}, "", "Invalid account name \">\": it must be one subject token and one file name"},
      {{{"tls.certdir", "c"}, {"tls.certfile", "f"}}, "", "you cannot define both 'tls.certdir' and 'tls.certfile'"},
      {{{"tls.csr", "x"}, {"tls.csr-file", "y"}}, "", "you cannot define both 'tls.csr' and 'tls.csr'-file"},
      {{{"tls.csr", material_->csr_pem}}, "tls.csr: x\n", "tls.csr is redefined in '" + certfile + "'"},
      {{{"tls.rootca-file", material_->ca_file}}, "tls.rootca: x\n", "tls.rootca is redefined in '" + certfile + "'"},
      {{}, "tls.csr: [1, 2]\n", "Could not parse '" + certfile + "': the value of tls.csr is not a text"},
      {{}, "- a\n- b\n", "Could not parse '" + certfile + "': the document is not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config_ = {{"account-name", "a1"}};
    for (const auto& [k, v] : c.config) config_[k] = v;
    ::unlink(certfile.c_str());
    if (!c.certfile_text.empty()) {
      ASSERT_FALSE(dir_.Write("app/a1.certs", c.certfile_text));
    }
    auto files = Load();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().Message(), c.want);
  }

  // A certificate file that does not parse.
  config_ = {{"account-name", "a1"}};
  ASSERT_FALSE(dir_.Write("app/a1.certs", "a: [unclosed\n"));
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Could not parse '" + certfile + "': ")) << bad.error().Message();

  // A certificate file that cannot be read, and a "-file" that cannot.
  ::unlink(certfile.c_str());
  ASSERT_EQ(mkdir(certfile.c_str(), 0700), 0);
  auto unreadable = Load();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("could not load '" + certfile + "': "))
      << unreadable.error().Message();
  config_["tls.certfile"] = "other.certs";
  config_["tls.csr-file"] = certfile;
  auto dir_as_file = Load();
  ASSERT_FALSE(dir_as_file);
  EXPECT_TRUE(dir_as_file.error().Message().starts_with("Could not read file '" + certfile + "': "))
      << dir_as_file.error().Message();
}

TEST_F(TLSOptionsTest, WriteBackErrors) {
  config_["tls.certificate"] = material_->cert_pem;
  config_["tls.csr-file"] = dir_.File("blocker/a1.csr");
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  // The entry's directory is missing at start and a file by the time of
  // the write-back.
  ASSERT_FALSE(dir_.Write("blocker", "a file, not a directory"));

  base::Error ro = files->saver->SetCertificate(base::Bytes::FromString("x"));
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro.Message(),
            "Entry 'tls.certificate' is read-only. Try removing it from the main configuration file and put it in '" +
                app_ + "/a1.certs'");
  EXPECT_EQ(access((app_ + "/a1.certs").c_str(), F_OK), -1);

  base::Error not_dir = files->saver->SetCSR(base::Bytes::FromString("x"));
  ASSERT_TRUE(not_dir);
  EXPECT_EQ(not_dir.Message(), "certdir '" + dir_.File("blocker") + "' is not a directory");

  auto unknown = TLSOptionsFileSaver("", {{"tls.csr", "elsewhere"}});
  EXPECT_EQ(unknown->SetCSR(base::Bytes()).Message(), "Unknown source type: elsewhere");
  EXPECT_EQ(unknown->SetCertificate(base::Bytes()).Message(), "Unknown configuration entry: 'tls.certificate'");

  // A certificate file that no longer parses is not overwritten.
  config_ = {{"account-name", "a1"}};
  auto fresh = Load();
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(dir_.Write("app/a1.certs", "a: [unclosed\n"));
  EXPECT_TRUE(fresh->saver->SetCSR(base::Bytes::FromString("x")));
  EXPECT_EQ(ReadOrMissing(app_ + "/a1.certs"), "a: [unclosed\n");
}

TEST_F(TLSOptionsTest, KeyMaterialNeverAppearsInErrors) {
  const std::string key_body = material_->key_pem.substr(material_->key_pem.find('\n') + 1, 40);
  struct Case {
    std::string key, value, want;
  };
  const Case cases[] = {
      {"tls.certificate", material_->key_pem, "Invalid pem block type. Expected CERTIFICATE, got:\ntls.certificate"},
      {"tls.rootca", material_->pkcs8_pem, "Invalid pem block type. Expected CERTIFICATE, got:\ntls.rootca"},
      // Taken as a path: short enough that the look-up finds nothing...
      {"tls.csr", material_->key_pem.substr(40, 150), "Not a file nor a PEM block: tls.csr"},
      // ...or whose first part is too long for a file name: no file either.
      {"tls.csr", std::string(300, 'A') + "\n" + key_body, "Not a file nor a PEM block: tls.csr"},
      {"tls.private-key", material_->pkcs8_pem, "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config_ = {{"account-name", "a1"}, {c.key, c.value}};
    auto r = LoadAndRead();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Message().find(key_body), std::string::npos);
  }

  // A value read from a file names the entry and the file.
  ASSERT_FALSE(dir_.Write("wrong.crt", material_->key_pem));
  config_ = {{"account-name", "a1"}, {"tls.certificate-file", dir_.File("wrong.crt")}};
  auto from_file = LoadAndRead();
  ASSERT_FALSE(from_file);
  // The file's content is PEM text of another type.
  EXPECT_EQ(from_file.error().Message(), "Invalid pem block type. Expected CERTIFICATE, got:\ntls.certificate (file '" +
                                             dir_.File("wrong.crt") + "')");

  // A key's PEM text given where a file path belongs is not echoed either.
  config_ = {{"account-name", "a1"}, {"tls.private-key-file", material_->key_pem}};
  log_.notices.clear();
  auto misplaced = Load();
  // Taken as a path, the text is missing (a notice) or too long a name (an
  // error); either way only the key's name is shown.
  std::string said = misplaced ? (log_.notices.empty() ? "" : log_.notices[0]) : misplaced.error().Message();
  EXPECT_TRUE(said == "tls.private-key-file: Ignoring inexistent file 'tls.private-key-file'" ||
              said.starts_with("Could not read file 'tls.private-key-file': "))
      << said;
  EXPECT_EQ(said.find(key_body), std::string::npos);

  // Nor is anything written back under it.
  if (misplaced) {
    auto key = tools::GenerateP521Key();
    ASSERT_TRUE(key);
    base::Error err = misplaced->saver->SetPrivKey(*key);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Entry 'tls.private-key' is not written: 'tls.private-key-file' does not name a file");
    for (const std::string& entry : DirEntries(".")) EXPECT_FALSE(entry.starts_with("-----BEGIN")) << entry;
  }
}

TEST_F(TLSOptionsTest, OddCertificateFilesRoundTripOrFailWithTheOldFileIntact) {
  struct Case {
    std::string name, text;
    bool written;  // false: refused, the file left as it was
  };
  const Case cases[] = {
      {"plain items", "zeta: 1\nalpha: \"007\"\nlist: [a, 'b c']\n", true},
      {"long quoted key", "\"" + std::string(601, 'k') + "\": v\ntls.csr: old\n", true},
      {"malformed UTF-8 in a value", "other: \"a\xff\xfe z\"\ntls.csr: old\n", false},
      {"control characters", "other: \"tab\\there \\x01 bell\\a\"\n", true},
      {"multi-line plain text", "other: first\n  second\n", true},
  };
  const std::string certfile = app_ + "/a1.certs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dir_.Write("app/a1.certs", c.text));
    const YAML::Node before = YAML::LoadFile(certfile);
    auto files = Load();
    ASSERT_TRUE(files) << files.error().Message();
    base::Error err = files->saver->SetCertificate(base::Bytes::FromString(DerOfPem(material_->cert_pem)));
    if (!c.written) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "Could not write '" + certfile +
                                   "': its items cannot be written back unchanged; the file is left as it was");
      EXPECT_EQ(ReadOrMissing(certfile), c.text);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The file loads again, every other item as it was, the new one added.
    auto again = Load();
    ASSERT_TRUE(again) << again.error().Message();
    const YAML::Node after = YAML::LoadFile(certfile);
    ASSERT_EQ(after.size(), before.size() + 1);
    auto ia = after.begin();
    for (const auto& kv : before) {
      EXPECT_EQ(ia->first.Scalar(), kv.first.Scalar());
      EXPECT_EQ(YAML::Dump(ia->second), YAML::Dump(kv.second));
      ++ia;
    }
    EXPECT_EQ(ia->first.Scalar(), "tls.certificate");
    EXPECT_EQ(ia->second.Scalar(), material_->cert_pem);
  }
}

TEST_F(TLSOptionsTest, FilesThatAreNotRegularOrTooLargeAreRefused) {
  const std::string big = dir_.File("big.crt");
  ASSERT_FALSE(dir_.Write("big.crt", std::string((1 << 20) + 1, 'x')));
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string key, value, want;
  };
  const Case cases[] = {
      {"tls.certificate-file", "/dev/zero", "Could not read file '/dev/zero': /dev/zero is not a regular file"},
      {"tls.rootca-file", big, "Could not read file '" + big + "': " + big + " is larger than 1048576 bytes"},
      {"tls.csr-file", fifo, "Could not read file '" + fifo + "': " + fifo + " is not a regular file"},
      {"tls.certificate", "/dev/zero", "/dev/zero is not a regular file"},
      {"tls.rootca", big, big + " is larger than 1048576 bytes"},
      {"tls.csr", app_, app_ + " is not a regular file"},
      {"tls.private-key", "/dev/zero", "tls.private-key is not a regular file"},
      {"tls.certfile", "/dev/zero", "could not load '/dev/zero': /dev/zero is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    config_ = {{"account-name", "a1"}, {c.key, c.value}};
    auto r = LoadAndRead();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The bound itself is allowed.
  ASSERT_FALSE(dir_.Write("big.crt", std::string(1 << 20, 'x')));
  config_ = {{"account-name", "a1"}, {"tls.certificate-file", big}};
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(Override(*files, "tls.certificate").size(), size_t{1} << 20);
}

// A private key pasted into any entry, in whatever shape, is never echoed:
// a value that names no file is not shown, whatever it looks like.
TEST_F(TLSOptionsTest, APastedKeyIsNeverEchoedWhateverItsShapeOrEntry) {
  // The key's base64 on one line, without its armour.
  std::string one_line;
  for (char ch : material_->key_pem) {
    if (ch != '\n') one_line += ch;
  }
  one_line = one_line.substr(one_line.find("-----", 5) + 5);
  one_line = one_line.substr(0, one_line.find("-----END"));
  ASSERT_GT(one_line.size(), 100u);
  struct Case {
    std::string value;
    std::string want;  // after the entry's name; a prefix of the message
  };
  const Case cases[] = {
      {one_line, "Not a file nor a PEM block: "},
      {one_line.substr(0, 120), "Not a file nor a PEM block: "},
      {"secret", "Not a file nor a PEM block: "},
      {"/no/such/dir/key.pem", "Not a file nor a PEM block: "},
      // Too long for a file name; base64 with its '/' can be that, or not.
      {std::string(300, 'Q'), "Not a file nor a PEM block: "},
      // Through a file as if it were a folder.
      {dir_.File("plain-file") + "/" + one_line.substr(0, 30), "Not a file nor a PEM block: "},
  };
  ASSERT_FALSE(dir_.Write("plain-file", "a file\n"));
  for (std::string_view entry : {"tls.private-key", "tls.certificate", "tls.csr", "tls.rootca"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(entry) + ": " + c.value.substr(0, 20));
      config_ = {{"account-name", "a1"}, {std::string(entry), c.value}};
      auto r = LoadAndRead();
      ASSERT_FALSE(r);
      const std::string msg = r.error().Message();
      EXPECT_EQ(msg, c.want + std::string(entry));
      EXPECT_EQ(msg.find(c.value.substr(c.value.size() > 40 ? 30 : 0, 6)), std::string::npos) << msg;
    }
  }
  // PEM text of a private key is named by its entry, and not shown at all
  // for the private key's own entry.
  const Case key_cases[] = {
      {"-----BEGIN CERTIFICATE-----\n" + one_line.substr(0, 64) + "\n-----END CERTIFICATE-----\n",
       "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      {"-----BEGIN EC PRIVATE KEY-----\n" + one_line.substr(0, 64) + "\n-----END EC PRIVATE KEY-----\n",
       "Could not parse the EC private key: "},
  };
  for (const Case& c : key_cases) {
    SCOPED_TRACE(c.want);
    config_ = {{"account-name", "a1"}, {"tls.private-key", c.value}};
    auto r = LoadAndRead();
    ASSERT_FALSE(r);
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    EXPECT_EQ(msg.find(one_line.substr(30, 10)), std::string::npos) << msg;
  }
}

TEST_F(TLSOptionsTest, SettersWithoutSaverAndWithAFailingOne) {
  TLSOptions tls;
  auto key = tools::GenerateP521Key();
  ASSERT_TRUE(key);
  EXPECT_FALSE(tls.SetPrivKey(*key));
  ASSERT_TRUE(tls.PubKey);
  EXPECT_EQ(EVP_PKEY_eq(tls.PubKey.get(), key->get()), 1);
  EXPECT_FALSE(tls.SetCSR(base::Bytes::FromString("csr")));
  EXPECT_EQ(tls.CSR.str(), "csr");

  // Each call is one change: its entries as the function gets them.
  std::vector<std::vector<std::pair<std::string, std::string>>> seen;
  base::Error refuse = base::Error::New("refused");
  tls.TLSSaver = std::make_shared<TLSKeyValueSaver>([&](std::span<const TLSEntryText> entries) {
    seen.emplace_back();
    for (const TLSEntryText& e : entries) seen.back().emplace_back(e.key, e.text);
    return refuse;
  });
  EXPECT_EQ(tls.SetCertificate(base::Bytes::FromString("cert")), refuse);
  EXPECT_EQ(tls.Certificate.str(), "cert");  // stored even when the write-back fails
  EXPECT_EQ(tls.SetPrivKey(nullptr), refuse);
  EXPECT_FALSE(tls.PubKey);
  EXPECT_EQ(tls.SetRootCAs({}), refuse);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Entries{{"tls.certificate", tools::EncodePEM("CERTIFICATE", base::Bytes::FromString("cert").view())}}));
  EXPECT_EQ(seen[1], (Entries{{"tls.private-key", ""}}));
  EXPECT_EQ(seen[2], (Entries{{"tls.rootca", ""}}));

  // A change of all four is one call, the key last: in files of their own
  // the entries are written in this order.
  seen.clear();
  EXPECT_EQ(tls.Set({.PrivKey = *key,
                     .CSR = base::Bytes::FromString("csr"),
                     .Certificate = base::Bytes(),
                     .RootCAs = std::vector<base::Bytes>{base::Bytes::FromString("ca")}}),
            refuse);
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> order;
  for (const auto& [k, v] : seen[0]) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"tls.csr", "tls.rootca", "tls.certificate", "tls.private-key"}));
  EXPECT_EQ(seen[0][2].second, "");
  EXPECT_EQ(seen[0][3].second, *tools::PKeyToPEM(*key));
  EXPECT_EQ(tls.CSR.str(), "csr");
  EXPECT_EQ(EVP_PKEY_eq(tls.PubKey.get(), key->get()), 1);
}

// A change of several entries is checked whole before anything is written:
// one entry that cannot be written, or a certificate file that cannot take
// the change, leaves every file as it was. A change that is written goes
// into the certificate file all at once.
TEST_F(TLSOptionsTest, AChangeIsWrittenWholeOrNotAtAll) {
  auto key = tools::GenerateP521Key();
  ASSERT_TRUE(key);
  const base::Bytes csr = base::Bytes::FromString(DerOfPem(material_->csr_pem));
  const TLSChange change{.PrivKey = *key, .CSR = csr, .Certificate = base::Bytes()};
  const std::string certfile = app_ + "/a1.certs";
  const std::string csr_file = dir_.File("elsewhere/a1.csr");
  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    std::string certfile_text;  // written first when not empty
    std::string error;          // empty: written
  };
  const Case cases[] = {
      {"all in the certificate file", {}, "zeta: 1\n", ""},
      {"the certificate given in the configuration", {{"tls.certificate", material_->cert_pem}}, "",
       "Entry 'tls.certificate' is read-only. Try removing it from the main configuration file and put it in '" +
           certfile + "'"},
      {"a certificate file that cannot take it", {{"tls.csr-file", csr_file}}, "other: \"a\xff\xfe z\"\n",
       "Could not write '" + certfile + "': its items cannot be written back unchanged; the file is left as it was"},
      {"a request in a file of its own", {{"tls.csr-file", csr_file}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(certfile.c_str());
    ::unlink(csr_file.c_str());
    if (!c.certfile_text.empty()) {
      ASSERT_FALSE(dir_.Write("app/a1.certs", c.certfile_text));
    }
    config_ = {{"account-name", "a1"}};
    for (const auto& [k, v] : c.config) config_[k] = v;
    auto files = Load();
    ASSERT_TRUE(files) << files.error().Message();
    base::Error err = files->saver->Set(change);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(ReadOrMissing(certfile), c.certfile_text.empty() ? "<missing>" : c.certfile_text);
      EXPECT_EQ(ReadOrMissing(csr_file), "<missing>");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    auto again = LoadAndRead();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(EVP_PKEY_eq(again->PrivKey.get(), key->get()), 1);
    EXPECT_EQ(again->CSR.str(), csr.str());
    EXPECT_TRUE(again->Certificate.empty());
    EXPECT_EQ(Mode(certfile), 0600u);
  }
}

// A successful change removes what rewrites of any of the material's files
// left behind when their process was killed before the rename (each may
// hold a private key), and nothing else: not the names of another form,
// those of earlier versions' rewrites among them, which a user's own files
// may have.
TEST_F(TLSOptionsTest, AChangeRemovesTheLeftoversOfKilledRewrites) {
  config_["tls.certdir"] = "certs";
  const std::string certs = app_ + "/certs";
  ASSERT_EQ(mkdir(certs.c_str(), 0700), 0);
  const std::vector<std::string> stale = {".a1.key.tmp-tovu-Ab3dE9", ".a1.csr.tmp-tovu-000000",
                                          ".a1.crt.tmp-tovu-zzzzzz", ".root.crt.tmp-tovu-Q1w2E3"};
  const std::vector<std::string> kept = {".a1.key.tmp-tovu-Ab3dE",  ".a1.key.tmp-tovu-Ab3dE9x",
                                         "a1.key.tmp-tovu-Ab3dE9",  ".a2.key.tmp-tovu-Ab3dE9",
                                         ".a1.key.tmp-tovu-Ab3d.9", ".a1.keys.tmp-tovu-Ab3dE9",
                                         ".a1.key.tmp-Ab3dE9",      ".a1.csr.tmp-backup"};
  for (const auto& name : stale) ASSERT_FALSE(dir_.Write("app/certs/" + name, material_->key_pem));
  for (const auto& name : kept) ASSERT_FALSE(dir_.Write("app/certs/" + name, "x"));
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_FALSE(files->saver->SetCertificate(base::Bytes::FromString(DerOfPem(material_->cert_pem))));
  std::vector<std::string> want = kept;
  want.push_back("a1.crt");
  want.push_back(".a1.key.lock");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirEntries(certs), want);
}

// Two commands loaded the same material; one of them then stores a new
// identity (a renewal: new key, new request, no certificate). The other's
// changes, made from the identity it read, are refused and write nothing,
// whatever they set: its certificate is over the old key, its CA came with
// it, its own renewal would undo the first. A saver that loads the material
// again, or the one that wrote it, goes on.
TEST_F(TLSOptionsTest, AChangeFromAnIdentityThatAnotherReplacedIsRefused) {
  const auto cert = base::Bytes::FromString(DerOfPem(material_->cert_pem));
  const auto ca = base::Bytes::FromString(DerOfPem(material_->ca_pem));
  auto old_key = tools::ParseECPrivateKey(base::Bytes::FromString(DerOfPem(material_->key_pem)).view());
  ASSERT_TRUE(old_key);
  auto new_key = tools::GenerateP521Key();
  ASSERT_TRUE(new_key);
  auto other_key = tools::GenerateP521Key();
  ASSERT_TRUE(other_key);
  for (bool certdir : {false, true}) {
    SCOPED_TRACE(certdir ? "tls.certdir" : "certificate file");
    config_ = {{"account-name", "a1"}};
    if (certdir) config_["tls.certdir"] = "certs";
    auto setup = Load();
    ASSERT_TRUE(setup) << setup.error().Message();
    ASSERT_FALSE(setup->saver->Set({.PrivKey = *old_key,
                                    .CSR = base::Bytes::FromString(DerOfPem(material_->csr_pem)),
                                    .Certificate = cert,
                                    .RootCAs = std::vector<base::Bytes>{ca}}));

    auto renewal = Load();
    ASSERT_TRUE(renewal) << renewal.error().Message();
    auto stale = Load();
    ASSERT_TRUE(stale) << stale.error().Message();
    ASSERT_FALSE(renewal->saver->Set(
        {.PrivKey = *new_key, .CSR = base::Bytes::FromString("renewal"), .Certificate = base::Bytes()}));

    const std::string refused =
        "Cannot write the TLS material: another process changed tls.private-key since this one read it; nothing "
        "was written, run the command again";
    struct Change {
      const char* name;
      TLSChange change;
    };
    const Change changes[] = {
        {"the certificate", {.Certificate = cert}},
        {"the root CA", {.RootCAs = std::vector<base::Bytes>{ca}}},
        {"another renewal",
         {.PrivKey = *other_key, .CSR = base::Bytes::FromString("other"), .Certificate = base::Bytes()}},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.name);
      base::Error err = stale->saver->Set(c.change);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), refused);
      auto now = LoadAndRead();
      ASSERT_TRUE(now) << now.error().Message();
      EXPECT_EQ(EVP_PKEY_eq(now->PrivKey.get(), new_key->get()), 1);
      EXPECT_EQ(now->CSR.str(), "renewal");
      EXPECT_TRUE(now->Certificate.empty());
    }
    // The request alone replaced (renew-cert without a new key) is another
    // identity too.
    auto key_kept = Load();
    ASSERT_TRUE(key_kept);
    ASSERT_FALSE(renewal->saver->Set({.CSR = base::Bytes::FromString("renewal-2"), .Certificate = base::Bytes()}));
    base::Error err = key_kept->saver->SetCertificate(cert);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "Cannot write the TLS material: another process changed tls.csr since this one read it; nothing was "
              "written, run the command again");

    // The saver that wrote the identity knows it; one loaded now has read it.
    EXPECT_FALSE(renewal->saver->SetRootCAs({ca}));
    auto fresh = Load();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->saver->SetCertificate(base::Bytes::FromString("cert-2")));
    EXPECT_FALSE(renewal->saver->SetCertificate(base::Bytes::FromString("cert-3")));
    auto last = LoadAndRead();
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_EQ(last->CSR.str(), "renewal-2");
    EXPECT_EQ(last->Certificate.str(), "cert-3");
  }
}

// While another holds the material's lock file (another process: a lock of
// another open file, which excludes this one too), a change waits for it a
// few seconds, then fails saying so and writes nothing. Once the lock is
// free the change goes through.
TEST_F(TLSOptionsTest, AChangeWaitsABoundedTimeForAnotherChange) {
  const std::string lock = app_ + "/.a1.certs.lock";
  auto files = Load();
  ASSERT_TRUE(files) << files.error().Message();
  const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const base::Bytes csr = base::Bytes::FromString(DerOfPem(material_->csr_pem));
  base::Error err = files->saver->SetCSR(csr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Cannot write the TLS material: it is being changed by another process ('" + lock +
                               "' stayed locked for 5 s)");
  close(held);
  EXPECT_EQ(ReadOrMissing(app_ + "/a1.certs"), "<missing>");
  ASSERT_FALSE(files->saver->SetCSR(csr));
  auto again = LoadAndRead();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->CSR.str(), csr.str());
}

// Two threads change the certificate file at once, one its certificate, the
// other its root CA, each through a saver of its own: every change reads
// the file and writes it whole, so without turns one would now and then
// write back the other's item as it was before. Before each of its changes
// a thread finds its item as it last set it.
TEST_F(TLSOptionsTest, ThreadsTakeTurnsAtTheCertificateFile) {
  auto a = Load();
  ASSERT_TRUE(a);
  auto b = Load();
  ASSERT_TRUE(b);
  const std::string certfile = app_ + "/a1.certs";
  constexpr int kChanges = 100;
  struct Outcome {
    base::Error err;
    int undone = 0;  // changes found undone by the other thread
  };
  std::vector<Outcome> out(2);
  auto run = [&](int who, const std::shared_ptr<TLSOptionsSaver>& saver) {
    const char* item = who == 0 ? "tls.certificate" : "tls.rootca";
    std::string last;
    for (int i = 0; i < kChanges && !out[who].err; ++i) {
      if (!last.empty()) {
        YAML::Node doc = YAML::LoadFile(certfile);
        if (!doc[item] || doc[item].as<std::string>() != last) ++out[who].undone;
      }
      const base::Bytes value = base::Bytes::FromString(base::Sprintf("%d-%d", who, i));
      out[who].err = who == 0 ? saver->SetCertificate(value) : saver->SetRootCAs({value});
      last = tools::EncodePEM("CERTIFICATE", value.view());
    }
  };
  std::thread ta(run, 0, a->saver);
  std::thread tb(run, 1, b->saver);
  ta.join();
  tb.join();
  for (int who : {0, 1}) {
    EXPECT_FALSE(out[who].err) << out[who].err.Message();
    EXPECT_EQ(out[who].undone, 0) << "thread " << who;
  }
  auto read = LoadAndRead();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Certificate.str(), base::Sprintf("0-%d", kChanges - 1));
  ASSERT_EQ(read->RootCAs.size(), 1u);
  EXPECT_EQ(read->RootCAs[0].str(), base::Sprintf("1-%d", kChanges - 1));
}

}  // namespace
}  // namespace tovu
