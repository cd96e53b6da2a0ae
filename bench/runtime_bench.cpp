// Costs of the runtime pieces every check round leans on: many coroutines waiting on timers,
// and many concurrent store inserts queued for the one connection.
//
//   nimbora-bench-runtime [count]      (default 10000)

#include <fmt/format.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/engine/store/records.h"
#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/ids.h"
#include "internal/shared/timeutil.h"

namespace {

using namespace std::chrono_literals;
using nimbora::runtime::Task;
namespace engine = nimbora::engine;
namespace runtime = nimbora::runtime;

#ifdef _WIN32
// The figures are taken on Linux; elsewhere the program still builds and reports wall time.
double CpuSeconds() { return 0; }
// A peak of -1 marks a figure that was not taken; it is printed as it stands, in the text and in
// the JSON line.
long PeakRssKiB() { return -1; }
#else
// User plus system time of the whole process, so work on every thread counts, the loop's as well
// as the caller's.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The kernel keeps this as a high-water mark that never falls, so the figure taken after the
// inserts also covers the peak of the timer run before it.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}
#endif

struct Figures {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_rss_kib = 0;
  int ok = 0;
};

// Measures body, which runs on the loop and returns the number of successful operations.
template <typename Body>
Figures Measure(runtime::EventLoop& loop, Body body) {
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  // Blocks the calling thread until the coroutine finishes, so Measure must be called from outside
  // the loop's thread. An exception from the body is rethrown here by get().
  const int ok = asio::co_spawn(loop.executor(), body(), asio::use_future).get();
  Figures f;
  f.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before)
          .count();
  f.cpu_ms = (CpuSeconds() - cpu_before) * 1000.0;
  f.peak_rss_kib = PeakRssKiB();
  f.ok = ok;
  return f;
}

// Spawns count coroutines that each wait on a 10 ms timer, and joins them all.
Task<int> SpawnAndJoin(int count) {
  auto executor = co_await asio::this_coro::executor;
  auto ctx = runtime::Context::Background();
  // The children hold ctx, group and woke by reference. All three live in this coroutine's frame,
  // which stays alive because it waits for the group before returning.
  runtime::WaitGroup group(executor);
  int woke = 0;
  for (int i = 0; i < count; ++i) {
    // Counted before the spawn, so the group cannot look finished while a child has yet to start.
    group.Add();
    asio::co_spawn(
        executor,
        [&]() -> Task<void> {
          // A plain int with no lock: the increments must not run in parallel on several threads.
          if (co_await runtime::SleepFor(ctx, 10ms)) ++woke;
          group.Done();
        },
        asio::detached);
  }
  co_await group.Wait();
  co_return woke;
}

// count concurrent coroutines each insert one metric through the store, each insert its own
// transaction under a 30-second context, as the check round's per-target save does.
Task<int> ConcurrentInserts(engine::Store& store, int count) {
  auto executor = co_await asio::this_coro::executor;
  runtime::WaitGroup group(executor);
  int stored = 0;
  for (int i = 0; i < count; ++i) {
    group.Add();
    asio::co_spawn(
        executor,
        [&, i]() -> Task<void> {
          // The 30 seconds start when this coroutine first runs and cover the whole Run call, any
          // wait for its turn included. An insert that fails lowers the ok count and does not stop
          // the others.
          auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
          engine::Metric metric{"", fmt::format("target-{}", i), "127.0.0.1", 1, 3, "", "", "port",
                                "", nimbora::shared::UTCNow()};
          // The lambda may borrow metric because the coroutine's frame keeps it alive while Run is
          // awaited.
          auto saved = co_await store.Run<void>(
              ctx, [&metric](engine::Db& db) { return engine::InsertMetric(db, metric); });
          cancel();
          if (saved) ++stored;
          group.Done();
        },
        asio::detached);
  }
  co_await group.Wait();
  co_return stored;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc" ends in the usage message just as "0"
  // does. The check also keeps the divisions by count below from dividing by zero.
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [count]\n", argv[0]);
    return 2;
  }

  runtime::EventLoop loop;
  loop.Start();

  const Figures timers = Measure(loop, [&] { return SpawnAndJoin(count); });
  std::printf("coroutines: %d spawned and joined, each awaiting a 10 ms timer\n", count);
  std::printf("  wall %.1f ms, cpu %.1f ms (%.2f us per coroutine), peak RSS %ld KiB\n",
              timers.wall_ms, timers.cpu_ms, timers.cpu_ms * 1000.0 / count, timers.peak_rss_kib);

  // The fresh UUID gives each run its own folder, so rows from another run cannot enter the count.
  const auto dir =
      std::filesystem::temp_directory_path() / ("nimbora-bench-" + nimbora::shared::GetUUID());
  std::filesystem::create_directories(dir);
  Figures inserts;
  long rows = -1;
  {
    // The inner scope ends the store's life before the folder holding its file is removed.
    auto store = engine::TryOpenDatabase((dir / "NBStore.db").string());
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return 1;
    }
    inserts = Measure(loop, [&] { return ConcurrentInserts(**store, count); });
    // Runs after Measure has joined every insert, so the rows are a second tally, read from the
    // table itself, to set beside the ok count.
    auto counted = (*store)->RunSync<std::int64_t>(
        runtime::Context::Background(), [](engine::Db& db) { return engine::CountMetrics(db); });
    if (counted) rows = static_cast<long>(*counted);
  }
  // With an error code remove_all reports a failed removal instead of throwing, and the figures
  // are still printed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("store: %d concurrent inserts (%d ok, %ld rows), one transaction each\n", count,
              inserts.ok, rows);
  // The rate divides the requested count by wall seconds: 10000 inserts in 2000 ms give 5000 per
  // second.
  std::printf(
      "  wall %.1f ms (%.0f inserts/s), cpu %.1f ms (%.2f us per insert), peak RSS %ld KiB\n",
      inserts.wall_ms, count / (inserts.wall_ms / 1000.0), inserts.cpu_ms,
      inserts.cpu_ms * 1000.0 / count, inserts.peak_rss_kib);

  std::printf(
      "{\"count\":%d,\"coroutines\":{\"ok\":%d,\"wall_ms\":%.1f,\"cpu_ms\":%.1f,"
      "\"peak_rss_kib\":%ld},\"store_inserts\":{\"ok\":%d,\"rows\":%ld,\"wall_ms\":%.1f,"
      "\"cpu_ms\":%.1f,\"inserts_per_s\":%.0f,\"peak_rss_kib\":%ld}}\n",
      count, timers.ok, timers.wall_ms, timers.cpu_ms, timers.peak_rss_kib, inserts.ok, rows,
      inserts.wall_ms, inserts.cpu_ms, count / (inserts.wall_ms / 1000.0), inserts.peak_rss_kib);
  // Success needs every timer wait and every insert to succeed; rows is only reported and does not
  // affect the exit code.
  return inserts.ok == count && timers.ok == count ? 0 : 1;
}
