// Drives Prometheus' blackbox exporter through its /probe endpoint over a list of targets (one per
// line), a fixed number of requests in flight, and counts the probes whose probe_success is not
// the expected one. The exporter's own CPU and memory are read from outside.
//
//   nimbora-bench-exporter-driver --exporter HOST:PORT --module M --list FILE --expect 0|1
//                                 [--in-flight N]
//
// Human lines first; the last line is one JSON object with the figures.

#include <fmt/format.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/compare_cases.h"
#include "internal/runtime/loop.h"
#include "internal/shared/ascii.h"
#include "internal/shared/error.h"

namespace nimbora::bench {
namespace {

using asio::ip::tcp;
using runtime::kUseTuple;

struct Args {
  std::string exporter;
  std::string module;
  std::vector<std::string> list;
  int expect = -1;
  int in_flight = 1000;
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  if (argc % 2 != 1) return std::nullopt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--exporter") {
      args.exporter = value;
    } else if (arg == "--module") {
      args.module = value;
    } else if (arg == "--expect" && (value == "0" || value == "1")) {
      args.expect = value == "1" ? 1 : 0;
    } else if (arg == "--in-flight") {
      args.in_flight = std::atoi(value.c_str());
    } else if (arg == "--list") {
      std::ifstream file(value);
      std::string line;
      while (std::getline(file, line)) {
        if (!line.empty()) args.list.push_back(line);
      }
    } else {
      return std::nullopt;
    }
  }
  if (args.exporter.empty() || args.module.empty() || args.list.empty() || args.expect < 0 ||
      args.in_flight <= 0) {
    return std::nullopt;
  }
  return args;
}

// Percent-encodes all but the unreserved characters, for a query value.
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The value of the probe_success sample in the exporter's text exposition, or -1.
int ProbeSuccess(std::string_view body) {
  constexpr std::string_view kSample = "\nprobe_success ";
  const auto at = body.find(kSample);
  if (at == std::string_view::npos) return -1;
  const auto value = body.substr(at + kSample.size(), 2);
  if (value == "1\n") return 1;
  if (value == "0\n") return 0;
  return -1;
}

struct Tally {
  std::size_t next = 0;
  int lost = 0;
  int running = 0;
  std::promise<void> done;
};

// The data of a complete chunked body, or nullopt when its framing is broken.
std::optional<std::string> Dechunk(std::string_view framed) {
  std::string data;
  for (;;) {
    const auto line_end = framed.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t size =
        std::strtoul(std::string(framed.substr(0, line_end)).c_str(), nullptr, 16);
    if (size == 0) return data;
    if (framed.size() < line_end + 2 + size + 2) return std::nullopt;
    data.append(framed.substr(line_end + 2, size));
    framed.remove_prefix(line_end + 2 + size + 2);
  }
}

// One request on a kept-alive connection (opened when closed), as a scraper makes them: the
// exporter pays for probing, not for a connection per probe. Returns the response body.
runtime::Task<Result<std::string>> Exchange(tcp::socket& socket, const tcp::endpoint& exporter,
                                            const std::string& request, std::string& buffer) {
  const auto broken = [&](std::string what) {
    std::error_code ignored;
    socket.close(ignored);
    buffer.clear();
    return Fail(std::move(what));
  };
  if (!socket.is_open()) {
    auto [ec] = co_await socket.async_connect(exporter, kUseTuple);
    if (ec) co_return broken("connect: " + ec.message());
  }
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple);
  if (write_ec) co_return broken("write: " + write_ec.message());
  auto [head_ec, head_size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kUseTuple);
  if (head_ec) co_return broken("read: " + head_ec.message());
  const std::string head = shared::AsciiLower(buffer.substr(0, head_size));
  buffer.erase(0, head_size);
  if (!head.starts_with("http/1.1 200 ")) co_return broken("answer " + head.substr(0, 12));

  std::size_t body_size = 0;
  bool chunked = false;
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    body_size = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (buffer.size() < body_size) {
      auto [ec, n] =
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(body_size - buffer.size()), kUseTuple);
      if (ec) co_return broken("read body: " + ec.message());
    }
  } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // The exposition text has no CR, so the last chunk's end is the only match.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                   "\r\n0\r\n\r\n", kUseTuple);
    if (ec) co_return broken("read body: " + ec.message());
    body_size = n;
    chunked = true;
  } else {
    co_return broken("answer without a length");
  }
  std::optional<std::string> body = buffer.substr(0, body_size);
  buffer.erase(0, body_size);
  if (chunked) body = Dechunk(*body);
  if (!body) co_return broken("broken chunked body");
  if (head.find("\r\nconnection: close") != std::string::npos) socket.close();
  co_return std::move(*body);
}

// Probes the next target until none is left; one of these per request in flight, all on one loop.
runtime::Task<void> Prober(const Args& args, const tcp::endpoint& exporter, Tally& tally) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::string buffer;
  while (tally.next < args.list.size()) {
    const std::string& target = args.list[tally.next++];
    const std::string request =
        fmt::format("GET /probe?module={}&target={} HTTP/1.1\r\nHost: {}\r\n\r\n", args.module,
                    QueryEscape(target), args.exporter);
    auto body = co_await Exchange(socket, exporter, request, buffer);
    std::string failure;
    if (!body) {
      failure = body.error().message();
    } else if (const int success = ProbeSuccess(*body); success != args.expect) {
      failure = fmt::format("probe_success {}", success);
    }
    if (!failure.empty() && tally.lost++ < 5) {
      std::fprintf(stderr, "%s: %s\n", target.c_str(), failure.c_str());
    }
  }
  if (--tally.running == 0) tally.done.set_value();
}

int Run(const Args& args) {
  const auto [host, port] = SplitHostPort(args.exporter);
  std::error_code ec;
  const tcp::endpoint exporter(asio::ip::make_address(host, ec),
                               static_cast<std::uint16_t>(std::atoi(port.c_str())));
  if (ec) {
    std::fprintf(stderr, "--exporter wants an address and a port: %s\n", args.exporter.c_str());
    return 2;
  }
  Tally tally;
  auto done = tally.done.get_future();
  const auto start = std::chrono::steady_clock::now();
  {
    runtime::EventLoop loop;
    const int probers = std::min<int>(args.in_flight, static_cast<int>(args.list.size()));
    tally.running = probers;
    for (int i = 0; i < probers; ++i) {
      runtime::Spawn(loop.executor(), Prober(args, exporter, tally), "prober");
    }
    loop.Start();
    done.wait();
  }
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("exporter {} module {}: {} probes, {} in flight, {} lost, wall {:.3f} s\n",
             args.exporter, args.module, args.list.size(), args.in_flight, tally.lost, wall_s);
  nlohmann::ordered_json json;
  json["probes"] = args.list.size();
  json["lost"] = tally.lost;
  json["wall_s"] = wall_s;
  fmt::print("{}\n", json.dump());
  return 0;
}

}  // namespace
}  // namespace nimbora::bench

int main(int argc, char** argv) {
  const auto args = nimbora::bench::ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: nimbora-bench-exporter-driver --exporter HOST:PORT --module M --list FILE "
                 "--expect 0|1 [--in-flight N]\n");
    return 2;
  }
  return nimbora::bench::Run(*args);
}
