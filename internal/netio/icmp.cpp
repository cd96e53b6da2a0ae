#include "internal/netio/icmp.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "internal/netio/dns.h"
#include "internal/netio/errors.h"
#include "internal/netio/icmp_socket.h"
#include "internal/shared/log.h"

namespace nimbora::netio {
namespace {

using runtime::Clock;

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kPacketSize = kHeaderSize + kEchoPayloadSize;

// Replies are drained in batches of this many before other work on the loop gets a turn, read
// this many at a time into slots of this size (a reply of ours, IPv4 header included, takes
// under a hundred bytes).
constexpr std::size_t kDrainBatch = 256;
constexpr std::size_t kReadBatch = 32;
constexpr std::size_t kReadSlot = 256;

std::uint64_t NextToken() {
  static std::atomic<std::uint64_t> next{std::random_device{}() |
                                         (std::uint64_t{std::random_device{}()} << 32)};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint16_t NextIdentifier() {
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(std::random_device{}())};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 != 0) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}
std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xFF);
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The payload: the run's token, the send time (for whoever reads a capture), a fixed pattern.
std::array<std::uint8_t, kPacketSize> BuildRequest(bool v6, std::uint16_t id, std::uint16_t seq,
                                                   std::uint64_t token) {
  std::array<std::uint8_t, kPacketSize> p{};
  p[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
  PutU16(&p[4], id);
  PutU16(&p[6], seq);
  PutU64(&p[kHeaderSize], token);
  PutU64(&p[kHeaderSize + 8], static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  for (std::size_t i = kHeaderSize + 16; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  // The kernel fills in the ICMPv6 checksum (it covers the IPv6 pseudo-header).
  if (!v6) PutU16(&p[2], Checksum(p.data(), p.size()));
  return p;
}

class EchoRun;

// One ICMP socket shared by every run of its mode and family on one event loop. It is open
// while at least one run uses it: a raw socket receives every ICMP message of the host, which
// is wasted work between check rounds. A raw socket's requests all carry its one identifier,
// by which the kernel passes it only its own replies: every loop has a raw socket of its own,
// and each would otherwise read, and throw away, the replies of all the others.
class SharedEchoSocket : public std::enable_shared_from_this<SharedEchoSocket> {
 public:
  SharedEchoSocket(asio::ip::icmp::socket socket, bool v6, bool privileged,
                   std::uint16_t identifier)
      : socket_(std::move(socket)), v6_(v6), privileged_(privileged), identifier_(identifier) {}

  asio::ip::icmp::socket& socket() { return socket_; }
  bool open() const { return socket_.is_open(); }
  bool v6() const { return v6_; }
  std::uint16_t identifier() const { return identifier_; }

  void Add(std::uint64_t token, EchoRun* run) {
    runs_[token] = run;
    if (!waiting_) Wait();
  }

  void Remove(std::uint64_t token) {
    runs_.erase(token);
    if (runs_.empty()) Close();
  }

  void Close() {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  void Wait() {
    waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                         self->waiting_ = false;
                         if (ec || !self->socket_.is_open()) return;
                         self->Drain();
                       });
  }

  void Drain() {
    std::array<std::array<std::uint8_t, kReadSlot>, kReadBatch> buffers;
    std::array<detail::EchoMessage, kReadBatch> messages;
    for (std::size_t i = 0; i < kReadBatch; ++i) messages[i].buffer = asio::buffer(buffers[i]);
    bool exhausted = false;
    // The last run's reply closes the socket.
    for (std::size_t taken = 0; taken < kDrainBatch && !exhausted && socket_.is_open();) {
      asio::error_code ec;
      const std::size_t n = detail::ReceiveEchoes(socket_, messages, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) exhausted = true;
      // Any other error was queued on the socket (an ICMP error for an earlier send); the
      // next read goes on with the replies behind it.
      for (std::size_t i = 0; i < n; ++i) {
        Dispatch(buffers[i].data(), messages[i].size, messages[i].received);
      }
      taken += std::max<std::size_t>(n, 1);
    }
    if (runs_.empty() || !socket_.is_open()) return;
    if (!exhausted) {
      // More may be waiting: go on after whatever else the loop has queued meanwhile.
      waiting_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->waiting_ = false;
        if (self->socket_.is_open() && !self->runs_.empty()) self->Drain();
      });
      return;
    }
    Wait();
  }

  void Dispatch(const std::uint8_t* data, std::size_t n, Clock::time_point received);

  asio::ip::icmp::socket socket_;
  bool v6_;
  bool privileged_;
  std::uint16_t identifier_;
  bool waiting_ = false;
  std::unordered_map<std::uint64_t, EchoRun*> runs_;
};

// Keeps the shared sockets of one event loop.
class EchoService : public asio::execution_context::service {
 public:
  using key_type = EchoService;
  static inline asio::execution_context::id id;

  explicit EchoService(asio::execution_context& context) : service(context) {}

  Result<std::shared_ptr<SharedEchoSocket>> Get(const asio::any_io_executor& executor, bool v6,
                                                bool privileged) {
    auto& slot = sockets_[v6 ? 1 : 0][privileged ? 1 : 0];
    if (slot && slot->open()) return slot;
    const std::uint16_t identifier = NextIdentifier();
    auto socket = detail::OpenEchoSocket(executor, v6, privileged, identifier);
    if (!socket) return Fail(socket.error());
    slot = std::make_shared<SharedEchoSocket>(std::move(*socket), v6, privileged, identifier);
    return slot;
  }

 private:
  void shutdown() override {
    for (auto& family : sockets_) {
      for (auto& slot : family) {
        if (slot) slot->Close();
        slot.reset();
      }
    }
  }

  std::shared_ptr<SharedEchoSocket> sockets_[2][2];
};

// The caller resumes from its own executor's queue, never inside the code that ended its run
// (the socket's read of replies, say).
template <typename Handler>
void PostResult(Handler handler, Result<EchoStats> result) {
  const auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

// What the caller is told at the end of its run, through the queue of the run's loop.
class EchoCompletion {
 public:
  virtual ~EchoCompletion() = default;
  virtual void Post(const asio::any_io_executor& loop, Result<EchoStats> result) = 0;
};

// An Asio completion handler, which can be moved but not copied, told on its own executor.
template <typename Handler>
class EchoCompletionOf final : public EchoCompletion {
 public:
  explicit EchoCompletionOf(Handler handler) : handler_(std::move(handler)) {}
  void Post(const asio::any_io_executor&, Result<EchoStats> result) override {
    PostResult(std::move(handler_), std::move(result));
  }

 private:
  Handler handler_;
};

class EchoCallback final : public EchoCompletion {
 public:
  explicit EchoCallback(std::function<void(Result<EchoStats>)> done) : done_(std::move(done)) {}
  void Post(const asio::any_io_executor& loop, Result<EchoStats> result) override {
    asio::post(loop, [done = std::move(done_), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  }

 private:
  std::function<void(Result<EchoStats>)> done_;
};

// A busy send buffer is tried again this soon.
constexpr auto kSendRetry = std::chrono::milliseconds(1);

// One run: its requests go out from a timer's callbacks and its socket hands it the replies.
// Callbacks and not a coroutine, because thousands of runs wait at once and a coroutine's frame
// keeps room for every step it may take; this keeps only the run's state.
class EchoRun : public std::enable_shared_from_this<EchoRun> {
 public:
  EchoRun(std::shared_ptr<SharedEchoSocket> socket, const asio::ip::address& destination,
          const EchoSettings& settings, std::unique_ptr<EchoCompletion> done)
      : socket_(std::move(socket)),
        timer_(socket_->socket().get_executor()),
        endpoint_(destination, 0),
        token_(NextToken()),
        interval_(settings.interval),
        limit_(settings.limit),
        requests_(static_cast<std::size_t>(std::max(settings.count, 0))),
        done_(std::move(done)) {}
  EchoRun(const EchoRun&) = delete;
  EchoRun& operator=(const EchoRun&) = delete;

  // Gone with the loop before its end: the socket must not hand it another reply.
  ~EchoRun() {
    if (!finished_) socket_->Remove(token_);
  }

  void Start() {
    socket_->Add(token_, this);
    start_ = Clock::now();
    end_ = start_ + limit_;
    if (requests_.empty()) {
      Finish();
      return;
    }
    SendDue();
  }

  void OnReply(std::uint16_t seq, Clock::time_point received) {
    if (finished_ || seq >= requests_.size()) return;
    Request& request = requests_[seq];
    if (!request.sent || request.replied) return;
    request.replied = true;
    ++received_;
    // The receive time comes from another clock: on loopback it can land a hair before the
    // send time.
    rtt_sum_ += std::max(received - request.sent_at, Clock::duration::zero());
    if (received_ == static_cast<int>(requests_.size())) Finish();
  }

 private:
  struct Request {
    Clock::time_point sent_at;
    bool sent = false;
    bool replied = false;
  };

  int count() const { return static_cast<int>(requests_.size()); }
  Clock::time_point DueAt(int seq) const { return start_ + seq * interval_; }

  // Sends every request whose time has come, then sleeps until the next one or the end.
  void SendDue() {
    const auto now = Clock::now();
    while (next_ < count() && DueAt(next_) <= now) {
      if (next_ > 0 && DueAt(next_) >= end_) {
        next_ = count();
        break;
      }
      const auto packet = BuildRequest(socket_->v6(), socket_->identifier(),
                                       static_cast<std::uint16_t>(next_), token_);
      Request& request = requests_[static_cast<std::size_t>(next_)];
      // Stamped before sending: the reply may be read before the send returns.
      request.sent_at = Clock::now();
      request.sent = true;
      asio::error_code ec;
      socket_->socket().send_to(asio::buffer(packet), endpoint_, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        request.sent = false;
        Arm(now + kSendRetry);
        return;
      }
      if (ec) {
        request.sent = false;
        if (next_ == 0) {
          Finish(Fail("sendto: " + SocketErrorText(ec)));
          return;
        }
        NB_LOG("Ping {}: echo request {} not sent: sendto: {}", endpoint_.address().to_string(),
               next_, SocketErrorText(ec));
      } else {
        ++sent_;
      }
      ++next_;
    }
    Arm(next_ < count() ? DueAt(next_) : end_);
  }

  void Arm(Clock::time_point at) {
    timer_.expires_at(runtime::CoalescedWake(at));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->finished_) return;
      if (Clock::now() >= self->end_) {
        self->Finish();
        return;
      }
      self->SendDue();
    });
  }

  void Finish() {
    EchoStats stats;
    stats.sent = sent_;
    stats.received = received_;
    if (stats.sent > 0) stats.loss_percent = 100.0 * (stats.sent - stats.received) / stats.sent;
    if (stats.received > 0) {
      stats.average_rtt =
          std::chrono::duration_cast<std::chrono::nanoseconds>(rtt_sum_ / stats.received);
    }
    Finish(stats);
  }

  void Finish(Result<EchoStats> result) {
    finished_ = true;
    timer_.cancel();
    socket_->Remove(token_);
    done_->Post(timer_.get_executor(), std::move(result));
    done_.reset();
  }

  std::shared_ptr<SharedEchoSocket> socket_;
  asio::steady_timer timer_;
  asio::ip::icmp::endpoint endpoint_;
  std::uint64_t token_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds limit_;
  Clock::time_point start_;
  Clock::time_point end_;
  std::vector<Request> requests_;  // by sequence number
  int next_ = 0;                   // the next request to send
  int sent_ = 0;
  int received_ = 0;
  Clock::duration rtt_sum_{};
  bool finished_ = false;
  std::unique_ptr<EchoCompletion> done_;
};

void SharedEchoSocket::Dispatch(const std::uint8_t* data, std::size_t n,
                                Clock::time_point received) {
  if (!v6_ && privileged_) {  // skip the IPv4 header
    if (n < 20) return;
    const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    if (ihl < 20 || n < ihl) return;
    data += ihl;
    n -= ihl;
  }
  if (n < kHeaderSize + 8) return;
  if (data[0] != (v6_ ? kEchoReplyV6 : kEchoReplyV4) || data[1] != 0) return;
  // Datagram sockets get their identifier from the kernel, which delivers them only their own.
  if (privileged_ && GetU16(data + 4) != identifier_) return;
  auto it = runs_.find(GetU64(data + kHeaderSize));
  if (it == runs_.end()) return;
  it->second->OnReply(GetU16(data + 6), received);
}

}  // namespace

runtime::Task<Result<asio::ip::address>> ResolveEchoTarget(std::string host) {
  const auto unbounded = runtime::Context::Background();
  auto found = co_await LookupHost(unbounded, host);
  if (!found) co_return Fail(found.error());
  const auto v4 = std::find_if(found->begin(), found->end(),
                               [](const asio::ip::address& a) { return a.is_v4(); });
  co_return v4 != found->end() ? *v4 : found->front();
}

namespace {

// Begins a run on the loop of `executor`; `done` is told its end through that loop's queue.
void BeginEcho(const asio::any_io_executor& executor, const asio::ip::address& destination,
               const EchoSettings& settings, std::unique_ptr<EchoCompletion> done) {
  auto& context = asio::query(executor, asio::execution::context);
  auto shared = asio::use_service<EchoService>(context).Get(executor, destination.is_v6(),
                                                            settings.mode == EchoMode::kPrivileged);
  if (!shared) {
    done->Post(executor, Fail(shared.error()));
    return;
  }
  std::make_shared<EchoRun>(std::move(*shared), destination, settings, std::move(done))->Start();
}

}  // namespace

runtime::Task<Result<EchoStats>> RunEcho(asio::ip::address destination, EchoSettings settings) {
  auto initiation = [destination, settings](auto handler) {
    const auto executor = asio::get_associated_executor(handler);
    BeginEcho(executor, destination, settings,
              std::make_unique<EchoCompletionOf<decltype(handler)>>(std::move(handler)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<EchoStats>)>(
      std::move(initiation), asio::use_awaitable);
}

void StartEcho(const asio::any_io_executor& executor, const std::string& host,
               const EchoSettings& settings, std::function<void(Result<EchoStats>)> done) {
  auto completion = std::make_unique<EchoCallback>(std::move(done));
  asio::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) {
    BeginEcho(executor, literal, settings, std::move(completion));
    return;
  }
  asio::co_spawn(executor, ResolveEchoTarget(host),
                 [executor, settings, completion = std::move(completion)](
                     std::exception_ptr failure, Result<asio::ip::address> destination) mutable {
                   // The run's caller waits for its end whatever happened: a lookup that threw
                   // (out of memory) ends it as a failure.
                   if (failure) destination = Fail(Error("lookup failed"));
                   if (!destination) {
                     completion->Post(executor, Fail(destination.error()));
                     return;
                   }
                   BeginEcho(executor, *destination, settings, std::move(completion));
                 });
}

}  // namespace nimbora::netio
