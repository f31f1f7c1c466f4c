// The raw baseline of `tovu-client emit`, as a program of its own, so that
// both are timed from the start of a process to its end: reads a file of
// requests (each an 8-byte little-endian length and its bytes) from
// standard input in one read, connects with the options of nrpc::Connect
// (TLS trusting the given CA) and sends each request on "bench.broker",
// waiting for its reply, as the program's emitter does with its fragments.
//
//   raw-emit <url> <ca-file> < requests
#include <fcntl.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "raw_broker.h"

namespace {

// The whole of fd: read straight into one buffer of the file's size when it
// is a file, else block by block.
tovu::base::Bytes ReadAll(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    uint8_t* p = nullptr;
    const size_t size = static_cast<size_t>(st.st_size);
    tovu::base::Bytes out = tovu::base::Bytes::Allocate(size, p);
    size_t got = 0;
    for (ssize_t n; got < size && (n = read(fd, p + got, size - got)) > 0;) got += static_cast<size_t>(n);
    return out.Slice(0, got);
  }
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return tovu::base::Bytes::FromString(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovu;
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw-emit <url> <ca-file> < requests\n");
    return 2;
  }
  const std::string ca = ReadAll(open(argv[2], O_RDONLY | O_CLOEXEC)).ToString();
  const base::Bytes input = ReadAll(STDIN_FILENO);
  std::vector<base::Bytes> reqs;
  for (size_t at = 0; at + 8 <= input.size();) {
    uint64_t n = 0;
    std::memcpy(&n, input.data() + at, 8);
    at += 8;
    if (n > input.size() - at) {
      std::fprintf(stderr, "raw-emit: a request runs past the input\n");
      return 1;
    }
    reqs.push_back(input.Slice(at, n));
    at += n;
  }
  natsConnection* nc = nullptr;
  if (base::Error err = bench::RawConnect(argv[1], ca, &nc)) {
    std::fprintf(stderr, "raw-emit: %s\n", err.Message().c_str());
    return 1;
  }
  base::Error err = bench::RequestEach(nc, "bench.broker", reqs);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  if (err) {
    std::fprintf(stderr, "raw-emit: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
