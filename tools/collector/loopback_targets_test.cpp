// The loopback DNS responder and web target that demos and end-to-end tests check against.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/dns_responder.h"
#include "tools/collector/web_target.h"

namespace nimbora::collector {
namespace {

// Builds a query by hand, independently of the code under test. "a.b" becomes 1 'a' 1 'b' 0, and
// an empty name only the closing 0. The qdcount argument changes the header field alone: one
// question is written whatever it says, which is how the wrong-count cases are made.
std::string Query(std::uint16_t id, const std::string& name, std::uint16_t type,
                  std::uint16_t flags = 0x0100, std::uint16_t qdcount = 1) {
  std::string q;
  auto put16 = [&q](std::uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  // The default, 0x0100, is a standard query with just the RD bit set.
  put16(flags);
  put16(qdcount);
  put16(0);
  put16(0);
  put16(0);
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::size_t end = dot == std::string::npos ? name.size() : dot;
    q.push_back(static_cast<char>(end - start));
    q.append(name, start, end - start);
    start = end + 1;
  }
  q.push_back('\0');
  put16(type);
  put16(1);
  return q;
}

// The casts to unsigned matter for values like 0xbeef, whose bytes would otherwise be
// sign-extended where char is signed.
std::uint16_t At16(const std::string& data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

// The response code is the low four bits of the flags, which follow the two-byte id.
int Rcode(const std::string& reply) { return At16(reply, 2) & 0xf; }
int AnswerCount(const std::string& reply) { return At16(reply, 6); }

// Each case goes through AnswerDnsQuery without a socket. The pairs that matter are a name in the
// zone with no record of the type asked, which has code 0 and no answers, and a name outside it,
// which has code 3.
TEST(DnsAnswer, ZoneNamesResolveToLoopbackAndOthersDoNotExist) {
  struct Case {
    const char* name;
    std::uint16_t type;
    int rcode;
    int answers;
  };
  const std::vector<Case> cases = {
      {"probe.nimbora.test", 1, 0, 1},
      {"PROBE.Nimbora.TEST", 1, 0, 1},   // names compare without regard to case
      {"nimbora.test", 1, 0, 1},         // the zone's own name
      {"a.b.nimbora.test", 255, 0, 1},   // ANY gets the A record
      {"probe.nimbora.test", 28, 0, 0},  // AAAA: the name exists, without such a record
      {"missing.example", 1, 3, 0},
      {"xnimbora.test", 1, 3, 0},         // a suffix that is not on a label boundary
      {"nimbora.test.example", 1, 3, 0},  // the zone's name inside another one
      {"", 1, 3, 0},                      // the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = Query(0xbeef, c.name, c.type);
    auto reply = AnswerDnsQuery(query, kDnsZone);
    ASSERT_TRUE(reply);
    EXPECT_EQ(At16(*reply, 0), 0xbeef);
    const std::uint16_t flags = At16(*reply, 2);
    EXPECT_TRUE(flags & 0x8000) << "QR";
    EXPECT_TRUE(flags & 0x0400) << "AA";
    EXPECT_TRUE(flags & 0x0100) << "RD copied";
    EXPECT_EQ(Rcode(*reply), c.rcode);
    EXPECT_EQ(At16(*reply, 4), 1);
    EXPECT_EQ(AnswerCount(*reply), c.answers);
    // The question comes back byte for byte, the querier's spelling included.
    EXPECT_EQ(reply->substr(12, query.size() - 12), query.substr(12));
    if (c.answers == 1) {
      // The record adds 16 bytes: 2 for the name pointer, 2 type, 2 class, 4 TTL, 2 data length
      // and 4 address.
      ASSERT_EQ(reply->size(), query.size() + 16);
      const std::string rr = reply->substr(query.size());
      EXPECT_EQ(At16(rr, 0), 0xc00c);  // the question's name
      // Type A is expected even when the query asked for ANY.
      EXPECT_EQ(At16(rr, 2), 1);
      EXPECT_EQ(At16(rr, 4), 1);
      // Offset 10 skips the four TTL bytes at 6, which are not checked.
      EXPECT_EQ(At16(rr, 10), 4);
      // The explicit length is needed because the literal contains zero bytes.
      EXPECT_EQ(rr.substr(12), std::string("\x7f\x00\x00\x01", 4));
    } else {
      // Without a record the reply is the same length as the query: header and question alone.
      EXPECT_EQ(reply->size(), query.size());
    }
  }
}

TEST(DnsAnswer, MalformedQueriesAreRefusedOrDropped) {
  const std::string good = Query(7, "probe.nimbora.test", 1);
  // 0xc0 0x0c would point back to the question itself. The type and class follow it, so the
  // pointer is the one thing wrong with the packet.
  std::string pointer = good.substr(0, 12) + std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  // 0x40 is 64, one above the longest label allowed. All 64 bytes and the rest of the question are
  // present, so the length limit is what refuses it, not the end of the packet.
  std::string long_label = good.substr(0, 12) + std::string(1, '\x40') + std::string(64, 'a') +
                           std::string("\x00\x00\x01\x00\x01", 5);
  std::string too_long_name = good.substr(0, 12);
  // Each label is within its limit at 63 bytes, but takes 64 with its length byte: three make 192,
  // and the fourth reaches 256, over the limit of 255.
  for (int i = 0; i < 5; ++i) too_long_name += std::string(1, '\x3f') + std::string(63, 'a');
  too_long_name += std::string("\x00\x00\x01\x00\x01", 5);

  struct Case {
    const char* name;
    std::string packet;
    int rcode;  // -1: dropped
  };
  // The good query has 36 bytes. Cutting 3 leaves one of the four type and class bytes; keeping 16
  // leaves the header, a length of 5 and three letters. Flags 0x1100 hold opcode 2, which yields
  // NOTIMP before the question is looked at.
  const std::vector<Case> cases = {
      {"shorter than a header", good.substr(0, 11), -1},
      {"a reply", Query(7, "probe.nimbora.test", 1, 0x8100), -1},
      {"question cut short", good.substr(0, good.size() - 3), 1},
      {"label runs past the end", good.substr(0, 16), 1},
      {"compression pointer", pointer, 1},
      {"label longer than 63", long_label, 1},
      {"name longer than 255", too_long_name, 1},
      {"two questions", Query(7, "probe.nimbora.test", 1, 0x0100, 2), 1},
      {"no question", Query(7, "probe.nimbora.test", 1, 0x0100, 0), 1},
      {"status opcode", Query(7, "probe.nimbora.test", 1, 0x1100), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = AnswerDnsQuery(c.packet, kDnsZone);
    if (c.rcode < 0) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    // Nothing but the header comes back, and its question count must then be 0 as well, as checked
    // below.
    EXPECT_EQ(reply->size(), 12u) << "no question echoed when it could not be read";
    EXPECT_EQ(At16(*reply, 0), 7);
    EXPECT_EQ(Rcode(*reply), c.rcode);
    EXPECT_EQ(At16(*reply, 4), 0);
    EXPECT_EQ(AnswerCount(*reply), 0);
  }
}

TEST(DnsResponder, AnswersOverUdpAndStops) {
  // Filled by the responder's thread without a lock, so it may be read only after that thread has
  // been joined.
  std::vector<std::string> lines;
  auto responder = DnsResponder::Create(
      {.host = "127.0.0.1", .port = 0, .zone = "Nimbora.Test", .log = [&](std::string_view l) {
         lines.emplace_back(l);
       }});
  ASSERT_TRUE(responder) << responder.error().message();
  ASSERT_GT((*responder)->port(), 0);
  std::thread runner([&] { (*responder)->Run(); });

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>((*responder)->port()));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto exchange = [&](const std::string& query) {
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // After five seconds without a reply the result is an empty string, so a silent responder
    // fails the size check instead of hanging the test.
    if (::poll(&p, 1, 5000) != 1) return std::string();
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string found = exchange(Query(1, "probe.nimbora.test", 1));
  // Also protects the header reads below, which do no bounds checks of their own.
  ASSERT_GE(found.size(), 12u);
  EXPECT_EQ(Rcode(found), 0);
  EXPECT_EQ(AnswerCount(found), 1);
  const std::string missing = exchange(Query(2, "missing.example", 1));
  ASSERT_GE(missing.size(), 12u);
  EXPECT_EQ(Rcode(missing), 3);
  ::close(fd);

  (*responder)->Stop();
  // The join makes the log complete as well as readable: a line is written after its reply is
  // sent, so receiving the reply does not prove that the line is there yet.
  runner.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"dns probe.nimbora.test. A -> NOERROR 127.0.0.1",
                                             "dns missing.example. A -> NXDOMAIN"}));
}

// Replaces the default port 53, which usually needs privileges, with a free one.
DnsResponder::Options LoopbackDns(const std::string& host = "127.0.0.1") {
  DnsResponder::Options options;
  options.host = host;
  options.port = 0;
  return options;
}

// Both calls are made on the test's own thread. The byte written by Stop waits in the pipe, so the
// first poll in Run sees it; were the early stop lost, this test would never end.
TEST(DnsResponder, StopBeforeRunEndsRunAtOnce) {
  auto responder = DnsResponder::Create(LoopbackDns());
  ASSERT_TRUE(responder);
  (*responder)->Stop();
  (*responder)->Run();
}

TEST(DnsResponder, RefusesAnAddressThatIsNotIPv4) {
  // "localhost" is a name, and the address is parsed without any lookup. The refusal comes before
  // a socket is opened.
  auto responder = DnsResponder::Create(LoopbackDns("localhost"));
  ASSERT_FALSE(responder);
  EXPECT_EQ(responder.error().message(), "DNS listen address localhost is not an IPv4 address");
}

TEST(WebTarget, AnswersHeadAndGetPerPath) {
  WebTarget::Options options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto web = WebTarget::Create(options);
  ASSERT_TRUE(web) << web.error().message();
  // Run blocks until Stop, so it gets its own thread while the client works from this one.
  std::thread runner([&] { (*web)->Run(); });
  httplib::Client client("127.0.0.1", (*web)->port());
  struct Case {
    bool head;
    const char* path;
    int status;
  };
  // Each path is asked for with both methods. "/get-only" is the one where they differ: HEAD gets
  // 405 while GET succeeds, whereas a missing path gives 404 to both.
  for (const Case& c : std::vector<Case>{{true, "/", 200},
                                         {false, "/", 200},
                                         {true, "/get-only", 405},
                                         {false, "/get-only", 200},
                                         {true, "/missing", 404},
                                         {false, "/missing", 404}}) {
    SCOPED_TRACE(std::string(c.head ? "HEAD " : "GET ") + c.path);
    auto res = c.head ? client.Head(c.path) : client.Get(c.path);
    // Checks that an answer arrived at all, since the status can only be read from a response that
    // exists.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  (*web)->Stop();
  runner.join();
}

}  // namespace
}  // namespace nimbora::collector
