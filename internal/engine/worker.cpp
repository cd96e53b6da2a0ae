#include "internal/engine/worker.h"

#include <asio/this_coro.hpp>

#include "internal/engine/check.h"
#include "internal/engine/eventlog.h"
#include "internal/engine/metric.h"
#include "internal/engine/probe.h"
#include "internal/engine/registration.h"
#include "internal/engine/target.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallHomeLimit = 10s;
constexpr auto kDownloadLimit = 10s;
constexpr auto kUploadLimit = 120s;

}  // namespace

runtime::Task<void> checkTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                       CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.check_period);
  while (co_await ticker.Next(ctx)) {
    if (!probeIsRegistered()) continue;
    if (!co_await runCheckRound(ctx, db, timings)) continue;
    auto [upload_ctx, cancel_upload] = runtime::WithTimeout(ctx, kUploadLimit);
    co_await UploadLoop(upload_ctx, db, collector, timings);
    cancel_upload();
  }
}

runtime::Task<void> downloadTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                          CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.download_period);
  // No `continue` in this loop: GCC 12 lets it jump past a co_await in a do-while condition,
  // which turned a skipped pass into a busy loop.
  do {
    const std::string serial = probeSerialNo();
    if (probeIsRegistered() && probeIsConnected() && !serial.empty()) {
      auto [pass_ctx, cancel_pass] = runtime::WithTimeout(ctx, kDownloadLimit);
      auto targets = co_await Download(pass_ctx, serial, db, collector, timings);
      cancel_pass();
      if (!targets) {
        LogEvent(*db, kLevelError, kComponentDownload, "Failed to download targets",
                 targets.error().message());
      }
    }
  } while (co_await ticker.Next(ctx));
}

runtime::Task<void> probeCallHomeWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                        CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.call_home_period);
  do {
    auto [call_ctx, cancel_call] = runtime::WithTimeout(ctx, kCallHomeLimit);
    co_await CallHome(call_ctx, db, collector);
    cancel_call();
  } while (co_await ticker.Next(ctx));
}

}  // namespace nimbora::engine
