// HttpTestServer: a tiny blocking HTTP/1.1 listener on 127.0.0.1 for tests
// of HTTP clients. It serves one connection at a time, records every
// request (method, target, headers, body) and answers each with the
// configured status, extra headers and body after the configured delay,
// then closes the connection. Header-only, so test folders that do not link
// the test support library can use it too.
//
// Every wait is bounded and the accept thread is owned: the destructor
// stops it (cutting a delay short) and joins it.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovu::testsupport {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;  // "Name: value"
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};


class HttpTestServer {
 public:
  using Request = HttpRequest;
  using Reply = HttpReply;

  HttpTestServer() : HttpTestServer(HttpReply{}) {}
  explicit HttpTestServer(HttpReply reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpTestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until at least n requests have been received completely.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  // Waits up to 100 ms for fd to become readable.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void Serve() {
    while (!Stopping()) {
      if (!Readable(listen_fd_)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HandleConnection(fd);
      ::close(fd);
    }
  }

  void HandleConnection(int fd) {
    std::string data;
    size_t header_end = std::string::npos;
    // Read the head, at most 10 s, in 100 ms steps that look at stop_.
    for (int i = 0; i < 100 && header_end == std::string::npos; ++i) {
      if (Stopping()) return;
      if (!Readable(fd)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    if (header_end == std::string::npos) return;
    Request req;
    std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    req.body = data.substr(header_end + 4);
    for (int i = 0; i < 100 && req.body.size() < length; ++i) {
      if (Stopping()) return;
      if (!Readable(fd)) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
      // The delay ends early when the server stops.
      if (cv_.wait_for(lock, reply_.delay, [&] { return stop_; })) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " " + reply_.reason + "\r\n";
    for (const auto& h : reply_.headers) out += h + "\r\n";
    out += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  const Reply reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;               // guarded by mu_
  std::vector<Request> requests_;   // guarded by mu_
  std::thread thread_;
};

}  // namespace tovu::testsupport
