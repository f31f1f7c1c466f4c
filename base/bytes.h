// Bytes: a shared, immutable byte string.
//
// Copying a Bytes or taking a slice of it shares the underlying storage; no
// byte is copied. The storage is freed when the last Bytes that refers to it
// goes. Copy() and FromString() are the only operations that copy bytes in.
//
// Thread safety: a Bytes value is immutable; copies may be used from any
// thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tovu::base {

using ByteView = std::span<const uint8_t>;

class Bytes {
 public:
  Bytes() = default;

  // A new buffer holding a copy of the given bytes.
  static Bytes Copy(const void* data, size_t n) {
    if (n == 0) return Bytes();
    std::shared_ptr<uint8_t[]> buf(new uint8_t[n]);
    std::memcpy(buf.get(), data, n);
    return Bytes(std::move(buf), 0, n);
  }
  static Bytes Copy(ByteView v) { return Copy(v.data(), v.size()); }
  static Bytes FromString(std::string_view s) { return Copy(s.data(), s.size()); }

  // Takes a buffer made by the caller; `n` bytes from `offset` are visible.
  Bytes(std::shared_ptr<const uint8_t[]> buf, size_t offset, size_t n)
      : buf_(std::move(buf)), off_(offset), len_(n) {}

  const uint8_t* data() const { return buf_ ? buf_.get() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + len_; }

  ByteView view() const { return ByteView(data(), len_); }
  std::string_view str() const {
    return std::string_view(reinterpret_cast<const char*>(data()), len_);
  }
  std::string ToString() const { return std::string(str()); }

  // A part of `whole`, sharing its storage (whole.Slice(pos, n) built in
  // place, as a list's new element). pos + n must not pass whole.size().
  Bytes(const Bytes& whole, size_t pos, size_t n)
      : buf_(n != 0 ? whole.buf_ : nullptr), off_(n != 0 ? whole.off_ + pos : 0), len_(n) {}

  // A part of these bytes, sharing the storage. pos + n must not pass size().
  Bytes Slice(size_t pos, size_t n) const { return Bytes(*this, pos, n); }

  // True when both share the same storage at the same place.
  bool SharesWith(const Bytes& o) const { return data() == o.data() && len_ == o.len_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
  }

 private:
  std::shared_ptr<const uint8_t[]> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace tovu::base
