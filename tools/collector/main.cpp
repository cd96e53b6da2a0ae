// nimbora-dev-collector: a development collector for the agent. See README.md beside this file.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/collector/collector.h"
#include "tools/collector/dns_responder.h"
#include "tools/collector/web_target.h"

namespace {

using nimbora::collector::Collector;
using nimbora::collector::CollectorOptions;
using nimbora::collector::DnsResponder;
using nimbora::collector::WebTarget;

// Printed on stdout by --help and on stderr after a usage error. The defaults named here are only
// text: ParseArgs sets none of them, they come from CollectorOptions, so a changed default has to
// be edited in both places.
constexpr char kUsage[] = R"(usage: nimbora-dev-collector [options]

  --listen HOST:PORT        address to serve HTTPS on (default 127.0.0.1:8443; port 0 = any)
  --state DIR               state folder: CA, server certificate, database
                            (default ./collector-state)
  --targets FILE            JSON file served to GET /v1/agent/targets, read on every request
                            (default: an empty list)
  --require-approval        answer call homes with 401 until the serial number is approved
  --approve SERIAL          approve a serial number (repeatable); approvals can also be added
                            while running, one per line, to <state>/approved-serials.txt
  --callhome-status CODE    answer every verified call home with CODE
  --targets-status CODE     answer every verified target request with CODE
  --metrics-fail-every N    answer every Nth well-formed metrics batch with 500
                            (nothing of it is stored)
  --show-metrics            print one line per metric of each accepted batch
  --dns-listen HOST:PORT    also answer DNS over UDP there: A 127.0.0.1 for names under
                            nimbora.test., NXDOMAIN for every other name
  --web-listen HOST:PORT    also serve a plain-HTTP site there for HTTP checks:
                            / 200, /get-only 405 to HEAD and 200 to GET, others 404
  --help                    show this text
)";

// Accepts the text only when all of it is one decimal number from min to max, both included. On
// failure out keeps its old value.
bool ParseInt(std::string_view text, int& out, int min, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "80x" parses as 80 with end at the x
  // and is refused here. Empty text and a number too large for int are reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// Exits with 2, while a failed start or run returns 1 from main. Callers rely on this never
// returning and have no error path of their own.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "nimbora-dev-collector: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

struct Listen {
  std::string host;
  int port = 0;
};

// HOST:PORT, with an IPv6 host in brackets; port 0 asks for any free port.
Listen ParseListen(std::string_view option, std::string_view text) {
  Listen listen;
  // The last colon separates the port, because an IPv6 host has colons too: "[::1]:8443" splits at
  // index 5 into "[::1]" and 8443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !ParseInt(text.substr(colon + 1), listen.port, 0, 65535)) {
    UsageError(fmt::format("bad {} value {}", option, text));
  }
  listen.host = std::string(text.substr(0, colon));
  // The brackets only delimit the address in the option text, so "[::1]" is kept as "::1". The
  // size check keeps front() and back() off an empty host; HostText puts the brackets back for
  // printing.
  if (listen.host.size() >= 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  }
  return listen;
}

// An empty dns or web means that service was not asked for, and main then neither creates it nor
// starts its thread.
struct Args {
  CollectorOptions collector;
  std::optional<Listen> dns;
  std::optional<Listen> web;
};

// Reads the options from left to right. A repeated option replaces the earlier value, except
// --approve, which adds to a list. Bad input ends the process here, so main gets only complete
// arguments.
Args ParseArgs(int argc, char** argv) {
  Args args;
  CollectorOptions& options = args.collector;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves the loop's own i past it, so that a value is never read
    // again as an option. Call it exactly once per option that has a value.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) UsageError(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    auto status = [&]() {
      int code = 0;
      const std::string_view text = value();
      if (!ParseInt(text, code, 100, 599)) UsageError(fmt::format("bad status code {}", text));
      return code;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--listen") {
      const Listen listen = ParseListen(arg, value());
      options.host = listen.host;
      options.port = listen.port;
    } else if (arg == "--dns-listen") {
      args.dns = ParseListen(arg, value());
    } else if (arg == "--web-listen") {
      args.web = ParseListen(arg, value());
    } else if (arg == "--state") {
      options.state_dir = value();
    } else if (arg == "--targets") {
      // Made absolute at startup, so the path keeps its meaning even if the working directory
      // changes later.
      options.targets_file = std::filesystem::absolute(value()).string();
    } else if (arg == "--require-approval") {
      options.require_approval = true;
    } else if (arg == "--approve") {
      options.approved.emplace_back(value());
    } else if (arg == "--callhome-status") {
      options.callhome_status = status();
    } else if (arg == "--targets-status") {
      options.targets_status = status();
    } else if (arg == "--show-metrics") {
      options.show_metrics = true;
    } else if (arg == "--metrics-fail-every") {
      const std::string_view text = value();
      // The lower bound is 1, since "every 0th batch" has no meaning.
      if (!ParseInt(text, options.metrics_fail_every, 1, 1'000'000)) {
        UsageError(fmt::format("bad --metrics-fail-every value {}", text));
      }
    } else {
      UsageError(fmt::format("unknown argument {}", arg));
    }
  }
  return args;
}

// Compares text and resolves nothing: any host starting with "127." counts, not just 127.0.0.1. It
// expects IPv6 without brackets, as ParseListen leaves it.
bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Lines of the DNS responder and the web target; the collector writes its own, whole lines too.
void PrintLine(std::string_view line) {
  // The responder and the web target call this from their own threads; the lock keeps each line
  // and its flush together.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // A string_view need not end in a zero byte, so the length is passed explicitly.
  std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

void WarnIfNotLoopback(const std::string& host) {
  if (!IsLoopback(host)) {
    std::fprintf(stderr, "nimbora-dev-collector: warning: serving on %s, not a loopback address\n",
                 host.c_str());
  }
}

// Without brackets the colons of an IPv6 host would run into the port in the printed URL: "::1"
// becomes "[::1]".
std::string HostText(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// Creates every requested service before starting a thread for any of them, so a failed creation
// can simply return 1 with nothing to join. The collector then runs on the main thread until the
// waiter or an error ends it.
int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  const CollectorOptions& options = args.collector;

  // Signals are taken by one thread with sigwait, so they are blocked everywhere else,
  // including in the server's worker threads, which inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  WarnIfNotLoopback(options.host);
  auto collector = Collector::Create(options);
  if (!collector) {
    std::fprintf(stderr, "nimbora-dev-collector: %s\n", collector.error().message().c_str());
    return 1;
  }
  std::unique_ptr<DnsResponder> dns;
  if (args.dns) {
    WarnIfNotLoopback(args.dns->host);
    auto created = DnsResponder::Create({.host = args.dns->host,
                                         .port = args.dns->port,
                                         .zone = nimbora::collector::kDnsZone,
                                         .log = PrintLine});
    if (!created) {
      std::fprintf(stderr, "nimbora-dev-collector: %s\n", created.error().message().c_str());
      return 1;
    }
    dns = std::move(*created);
  }
  std::unique_ptr<WebTarget> web;
  if (args.web) {
    WarnIfNotLoopback(args.web->host);
    auto created =
        WebTarget::Create({.host = args.web->host, .port = args.web->port, .log = PrintLine});
    if (!created) {
      std::fprintf(stderr, "nimbora-dev-collector: %s\n", created.error().message().c_str());
      return 1;
    }
    web = std::move(*created);
  }

  // The printed ports come from the running objects, not the options, because port 0 in an option
  // only asks for any free port.
  std::printf("nimbora-dev-collector listening on https://%s:%d\n", HostText(options.host).c_str(),
              (*collector)->port());
  std::printf("CA certificate: %s\n", (*collector)->ca_cert_path().c_str());
  std::printf("approvals file: %s\n", (*collector)->approvals_path().c_str());
  if (dns) {
    std::printf("DNS responder on udp://%s:%d for %s\n", HostText(args.dns->host).c_str(),
                dns->port(), nimbora::collector::kDnsZone);
  }
  if (web) {
    std::printf("web target on http://%s:%d\n", HostText(args.web->host).c_str(), web->port());
  }
  // Stdout is buffered when it is not a terminal; a script waiting for the port needs these lines
  // before Run blocks.
  std::fflush(stdout);

  // Stays an empty, non-joinable thread when there is no responder, so the join below must sit
  // under the same condition.
  std::thread dns_thread;
  if (dns) dns_thread = std::thread([&] { dns->Run(); });
  std::thread web_thread;
  if (web) web_thread = std::thread([&] { web->Run(); });

  // Either signal leads to the same Stop, which makes Run return on the main thread; the signal
  // number itself is not used.
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    (*collector)->Stop();
  });
  const bool ok = (*collector)->Run();
  // Wakes the waiter when Run ended for another reason than a signal.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses the collector and the signal set by reference, so it must end before main's
  // locals go away.
  waiter.join();
  // Stop comes before join, since the thread ends only when its Run returns.
  if (dns) {
    dns->Stop();
    dns_thread.join();
  }
  if (web) {
    web->Stop();
    web_thread.join();
  }
  std::printf("nimbora-dev-collector stopped\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
