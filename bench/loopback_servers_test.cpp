/*
 * Plays the client against the loopback servers, using blocking sockets on the test thread while
 * the servers answer from their own. The socket tests start a set of servers, take the addresses
 * and ports from its endpoint lists, send real TCP, HTTP or DNS traffic there, and compare the
 * replies and the server's counters with a table of cases. Exchange carries the HTTP dialogue,
 * while Query and Parse build and read DNS packets by hand, so no resolver or HTTP library stands
 * between a test and the bytes. Two further tests cover the target lists made for the compared
 * cases and the arithmetic of the ping addresses.
 */
#include "bench/loopback_servers.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bench/compare_cases.h"

namespace nimbora::bench {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Overrides the two port counts and the DNS port whatever the caller passed; the HTTP and DNS
// server counts stay as given, 4 and 1 by default. On failure it records the error and returns
// null, so each caller must assert on the pointer before using it.
std::unique_ptr<LoopbackServers> StartSmall(LoopbackOptions options = {}) {
  options.open_ports = 3;
  options.refused_ports = 3;
  options.dns_port = 0;  // the real responder needs root for port 53
  auto servers = LoopbackServers::Start(options);
  EXPECT_TRUE(servers.has_value()) << servers.error().message();
  return servers ? std::move(*servers) : nullptr;
}

// The host must be a numeric address: make_address parses text and throws on a name, it does not
// resolve.
tcp::endpoint ToTcp(const Endpoint& e) { return {asio::ip::make_address(e.host), e.port}; }

TEST(LoopbackServersTest, OpenPortsAcceptAndRefusedPortsRefuse) {
  auto servers = StartSmall();
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->open_ports().size(), 3u);
  ASSERT_EQ(servers->refused_ports().size(), 3u);
  asio::io_context io;
  for (const auto& e : servers->open_ports()) {
    tcp::socket s(io);
    std::error_code ec;
    s.connect(ToTcp(e), ec);
    EXPECT_FALSE(ec) << e.host << ":" << e.port << " " << ec.message();
    // The server closes at once: the next read sees the end of the stream.
    std::array<char, 1> byte{};
    s.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  for (const auto& e : servers->refused_ports()) {
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // test; the same idiom is used throughout these tests.
    EXPECT_NE(e.host.rfind("127.2.", 0), std::string::npos);
    tcp::socket s(io);
    std::error_code ec;
    s.connect(ToTcp(e), ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << e.host << ":" << e.port;
  }
  // Each accept was already confirmed by the end of stream read above, so the counter is settled
  // here. Refused connects never reach an accept and must not add to it.
  EXPECT_EQ(servers->counters().tcp_accepted, 3u);
}

// Sends the requests on one connection and reads one response per request.
std::vector<std::string> Exchange(const Endpoint& server, const std::vector<std::string>& reqs,
                                  bool expect_close = false) {
  asio::io_context io;
  tcp::socket s(io);
  // The overload without an error code throws, so a failed connect ends the test instead of
  // yielding empty responses.
  s.connect(ToTcp(server));
  std::vector<std::string> responses;
  std::string buffer;
  for (const auto& req : reqs) {
    asio::write(s, asio::buffer(req));
    // read_until may take in more than the headers. n counts up to and including the blank line,
    // and whatever follows stays in the buffer as the start of the body.
    const std::size_t n = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n");
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      // The offset 16 is the length of "Content-Length: ", so stoul starts at the first digit and
      // stops at the line end. A response without the header counts as having no body.
      length = std::stoul(head.substr(at + 16));
    }
    // Only the part of the body not yet buffered is read: with a length of 10 and 4 bytes already
    // here, exactly 6 more. Asking for more would block, since a kept-alive connection sends
    // nothing further until the next request.
    if (req.rfind("HEAD", 0) != 0 && length > buffer.size()) {
      asio::read(s, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()));
    }
    // A HEAD answer may state the length a GET would have, but no such bytes follow. Had the
    // server sent a body anyway, it would stay in the buffer and spoil the next response's status
    // line.
    if (req.rfind("HEAD", 0) == 0) length = 0;
    responses.push_back(head + buffer.substr(0, length));
    buffer.erase(0, length);
  }
  std::error_code ec;
  std::array<char, 16> tail{};
  if (expect_close) {
    // Blocks until the server closes or sends something; only a close gives eof, so stray bytes
    // after the last response fail the check too.
    s.read_some(asio::buffer(tail), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  return responses;
}

TEST(LoopbackServersTest, HttpPathsAndMethods) {
  auto servers = StartSmall();
  ASSERT_NE(servers, nullptr);
  ASSERT_FALSE(servers->http_servers().empty());
  struct Case {
    std::string method, path, status_line;
    bool body;
  };
  const Case cases[] = {
      {"HEAD", "/ok", "HTTP/1.1 200 OK", false},
      {"GET", "/ok", "HTTP/1.1 200 OK", true},
      {"GET", "/ok?x=1", "HTTP/1.1 200 OK", true},
      {"HEAD", "/missing", "HTTP/1.1 404 Not Found", false},
      {"GET", "/missing", "HTTP/1.1 404 Not Found", true},
      {"HEAD", "/nohead", "HTTP/1.1 405 Method Not Allowed", false},
      {"GET", "/nohead", "HTTP/1.1 200 OK", true},
      {"GET", "/other", "HTTP/1.1 404 Not Found", true},
      {"POST", "/ok", "HTTP/1.1 405 Method Not Allowed", false},
  };
  // All on one connection: keep-alive holds across every answer, HEAD answers carry no body.
  std::vector<std::string> requests;
  for (const auto& c : cases) {
    // The POST carries three bytes of body with a matching length, while the other requests end at
    // the blank line.
    requests.push_back(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" +
                       (c.method == "POST" ? "Content-Length: 3\r\n\r\nabc" : "\r\n"));
  }
  const auto responses = Exchange(servers->http_servers()[0], requests);
  ASSERT_EQ(responses.size(), std::size(cases));
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(responses[i].rfind(c.status_line + "\r\n", 0), 0u)
        << c.method << " " << c.path << ": " << responses[i];
    // The header block ends 4 bytes after the position find returns, so anything beyond that is
    // body.
    const bool has_body = responses[i].size() > responses[i].find("\r\n\r\n") + 4;
    EXPECT_EQ(has_body, c.body) << c.method << " " << c.path;
  }
  // Index 5 is the HEAD request to /nohead; a 405 answer has to name the methods that are allowed.
  EXPECT_NE(responses[5].find("Allow: GET\r\n"), std::string::npos);
  // Nine requests but one connection: a server that closed and made the client reconnect would
  // fail here.
  EXPECT_EQ(servers->counters().http_connections, 1u);
}

TEST(LoopbackServersTest, HttpClosesWhenAsked) {
  auto servers = StartSmall();
  ASSERT_NE(servers, nullptr);
  const auto close11 = Exchange(servers->http_servers()[0],
                                {"GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, true);
  EXPECT_NE(close11[0].find("Connection: close"), std::string::npos);
  // HTTP/1.0 closes after the answer unless keep-alive is asked for, so this request needs no
  // Connection header. The status line still says HTTP/1.1.
  const auto http10 = Exchange(servers->http_servers()[0], {"GET /ok HTTP/1.0\r\n\r\n"}, true);
  EXPECT_EQ(http10[0].rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(LoopbackServersTest, HttpServesManyConnectionsAtOnce) {
  auto servers = StartSmall();
  ASSERT_NE(servers, nullptr);
  constexpr int kConnections = 400;
  asio::io_context io;
  // Declared after io so that the sockets are destroyed first; they must not outlive their
  // context.
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.emplace_back(io);
    // Goes round the servers, so with the default 4 each one holds 100 of the 400 connections at
    // the same time.
    sockets.back().connect(ToTcp(servers->http_servers()[i % servers->http_servers().size()]));
  }
  // Every connection is open before any request is sent.
  const std::string request = "HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto& s : sockets) asio::write(s, asio::buffer(request));
  int ok = 0;
  // Answers are collected only after all requests went out. They are small enough to wait in the
  // socket buffers, so reading in order does not hold the server up.
  for (auto& s : sockets) {
    std::string buffer;
    asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n");
    if (buffer.rfind("HTTP/1.1 200 OK", 0) == 0) ++ok;
  }
  EXPECT_EQ(ok, kConnections);
}

// A query for one name and type, in wire form.
std::vector<std::uint8_t> Query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  // The 12-byte header: the ID with its high byte first, flags with only "recursion desired" set,
  // a question count of 1, and zero for the three other counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id & 0xff),
                                 0x01,
                                 0x00,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t start = 0;
  // Writes each label as a length byte and its characters: "h42.up" becomes 3 h 4 2 2 u p. After
  // the last label start is one past the size, which ends the loop. Names must be non-empty and
  // have no trailing dot, or an extra zero length would be written before the terminator.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  // The type's high byte is fixed at 0, so only types up to 255 can be asked; the last two bytes
  // are class IN.
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// The -1 defaults match no expected case, so a reply too short to parse fails the comparisons.
struct Answer {
  std::uint16_t id = 0;
  int rcode = -1;
  int answers = -1;
  std::string address;
};

Answer Parse(const std::vector<std::uint8_t>& r) {
  Answer a;
  if (r.size() < 12) return a;
  a.id = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
  a.rcode = r[3] & 0x0f;
  a.answers = r[6] << 8 | r[7];
  // Reads the address from the last four bytes rather than walking the records. This holds only
  // while the single A record is the last thing in the message.
  if (a.answers == 1 && r.size() >= 4) {
    const auto* ip = &r[r.size() - 4];
    a.address = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                "." + std::to_string(ip[3]);
  }
  return a;
}

TEST(LoopbackServersTest, DnsAnswersKnownNamesAndDeniesOthers) {
  auto servers = StartSmall();
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->dns_servers().size(), 1u);
  const auto& dns = servers->dns_servers()[0];
  EXPECT_EQ(dns.host.rfind("127.0.0.", 0), 0u);
  struct Case {
    std::string name;
    std::uint16_t type;
    int rcode, answers;
  };
  const std::string known = std::string("h42.") + kDnsKnownZone;
  const Case cases[] = {
      {known, 1, 0, 1},
      {"H42.UP.Bench.Test", 1, 0, 1},  // names compare without case
      {known, 28, 0, 0},               // AAAA: the name exists, without such records
      {"h42.nx.bench.test", 1, 3, 0},
      {"xup.bench.test", 1, 3, 0},  // only names below the zone
  };
  asio::io_context io;
  udp::socket s(io, udp::v4());
  const udp::endpoint server(asio::ip::make_address(dns.host), dns.port);
  std::uint16_t id = 0x1234;
  for (const auto& c : cases) {
    // Every query gets a new ID, the first being 0x1235, so a reply to an earlier query cannot
    // pass for this one.
    const auto q = Query(++id, c.name, c.type);
    s.send_to(asio::buffer(q), server);
    std::vector<std::uint8_t> reply(512);
    udp::endpoint from;
    // Cut down to the bytes received, because Parse takes the address from the end of the vector.
    reply.resize(s.receive_from(asio::buffer(reply), from));
    const Answer a = Parse(reply);
    EXPECT_EQ(a.id, id) << c.name;
    EXPECT_EQ(a.rcode, c.rcode) << c.name;
    EXPECT_EQ(a.answers, c.answers) << c.name;
    if (c.answers == 1) {
      EXPECT_EQ(a.address, kDnsKnownAddress);
    }
  }
}

TEST(LoopbackServersTest, ThreadCpuTimeAnswersWithNothingToServe) {
  // A run with only ping targets starts no server; the CPU figures still need the thread.
  auto servers = LoopbackServers::Start(
      {.open_ports = 0, .refused_ports = 0, .http_servers = 0, .dns_servers = 0, .dns_port = 0});
  ASSERT_TRUE(servers.has_value()) << servers.error().message();
  // The value hardly matters: the point is that the call returns at all, which needs a running
  // thread to answer it.
  EXPECT_GE((*servers)->ThreadCpuTime().count(), 0);
}

// Every listed target of a compared case gives the case's outcome, and TCP and HTTP targets each
// have a server of their own, so no checker can reuse a connection.
TEST(LoopbackServersTest, CompareTargetsGiveTheirCaseOutcome) {
  constexpr int kTargets = 3;
  const CompareCase cases[] = {CompareCase::kTcpOpen, CompareCase::kTcpRefused,
                               CompareCase::kHttpOk, CompareCase::kDns, CompareCase::kIcmp};
  for (const CompareCase c : cases) {
    LoopbackOptions options = CompareServers(c, kTargets);
    options.dns_port = 0;  // the real responder needs root for port 53
    auto servers = LoopbackServers::Start(options);
    ASSERT_TRUE(servers.has_value()) << servers.error().message();
    const auto lines = CompareTargets(c, kTargets, **servers);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTargets));
    const std::set<std::string> distinct(lines.begin(), lines.end());
    // DNS targets share one responder, so their lines are all the same; every other case must list
    // distinct targets.
    EXPECT_EQ(distinct.size(), c == CompareCase::kDns ? 1u : lines.size());

    asio::io_context io;
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      switch (c) {
        case CompareCase::kTcpOpen:
        case CompareCase::kTcpRefused: {
          const auto [host, port] = SplitHostPort(line);
          tcp::socket s(io);
          std::error_code ec;
          s.connect({asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port))},
                    ec);
          EXPECT_EQ(
              ec, c == CompareCase::kTcpOpen ? std::error_code() : asio::error::connection_refused);
          break;
        }
        case CompareCase::kHttpOk: {
          const std::string prefix = "http://";
          ASSERT_EQ(line.rfind(prefix, 0), 0u);
          const auto slash = line.find('/', prefix.size());
          const auto [host, port] =
              SplitHostPort(line.substr(prefix.size(), slash - prefix.size()));
          const auto responses =
              Exchange({host, static_cast<std::uint16_t>(std::stoi(port))},
                       {"GET " + line.substr(slash) + " HTTP/1.1\r\nHost: x\r\n\r\n"});
          EXPECT_EQ(responses.at(0).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
          break;
        }
        case CompareCase::kDns: {
          const auto& dns = (*servers)->dns_servers().at(0);
          EXPECT_EQ(SplitHostPort(line), std::make_pair(dns.host, std::to_string(dns.port)));
          break;
        }
        case CompareCase::kIcmp:
          EXPECT_EQ(line.rfind("127.4.0.", 0), 0u);
          break;
      }
    }
  }
}

// Every address is a valid one of 127/8, none ends in .0 or .255, and past 127.4 the list goes
// on in the next block instead of overflowing the third byte.
TEST(LoopbackServersTest, PingAddressesStayValidPastOneBlock) {
  // The last byte runs from 1 to 254, so a third-byte step comes every 254 addresses and a new
  // block every 256 * 254 = 65024. For 99999, 34975 remain in the second block: 137 * 254 + 177,
  // which gives 127.5.137.178.
  const std::pair<int, const char*> cases[] = {
      {0, "127.4.0.1"},          {253, "127.4.0.254"},    {254, "127.4.1.1"},
      {65023, "127.4.255.254"}, {65024, "127.5.0.1"},    {99999, "127.5.137.178"},
  };
  for (const auto& [i, want] : cases) EXPECT_EQ(PingAddress(i), want) << i;
}

}  // namespace
}  // namespace nimbora::bench
