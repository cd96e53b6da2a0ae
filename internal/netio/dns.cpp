#include "internal/netio/dns.h"

// GCC 12 mistakes the coroutine frame's sized operator delete for a mismatch with its operator
// new once the frames below are inlined; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <ares.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/netio/errors.h"
#include "internal/shared/ascii.h"

namespace nimbora::netio {
namespace {

using runtime::CancelScope;
using runtime::Clock;
using runtime::Context;
using runtime::kUseTuple;

// How long a reading of the system's resolver configuration is used before it is read again,
// so that a changed configuration (a new network, a new DHCP lease) is picked up.
constexpr auto kSystemConfigMaxAge = std::chrono::seconds(30);
// Lookups for connecting give up on a silent server sooner than the library's defaults would
// (5 s doubled per try, four tries): 3 s, then 6 s, per configured server.
constexpr int kSystemTimeoutMs = 3000;
constexpr int kSystemTries = 2;

void EnsureAresLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct ServerAddress {
  asio::ip::address address;
  std::uint16_t port = 53;
};

std::string Label(const ServerAddress& server) {
  return JoinHostPort(server.address.to_string(), std::to_string(server.port));
}

// Parses "1.2.3.4", "1.2.3.4:53", "::1", "[::1]:53".
std::optional<ServerAddress> ParseServer(std::string_view text) {
  ServerAddress out;
  std::string host(text);
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = std::string(rest.substr(1));
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  asio::error_code ec;
  out.address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::optional<asio::ip::address> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof(in));
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof(in6));
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

ServerAddress FromAresNode(const ares_addr_port_node& node) {
  ServerAddress out;
  if (node.family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &node.addr.addr6, bytes.size());
    out.address = asio::ip::address_v6(bytes);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &node.addr.addr4, bytes.size());
    out.address = asio::ip::address_v4(bytes);
  }
  const int port = node.udp_port != 0 ? node.udp_port : 53;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

// The settings a channel starts from: everything the library would otherwise read from the
// system's configuration files is set, so creating a channel reads no file.
struct ChannelConfig {
  ares_options options{};
  int optmask = 0;
  std::vector<ServerAddress> servers;
  std::string label;  // the server named in error texts
  bool owns_options = false;

  ChannelConfig() = default;
  ChannelConfig(const ChannelConfig&) = delete;
  ChannelConfig& operator=(const ChannelConfig&) = delete;
  ~ChannelConfig() {
    if (owns_options) ares_destroy_options(&options);
  }
};

char kDnsOnly[] = "b";
char kFilesThenDns[] = "fb";

void SetExplicitOptions(ChannelConfig& config, int flags, int timeout_ms, int tries,
                        char* lookups) {
  auto& o = config.options;
  o.flags = flags;
  o.timeout = timeout_ms;
  o.tries = tries;
  o.ndots = 1;
  o.nservers = 0;
  o.servers = nullptr;
  o.ndomains = 0;
  o.domains = nullptr;
  o.lookups = lookups;
  o.nsort = 0;
  o.sortlist = nullptr;
  config.optmask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST;
}

std::shared_ptr<ChannelConfig> ReadSystemConfig() {
  auto config = std::make_shared<ChannelConfig>();
  ares_channel probe = nullptr;
  if (ares_init(&probe) == ARES_SUCCESS &&
      ares_save_options(probe, &config->options, &config->optmask) == ARES_SUCCESS) {
    config->owns_options = true;
    ares_addr_port_node* nodes = nullptr;
    if (ares_get_servers_ports(probe, &nodes) == ARES_SUCCESS) {
      for (auto* n = nodes; n != nullptr; n = n->next) config->servers.push_back(FromAresNode(*n));
      ares_free_data(nodes);
    }
    // The full server list (IPv6 and ports included) is set after the channel is created.
    config->options.nservers = 0;
    config->options.timeout = kSystemTimeoutMs;
    config->options.tries = kSystemTries;
    config->optmask &=
        ~(ARES_OPT_TIMEOUT | ARES_OPT_SOCK_STATE_CB | ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT);
    config->optmask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SERVERS;
  } else {
    // Unreadable configuration: fall back to a local server, as the library itself would.
    SetExplicitOptions(*config, 0, kSystemTimeoutMs, kSystemTries, kFilesThenDns);
    config->servers.push_back({asio::ip::make_address("127.0.0.1"), 53});
  }
  if (probe != nullptr) ares_destroy(probe);
  if (!config->servers.empty()) config->label = Label(config->servers.front());
  return config;
}

struct SystemResolverState {
  std::mutex mutex;
  std::optional<ServerAddress> override_server;
  std::shared_ptr<ChannelConfig> config;
  Clock::time_point read_at;
};

SystemResolverState& SystemState() {
  static SystemResolverState state;
  return state;
}

std::shared_ptr<ChannelConfig> SystemConfig() {
  EnsureAresLibrary();
  auto& state = SystemState();
  std::lock_guard lock(state.mutex);
  const auto now = Clock::now();
  if (state.config && (state.override_server || now - state.read_at < kSystemConfigMaxAge)) {
    return state.config;
  }
  if (state.override_server) {
    auto config = std::make_shared<ChannelConfig>();
    SetExplicitOptions(*config, ARES_FLAG_NOSEARCH, kSystemTimeoutMs, kSystemTries, kFilesThenDns);
    config->servers.push_back(*state.override_server);
    config->label = Label(*state.override_server);
    state.config = std::move(config);
  } else {
    state.config = ReadSystemConfig();
  }
  state.read_at = now;
  return state.config;
}

// One lookup in flight: filled by the library's callback, which wakes the waiting coroutine.
struct LookupOp {
  explicit LookupOp(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  asio::steady_timer wake;
  bool done = false;
  int status = ARES_SUCCESS;
  Addresses addresses;
};

struct LookupOutcome {
  bool done = false;
  int status = ARES_SUCCESS;
  Addresses addresses;
  CancelScope::Reason cut = CancelScope::Reason::kNone;
  std::optional<Error> context_error;
};

// A c-ares channel whose sockets and timeouts are driven by the event loop: the library tells
// which of its sockets want reading or writing, the loop waits on them without blocking and
// hands readiness back, and a timer runs the library's retransmissions and time-outs. The
// lookups that ask the same server with the same settings share one channel (see
// SharedChannel, up to a bound): a channel costs tens of kilobytes and its setup is slow, so
// one per lookup does not scale to thousands of lookups at once. A lookup that ends early just
// stops waiting; its query stays with the library, whose late answer goes nowhere. The channel, and
// any query still in it, ends with the last lookup using it.
class AresChannel : public std::enable_shared_from_this<AresChannel> {
 public:
  explicit AresChannel(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}

  ~AresChannel();

  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;

  int Init(const ChannelConfig& config, int extra_flags) {
    EnsureAresLibrary();
    ares_options options = config.options;  // the library copies what the pointers name
    options.flags |= extra_flags;
    options.sock_state_cb = &AresChannel::OnSocketState;
    options.sock_state_cb_data = this;
    int status = ares_init_options(&channel_, &options,
                                   config.optmask | ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    std::vector<ares_addr_port_node> nodes(config.servers.size());
    for (std::size_t i = 0; i < config.servers.size(); ++i) {
      auto& node = nodes[i];
      const auto& server = config.servers[i];
      node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      if (server.address.is_v6()) {
        node.family = AF_INET6;
        const auto bytes = server.address.to_v6().to_bytes();
        std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
      } else {
        node.family = AF_INET;
        const auto bytes = server.address.to_v4().to_bytes();
        std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
      }
      node.udp_port = server.port;
      node.tcp_port = server.port;
    }
    return ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
  }

  // Resolves under the context and the optional own limit. The coroutine's caller keeps the
  // channel alive (it holds the shared pointer) until this returns.
  runtime::Task<LookupOutcome> Lookup(Context ctx, std::string name, int ai_flags,
                                      std::optional<Clock::duration> limit) {
    auto op = std::make_shared<LookupOp>(ex_);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ai_flags;
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &AresChannel::OnAddrInfo,
                     new std::shared_ptr<LookupOp>(op));
    ArmTimer();
    LookupOutcome out;
    if (!op->done) {
      CancelScope scope(ex_, ctx, limit);
      co_await op->wake.async_wait(asio::bind_cancellation_slot(scope.slot(), kUseTuple));
      if (!op->done) {
        out.cut = scope.reason();
        out.context_error = scope.ContextError();
        if (out.cut == CancelScope::Reason::kContext && !out.context_error) {
          out.context_error = ctx.Err();
        }
        if (!out.context_error) out.context_error = runtime::CanceledError();
        co_return out;
      }
    }
    out.done = true;
    out.status = op->status;
    out.addresses = std::move(op->addresses);
    co_return out;
  }

 private:
  struct Watcher {
    explicit Watcher(const asio::any_io_executor& ex) : socket(ex) {}
    asio::ip::udp::socket socket;  // watches the library's descriptor; never closes it
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool want_read = false;
    bool want_write = false;
    bool read_pending = false;
    bool write_pending = false;
    bool closed = false;
  };

  static void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    std::unique_ptr<std::shared_ptr<LookupOp>> holder(static_cast<std::shared_ptr<LookupOp>*>(arg));
    LookupOp& op = **holder;
    op.status = status;
    if (status == ARES_SUCCESS && result != nullptr) {
      for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
        auto address = FromSockaddr(node->ai_addr);
        if (address &&
            std::find(op.addresses.begin(), op.addresses.end(), *address) == op.addresses.end()) {
          op.addresses.push_back(*address);
        }
      }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    op.done = true;
    op.wake.cancel();  // the waiting coroutine resumes from the loop, not from inside c-ares
  }

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresChannel*>(data)->SocketState(fd, readable != 0, writable != 0);
  }

  void SocketState(ares_socket_t fd, bool readable, bool writable) {
    auto it = watchers_.find(fd);
    if (!readable && !writable) {
      // The library closes the descriptor right after this call.
      if (it != watchers_.end()) {
        Forget(*it->second);
        watchers_.erase(it);
      }
      return;
    }
    if (it == watchers_.end()) {
      auto watcher = std::make_shared<Watcher>(ex_);
      asio::error_code ec;
      watcher->socket.assign(asio::ip::udp::v4(), fd, ec);
      if (ec) return;  // unwatched: the library's own time-outs still end the query
      watcher->fd = fd;
      it = watchers_.emplace(fd, std::move(watcher)).first;
    }
    auto watcher = it->second;
    watcher->want_read = readable;
    watcher->want_write = writable;
    if (readable && !watcher->read_pending) Wait(watcher, asio::socket_base::wait_read);
    if (writable && !watcher->write_pending) Wait(watcher, asio::socket_base::wait_write);
  }

  static void Forget(Watcher& watcher) {
    if (watcher.closed) return;
    watcher.closed = true;
    asio::error_code ec;
    watcher.socket.release(ec);  // cancels pending waits without closing the descriptor
  }

  void Wait(const std::shared_ptr<Watcher>& watcher, asio::socket_base::wait_type type) {
    const bool read = type == asio::socket_base::wait_read;
    (read ? watcher->read_pending : watcher->write_pending) = true;
    watcher->socket.async_wait(type, [weak = weak_from_this(), watcher,
                                      read](const asio::error_code& ec) {
      (read ? watcher->read_pending : watcher->write_pending) = false;
      if (ec || watcher->closed) return;
      auto self = weak.lock();
      if (!self) return;
      if (read ? !watcher->want_read : !watcher->want_write) return;
      ares_process_fd(self->channel_, read ? watcher->fd : ARES_SOCKET_BAD,
                      read ? ARES_SOCKET_BAD : watcher->fd);
      if (!watcher->closed && (read ? watcher->want_read : watcher->want_write) &&
          !(read ? watcher->read_pending : watcher->write_pending)) {
        self->Wait(watcher, read ? asio::socket_base::wait_read : asio::socket_base::wait_write);
      }
      self->ArmTimer();
    });
  }

  void ArmTimer() {
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->ArmTimer();
    });
  }

  friend std::shared_ptr<AresChannel> SharedChannel(const asio::any_io_executor&, std::string,
                                                    const ChannelConfig&, int,
                                                    std::shared_ptr<const void>, int&);

  asio::any_io_executor ex_;
  std::string key_;                   // its entry among the shared channels
  std::shared_ptr<const void> keep_;  // what the key names by address stays alive with it
  ares_channel channel_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<ares_socket_t, std::shared_ptr<Watcher>> watchers_;
};

// The live channels by what they were made for. A channel is listed here only weakly: the
// lookups hold it, and it goes when the last of them ends.
struct ChannelRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::weak_ptr<AresChannel>>> channels;
};

ChannelRegistry& Channels() {
  static ChannelRegistry registry;
  return registry;
}

// Lookups sharing one channel, and so one socket: each sends two questions, and a burst of
// answers larger than the socket's receive buffer would be dropped (and asked again after a
// whole try time-out) while the loop is busy elsewhere. More lookups at once get more channels.
constexpr long kLookupsPerChannel = 32;

AresChannel::~AresChannel() {
  if (channel_ != nullptr) ares_destroy(channel_);
  for (auto& [fd, watcher] : watchers_) Forget(*watcher);
  if (!key_.empty()) {
    auto& registry = Channels();
    std::lock_guard lock(registry.mutex);
    auto it = registry.channels.find(key_);
    if (it != registry.channels.end()) {
      std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
      if (it->second.empty()) registry.channels.erase(it);
    }
  }
}

// A channel for `key` on the loop that runs `ex`: one in use with room for another lookup, or
// a new one made from `config` with `extra_flags` added. `keep` lives as long as the channel (for
// keys that name an object by its address). Null with the library's status when a new channel
// cannot be set up.
std::shared_ptr<AresChannel> SharedChannel(const asio::any_io_executor& ex, std::string key,
                                           const ChannelConfig& config, int extra_flags,
                                           std::shared_ptr<const void> keep, int& status) {
  // Channels are bound to one event loop; the same server asked from another loop gets its own.
  key = fmt::format("{}|{}", static_cast<const void*>(&asio::query(ex, asio::execution::context)),
                    key);
  auto& registry = Channels();
  std::lock_guard lock(registry.mutex);
  auto& list = registry.channels[key];
  for (const auto& weak : list) {
    // The holders are the lookups using the channel.
    if (weak.use_count() > 0 && weak.use_count() < kLookupsPerChannel) {
      if (auto channel = weak.lock()) {
        status = ARES_SUCCESS;
        return channel;
      }
    }
  }
  auto channel = std::make_shared<AresChannel>(ex);
  status = channel->Init(config, extra_flags);
  if (status != ARES_SUCCESS) {
    if (list.empty()) registry.channels.erase(key);
    return nullptr;
  }
  channel->key_ = std::move(key);
  channel->keep_ = std::move(keep);
  list.push_back(channel);
  return channel;
}

// A plain function: the channel's settings are needed only to make it, and kept in the lookup's
// frame they would cost each of thousands of waiting lookups a few hundred bytes.
std::shared_ptr<AresChannel> StubChannel(const asio::any_io_executor& executor,
                                         const ServerAddress& target,
                                         const StubResolverOptions& options, int& status) {
  ChannelConfig config;
  // UDP only: a truncated answer is taken as it is rather than asked again over TCP. A failure
  // answer (SERVFAIL, REFUSED) is the server's verdict and is reported as such; otherwise the
  // library would drop it, move on, and end with a misleading "connection refused".
  SetExplicitOptions(
      config, ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_NOCHECKRESP,
      static_cast<int>(options.try_timeout.count()), options.tries, kDnsOnly);
  config.servers.push_back(target);
  return SharedChannel(
      executor,
      fmt::format("stub|{}|{}|{}", Label(target), options.try_timeout.count(), options.tries),
      config, 0, nullptr, status);
}

Addresses LoopbackAddresses() {
  return {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
}

Error OutcomeError(const LookupOutcome& out, std::string_view name, std::string_view server) {
  const std::string prefix = server.empty() ? fmt::format("lookup {}", name)
                                            : fmt::format("lookup {} on {}", name, server);
  if (!out.done) {
    if (out.cut == CancelScope::Reason::kLimit) return LookupError(name, "", kTimeoutText);
    return Wrap(prefix, *out.context_error);
  }
  if (out.status == ARES_SUCCESS) return LookupError(name, server, "no such host");
  return LookupError(name, server, AresStatusText(out.status));
}

}  // namespace

bool IsLocalhostName(std::string_view name) {
  std::string lower = shared::AsciiLower(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

Result<void> SetHostResolverServer(std::optional<std::string> server) {
  std::optional<ServerAddress> parsed;
  if (server) {
    parsed = ParseServer(*server);
    if (!parsed) return Fail(fmt::format("invalid DNS server address \"{}\"", *server));
  }
  auto& state = SystemState();
  std::lock_guard lock(state.mutex);
  state.override_server = parsed;
  state.config.reset();
  return {};
}

runtime::Task<Result<Addresses>> LookupHost(Context ctx, std::string name,
                                            std::optional<Clock::duration> limit) {
  asio::error_code ec;
  const auto literal = asio::ip::make_address(name, ec);
  if (!ec) co_return Addresses{literal};
  if (name.empty()) co_return Fail(LookupError(name, "", "no such host"));
  // Without this, a machine whose hosts file lacks the name would ask its DNS servers.
  if (IsLocalhostName(name)) co_return LoopbackAddresses();
  if (auto err = ctx.Err()) co_return Fail(Wrap(fmt::format("lookup {}", name), *err));

  const auto config = SystemConfig();
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  LookupOutcome out;
  // The library moves on from a server that answers with a failure and, once no server is left,
  // ends as if each had refused the exchange. Asked once more taking such an answer as final, the
  // lookup tells a failing server from one that cannot be reached.
  for (const int extra_flags : {0, ARES_FLAG_NOCHECKRESP}) {
    // A configuration is never changed once read, so its address names it while it is kept.
    int status = ARES_SUCCESS;
    auto channel = SharedChannel(
        executor, fmt::format("system|{}|{}", static_cast<const void*>(config.get()), extra_flags),
        *config, extra_flags, config, status);
    if (!channel) co_return Fail(LookupError(name, "", AresStatusText(status)));
    std::optional<Clock::duration> left;
    if (deadline) left = *deadline - Clock::now();
    out = co_await channel->Lookup(ctx, name, ARES_AI_ENVHOSTS, left);
    if (!out.done || out.status != ARES_ECONNREFUSED) break;
  }
  if (out.done && out.status == ARES_SUCCESS && !out.addresses.empty()) co_return out.addresses;
  co_return Fail(OutcomeError(out, name, config->label));
}

runtime::Task<Result<Addresses>> LookupHostVia(Context ctx, std::string server, std::string name,
                                               StubResolverOptions options) {
  const std::string label = JoinHostPort(server, std::to_string(options.port));
  const std::string prefix = fmt::format("lookup {} on {}", name, label);
  if (auto err = ctx.Err()) co_return Fail(Wrap(prefix, *err));

  ServerAddress target;
  target.port = options.port;
  asio::error_code ec;
  target.address = asio::ip::make_address(server, ec);
  if (ec) {
    if (server.empty()) co_return Fail(Error(prefix + ": dial udp: missing address"));
    // A server given by name is found through the system's resolver; only that lookup may
    // reach the system's servers, never the name being checked.
    auto found = co_await LookupHost(ctx, server, options.open_limit);
    if (!found) co_return Fail(Wrap(prefix, Wrap("dial udp", found.error())));
    target.address = found->front();
  }

  // Such names are answered locally by every resolver and never reach the server, whose
  // answer would otherwise be the check's result.
  if (IsLocalhostName(name)) co_return LoopbackAddresses();

  int status = ARES_SUCCESS;
  const auto executor = co_await asio::this_coro::executor;
  auto channel = StubChannel(executor, target, options, status);
  if (!channel) co_return Fail(LookupError(name, label, AresStatusText(status)));
  const auto out = co_await channel->Lookup(ctx, name, ARES_AI_NOSORT, std::nullopt);
  if (out.done && out.status == ARES_SUCCESS && !out.addresses.empty()) co_return out.addresses;
  co_return Fail(OutcomeError(out, name, label));
}

}  // namespace nimbora::netio
