// Upload throughput: stored metrics shipped by the real upload pass (select, JSON, gzip, sign,
// HTTPS send, delete) to the development collector running in this process on loopback.
//
// The pause between batches is set to zero, so the figure measures the work, not the waiting.
// CPU time is the whole process's, the collector's share (TLS, gunzip, checks, its own SQLite
// inserts) included.
//
// With --sink the peer is instead a bare loopback HTTP server that accepts every batch unread
// and answers without delay (TCP_NODELAY), which shows the agent's own ceiling.
//
//   nimbora-bench-upload [--metrics N] [--sink]

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/engine/cloud/metric.h"
#include "internal/engine/cloud/probe.h"
#include "internal/engine/cloud/registration.h"
#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/runtime/loop.h"
#include "internal/shared/ids.h"
#include "tools/collector/collector.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbora;
using namespace std::chrono_literals;

// The clock sums the CPU time of all threads in the process. The difference of two readings
// therefore contains the event loop, the server thread and the caller together, and can exceed the
// elapsed wall time when they run in parallel.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts the coroutine on the loop's executor and blocks the calling thread until its result is
// there. It must be called from outside the loop's own thread, which would otherwise wait for work
// only it can do. An exception that leaves the coroutine is rethrown here by get().
template <typename T>
T RunOn(runtime::EventLoop& loop, std::function<runtime::Task<T>()> body) {
  return asio::co_spawn(loop.executor(), body(), asio::use_future).get();
}

// std::exit does not unwind the stack, so nothing after the failing call runs, including the
// directory removal in main.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "nimbora-bench-upload: %s\n", what.c_str());
  std::exit(1);
}

// The order matters: the peer must be up before its address goes into the settings, the probe must
// exist before the upload, and the rows must be stored before the clocks start. The server thread
// refers to locals of this function, so it has to be joined before they go.
int Run(int count, bool sink, const fs::path& dir) {
  ::setenv("ProgramData", (dir / "programdata").c_str(), 1);

  engine::CollectorSettings settings;
  std::unique_ptr<collector::Collector> server;
  httplib::Server sink_server;
  std::thread server_thread;
  if (sink) {
    // This callback takes the place of the library's default socket options, so address reuse has
    // to be asked for again here.
    sink_server.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    sink_server.Post("/v1/agent/metrics",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // Binding happens before the thread starts, so the port the system picked is known when the
    // URL is built.
    const int port = sink_server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([&] { sink_server.listen_after_bind(); });
    settings.base_url = "http://127.0.0.1:" + std::to_string(port);
  } else {
    collector::CollectorOptions options;
    // Port 0 asks for no fixed number; the URL below is built from what the server reports.
    options.port = 0;
    options.state_dir = (dir / "collector").string();
    options.log = [](std::string_view) {};
    auto made = collector::Collector::Create(options);
    if (!made) Die("collector: " + made.error().message());
    server = std::move(*made);
    server_thread = std::thread([&] { server->Run(); });
    settings.base_url = "https://127.0.0.1:" + std::to_string(server->port());
    // Only the HTTPS peer needs this: its certificate is checked against the collector's own CA
    // file.
    settings.ca_file = server->ca_cert_path();
  }

  auto opened = engine::TryOpenDatabase((dir / "NBStore.db").string());
  if (!opened) Die("store: " + opened.error().message());
  std::shared_ptr<engine::Store> store = *opened;

  runtime::EventLoop loop;
  loop.Start();
  const auto ctx = runtime::Context::Background();

  // The sink has no registration step, so the probe record is created directly in the store
  // instead of through CallHome.
  if (sink) {
    auto probe = store->RunSync<engine::Probe>(
        ctx, [](engine::Db& db) { return engine::ReadOrCreateProbe(db); });
    if (!probe) Die("probe: " + probe.error().message());
  } else {
    // Register, so the collector takes the metrics of this probe.
    RunOn<void>(loop, [&]() { return engine::CallHome(ctx, store, settings); });
    // CallHome hands back no result here, so this flag is the only sign that the registration
    // worked.
    if (!engine::probeIsRegistered()) Die("call home did not register the probe");
  }

  // The base time is read once, so the spacing of the timestamps does not depend on how long the
  // inserts take.
  auto inserted = store->RunSync<void>(ctx, [&](engine::Db& db) -> Result<void> {
    const auto base = shared::UTCNow();
    for (int i = 0; i < count; ++i) {
      engine::Metric m;
      m.TargetID = shared::GetUUID();
      m.Host = "10.1." + std::to_string(i % 200) + "." + std::to_string(i % 250);
      // Every tenth metric is a failure: with the default 10000 rows, 1000 carry status 0 and the
      // timeout error text, and 9000 carry status 1.
      m.Status = static_cast<std::int8_t>(i % 10 == 0 ? 0 : 1);
      m.RTT = 1 + i % 180;
      if (m.Status == 0) {
        m.ErrorMsg = "dial tcp 10.1.0.1:443: i/o timeout";
        m.ErrorCode = "TIMEOUT";
      }
      m.TargetType = i % 3 == 0 ? "ping" : (i % 3 == 1 ? "port" : "http");
      m.Location = "bench-lab";
      m.Timestamp = base;
      // Timestamps rise by one millisecond per row and all lie before the base: with 10000 rows
      // the first is 10 s back and the last 1 ms.
      m.Timestamp.time -= std::chrono::milliseconds(count - i);
      if (auto r = engine::InsertMetric(db, m); !r) return r;
    }
    return {};
  });
  if (!inserted) Die("insert: " + inserted.error().message());
  // Events logged so far are dropped, so the tally after the upload reads only what was logged
  // from here on.
  auto clear_events = store->RunSync<void>(ctx, [](engine::Db& db) -> Result<void> {
    if (auto r = db.Exec("DELETE FROM agent_logs"); !r) return Fail(r.error());
    return {};
  });
  if (!clear_events) Die("clear events: " + clear_events.error().message());

  engine::Timings timings;
  timings.batch_pause = 0ms;  // measured without the pauses between batches

  // The steady clock is not moved by changes to the system time, so the difference cannot go
  // negative.
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  RunOn<void>(loop, [&]() { return engine::UploadLoop(ctx, store, settings, timings); });
  const double cpu_s = CpuSeconds() - cpu_start;
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  auto remaining =
      store->RunSync<std::int64_t>(ctx, [](engine::Db& db) { return engine::CountMetrics(db); });
  if (!remaining) Die("count: " + remaining.error().message());
  auto events = store->RunSync<std::vector<engine::SqlRow>>(ctx, [](engine::Db& db) {
    return db.Query("SELECT message, metadata FROM agent_logs ORDER BY rowid", {});
  });
  if (!events) Die("events: " + events.error().message());

  long batches = 0;
  long uploaded = 0;
  long long bytes_compressed = 0;
  long long bytes_json = 0;
  // The totals come from the text of the logged events, not from a return value. Other events are
  // printed to standard error and left out of the sums.
  for (const auto& row : *events) {
    const auto& message = std::get<std::string>(row[0]);
    const auto& metadata = std::get<std::string>(row[1]);
    if (message != "Metric upload successful") {
      std::fprintf(stderr, "event: %s %s\n", message.c_str(), metadata.c_str());
      continue;
    }
    long n = 0;
    long long compressed = 0;
    long long original = 0;
    // All three numbers must parse or the row is ignored. For example, "uploaded 500 metrics
    // compressed=9000 original=120000" adds one batch, 500 metrics and both byte counts. A changed
    // wording of this event would leave the sums at zero and trip the completeness check below.
    if (std::sscanf(metadata.c_str(), "uploaded %ld metrics compressed=%lld original=%lld", &n,
                    &compressed, &original) == 3) {
      ++batches;
      uploaded += n;
      bytes_compressed += compressed;
      bytes_json += original;
    }
  }

  loop.Stop();
  if (sink) {
    sink_server.stop();
  } else {
    server->Stop();
  }
  // The stop call above lets the server's run function return; without it this join would not end.
  server_thread.join();

  // The store must be empty and the events must account for each inserted row. Past this point
  // uploaded equals count, which main keeps above zero, so the per-metric division is defined.
  if (*remaining != 0 || uploaded != count) {
    Die("upload incomplete: " + std::to_string(uploaded) + " uploaded, " +
        std::to_string(*remaining) + " left");
  }

  // For example, 10000 metrics in 2.5 s give 4000 metrics/s.
  const double rate = static_cast<double>(uploaded) / wall_s;
  std::printf("peer:                      %s\n",
              sink ? "bare HTTP sink (no TLS, no checks, TCP_NODELAY)"
                   : "development collector over HTTPS (verifies and stores)");
  std::printf("metrics uploaded:          %ld in %ld batches (pause between batches: 0)\n",
              uploaded, batches);
  std::printf("wall time:                 %.3f s\n", wall_s);
  std::printf("cpu time (whole process):  %.3f s\n", cpu_s);
  std::printf("throughput:                %.0f metrics/s\n", rate);
  std::printf("json bytes:                %lld (%.1f per metric)\n", bytes_json,
              static_cast<double>(bytes_json) / static_cast<double>(uploaded));
  std::printf("compressed bytes:          %lld (ratio %.2f)\n", bytes_compressed,
              static_cast<double>(bytes_json) / static_cast<double>(bytes_compressed));
  // The same figures once more as a single JSON line, last on standard output, for scripts to pick
  // up.
  nlohmann::json out = {{"metrics", uploaded},
                        {"batches", batches},
                        {"wall_s", wall_s},
                        {"cpu_s", cpu_s},
                        {"metrics_per_s_excluding_pauses", rate},
                        {"bytes_compressed", bytes_compressed},
                        {"bytes_json", bytes_json}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  bool sink = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A trailing "--metrics" without a value fails this test and ends in the usage message with
    // exit code 2.
    if (arg == "--metrics" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which the check after the loop rejects.
      count = std::atoi(argv[++i]);
    } else if (arg == "--sink") {
      sink = true;
    } else {
      std::fprintf(stderr, "usage: nimbora-bench-upload [--metrics N] [--sink]\n");
      return 2;
    }
  }
  if (count <= 0) Die("--metrics must be positive");
  // The fresh UUID gives each run its own directory, so an earlier run's store or collector state
  // is not picked up.
  const fs::path dir = fs::temp_directory_path() / ("nimbora-bench-upload-" + shared::GetUUID());
  fs::create_directories(dir);
  const int rc = Run(count, sink, dir);
  std::error_code ignored;
  // Run has returned, so its store and server objects are gone by now. The error_code overload
  // keeps a failed removal from throwing or changing the exit code.
  fs::remove_all(dir, ignored);
  return rc;
}
