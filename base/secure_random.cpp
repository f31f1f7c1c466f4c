#include "base/secure_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "base/format.h"

namespace tovu::base {

namespace {

// Enough for about 170 reply identifiers per refill.
constexpr size_t kBlock = 4096;

struct Pool {
  std::mutex mu;
  uint8_t block[kBlock];
  size_t used = kBlock;  // guarded by mu; kBlock: empty
};

Pool& ThePool();

// Around a fork the pool is locked, so that the child does not inherit a
// lock held by a thread it does not have; the child drops what is left.
void LockForFork() { ThePool().mu.lock(); }
void UnlockInParent() { ThePool().mu.unlock(); }
void DropInChild() {
  Pool& p = ThePool();
  p.used = kBlock;
  p.mu.unlock();
}

Pool& ThePool() {
  static Pool* pool = [] {
    auto* p = new Pool();  // never freed: threads may draw until the process ends
    pthread_atfork(LockForFork, UnlockInParent, DropInChild);
    return p;
  }();
  return *pool;
}

Error GeneratorFailure() {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  return Errorf("random source failed: %s", static_cast<const char*>(buf));
}

}  // namespace

Error SecureRandom(uint8_t* out, size_t n) {
  if (n == 0) return nullptr;  // out may be null then
  if (n > kBlock / 4) {
    // Large draws gain nothing from the pool.
    constexpr size_t kChunk = size_t{1} << 20;
    for (size_t done = 0; done < n; done += kChunk) {
      const size_t part = n - done < kChunk ? n - done : kChunk;
      if (RAND_bytes(out + done, static_cast<int>(part)) != 1) return GeneratorFailure();
    }
    return nullptr;
  }
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (kBlock - p.used < n) {
    if (RAND_bytes(p.block, static_cast<int>(kBlock)) != 1) {
      p.used = kBlock;
      return GeneratorFailure();
    }
    p.used = 0;
  }
  std::memcpy(out, p.block + p.used, n);
  // What was handed out is not kept.
  std::memset(p.block + p.used, 0, n);
  p.used += n;
  return nullptr;
}

}  // namespace tovu::base
