#include "tools/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "tools/files.h"

namespace tovu::tools {

std::string EncodePEM(std::string_view type, base::ByteView der) {
  std::string out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return out;
  std::string name(type);
  if (PEM_write_bio(bio, name.c_str(), "", der.data(), static_cast<long>(der.size())) > 0) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

namespace {

// Decodes blocks from the start of `text`; stops after `max` blocks (0: no
// limit) or at the first place that holds no further block.
std::vector<PEMBlock> Decode(std::string_view text, size_t max) {
  std::vector<PEMBlock> out;
  // A memory BIO takes an int length, and a negative one means "up to the
  // first NUL"; an empty view may have no data pointer at all.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) {
    ERR_clear_error();
    return out;
  }
  while (max == 0 || out.size() < max) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) <= 0) break;
    out.push_back(PEMBlock{name, base::Bytes::Copy(data, static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));  // may be key material
  }
  ERR_clear_error();  // the end of the data is reported as an error
  BIO_free(bio);
  return out;
}

// The data of an entry's value: the value itself (PEM text) or the content of
// the file it names.
//
// A value is shown in a message only once it names an existing file: one
// that names none may be anything pasted into the wrong entry, a private
// key's base64 on one line among them, which no check of its shape can
// tell from a file name. The entry's name stands in for it.
base::Result<std::string> EntryData(std::string_view block_type, std::string_view value,
                                    std::string_view label) {
  std::string name = label.empty() ? std::string(block_type) : std::string(label);
  const bool is_key = block_type == "EC PRIVATE KEY";
  if (value.find("-----BEGIN") == std::string_view::npos) {
    auto exists = FileExists(value);
    // A value too long for a file name, or one that runs through a file as
    // if it were a folder, names no file either.
    const int code = exists ? 0 : OSErrorCode(exists.error());
    const bool names_no_file = code == ENAMETOOLONG || code == ENOTDIR;
    if (!exists && !names_no_file) return base::Fail(MakeOSError("stat", name, code));
    if (names_no_file || !*exists) return base::Fail(base::Errorf("Not a file nor a PEM block: %s", name));
    // A private key's file name is not shown either, whatever its shape;
    // other file names unless they look secret.
    const bool printable = !is_key && !IsSecretOrMultiLine(value);
    auto content = ReadRegularFile(value, kMaxConfiguredFileSize, printable ? value : std::string_view(name));
    if (!content) return base::Fail(content.error());
    return std::move(*content);
  }
  std::string begin = "-----BEGIN ";
  begin.append(block_type).append("-----");
  if (value.find(begin) == std::string_view::npos) {
    return base::Fail(base::Errorf("Invalid pem block type. Expected %s, got:\n%s", block_type,
                                   is_key ? std::string_view() : std::string_view(name)));
  }
  return std::string(value);
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view text) {
  auto blocks = Decode(text, 1);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text) { return Decode(text, 0); }

bool IsSecretOrMultiLine(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos ||
         value.find("PRIVATE KEY") != std::string_view::npos;
}

std::string_view PrintableValue(std::string_view value, std::string_view label) {
  return IsSecretOrMultiLine(value) ? label : value;
}

base::Result<base::Bytes> ReadPEM(std::string_view block_type, std::string_view value, std::string_view label) {
  auto data = EntryData(block_type, value, label);
  if (!data) return base::Fail(data.error());
  auto block = DecodePEM(*data);
  OPENSSL_cleanse(data->data(), data->size());
  if (!block) return base::Fail(base::Error::New("Could not decode PEM data"));
  return std::move(block->der);
}

base::Result<std::vector<base::Bytes>> ReadPEMAll(std::string_view block_type, std::string_view value,
                                                  std::string_view label) {
  auto data = EntryData(block_type, value, label);
  if (!data) return base::Fail(data.error());
  auto blocks = DecodeAllPEM(*data);
  OPENSSL_cleanse(data->data(), data->size());
  if (blocks.empty()) return base::Fail(base::Error::New("Could not decode PEM data"));
  std::vector<base::Bytes> out;
  out.reserve(blocks.size());
  for (auto& b : blocks) out.push_back(std::move(b.der));
  return out;
}

}  // namespace tovu::tools
