// nimbora-dev-collector: a development collector for the agent. See README.md beside this file.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "tools/collector/collector.h"

namespace {

using nimbora::collector::Collector;
using nimbora::collector::CollectorOptions;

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
  --help                    show this text
)";

bool ParseInt(std::string_view text, int& out, int min, int max) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "nimbora-dev-collector: %s\n\n%s", message.c_str(), kUsage);
  std::exit(2);
}

CollectorOptions ParseArgs(int argc, char** argv) {
  CollectorOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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
      const std::string_view listen = value();
      const auto colon = listen.rfind(':');
      if (colon == std::string_view::npos ||
          !ParseInt(listen.substr(colon + 1), options.port, 0, 65535)) {
        UsageError(fmt::format("bad --listen value {}", listen));
      }
      std::string host(listen.substr(0, colon));
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      options.host = host;
    } else if (arg == "--state") {
      options.state_dir = value();
    } else if (arg == "--targets") {
      options.targets_file = std::filesystem::absolute(value()).string();
    } else if (arg == "--require-approval") {
      options.require_approval = true;
    } else if (arg == "--approve") {
      options.approved.emplace_back(value());
    } else if (arg == "--callhome-status") {
      options.callhome_status = status();
    } else if (arg == "--targets-status") {
      options.targets_status = status();
    } else if (arg == "--metrics-fail-every") {
      const std::string_view text = value();
      if (!ParseInt(text, options.metrics_fail_every, 1, 1'000'000)) {
        UsageError(fmt::format("bad --metrics-fail-every value {}", text));
      }
    } else {
      UsageError(fmt::format("unknown argument {}", arg));
    }
  }
  return options;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CollectorOptions options = ParseArgs(argc, argv);

  // Signals are taken by one thread with sigwait, so they are blocked everywhere else,
  // including in the server's worker threads, which inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!IsLoopback(options.host)) {
    std::fprintf(stderr, "nimbora-dev-collector: warning: serving on %s, not a loopback address\n",
                 options.host.c_str());
  }
  auto collector = Collector::Create(options);
  if (!collector) {
    std::fprintf(stderr, "nimbora-dev-collector: %s\n", collector.error().message().c_str());
    return 1;
  }
  const std::string host_text =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  std::printf("nimbora-dev-collector listening on https://%s:%d\n", host_text.c_str(),
              (*collector)->port());
  std::printf("CA certificate: %s\n", (*collector)->ca_cert_path().c_str());
  std::printf("approvals file: %s\n", (*collector)->approvals_path().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    (*collector)->Stop();
  });
  const bool ok = (*collector)->Run();
  // Wakes the waiter when Run ended for another reason than a signal.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::printf("nimbora-dev-collector stopped\n");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
