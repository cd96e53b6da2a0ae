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

// One round of the check task: nothing while not registered; the upload pass follows a round
// that could read its targets.
runtime::Task<void> checkPass(runtime::Context ctx, std::shared_ptr<Store> db,
                              CollectorSettings collector, Timings timings) {
  if (!probeIsRegistered()) co_return;
  if (!co_await runCheckRound(ctx, db, timings)) co_return;
  auto [upload_ctx, cancel_upload] = runtime::WithTimeout(ctx, kUploadLimit);
  co_await UploadLoop(upload_ctx, db, collector, timings);
  cancel_upload();
}

// One pass of the download task: nothing unless registered, connected and with a serial number.
runtime::Task<void> downloadPass(runtime::Context ctx, std::shared_ptr<Store> db,
                                 CollectorSettings collector, Timings timings) {
  const std::string serial = probeSerialNo();
  if (!probeIsRegistered() || !probeIsConnected() || serial.empty()) co_return;
  auto [pass_ctx, cancel_pass] = runtime::WithTimeout(ctx, kDownloadLimit);
  auto targets = co_await Download(pass_ctx, serial, db, collector, timings);
  cancel_pass();
  if (!targets) {
    LogEvent(*db, kLevelError, kComponentDownload, "Failed to download targets",
             targets.error().message());
  }
}

runtime::Task<void> callHomePass(runtime::Context ctx, std::shared_ptr<Store> db,
                                 CollectorSettings collector) {
  auto [call_ctx, cancel_call] = runtime::WithTimeout(ctx, kCallHomeLimit);
  co_await CallHome(call_ctx, db, collector);
  cancel_call();
}

}  // namespace

// The loops keep co_await out of loop conditions: g++ 12 miscompiles a `continue` that jumps to
// an awaiting condition and the loop then spins without waiting.

runtime::Task<void> checkTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                       CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.check_period);
  for (;;) {
    const bool ticked = co_await ticker.Next(ctx);
    if (!ticked) break;
    co_await checkPass(ctx, db, collector, timings);
  }
}

runtime::Task<void> downloadTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                          CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.download_period);
  for (;;) {
    co_await downloadPass(ctx, db, collector, timings);
    const bool ticked = co_await ticker.Next(ctx);
    if (!ticked) break;
  }
}

runtime::Task<void> probeCallHomeWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                        CollectorSettings collector, Timings timings) {
  runtime::Ticker ticker(co_await asio::this_coro::executor, timings.call_home_period);
  for (;;) {
    co_await callHomePass(ctx, db, collector);
    const bool ticked = co_await ticker.Next(ctx);
    if (!ticked) break;
  }
}

}  // namespace nimbora::engine
