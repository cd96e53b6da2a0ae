// The development DNS responder's reading of query packets. The agent's own lookups leave the
// reading of answers to c-ares and only take the addresses it hands back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/collector/dns_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbora::collector;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string summary;
  const auto reply = AnswerDnsQuery(query, kDnsZone, &summary);
  // A reply starts with the query's id and its own header.
  if (reply && (reply->size() < 12 || reply->substr(0, 2) != query.substr(0, 2))) std::abort();
  return 0;
}
