/*
 * Turns DNS query packets into replies and serves them over UDP. AnswerDnsQuery does the protocol
 * work on bytes alone, with no socket, so it can be tested directly; it parses the question, picks
 * a response code and writes the reply. DnsResponder owns the socket and a wake-up pipe: Create
 * normalises the zone and opens both, Run passes each packet through AnswerDnsQuery on the calling
 * thread, and Stop writes to the pipe to end the wait. The zone must be lower case with a final
 * dot, because parsed names have that form and are compared byte by byte.
 */
#include "tools/collector/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nimbora::collector {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxName = 255;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint32_t kTtlSeconds = 60;

// The values are the protocol's own and go unchanged into the low four bits of the reply flags.
enum Rcode : std::uint8_t { kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4 };

// Reads a big-endian number with no bounds check, so the caller must know that at + 1 lies within
// the data. The casts stop bytes from 0x80 up from being sign-extended where char is signed.
std::uint16_t Get16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(data[at]) << 8) |
                                    static_cast<unsigned char>(data[at + 1]));
}

void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

std::string TypeName(std::uint16_t type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeAAAA:
      return "AAAA";
    case kTypeAny:
      return "ANY";
    default:
      // Types without a name here are shown by number, so type 15 becomes "TYPE15".
      return fmt::format("TYPE{}", type);
  }
}

const char* RcodeName(Rcode rcode) {
  switch (rcode) {
    case kNoError:
      return "NOERROR";
    case kFormErr:
      return "FORMERR";
    case kNxDomain:
      return "NXDOMAIN";
    case kNotImp:
      return "NOTIMP";
  }
  return "?";
}

struct Question {
  std::string name;  // lower case, dotted, with the final dot ("." for the root)
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  // Lets the reply copy the question straight from the query, in its original spelling, although
  // name is lower-cased.
  std::size_t end = 0;  // offset just past the question in the packet
};

// The single question of a query. Queries never use name compression, so a pointer is refused
// along with every label that runs past the packet.
std::optional<Question> ParseQuestion(std::string_view packet) {
  Question q;
  std::size_t at = kHeaderSize;
  std::size_t wire_length = 0;
  while (true) {
    if (at >= packet.size()) return std::nullopt;
    // Read as unsigned, since a signed char would turn a pointer byte such as 0xc0 negative and
    // slip past the test for more than 63.
    const auto length = static_cast<unsigned char>(packet[at]);
    ++at;
    ++wire_length;
    if (length == 0) break;
    if (length > 63) return std::nullopt;  // a compression pointer or a reserved label type
    wire_length += length;
    // Checked before the label is copied, so the loop below never reads beyond the packet.
    if (wire_length > kMaxName || at + length > packet.size()) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
      char c = packet[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.name.push_back(c);
    }
    q.name.push_back('.');
    at += length;
  }
  // The root name has no labels, so the loop added nothing and the dot is supplied here.
  if (q.name.empty()) q.name.push_back('.');
  // Type and class take two bytes each and must both be present.
  if (at + 4 > packet.size()) return std::nullopt;
  q.type = Get16(packet, at);
  q.klass = Get16(packet, at + 2);
  q.end = at + 4;
  return q;
}

bool InZone(std::string_view name, std::string_view zone) {
  if (name == zone) return true;
  // Besides the suffix, a dot must stand right before it, so that the match falls on a label
  // boundary: "a.nimbora.test." is in "nimbora.test.", but "xnimbora.test." is not.
  return name.size() > zone.size() && name.substr(name.size() - zone.size()) == zone &&
         name[name.size() - zone.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> AnswerDnsQuery(std::string_view query, std::string_view zone,
                                          std::string* summary) {
  if (query.size() < kHeaderSize) return std::nullopt;
  const std::uint16_t flags = Get16(query, 2);
  if (flags & 0x8000) return std::nullopt;  // a reply: answering it could start a loop
  const std::uint16_t opcode = (flags >> 11) & 0xf;
  const std::uint16_t qdcount = Get16(query, 4);

  std::optional<Question> question;
  // The first check that fails decides the code. With a foreign opcode the question is not parsed
  // at all, so it stays empty and is not echoed, just as after a malformed one.
  Rcode rcode = kNoError;
  if (opcode != 0) {
    rcode = kNotImp;
  } else if (qdcount != 1 || !(question = ParseQuestion(query))) {
    rcode = kFormErr;
  } else if (!InZone(question->name, zone)) {
    rcode = kNxDomain;
  }
  // A name in the zone asked for with another type or class keeps NOERROR and gets no record,
  // which tells the querier that the name exists but has no such data.
  const bool answer_a = rcode == kNoError && (question->klass == kClassIn) &&
                        (question->type == kTypeA || question->type == kTypeAny);

  std::string reply;
  reply.append(query.substr(0, 2));  // the id
  // QR and AA set, opcode and RD copied, RA clear: an authoritative answer that does not recurse.
  const std::uint16_t reply_flags =
      static_cast<std::uint16_t>(0x8000 | (opcode << 11) | 0x0400 | (flags & 0x0100) | rcode);
  // For a plain query with RD set this gives 0x8500 on success and 0x8503 for a name outside the
  // zone.
  Put16(reply, reply_flags);
  // The counts must match what is appended below, or the receiver would misread the packet.
  Put16(reply, question ? 1 : 0);
  Put16(reply, answer_a ? 1 : 0);
  Put16(reply, 0);
  Put16(reply, 0);
  // Copies up to the end of the question only, so additional records in the query are left out of
  // the reply.
  if (question) reply.append(query.substr(kHeaderSize, question->end - kHeaderSize));
  if (answer_a) {
    // The two top bits mark a pointer and the rest is the offset, giving 0xc00c: the name that
    // starts right after the 12-byte header.
    Put16(reply, 0xc000 | kHeaderSize);  // the name: a pointer to the question's
    Put16(reply, kTypeA);
    Put16(reply, kClassIn);
    Put32(reply, kTtlSeconds);
    Put16(reply, 4);
    // The list form keeps the zero bytes; a plain string literal would end at the first of them.
    reply.append({'\x7f', '\x00', '\x00', '\x01'});
  }
  if (summary) {
    *summary = fmt::format("dns {} {} -> {}{}", question ? question->name : "-",
                           question ? TypeName(question->type) : "-", RcodeName(rcode),
                           answer_a ? " 127.0.0.1" : "");
  }
  return reply;
}

// Takes over the three descriptors, which the destructor closes.
DnsResponder::DnsResponder(Options options, int socket_fd, int wake_read, int wake_write, int port)
    : options_(std::move(options)),
      socket_fd_(socket_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      port_(port) {}

// Run waits on these descriptors, so it must have returned before the object is destroyed.
DnsResponder::~DnsResponder() {
  ::close(socket_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

Result<std::unique_ptr<DnsResponder>> DnsResponder::Create(Options options) {
  for (char& c : options.zone) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (options.zone.empty() || options.zone.back() != '.') options.zone.push_back('.');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    return Fail(fmt::format("DNS listen address {} is not an IPv4 address", options.host));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("open DNS socket: {}", std::strerror(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("listen for DNS on udp {}:{}: {}", options.host, options.port,
                            std::strerror(err)));
  }
  // Reads the address back, since with port 0 the system has just chosen the real port.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(fmt::format("create DNS wake-up pipe: {}", std::strerror(err)));
  }
  const int port = ntohs(address.sin_port);
  return std::unique_ptr<DnsResponder>(
      new DnsResponder(std::move(options), fd, wake[0], wake[1], port));
}

void DnsResponder::Run() {
  std::array<char, 4096> buffer;
  while (true) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop wins over waiting queries. The byte is left in the
    // pipe, which keeps it readable: a Stop made before Run still counts, and a later Run returns
    // at once too.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n = ::recvfrom(socket_fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < 0) continue;
    std::string summary;
    auto reply = AnswerDnsQuery(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                options_.zone, &summary);
    // A dropped packet gets neither a reply nor a log line.
    if (!reply) continue;
    ::sendto(socket_fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer),
             peer_length);
    // Called on the thread that is in Run.
    if (options_.log) options_.log(summary);
  }
}

void DnsResponder::Stop() {
  const char byte = 1;
  // The pipe is non-blocking: when it is full, a wake-up is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

}  // namespace nimbora::collector
