// Bytes: a shared, immutable byte string.
//
// Copying a Bytes or taking a slice of it shares the underlying storage; no
// byte is copied. The storage is freed when the last Bytes that refers to it
// goes. Copy() and FromString() are the only operations that copy bytes in.
//
// The storage keeps a count of the Bytes that refer to it; a Slicer makes
// many slices of one storage while taking their references a batch at a
// time, for decoders that cut a whole list of items out of one input.
//
// Thread safety: a Bytes value is immutable; copies may be used from any
// thread at once. A Slicer belongs to one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tovu::base {

using ByteView = std::span<const uint8_t>;

class Bytes {
 public:
  class Slicer;

  Bytes() = default;

  Bytes(const Bytes& o) noexcept : blk_(o.blk_), data_(o.data_), len_(o.len_) {
    if (blk_ != nullptr) blk_->Ref(1);
  }
  Bytes(Bytes&& o) noexcept
      : blk_(std::exchange(o.blk_, nullptr)), data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Bytes& operator=(const Bytes& o) noexcept {
    if (o.blk_ != nullptr) o.blk_->Ref(1);
    Block* old = blk_;
    blk_ = o.blk_;
    data_ = o.data_;
    len_ = o.len_;
    if (old != nullptr) old->Unref(1);
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      Block* old = blk_;
      blk_ = std::exchange(o.blk_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
      if (old != nullptr) old->Unref(1);
    }
    return *this;
  }
  ~Bytes() {
    if (blk_ != nullptr) blk_->Unref(1);
  }

  // A new buffer holding a copy of the given bytes.
  static Bytes Copy(const void* data, size_t n) {
    if (n == 0) return Bytes();
    uint8_t* p = nullptr;
    Bytes b = Allocate(n, p);
    std::memcpy(p, data, n);
    return b;
  }
  static Bytes Copy(ByteView v) { return Copy(v.data(), v.size()); }
  static Bytes FromString(std::string_view s) { return Copy(s.data(), s.size()); }

  // A new buffer of n bytes (n > 0), not yet written: the caller writes it
  // through `data` before the Bytes is copied, sliced or handed on. One
  // allocation holds both the bytes and their count.
  static Bytes Allocate(size_t n, uint8_t*& data) {
    void* mem = ::operator new(sizeof(Block) + n);
    Block* blk = new (mem) Block(&FreeInline);
    data = reinterpret_cast<uint8_t*>(blk + 1);
    return Bytes(blk, data, n);
  }

  // Takes a buffer made by the caller; `n` bytes from `offset` are visible.
  // The buffer goes when the last Bytes referring to it goes.
  Bytes(std::shared_ptr<const uint8_t[]> buf, size_t offset, size_t n) {
    if (!buf) return;
    const uint8_t* at = buf.get() + offset;
    blk_ = new Held<std::shared_ptr<const uint8_t[]>>(std::move(buf));
    data_ = at;
    len_ = n;
  }

  // The bytes that `owner` holds (its data() and size()), without copying
  // them: the owner is moved into the storage's count, one allocation, and
  // destroyed when the last Bytes referring to it goes.
  template <class Owner>
  static Bytes Hold(Owner owner) {
    auto* held = new Held<Owner>(std::move(owner));
    return Bytes(held, reinterpret_cast<const uint8_t*>(held->owner.data()), held->owner.size());
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + len_; }

  ByteView view() const { return ByteView(data_, len_); }
  std::string_view str() const { return std::string_view(reinterpret_cast<const char*>(data_), len_); }
  std::string ToString() const { return std::string(str()); }

  // A part of `whole`, sharing its storage (whole.Slice(pos, n) built in
  // place, as a list's new element). pos + n must not pass whole.size().
  Bytes(const Bytes& whole, size_t pos, size_t n) {
    if (n == 0) return;
    blk_ = whole.blk_;
    data_ = whole.data_ + pos;
    len_ = n;
    if (blk_ != nullptr) blk_->Ref(1);
  }

  // The same, with the reference taken from the slicer's batch.
  inline Bytes(Slicer& from, size_t pos, size_t n);

  // A part of these bytes, sharing the storage. pos + n must not pass size().
  Bytes Slice(size_t pos, size_t n) const { return Bytes(*this, pos, n); }

  // Empties every Bytes of the list, giving up their references with one
  // atomic operation per run of neighbours that share one storage (the items
  // decoded from one input) instead of one per element.
  static void ReleaseAll(std::span<Bytes> list) {
    Block* run = nullptr;
    size_t n = 0;
    for (Bytes& b : list) {
      Block* blk = std::exchange(b.blk_, nullptr);
      b.data_ = nullptr;
      b.len_ = 0;
      if (blk == nullptr) continue;
      if (blk != run) {
        if (run != nullptr) run->Unref(n);
        run = blk;
        n = 0;
      }
      ++n;
    }
    if (run != nullptr) run->Unref(n);
  }

  // True when both share the same storage at the same place.
  bool SharesWith(const Bytes& o) const { return data_ == o.data_ && len_ == o.len_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
  }

 private:
  // The count of references to one storage, and how the storage goes.
  struct Block {
    explicit Block(void (*free)(Block*) noexcept) : free_(free) {}
    void Ref(size_t n) { refs_.fetch_add(n, std::memory_order_relaxed); }
    void Unref(size_t n) {
      if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) free_(this);
    }
    std::atomic<size_t> refs_{1};
    void (*const free_)(Block*) noexcept;
  };
  // Storage kept alive by an owner of the caller's.
  template <class Owner>
  struct Held : Block {
    explicit Held(Owner o) : Block(&Free), owner(std::move(o)) {}
    static void Free(Block* b) noexcept { delete static_cast<Held*>(b); }
    Owner owner;
  };
  static void FreeInline(Block* b) noexcept {
    b->~Block();
    ::operator delete(static_cast<void*>(b));
  }

  // Takes over one reference already counted on blk.
  Bytes(Block* blk, const uint8_t* data, size_t n) : blk_(blk), data_(data), len_(n) {}

  Block* blk_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// Makes slices of one Bytes, taking the storage's references kBatch at a
// time (one atomic operation per batch instead of one per slice) and giving
// back those it did not hand out when it goes. The slices are ordinary Bytes
// and may outlive the slicer.
class Bytes::Slicer {
 public:
  static constexpr size_t kBatch = 64;

  Slicer() = default;
  explicit Slicer(Bytes whole) : whole_(std::move(whole)) {}
  Slicer(const Slicer&) = delete;
  Slicer& operator=(const Slicer&) = delete;
  ~Slicer() { GiveBack(); }

  // Slices `whole` from now on (the slices made before stay as they are).
  void Reset(Bytes whole) {
    GiveBack();
    whole_ = std::move(whole);
  }

  const Bytes& whole() const { return whole_; }

 private:
  friend class Bytes;

  // One reference for a new slice.
  Block* Take() {
    Block* blk = whole_.blk_;
    if (blk == nullptr) return nullptr;
    if (spare_ == 0) {
      blk->Ref(kBatch);
      spare_ = kBatch;
    }
    --spare_;
    return blk;
  }
  void GiveBack() {
    if (spare_ != 0) whole_.blk_->Unref(spare_);
    spare_ = 0;
  }

  Bytes whole_;
  size_t spare_ = 0;
};

inline Bytes::Bytes(Slicer& from, size_t pos, size_t n) {
  if (n == 0) return;
  blk_ = from.Take();
  data_ = from.whole_.data_ + pos;
  len_ = n;
}

}  // namespace tovu::base
