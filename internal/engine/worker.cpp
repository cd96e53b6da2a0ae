#include "internal/engine/worker.h"

#include "internal/engine/checks/check.h"
#include "internal/engine/cloud/metric.h"
#include "internal/engine/cloud/probe.h"
#include "internal/engine/cloud/registration.h"
#include "internal/engine/cloud/target.h"
#include "internal/engine/store/eventlog.h"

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

runtime::Task<void> checkTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                       CollectorSettings collector, Timings timings) {
  // Half a period off the grid of the call home, the download and the hourly purge, which all
  // start with the engine: their signing, decoding and deleting then never share an instant
  // with the start of a round, whose checks would measure the stall.
  if (!co_await runtime::SleepFor(ctx, timings.check_period / 2)) co_return;
  co_await runtime::RunPeriodically(
      ctx, timings.check_period, runtime::FirstPass::kAfterOnePeriod,
      [&] { return checkPass(ctx, db, collector, timings); }, "check round");
}

runtime::Task<void> downloadTargetsWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                          CollectorSettings collector, Timings timings) {
  co_await runtime::RunPeriodically(
      ctx, timings.download_period, runtime::FirstPass::kAtOnce,
      [&] { return downloadPass(ctx, db, collector, timings); }, "download");
}

runtime::Task<void> probeCallHomeWorker(runtime::Context ctx, std::shared_ptr<Store> db,
                                        CollectorSettings collector, Timings timings) {
  co_await runtime::RunPeriodically(
      ctx, timings.call_home_period, runtime::FirstPass::kAtOnce,
      [&] { return callHomePass(ctx, db, collector); }, "call home");
}

}  // namespace nimbora::engine
