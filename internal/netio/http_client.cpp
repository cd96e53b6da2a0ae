#include "internal/netio/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "internal/native/native.h"
#include "internal/netio/dns.h"
#include "internal/netio/http_client_errors.h"
#include "internal/netio/proxy.h"
#include "internal/netio/system_roots.h"
#include "internal/netio/url.h"
#include "internal/shared/ascii.h"
#include "internal/shared/log.h"

namespace nimbora::netio {
namespace {

using asio::ip::tcp;

constexpr long kMaxRedirects = 10;
// Idle connections kept for reuse, and how long one may idle before it is dropped.
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdleSeconds = 90;
// How long a connection may have idled to carry a request that goes out at most once. A server
// that closed an idle connection leaves its TLS close alert unread, which libcurl's liveness
// look takes for a live connection; the request then gets no answer and may not be sent again.
// Servers keep idle connections for a few seconds at least, so only a connection used moments
// ago is safe, such as that of the previous batch of an upload. libcurl counts whole seconds.
constexpr long kAtMostOnceMaxIdleSeconds = 2;
// Transfers in flight per libcurl multi handle, and the origins one handle serves (see Multi).
constexpr std::size_t kTransfersPerMulti = 128;
constexpr std::size_t kOriginsPerMulti = 256;
// The smallest receive buffer libcurl accepts.
constexpr long kHeadersOnlyBufferSize = 1024;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "HEAD" -> "Head": how an exchange's error names the method.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
      native::OpenFile(native::PathOf(path), native::FileAccess::kRead, ec), &std::fclose);
  if (!in) return Fail(fmt::format("open {}: cannot read the file", path));
  std::string text;
  char buffer[16 * 1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
    text.append(buffer, n);
  }
  if (std::ferror(in.get()) != 0) return Fail(fmt::format("read {}: input/output error", path));
  return text;
}

}  // namespace

int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return count;
}

namespace {

std::string AddressText(const char* ip, long port) {
  if (ip == nullptr || *ip == '\0') return {};
  const std::string_view addr(ip);
  if (addr.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

// "host:port" of the peer the exchange was to reach first: the proxy when there is one (written
// with or without a scheme; libcurl's default proxy port is 1080), else the URL's host.
std::string PeerHostPort(const URL& url, const std::string& proxy) {
  if (!proxy.empty()) {
    auto parsed = ParseURL(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (parsed && !parsed->host.empty()) {
      if (parsed->port.empty()) parsed->port = "1080";
      return parsed->HostPort();
    }
  }
  URL target = url;
  if (target.port.empty()) target.port = target.scheme == "https" ? "443" : "80";
  return target.HostPort();
}

// libcurl imports Windows' root store afresh for every new connection when asked to trust it,
// and keeps none of it: there the pool builds the store once and hands it to every transfer.
#ifdef _WIN32
constexpr bool kOwnSystemRootStore = true;
#else
constexpr bool kOwnSystemRootStore = false;
#endif

// libcurl follows the Location of any 3xx answer; of those, only these statuses redirect.
bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// One socket that libcurl asked us to watch. Sockets that carry connections are opened and
// closed here (owned); the few that libcurl makes itself, such as its resolver's wake-up pipe,
// are only watched and handed back untouched.
struct SocketEntry {
  explicit SocketEntry(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool owned = false;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

struct Multi;

// One exchange in flight. It lives in the frame of the Send coroutine that made it.
struct Transfer {
  explicit Transfer(asio::io_context& io) : wake(io) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error Wrap(const Error& cause) const {
    return nimbora::Wrap(fmt::format("{} {}", op, QuotedURL(error_url)), cause);
  }

  Multi* multi = nullptr;  // the share of the pool it runs in, once started
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolved = nullptr;  // the host's addresses, for libcurl
  URL url;
  std::string op;
  std::string error_url;  // the URL as the caller wrote it
  std::string wire_url;
  std::string body;
  std::shared_ptr<X509_STORE> trust_store;  // with the system roots and the extra anchor
  bool nobody = false;
  bool follow = true;
  bool at_most_once = false;
  std::string proxy;  // the proxy chosen for this hop; empty: direct
  bool read_body = false;
  int sends = 0;  // how often libcurl was about to send the request, when that is watched
  std::size_t max_body = 0;

  HttpResponse response;
  bool location_seen = false;
  bool headers_done = false;
  bool stopped_after_headers = false;
  bool body_too_large = false;
  bool resend_refused = false;

  // A redirect led to a host that was not resolved, or is not reached the same way (directly
  // or through the same proxy), for this transfer; it stopped before asking that host anything.
  bool unrouted_hop = false;
  bool in_multi = false;
  bool done = false;
  bool closed = false;  // the client shut down under the exchange
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};
  asio::steady_timer wake;  // cancelled when the exchange completes
};

// One libcurl multi handle with the sockets and the timer it asks for: a bounded share of a
// pool's transfers and origins. Each time a transfer ends, libcurl walks every connection of
// its handle, in use or idle, grouped by origin, and every host it has cached the address of;
// once the handle holds more connections than it keeps, it also leaves behind an empty group
// for every origin whose connection it closes, which that walk visits ever after. Thousands of
// exchanges, or of origins, in one handle would make every exchange cost in proportion to all
// the others.
struct Multi {
  Multi(asio::io_context& io_context, long max_idle, std::function<void(Multi&)> on_drained)
      : io(io_context), timer(io_context), drained(std::move(on_drained)) {
    InitCurlOnce();
    handle = curl_multi_init();
    if (handle == nullptr) return;
    curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
    KeepIdle(max_idle);
  }
  ~Multi() { Shutdown(); }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose,
                                    struct curl_sockaddr* address);
  static int OnCloseSocket(void* clientp, curl_socket_t fd);

  void Watch(const std::shared_ptr<SocketEntry>& entry);
  void WaitUntilDue();
  void OnWake();
  void Drive(curl_socket_t fd, int events);
  void ReapFinished();
  Result<void> Start(Transfer& t);
  void Abort(Transfer& t);
  void Forget(Transfer& t);
  void KeepIdle(long connections) const {
    // libcurl counts the connections in use too: once a transfer ends with more than this many
    // open, the one idle longest is closed.
    if (handle != nullptr) curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, connections);
  }
  bool Takes(const std::string& origin) const {
    return active.size() < kTransfersPerMulti &&
           (origins.size() < kOriginsPerMulti || origins.contains(origin));
  }
  bool Full() const { return origins.size() >= kOriginsPerMulti; }
  void Shutdown();

  asio::io_context& io;
  CURLM* handle = nullptr;
  asio::steady_timer timer;
  runtime::Clock::time_point due = runtime::Clock::time_point::max();  // libcurl's next timeout
  bool waiting = false;  // on the timer, until its expiry, which may come before due
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets;
  std::unordered_set<Transfer*> active;
  std::unordered_set<std::string> origins;  // of every transfer it was given
  std::function<void(Multi&)> drained;      // told when the last transfer in flight left
  bool close_pending = false;               // a drained handle waits for the loop to close it
  // Tells the waits on the timer whether the handle is still there.
  std::shared_ptr<Multi*> alive = std::make_shared<Multi*>(this);
};

// The pool of one loop: an exchange goes to its first multi handle that takes it. That first
// handle holds the idle connections kept for reuse, as one handle for all would. The handles
// opened beyond it keep almost none (libcurl's least is one) and close once drained, so that a
// burst leaves no more idle connections behind, nor holds more while it ends, than a single
// handle would. The first handle closes too once it has drained after serving its share of
// origins, and the next one takes its place and its part; only a pool that has served that
// many origins loses idle connections so, and those are the ones a single handle would have
// closed to make room for others.
struct HttpClient::Impl {
  explicit Impl(asio::io_context& io_context) : io(io_context) {}
  ~Impl() { Shutdown(); }

  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* store);
  static int OnResolverStart(void* resolver_state, void* reserved, void* userp);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userp);
  static int OnBeforeSend(void* userp, char* remote_ip, char* local_ip, int remote_port,
                          int local_port);

  std::unique_ptr<Multi> NewMulti(long max_idle);
  void CloseWhenStillDrained(Multi& m);
  Result<std::unique_ptr<Transfer>> Prepare(const HttpRequest& req, const HttpOptions& opts);
  Result<std::shared_ptr<X509_STORE>> TrustAnchors(const std::string& extra_pem_file);
  Result<void> Start(Transfer& t);
  Result<HttpResponse> Finish(Transfer& t);
  void Shutdown();

  asio::io_context& io;
  bool closed = false;
  std::vector<std::unique_ptr<Multi>> multis;
  std::map<std::string, std::shared_ptr<X509_STORE>> trust_anchors;
  // Drained handles are closed from the loop, never inside libcurl's callbacks; this tells
  // those posted closes whether the pool is still there.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
};

Transfer::~Transfer() {
  if (in_multi && multi != nullptr) multi->Abort(*this);
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
  if (resolved != nullptr) curl_slist_free_all(resolved);
}

// --- libcurl's view of sockets and time, mapped onto the event loop ---

int Multi::OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Multi*>(userp);
  auto it = self->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets.end()) return 0;
    auto entry = it->second;
    entry->want = 0;
    asio::error_code ec;
    if (entry->owned) {
      entry->sock.cancel(ec);
    } else {
      self->sockets.erase(it);
      entry->gone = true;
      (void)entry->sock.release(ec);
    }
    return 0;
  }
  std::shared_ptr<SocketEntry> entry;
  if (it != self->sockets.end()) {
    entry = it->second;
  } else {
    entry = std::make_shared<SocketEntry>(self->io);
    asio::error_code ec;
    entry->sock.assign(tcp::v4(), fd, ec);
    if (ec) return -1;
    entry->fd = fd;
    self->sockets.emplace(fd, entry);
  }
  entry->want = what;
  self->Watch(entry);
  return 0;
}

// Every transfer makes libcurl ask for a timeout some 200 ms away (its wait before trying another
// address), and a quick answer takes it back: thousands of checks would each move the loop's
// system timer twice. A wait that is already due earlier therefore stays as it is and only
// re-checks then; the timer moves only to a timeout that comes before it. libcurl's timeouts may
// come up to a millisecond late (see CoalescedWake).
int Multi::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Multi*>(userp);
  if (timeout_ms < 0) {
    // No wait may outlive the last timeout: an idle loop runs out of work and returns.
    self->due = runtime::Clock::time_point::max();
    self->waiting = false;
    self->timer.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // libcurl must not be re-entered from here, so even this goes through the loop; once run,
    // libcurl asks for its next timeout again.
    self->due = runtime::Clock::time_point::max();
    asio::post(self->io, [alive = std::weak_ptr<Multi*>(self->alive)] {
      if (auto multi = alive.lock()) (*multi)->Drive(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->due = runtime::CoalescedWake(runtime::Clock::now() + std::chrono::milliseconds(timeout_ms));
  self->WaitUntilDue();
  return 0;
}

void Multi::WaitUntilDue() {
  if (waiting && timer.expiry() <= due) return;
  timer.expires_at(due);
  waiting = true;
  // A wait that was already due when the handle closed still runs, with no error.
  timer.async_wait([alive = std::weak_ptr<Multi*>(alive)](const asio::error_code& ec) {
    if (ec) return;  // cancelled, or moved to an earlier time by a wait of its own
    if (auto multi = alive.lock()) (*multi)->OnWake();
  });
}

void Multi::OnWake() {
  waiting = false;
  if (due == runtime::Clock::time_point::max()) return;
  if (runtime::Clock::now() < due) {
    WaitUntilDue();
    return;
  }
  due = runtime::Clock::time_point::max();
  Drive(CURL_SOCKET_TIMEOUT, 0);
}

CURLcode HttpClient::Impl::OnSslContext(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

curl_socket_t Multi::OnOpenSocket(void* clientp, curlsocktype purpose,
                                  struct curl_sockaddr* address) {
  auto* self = static_cast<Multi*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const tcp protocol = address->family == tcp::v6().family() ? tcp::v6() : tcp::v4();
  auto entry = std::make_shared<SocketEntry>(self->io);
  asio::error_code ec;
  entry->sock.open(protocol, ec);
  if (ec) return CURL_SOCKET_BAD;
  entry->fd = entry->sock.native_handle();
  entry->owned = true;
  self->sockets[entry->fd] = entry;
  return entry->fd;
}

int Multi::OnCloseSocket(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<Multi*>(clientp);
  auto it = self->sockets.find(fd);
  asio::error_code ec;
  if (it == self->sockets.end()) {
    // Not one of ours: close it all the same, as libcurl expects.
    tcp::socket stray(self->io);
    stray.assign(tcp::v4(), fd, ec);
    stray.close(ec);
    return 0;
  }
  auto entry = it->second;
  self->sockets.erase(it);
  entry->gone = true;
  entry->sock.close(ec);
  return 0;
}

int HttpClient::Impl::OnResolverStart(void*, void*, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) {
    // An address needs no lookup.
    if (auto parsed = ParseURL(url)) {
      asio::error_code ec;
      (void)asio::ip::make_address(parsed->host, ec);
      if (!ec) return 0;
    }
  }
  t->unrouted_hop = true;
  return 1;
}

void Multi::Watch(const std::shared_ptr<SocketEntry>& entry) {
  // One wait per direction at a time. A wait that ends (ready, failed or cancelled) re-arms
  // itself while libcurl still asks for that direction, so a REMOVE followed by a quick re-add
  // never leaves a socket unwatched.
  if ((entry->want & CURL_POLL_IN) && !entry->reading) {
    entry->reading = true;
    entry->sock.async_wait(tcp::socket::wait_read, [this, entry](const asio::error_code& ec) {
      entry->reading = false;
      if (entry->gone) return;
      if (ec != asio::error::operation_aborted && (entry->want & CURL_POLL_IN)) {
        Drive(entry->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      }
      if (!entry->gone) Watch(entry);
    });
  }
  if ((entry->want & CURL_POLL_OUT) && !entry->writing) {
    entry->writing = true;
    entry->sock.async_wait(tcp::socket::wait_write, [this, entry](const asio::error_code& ec) {
      entry->writing = false;
      if (entry->gone) return;
      if (ec != asio::error::operation_aborted && (entry->want & CURL_POLL_OUT)) {
        Drive(entry->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
      }
      if (!entry->gone) Watch(entry);
    });
  }
}

void Multi::Drive(curl_socket_t fd, int events) {
  if (handle == nullptr) return;
  int running = 0;
  curl_multi_socket_action(handle, fd, events, &running);
  ReapFinished();
}

void Multi::ReapFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    curl_multi_remove_handle(handle, easy);
    if (t == nullptr) continue;
    t->result = result;
    t->done = true;
    t->wake.cancel();
    Forget(*t);
  }
}

// --- one exchange ---

std::size_t HttpClient::Impl::OnHeader(char* data, std::size_t size, std::size_t count,
                                       void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim one, a redirect or the final one) starts afresh.
    t->response.headers.clear();
    t->location_seen = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;
    const bool follows = t->follow && t->location_seen && code >= 300 && code < 400;
    if (follows && IsRedirect(code)) return n;
    t->headers_done = true;
    t->response.status = static_cast<int>(code);
    const std::string* length = t->response.Header("Content-Length");
    const bool body_follows =
        !t->nobody && code != 204 && code != 304 && !(length != nullptr && *length == "0");
    // The exchange is over once the headers are in when the caller wants no body, and also
    // when this answer carries a Location although it is no redirect: ending the exchange here
    // is the one way to keep libcurl from following it (its body is not read then). Either way
    // the connection, with its unread body, is not reused.
    if (follows || (!t->read_body && body_follows)) {
      t->stopped_after_headers = true;
      return 0;
    }
    return n;
  }
  if (line.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    t->response.headers.back().second += " " + Trim(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  if (shared::EqualIgnoringAsciiCase(name, "Location")) t->location_seen = true;
  t->response.headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  return n;
}

std::size_t HttpClient::Impl::OnBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t n = size * count;
  if (!t->read_body) return n;
  if (t->response.body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// Called before the request goes out on a connection, fresh or reused: once per redirect, and
// once more when libcurl found a reused connection dead under the request and is about to send
// it again on a new one. The peer may have acted on the first copy, so a request that must go
// out at most once (and follows no redirect) fails there. A redirect hop that the environment
// routes otherwise than this transfer (through another proxy, or directly) stops here too, and
// the exchange goes on from there (see Send), so that libcurl never applies proxy rules of its
// own.
int HttpClient::Impl::OnBeforeSend(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->at_most_once) {
    if (++t->sends > 1) {
      t->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == 0) return CURL_PREREQFUNC_OK;
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return CURL_PREREQFUNC_OK;
  auto hop = ParseURL(url);
  if (hop && EnvironmentProxy(*hop) != t->proxy) {
    t->unrouted_hop = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Building the store of the system's roots costs far more than a TLS handshake, so it is built
// once per extra anchor file (none: the system's roots alone) and handed to every connection
// that trusts it.
Result<std::shared_ptr<X509_STORE>> HttpClient::Impl::TrustAnchors(
    const std::string& extra_pem_file) {
  if (auto it = trust_anchors.find(extra_pem_file); it != trust_anchors.end()) return it->second;
  std::optional<std::string> extra;
  if (!extra_pem_file.empty()) {
    auto read = ReadWholeFile(extra_pem_file);
    if (!read) return Fail(read.error());
    extra = std::move(*read);
  }
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail("cannot create a certificate store");
  // The extra anchor is trusted beside the system's roots, not instead of them.
  AddSystemRoots(store.get());
  if (extra && AddPemCertificates(store.get(), *extra) == 0) {
    return Fail(fmt::format("no PEM certificate in {}", extra_pem_file));
  }
  // As libcurl sets up its own stores: an intermediate certificate in the store is an anchor too.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  trust_anchors.emplace(extra_pem_file, store);
  return store;
}

Result<std::unique_ptr<Transfer>> HttpClient::Impl::Prepare(const HttpRequest& req,
                                                            const HttpOptions& opts) {
  if (!IsHttpToken(req.method)) {
    return Fail(fmt::format("net/http: invalid method \"{}\"", req.method));
  }
  auto parsed = ParseURL(req.url);
  if (!parsed) return Fail(parsed.error());

  auto t = std::make_unique<Transfer>(io);
  t->url = std::move(*parsed);
  t->op = ErrorOp(req.method);
  t->error_url = req.url;
  if (t->url.scheme != "http" && t->url.scheme != "https") {
    return Fail(t->Wrap(Error(fmt::format("unsupported protocol scheme \"{}\"", t->url.scheme))));
  }
  if (t->url.host.empty()) return Fail(t->Wrap(Error("http: no Host in request URL")));
  for (const auto& [name, value] : req.headers) {
    if (!IsHttpToken(name)) {
      return Fail(t->Wrap(Error(fmt::format("net/http: invalid header field name \"{}\"", name))));
    }
    if (!ValidHeaderValue(value)) {
      return Fail(
          t->Wrap(Error(fmt::format("net/http: invalid header field value for \"{}\"", name))));
    }
  }
  if (!opts.extra_ca_pem_file.empty() || kOwnSystemRootStore) {
    auto anchors = TrustAnchors(opts.extra_ca_pem_file);
    if (!anchors) return Fail(t->Wrap(nimbora::Wrap("tls: load trust anchors", anchors.error())));
    t->trust_store = std::move(*anchors);
  }
  if (closed) return Fail(t->Wrap(Error("http: client closed")));

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Fail(t->Wrap(Error("http: cannot create a transfer")));
  t->wire_url = t->url.WireForm();
  t->body = req.body;
  t->follow = opts.follow_redirects && !opts.at_most_once;
  t->at_most_once = opts.at_most_once;
  t->read_body = opts.read_body;
  t->max_body = opts.max_body;

  // Header lines: ours first, then blanks that stop libcurl from adding its own defaults
  // (a form content type on POST, "Expect: 100-continue", "Accept: */*").
  bool has_content_type = false, has_expect = false, has_accept = false;
  for (const auto& [name, value] : req.headers) {
    const std::string key = CanonicalHeaderKey(name);
    has_content_type |= key == "Content-Type";
    has_expect |= key == "Expect";
    has_accept |= key == "Accept";
    const std::string line = value.empty() ? key + ";" : key + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->wire_url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  // A transfer ended while its name is still being resolved must not wait for the resolver
  // thread: that wait would stall the event loop.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   opts.at_most_once ? kAtMostOnceMaxIdleSeconds : kMaxIdleSeconds);
  curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(opts.max_connection_age.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::OnCloseSocket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnBeforeSend);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  // libcurl keeps the certificate store it built for later connections of its pool only when
  // no CA folder is configured; Debian's libcurl names /etc/ssl/certs, which holds the same
  // certificates as the bundle. Without the folder the bundle is parsed once per pool instead
  // of once per connection, a cost that also landed in every HTTPS check's measured time.
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (t->trust_store) {
    // The anchor file as CA file keeps these connections apart in the pool from those that
    // trust the system roots alone; the callback then puts the full store in place.
    if (!opts.extra_ca_pem_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts.extra_ca_pem_file.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->trust_store.get());
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext) != CURLE_OK) {
      return Fail(
          t->Wrap(Error("tls: load trust anchors: the TLS library takes no extra anchors")));
    }
  }
  if (opts.read_body) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
  } else {
    // Only the headers matter then, and the receive buffer is most of a transfer's memory:
    // thousands of checks at once each hold one. Headers longer than it are still collected.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kHeadersOnlyBufferSize);
  }

  if (req.method == "HEAD") {
    t->nobody = true;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
  }
  return t;
}

// --- the pool's share of transfers per multi handle ---

std::unique_ptr<Multi> HttpClient::Impl::NewMulti(long max_idle) {
  auto on_drained = [this, alive = std::weak_ptr<Impl*>(alive)](Multi& m) {
    if (m.close_pending) return;
    m.close_pending = true;
    asio::post(io, [alive, &m] {
      if (auto pool = alive.lock()) (*pool)->CloseWhenStillDrained(m);
    });
  };
  return std::make_unique<Multi>(io, max_idle, std::move(on_drained));
}

void HttpClient::Impl::CloseWhenStillDrained(Multi& m) {
  // The handle may have gone with the pool's shutdown since the close was posted.
  auto it = std::find_if(multis.begin(), multis.end(),
                         [&](const std::unique_ptr<Multi>& p) { return p.get() == &m; });
  if (it == multis.end()) return;
  m.close_pending = false;
  if (!m.active.empty() || (it == multis.begin() && !m.Full())) return;
  const bool first = it == multis.begin();
  multis.erase(it);
  if (first && !multis.empty()) multis.front()->KeepIdle(kMaxIdleConnections);
}

Result<void> HttpClient::Impl::Start(Transfer& t) {
  if (closed) return Fail(t.Wrap(Error("http: client closed")));
  const std::string origin = fmt::format("{}://{} {}", t.url.scheme, t.url.HostPort(), t.proxy);
  auto it = std::find_if(multis.begin(), multis.end(),
                         [&](const std::unique_ptr<Multi>& m) { return m->Takes(origin); });
  if (it == multis.end()) {
    it = multis.insert(multis.end(), NewMulti(multis.empty() ? kMaxIdleConnections : 1));
  }
  Multi& m = **it;
  m.origins.insert(origin);
  return m.Start(t);
}

Result<void> Multi::Start(Transfer& t) {
  if (handle == nullptr) return Fail(t.Wrap(Error("http: client closed")));
  // Connections are closed by the handle whose pool they are in.
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode rc = curl_multi_add_handle(handle, t.easy);
  if (rc != CURLM_OK) {
    return Fail(t.Wrap(Error(fmt::format("http: {}", curl_multi_strerror(rc)))));
  }
  t.multi = this;
  t.in_multi = true;
  active.insert(&t);
  return {};
}

void Multi::Abort(Transfer& t) {
  if (!t.in_multi) return;
  // Removing a transfer mid-way closes its connection; nothing half-read is reused.
  if (handle != nullptr) curl_multi_remove_handle(handle, t.easy);
  Forget(t);
}

void Multi::Forget(Transfer& t) {
  t.in_multi = false;
  active.erase(&t);
  if (active.empty() && drained) drained(*this);
}

Result<HttpResponse> HttpClient::Impl::Finish(Transfer& t) {
  if (t.closed) return Fail(t.Wrap(Error("http: client closed")));
  CURLcode rc = t.result;
  if (rc == CURLE_WRITE_ERROR && t.stopped_after_headers && !t.body_too_large) rc = CURLE_OK;
  // libcurl counts an answer whose connection closed inside its header block as complete once
  // the status line is in; without the end of the headers there is no answer.
  if (rc == CURLE_OK && !t.headers_done) rc = CURLE_PARTIAL_FILE;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    return std::move(t.response);
  }

  CurlFailure f;
  f.code = rc;
  f.detail = t.errbuf;
  f.headers_done = t.headers_done;
  f.body_too_large = t.body_too_large;
  f.resend_refused = t.resend_refused;
  f.max_body = t.max_body;
  f.proxy = t.proxy;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &f.proxy_connect_code);
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);

  // After a redirect the failure belongs to the URL being fetched, not the one asked for; a
  // redirect that is not followed any more is named by its Location as the server wrote it.
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  URL current = t.url;
  if (redirects > 0) {
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) {
      t.error_url = effective;
      if (auto parsed = ParseURL(effective)) current = std::move(*parsed);
    }
  }
  if (const std::string* location = t.response.Header("Location");
      rc == CURLE_TOO_MANY_REDIRECTS && location != nullptr) {
    t.error_url = *location;
  }
  f.host = current.host;

  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
  f.remote = AddressText(ip, port);
  if (f.remote.empty()) f.remote = PeerHostPort(current, t.proxy);
  ip = nullptr;
  port = 0;
  curl_easy_getinfo(t.easy, CURLINFO_LOCAL_IP, &ip);
  curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &port);
  f.local = AddressText(ip, port);
  return Fail(t.Wrap(Error(DescribeCurlFailure(f), f.resend_refused
                                                       ? ErrorKind::kUnansweredOnClosedConnection
                                                       : ErrorKind::kOther)));
}

// The handles go at once, not with the pool: their timers belong to the loop's timer service,
// which the loop may destroy before the pool when it shuts down.
void HttpClient::Impl::Shutdown() {
  closed = true;
  multis.clear();
}

void Multi::Shutdown() {
  for (Transfer* t : active) {
    if (handle != nullptr) curl_multi_remove_handle(handle, t->easy);
    t->in_multi = false;
    t->done = true;
    t->closed = true;
    t->wake.cancel();
  }
  active.clear();
  if (handle != nullptr) {
    // Closes every pooled connection through OnCloseSocket.
    curl_multi_cleanup(handle);
    handle = nullptr;
  }
  for (auto& [fd, entry] : sockets) {
    asio::error_code ec;
    entry->gone = true;
    if (entry->owned) {
      entry->sock.close(ec);
    } else {
      (void)entry->sock.release(ec);
    }
  }
  sockets.clear();
  timer.cancel();
}

// --- how an exchange reaches its host ---

namespace {

// "+host:port:198.51.100.7,[2001:db8::7]": the addresses for libcurl's cache of names, dropped
// from it again after a while. The host goes in as the URL writes it, a trailing dot included:
// libcurl keys its cache with the dot, and an entry keyed without it would never be found.
std::string ResolveEntry(const URL& url, const Addresses& addresses) {
  const std::string& host = url.host;
  std::string port = url.port;
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  std::string entry = fmt::format("+{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const std::string text = addresses[i].to_string();
    entry += addresses[i].is_v6() ? "[" + text + "]" : text;
  }
  return entry;
}

// A host name that libcurl would resolve itself is looked up the way every check looks up
// names (LookupHost), so that a failing lookup reads the same in every check, and libcurl is
// handed the addresses. The name stays in the request, the TLS server name and the
// certificate check. Through a proxy that takes names, the proxy resolves it instead.
runtime::Task<Result<void>> Route(const runtime::Context& ctx, Transfer& t,
                                  std::chrono::milliseconds limit) {
  t.proxy = EnvironmentProxy(t.url);
  // Our decision, not libcurl's reading of the environment a second time (its rules differ).
  curl_easy_setopt(t.easy, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "");
  if (t.proxy.empty()) {
    // A direct redirect hop to a host not resolved here stops at that host's lookup, and the
    // exchange goes on from there (see Send).
    curl_easy_setopt(t.easy, CURLOPT_RESOLVER_START_FUNCTION, &HttpClient::Impl::OnResolverStart);
    curl_easy_setopt(t.easy, CURLOPT_RESOLVER_START_DATA, &t);
  }
  if (!ResolvesTargetHere(t.proxy)) co_return Result<void>{};
  asio::error_code ec;
  (void)asio::ip::make_address(t.url.host, ec);
  if (!ec) co_return Result<void>{};
  std::optional<runtime::Clock::duration> own_limit;
  if (limit.count() > 0) own_limit = limit;
  auto found = co_await LookupHost(ctx, t.url.host, own_limit);
  if (!found) co_return Fail(t.Wrap(Wrap("dial tcp", found.error())));
  t.resolved = curl_slist_append(nullptr, ResolveEntry(t.url, *found).c_str());
  curl_easy_setopt(t.easy, CURLOPT_RESOLVE, t.resolved);
  co_return Result<void>{};
}

// The request libcurl was about to send when the transfer stopped at a redirect's lookup.
HttpRequest NextHop(const Transfer& t, const HttpRequest& hop) {
  char* method = nullptr;
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_METHOD, &method);
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  HttpRequest next;
  next.method = method != nullptr ? method : hop.method;
  next.url = url != nullptr ? url : hop.url;
  next.headers = hop.headers;
  // A redirect that turned the request into a GET dropped its body.
  if (next.method == hop.method) next.body = hop.body;
  return next;
}

}  // namespace

// --- the public face ---

namespace {

// Ties one client to each io_context, so the whole process shares one pool per loop and the
// pool goes away with its loop.
class HttpClientService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit HttpClientService(asio::io_context& io)
      : asio::execution_context::service(io), client(io) {}

  void shutdown() override { client.Shutdown(); }

  HttpClient client;
};

}  // namespace

HttpClient& HttpClient::ForExecutor(const asio::any_io_executor& executor) {
  asio::io_context* io = nullptr;
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    io = &plain->context();
  } else if (const auto* strand =
                 executor.target<asio::strand<asio::io_context::executor_type>>()) {
    io = &strand->get_inner_executor().context();
  }
  if (io == nullptr) NB_FATAL("the HTTP client runs only on an io_context");
  return asio::use_service<HttpClientService>(*io).client;
}

HttpClient::HttpClient(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

HttpClient::~HttpClient() = default;

void HttpClient::Shutdown() {
  impl_->Shutdown();
  if (once_impl_) once_impl_->Shutdown();
}

// libcurl prunes the idle connections of a whole pool by the idle limit of the transfer that
// happens to start, so the short limit of requests that go out at most once would close every
// check's idle connection: those requests keep a pool of their own.
HttpClient::Impl& HttpClient::PoolFor(const HttpOptions& opts) {
  if (!opts.at_most_once) return *impl_;
  if (!once_impl_) once_impl_ = std::make_unique<Impl>(impl_->io);
  return *once_impl_;
}

runtime::Task<Result<HttpResponse>> HttpClient::Send(const runtime::Context& ctx,
                                                     const HttpRequest& req,
                                                     const HttpOptions& opts) {
  Impl& pool = PoolFor(opts);
  const auto deadline = runtime::Clock::now() + opts.timeout;
  // Every transfer of one exchange, and the lookups before them, share its time limit.
  const auto remaining = [&] {
    if (opts.timeout.count() == 0) return opts.timeout;
    return std::max(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now()));
  };
  HttpRequest hop = req;
  long redirects = 0;
  for (;;) {
    auto prepared = pool.Prepare(hop, opts);
    if (!prepared) co_return Fail(prepared.error());
    Transfer& t = **prepared;
    if (auto err = ctx.Err()) co_return Fail(t.Wrap(*err));
    if (auto routed = co_await Route(ctx, t, remaining()); !routed) {
      co_return Fail(routed.error());
    }
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining().count()));
    if (redirects > 0) curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, kMaxRedirects - redirects);

    runtime::CancelScope scope(pool.io.get_executor(), ctx);
    if (auto started = pool.Start(t); !started) co_return Fail(started.error());
    while (!t.done) {
      (void)co_await t.wake.async_wait(
          asio::bind_cancellation_slot(scope.slot(), runtime::kUseTuple));
      if (t.done) break;
      if (scope.reason() != runtime::CancelScope::Reason::kNone) {
        t.multi->Abort(t);
        const Error why =
            scope.ContextError().value_or(ctx.Err().value_or(runtime::CanceledError()));
        co_return Fail(t.Wrap(why));
      }
    }
    long followed = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &followed);
    // Without a redirect, the transfer's own host went unresolved: that is its failure.
    if (!t.unrouted_hop || followed == 0) co_return pool.Finish(t);
    redirects += followed;
    hop = NextHop(t, hop);
  }
}

}  // namespace nimbora::netio
