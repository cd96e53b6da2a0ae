#pragma once

// A small DNS server for tests: answers A and AAAA questions over UDP from a table, with a
// chosen failure for other names. It runs on a thread of its own so the code under test keeps
// its event loop to itself.

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/netio/dns.h"

namespace nimbora::netio::testing {

class DnsResponder {
 public:
  enum class Reply { kAnswer, kNxDomain, kServFail, kRefused, kSilent };

  // Binds to address:port; port 0 takes an ephemeral port. Null when the bind fails.
  static std::unique_ptr<DnsResponder> Start(const std::string& address, std::uint16_t port) {
    auto r = std::unique_ptr<DnsResponder>(new DnsResponder());
    asio::error_code ec;
    const asio::ip::udp::endpoint ep(asio::ip::make_address(address), port);
    r->socket_.open(ep.protocol(), ec);
    if (!ec) r->socket_.bind(ep, ec);
    if (ec) return nullptr;
    r->Receive();
    r->thread_ = std::thread([p = r.get()] { p->io_.run(); });
    return r;
  }

  // Binds to port 53 of a random address in 127.0.0.0/8 (the checks always ask port 53).
  // Null when the process may not bind port 53.
  static std::unique_ptr<DnsResponder> StartOnPort53() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int i = 0; i < 50; ++i) {
      const std::string address = "127." + std::to_string(octet(rng)) + "." +
                                  std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
      if (address == "127.0.0.1" || address == "127.0.0.53") continue;
      if (auto r = Start(address, 53)) return r;
    }
    return nullptr;
  }

  // An address in 127.0.0.0/8 where nothing listens on UDP port 53 (asking it is refused).
  static std::string UnusedLoopbackAddress() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    std::string address;
    for (int i = 0; i < 20; ++i) {
      address = "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
                std::to_string(octet(rng));
      asio::io_context io;
      asio::ip::udp::socket s(io);
      asio::error_code ec;
      s.open(asio::ip::udp::v4(), ec);
      s.bind({asio::ip::make_address(address), 53}, ec);
      if (ec != asio::error::address_in_use) break;
    }
    return address;
  }

  ~DnsResponder() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Answers `name` (case-insensitive, without the final dot) with these addresses: A questions
  // get the IPv4 ones, AAAA questions the IPv6 ones, an empty answer when there are none.
  void Answer(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[Lower(name)];
    e.reply = Reply::kAnswer;
    e.addresses.clear();
    for (const auto& a : addresses) e.addresses.push_back(asio::ip::make_address(a));
  }
  void Fail(const std::string& name, Reply reply) {
    std::lock_guard lock(mutex_);
    entries_[Lower(name)] = Entry{reply, {}};
  }
  // What names without an entry get (NXDOMAIN unless set).
  void SetDefault(Reply reply) { default_reply_ = reply; }

  std::string address() const { return socket_.local_endpoint().address().to_string(); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string server() const { return address() + ":" + std::to_string(port()); }
  int queries() const { return queries_.load(); }
  // The source ports the questions came from (one per socket the asking side used).
  std::set<std::uint16_t> source_ports() const {
    std::lock_guard lock(mutex_);
    return source_ports_;
  }
  int queries_for(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(Lower(name));
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    Reply reply = Reply::kAnswer;
    std::vector<asio::ip::address> addresses;
  };

  DnsResponder() : socket_(io_) {}

  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }

  void Receive() {
    socket_.async_receive_from(asio::buffer(buffer_), peer_,
                               [this](const asio::error_code& ec, std::size_t n) {
                                 if (ec) return;
                                 Handle(n);
                                 Receive();
                               });
  }

  void Handle(std::size_t n) {
    const auto* q = buffer_.data();
    if (n < 12) return;
    std::size_t pos = 12;
    std::string name;
    while (pos < n && q[pos] != 0) {
      const std::size_t len = q[pos];
      if (len > 63 || pos + 1 + len > n) return;
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(q + pos + 1), len);
      pos += 1 + len;
    }
    if (pos + 5 > n) return;
    const std::size_t question_end = pos + 5;
    const int qtype = (q[pos + 1] << 8) | q[pos + 2];
    name = Lower(name);
    ++queries_;

    Entry entry{default_reply_.load(), {}};
    {
      std::lock_guard lock(mutex_);
      ++counts_[name];
      source_ports_.insert(peer_.port());
      auto it = entries_.find(name);
      if (it != entries_.end()) entry = it->second;
    }
    if (entry.reply == Reply::kSilent) return;

    std::vector<std::uint8_t> out(q, q + question_end);
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // QR, opcode and RD kept
    int rcode = 0;
    if (entry.reply == Reply::kNxDomain) rcode = 3;
    if (entry.reply == Reply::kServFail) rcode = 2;
    if (entry.reply == Reply::kRefused) rcode = 5;
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);  // RA
    out[4] = 0;
    out[5] = 1;
    std::uint16_t answers = 0;
    if (entry.reply == Reply::kAnswer) {
      for (const auto& a : entry.addresses) {
        if ((qtype == 1 && a.is_v4()) || (qtype == 28 && a.is_v6())) {
          const std::uint8_t head[] = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(qtype), 0, 1, 0,
                                       0,    0,    60};
          out.insert(out.end(), std::begin(head), std::end(head));
          if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            out.push_back(0);
            out.push_back(4);
            out.insert(out.end(), b.begin(), b.end());
          } else {
            const auto b = a.to_v6().to_bytes();
            out.push_back(0);
            out.push_back(16);
            out.insert(out.end(), b.begin(), b.end());
          }
          ++answers;
        }
      }
    }
    out[6] = static_cast<std::uint8_t>(answers >> 8);
    out[7] = static_cast<std::uint8_t>(answers & 0xFF);
    for (int i = 8; i < 12; ++i) out[i] = 0;  // no authority or additional records
    asio::error_code ec;
    socket_.send_to(asio::buffer(out), peer_, 0, ec);
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_;
  std::array<std::uint8_t, 1500> buffer_{};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, int> counts_;
  std::set<std::uint16_t> source_ports_;
  std::atomic<Reply> default_reply_{Reply::kNxDomain};
  std::atomic<int> queries_{0};
};

// Points the host-name lookups made for connecting at a responder of the test and at a hosts
// file of the test's own, so that no test depends on the machine's hosts file or asks its DNS
// servers. Both are put back when it goes. One at a time per process.
class ScopedHostResolver {
 public:
  // `hosts` is the text of the hosts file ("127.0.0.8 name.test\n"). Null when the responder
  // cannot start.
  static std::unique_ptr<ScopedHostResolver> Start(const std::string& hosts = "") {
    auto dns = DnsResponder::Start("127.0.0.1", 0);
    if (!dns || !SetHostResolverServer(dns->server())) return nullptr;
    auto r = std::unique_ptr<ScopedHostResolver>(new ScopedHostResolver(std::move(dns)));
    r->SetHosts(hosts);
    SetHostsFile(r->hosts_file_.string().c_str());
    return r;
  }

  // Replaces the hosts file's text; the next lookup reads it.
  void SetHosts(const std::string& hosts) { std::ofstream(hosts_file_) << hosts; }

  ~ScopedHostResolver() {
    (void)SetHostResolverServer(std::nullopt);
    SetHostsFile(nullptr);
    std::error_code ec;
    std::filesystem::remove(hosts_file_, ec);
  }

  DnsResponder& dns() { return *dns_; }

 private:
  explicit ScopedHostResolver(std::unique_ptr<DnsResponder> dns)
      : dns_(std::move(dns)),
        hosts_file_(std::filesystem::temp_directory_path() /
                    ("nimbora-hosts-" + std::to_string(std::random_device{}()))) {}

  // The resolver's library reads the name of another hosts file only from its environment.
  static void SetHostsFile(const char* path) {
#ifdef _WIN32
    _putenv_s("CARES_HOSTS", path != nullptr ? path : "");
#else
    if (path != nullptr) {
      setenv("CARES_HOSTS", path, 1);
    } else {
      unsetenv("CARES_HOSTS");
    }
#endif
  }

  std::unique_ptr<DnsResponder> dns_;
  std::filesystem::path hosts_file_;
};

}  // namespace nimbora::netio::testing
