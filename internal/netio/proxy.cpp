/*
 * Decides from environment variables which proxy, if any, an exchange goes through.
 * EnvironmentProxy rules out loopback hosts first, then takes the first non-empty proxy variable,
 * and only then consults the no_proxy list. That list is matched in one of two ways: bit by bit
 * when the host parses as an address, by whole name labels otherwise.
 */
#include "internal/netio/proxy.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/native/native.h"
#include "internal/netio/dns.h"
#include "internal/shared/ascii.h"

namespace nimbora::netio {
namespace {

// Brackets, as in [::1], come off first because make_address does not accept them. No value means
// a name when the text is a host, and no match when it is a no_proxy entry.
std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::vector<unsigned char> Bytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether `address` lies in the network "ADDRESS[/BITS]" (without bits: is that address).
bool InNetwork(const asio::ip::address& address, std::string_view entry) {
  const auto slash = entry.find('/');
  const auto network = ParseAddress(entry.substr(0, slash));
  // Mixed families must stop here: the loop below would index past the 4 bytes of an IPv4 address.
  if (!network || network->is_v4() != address.is_v4()) return false;
  const int width = address.is_v4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const auto digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The whole suffix must be a number in range, so "/8x", "/" and an IPv4 "/33" match nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > width) {
      return false;
    }
  }
  const auto a = Bytes(address);
  const auto n = Bytes(*network);
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// One no_proxy entry against the host: a name matches itself and every name below it, an
// address matches an address or network entry.
bool Excludes(std::string_view entry, const std::string& host,
              const std::optional<asio::ip::address>& address) {
  if (address) return InNetwork(*address, entry);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  const std::string name = shared::AsciiLower(entry);
  // The dot keeps matches to whole labels: "notweb.example" ends with "web.example", but the
  // character before it, at index 14 - 11 - 1 = 2, is 't'.
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

bool NoProxyNames(std::string_view list, std::string_view url_host) {
  // Only a list that is exactly "*" is a wildcard; beside other entries it is compared as a plain
  // name.
  if (list == "*") return true;
  std::string host = shared::AsciiLower(url_host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  const auto address = ParseAddress(host);
  std::size_t pos = 0;
  while (pos < list.size()) {
    const auto start = list.find_first_not_of(", \t", pos);
    if (start == std::string_view::npos) break;
    // The last entry has no separator after it, and min turns npos into the list's end.
    const auto end = std::min(list.find_first_of(", \t", start), list.size());
    if (Excludes(list.substr(start, end - start), host, address)) return true;
    pos = end;
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLocalhostName(host)) return true;
  const auto address = ParseAddress(host);
  return address && address->is_loopback();
}

}  // namespace

std::string ProcessEnvironment(const char* name) {
  return native::EnvironmentValue(name).value_or("");
}

std::string EnvironmentProxy(const URL& url, const EnvironmentReader& env) {
  if (IsLoopbackHost(url.host)) return {};
  const std::string variable = shared::AsciiLower(url.scheme) + "_proxy";
  std::string proxy = env(variable.c_str());
  // The lower-case variable wins, and a variable that is set but empty counts as unset.
  if (proxy.empty() && variable != "http_proxy") proxy = env(shared::AsciiUpper(variable).c_str());
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return {};
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  if (NoProxyNames(no_proxy, url.host)) return {};
  return proxy;
}

bool ResolvesTargetHere(std::string_view proxy) {
  const std::string lower = shared::AsciiLower(proxy);
  // Matching up to "://" keeps socks4a and socks5h out, which are handed the name.
  return lower.empty() || lower.starts_with("socks4://") || lower.starts_with("socks5://");
}

}  // namespace nimbora::netio
