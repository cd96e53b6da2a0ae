#include "internal/netio/icmp.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/execution_context.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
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
using runtime::kUseTuple;

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kPacketSize = kHeaderSize + kEchoPayloadSize;

// Replies are drained in batches of this many before other work on the loop gets a turn.
constexpr int kDrainBatch = 256;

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

struct RunState {
  std::uint64_t token = 0;
  std::uint16_t id = 0;
  bool check_id = true;  // datagram sockets get an identifier from the kernel instead
  std::vector<std::optional<Clock::time_point>> sent_at;  // by sequence number
  std::vector<bool> replied;
  int received = 0;
  Clock::duration rtt_sum{};
  asio::steady_timer* wake = nullptr;  // woken once every request has its reply
};

// One ICMP socket shared by every run of its mode and family on one event loop. It is open
// while at least one run uses it: a raw socket receives every ICMP message of the host, which
// is wasted work between check rounds.
class SharedEchoSocket : public std::enable_shared_from_this<SharedEchoSocket> {
 public:
  SharedEchoSocket(asio::ip::icmp::socket socket, bool v6, bool privileged)
      : socket_(std::move(socket)), v6_(v6), privileged_(privileged) {}

  asio::ip::icmp::socket& socket() { return socket_; }
  bool open() const { return socket_.is_open(); }
  bool privileged() const { return privileged_; }

  void Add(RunState* run) {
    runs_[run->token] = run;
    if (!waiting_) Wait();
  }

  void Remove(RunState* run) {
    runs_.erase(run->token);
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
    std::array<std::uint8_t, 2048> buffer;
    bool exhausted = false;
    for (int i = 0; i < kDrainBatch && !exhausted; ++i) {
      asio::error_code ec;
      Clock::time_point received;
      const std::size_t n = detail::ReceiveEcho(socket_, asio::buffer(buffer), received, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        exhausted = true;
      } else if (!ec) {
        Dispatch(buffer.data(), n, received);
      }
      // Any other error was queued on the socket (an ICMP error for an earlier send); the
      // next read goes on with the replies behind it.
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

  void Dispatch(const std::uint8_t* data, std::size_t n, Clock::time_point received) {
    if (!v6_ && privileged_) {  // skip the IPv4 header
      if (n < 20) return;
      const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
      if (ihl < 20 || n < ihl) return;
      data += ihl;
      n -= ihl;
    }
    if (n < kHeaderSize + 8) return;
    if (data[0] != (v6_ ? kEchoReplyV6 : kEchoReplyV4) || data[1] != 0) return;
    auto it = runs_.find(GetU64(data + kHeaderSize));
    if (it == runs_.end()) return;
    RunState& run = *it->second;
    if (run.check_id && GetU16(data + 4) != run.id) return;
    const std::uint16_t seq = GetU16(data + 6);
    if (seq >= run.sent_at.size() || !run.sent_at[seq] || run.replied[seq]) return;
    run.replied[seq] = true;
    ++run.received;
    // The receive time comes from another clock: on loopback it can land a hair before the
    // send time.
    run.rtt_sum += std::max(received - *run.sent_at[seq], Clock::duration::zero());
    if (run.received == static_cast<int>(run.sent_at.size())) run.wake->cancel();
  }

  asio::ip::icmp::socket socket_;
  bool v6_;
  bool privileged_;
  bool waiting_ = false;
  std::unordered_map<std::uint64_t, RunState*> runs_;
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
    auto socket = detail::OpenEchoSocket(executor, v6, privileged);
    if (!socket) return Fail(socket.error());
    slot = std::make_shared<SharedEchoSocket>(std::move(*socket), v6, privileged);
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

// Unregisters a run from its socket on every way out of the run, the loop's shutdown included.
struct RunRegistration {
  std::shared_ptr<SharedEchoSocket> socket;
  RunState* run;
  ~RunRegistration() { socket->Remove(run); }
};

}  // namespace

runtime::Task<Result<asio::ip::address>> ResolveEchoTarget(std::string host) {
  const auto unbounded = runtime::Context::Background();
  auto found = co_await LookupHost(unbounded, host);
  if (!found) co_return Fail(found.error());
  const auto v4 = std::find_if(found->begin(), found->end(),
                               [](const asio::ip::address& a) { return a.is_v4(); });
  co_return v4 != found->end() ? *v4 : found->front();
}

runtime::Task<Result<EchoStats>> RunEcho(asio::ip::address destination, EchoSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  const bool v6 = destination.is_v6();
  const bool privileged = settings.mode == EchoMode::kPrivileged;
  auto shared = asio::use_service<EchoService>(context).Get(executor, v6, privileged);
  if (!shared) co_return Fail(shared.error());

  const int count = std::max(settings.count, 0);
  asio::steady_timer wake(executor);
  RunState run;
  run.token = NextToken();
  run.id = NextIdentifier();
  run.check_id = privileged;
  run.sent_at.resize(static_cast<std::size_t>(count));
  run.replied.resize(static_cast<std::size_t>(count));
  run.wake = &wake;
  (*shared)->Add(&run);
  RunRegistration registration{*shared, &run};

  const asio::ip::icmp::endpoint endpoint(destination, 0);
  const auto start = Clock::now();
  const auto end = start + settings.limit;
  EchoStats stats;
  for (int seq = 0; seq < count; ++seq) {
    if (seq > 0) {
      const auto next = start + seq * settings.interval;
      if (next >= end) break;
      wake.expires_at(next);
      co_await wake.async_wait(kUseTuple);
    }
    const auto packet = BuildRequest(v6, run.id, static_cast<std::uint16_t>(seq), run.token);
    // Stamped before sending: the reply may be read before the send completes.
    run.sent_at[seq] = Clock::now();
    auto [ec, n] =
        co_await (*shared)->socket().async_send_to(asio::buffer(packet), endpoint, kUseTuple);
    if (ec) {
      run.sent_at[seq].reset();
      if (seq == 0) co_return Fail("sendto: " + SocketErrorText(ec));
      NB_LOG("Ping {}: echo request {} not sent: sendto: {}", destination.to_string(), seq,
             SocketErrorText(ec));
      continue;
    }
    ++stats.sent;
  }
  while (run.received < count && Clock::now() < end) {
    wake.expires_at(end);
    co_await wake.async_wait(kUseTuple);
  }

  stats.received = run.received;
  if (stats.sent > 0) {
    stats.loss_percent = 100.0 * (stats.sent - stats.received) / stats.sent;
  }
  if (stats.received > 0) {
    stats.average_rtt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(run.rtt_sum / stats.received);
  }
  co_return stats;
}

}  // namespace nimbora::netio
