#include "logger/sentry_client.h"

#include <curl/curl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "base/format.h"
#include "base/json.h"

namespace tovu::logger {

namespace {

constexpr std::string_view kClientName = "tovu-error-report/1.0";
constexpr size_t kMaxResponseKept = 512;

base::Error BadDsn(std::string_view why) { return base::Errorf("invalid DSN: %s", why); }

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
  out += buf;
}

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() < kMaxResponseKept) body->append(data, std::min(len, kMaxResponseKept - body->size()));
  return len;
}

// Keeps the service's own error explanation, when it gives one.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* reason = static_cast<std::string*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "x-sentry-error:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[i]) match = false;
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      reason->assign(v.substr(0, kMaxResponseKept));
    }
  }
  return size * n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- DSN -------------------------------------------------------------------

base::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return base::Fail(BadDsn("missing scheme"));
  d.scheme.assign(text.substr(0, sep));
  for (char& c : d.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (d.scheme != "http" && d.scheme != "https") return base::Fail(BadDsn("scheme must be http or https"));
  std::string_view rest = text.substr(sep + 3);
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return base::Fail(BadDsn("missing public key"));
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t colon = userinfo.find(':');
  d.public_key.assign(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key.assign(userinfo.substr(colon + 1));
  if (d.public_key.empty()) return base::Fail(BadDsn("missing public key"));

  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Fail(BadDsn("bad host"));
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail(BadDsn("bad host"));
      port = after.substr(1);
      if (port.empty()) return base::Fail(BadDsn("bad port"));
    }
  } else if (size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
    if (port.empty()) return base::Fail(BadDsn("bad port"));
  }
  if (host.empty() || host == "[]") return base::Fail(BadDsn("missing host"));
  d.host.assign(host);
  if (port.empty()) {
    d.port = d.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5) return base::Fail(BadDsn("bad port"));
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return base::Fail(BadDsn("bad port"));
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return base::Fail(BadDsn("bad port"));
    d.port = p;
  }

  while (path.ends_with('/')) path.remove_suffix(1);
  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return base::Fail(BadDsn("missing project ID"));
  d.project_id.assign(project);
  d.path.assign(path.substr(0, last));
  return d;
}

std::string Dsn::StoreUrl() const {
  return base::Sprintf("%s://%s:%d%s/api/%s/store/", scheme, host, port, path, project_id);
}

std::string Dsn::String() const {
  return base::Sprintf("%s://%s@%s:%d%s/%s", scheme, public_key, host, port, path, project_id);
}

// ---- Events ----------------------------------------------------------------

std::string NewEventId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string EncodeEventJson(const ErrorEvent& event, std::string_view event_id,
                            std::chrono::system_clock::time_point timestamp, std::string_view server_name,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out;
  out.reserve(256 + event.message.size() * 2 + event.format.size());
  out += "{\"event_id\":";
  base::json::AppendString(out, event_id);
  out += ",\"timestamp\":\"";
  AppendUtcTimestamp(out, timestamp);
  out += "\",\"level\":";
  base::json::AppendString(out, event.level);
  out += ",\"platform\":\"native\"";
  if (!server_name.empty()) {
    out += ",\"server_name\":";
    base::json::AppendString(out, server_name);
  }
  out += ",\"message\":";
  base::json::AppendString(out, event.message);
  out += ",\"logentry\":{\"message\":";
  base::json::AppendString(out, event.format);
  out += ",\"params\":[";
  for (size_t i = 0; i < event.params.size(); ++i) {
    if (i > 0) out += ',';
    base::json::AppendString(out, event.params[i]);
  }
  out += "],\"formatted\":";
  base::json::AppendString(out, event.message);
  out += "},\"extra\":{";
  for (size_t i = 0; i < extra.size(); ++i) {
    if (i > 0) out += ',';
    base::json::AppendString(out, extra[i].first);
    out += ':';
    base::json::AppendString(out, extra[i].second);
  }
  out += "}}";
  return out;
}

// ---- Client ----------------------------------------------------------------

struct ErrorReportClient::Transport {
  CURLM* multi = nullptr;
  ~Transport() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

base::Result<std::unique_ptr<ErrorReportClient>> ErrorReportClient::New(std::string_view dsn,
                                                                        const ErrorReportClientOptions& options) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return base::Fail(parsed.error());
  GlobalInit();
  std::unique_ptr<ErrorReportClient> c(new ErrorReportClient(std::move(*parsed), options));
  if (c->transport_->multi == nullptr) return base::Fail(base::Errorf("error-reporting client: %s", "no HTTP client"));
  c->worker_ = std::thread([p = c.get()] { p->Run(); });
  return c;
}

ErrorReportClient::ErrorReportClient(Dsn dsn, const ErrorReportClientOptions& options)
    : dsn_(std::move(dsn)),
      options_(options),
      store_url_(dsn_.StoreUrl()),
      server_name_(HostName()),
      transport_(std::make_unique<Transport>()) {
  default_extra_ = {{"pid", base::Sprintf("%d", static_cast<int>(::getpid()))},
                    {"num_cpu", base::Sprintf("%d", std::thread::hardware_concurrency())}};
  transport_->multi = curl_multi_init();
}

ErrorReportClient::~ErrorReportClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    stopping_.store(true);
  }
  work_cv_.notify_all();
  if (transport_->multi != nullptr) curl_multi_wakeup(transport_->multi);
  if (worker_.joinable()) worker_.join();
}

ErrorReportClient::Captured ErrorReportClient::Capture(ErrorEvent event, Completion done) {
  Captured r{NewEventId(), nullptr};
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      r.error = base::Errorf("%s", "error-reporting client is closed");
      return r;
    }
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      r.error = base::Errorf("error-reporting queue is full, %d events dropped", dropped_);
      return r;
    }
    queue_.push_back(Pending{r.event_id, now, std::move(event), std::move(done)});
    ++queued_total_;
  }
  work_cv_.notify_one();
  return r;
}

bool ErrorReportClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t target = queued_total_;
  return done_cv_.wait_for(lock, timeout, [&] { return finished_total_ >= target; });
}

uint64_t ErrorReportClient::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void ErrorReportClient::Finish(Pending& p, const base::Error& err) {
  if (p.done) p.done(p.event_id, err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_total_;
  }
  done_cv_.notify_all();
}

void ErrorReportClient::Run() {
  for (;;) {
    Pending p;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    Finish(p, Send(p));
  }
  // Stopped: what was not sent is reported as not sent.
  for (;;) {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      p = std::move(queue_.front());
      queue_.pop_front();
    }
    Finish(p, base::Errorf("%s", "error-reporting client closed before sending"));
  }
}

base::Error ErrorReportClient::Send(const Pending& p) {
  std::string body = EncodeEventJson(p.event, p.event_id, p.timestamp, server_name_, default_extra_);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::Errorf("%s", "cannot make an HTTP request");

  std::string auth = base::Sprintf("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=%s, sentry_timestamp=%d, sentry_key=%s",
                                   kClientName,
                                   static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                            p.timestamp.time_since_epoch())
                                                            .count()),
                                   dsn_.public_key);
  // The secret travels only where it cannot be read on the way.
  if (!dsn_.secret_key.empty() && dsn_.scheme == "https") auth += ", sentry_secret=" + dsn_.secret_key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");

  std::string response;
  std::string reason;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string user_agent(kClientName);
  curl_easy_setopt(easy, CURLOPT_URL, store_url_.c_str());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.send_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reason);

  CURLM* multi = transport_->multi;
  base::Error err;
  CURLcode result = CURLE_OK;
  bool finished = false;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    err = base::Errorf("%s", "cannot start the HTTP request");
  } else {
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          result = m->data.result;
          finished = true;
        }
      }
      if (finished || stopping_.load()) break;
      // Woken early by curl_multi_wakeup when the client stops.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    if (!finished) {
      err = base::Errorf("%s", "error-reporting client closed during the send");
    } else if (result != CURLE_OK) {
      err = base::Errorf("%s", errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) {
        err = reason.empty() ? base::Errorf("HTTP status %d", static_cast<int64_t>(status))
                             : base::Errorf("HTTP status %d: %s", static_cast<int64_t>(status), reason);
      }
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return err;
}

}  // namespace tovu::logger
