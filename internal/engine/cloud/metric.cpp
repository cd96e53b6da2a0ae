/*
 * Stored metrics travel from the local store to the collector here: a batch is read together with
 * the probe row, written as JSON, gzipped, signed, posted, and deleted once a 200 or 202 comes
 * back. Because deletion follows acceptance, a stop between the two leaves the rows in place and
 * they are sent again, so delivery is at least once. UploadLoop drives UploadBatch and gives each
 * batch its own deadline. Two things are shared by the whole process: the failure flag that thins
 * out log lines and the pool of idle compressors, which a mutex guards.
 */
#include "internal/engine/cloud/metric.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "internal/engine/cloud/collector.h"
#include "internal/engine/cloud/request_auth.h"
#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/store_records.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"
#include "internal/shared/utf8.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

constexpr int kBatchSize = 250;
constexpr int kAttempts = 2;
constexpr auto kUploadClientLimit = 15s;
// Covers a whole UploadBatch call. Two sends given 15 s each come to 30 s, which leaves 15 s for
// store work, signing and the retry pause.
constexpr auto kBatchLimit = 45s;
constexpr int kGzipLevel = 6;  // the default level of the 0 to 9 scale

// Set while uploads fail, so an outage writes one line when it starts and one when it ends.
std::atomic<bool> uploadFailing{false};

// The exchange succeeds for one caller, the one that turns the flag from false to true, so later
// failures write no line until a successful upload clears it. The event log still gets an entry
// per failed attempt.
void MarkFailing(const std::string& line) {
  bool expected = false;
  if (uploadFailing.compare_exchange_strong(expected, true)) NB_LOG("{}", line);
}

// Texts such as error messages can carry bytes in a local code page; those become U+FFFD, so
// that the body stays valid JSON and one odd message cannot make a whole batch unacceptable.
void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Plain characters go over in runs: nearly every text is nothing else.
    std::size_t run = i;
    while (run < text.size()) {
      // Without the cast, a byte such as 0xC3 would be negative where char is signed and would
      // pass for a control character.
      const auto u = static_cast<unsigned char>(text[run]);
      if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const auto sequence = shared::NextUTF8Sequence(text.substr(i));
      if (sequence.valid) {
        out.append(text.substr(i, sequence.length));
      } else {
        out += "\\ufffd";
      }
      // Valid or not, the sequence is skipped by its reported length, so that length must be at
      // least 1 or the loop would not end.
      i += sequence.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // the other control characters
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<int>(c));
    }
  }
  out.push_back('"');
}

// Carries both results out of the single store job in UploadBatch.
struct BatchRead {
  Probe probe;
  std::vector<Metric> metrics;
};

// A compressor holds about 650 KB of tables, so batches borrow one of those kept here rather
// than making their own. Not one per thread: MinGW runs the destructor of a thread_local after
// it has freed the thread's storage, and the thread then crashes as it ends.
class CompressorPool {
 public:
  using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

  // Hands its compressor back to the pool when it goes.
  class Lease {
   public:
    explicit Lease(Compressor compressor) : compressor_(std::move(compressor)) {}
    ~Lease() {
      // Null when the allocation in Borrow failed; the check keeps null entries out of the pool,
      // where a later Borrow would take one for a working compressor.
      if (compressor_) Return(std::move(compressor_));
    }
    // With copies deleted there is no move either; Borrow can still return a Lease by value
    // because the returned temporary is built in place. Each compressor therefore goes back once.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const { return compressor_ != nullptr; }
    libdeflate_compressor* get() const { return compressor_.get(); }

   private:
    Compressor compressor_;
  };

  // Takes the compressor returned last, or allocates one after the lock is released, so a slow
  // allocation holds nobody up. Nothing trims the pool: it grows to the highest number of leases
  // held at the same time.
  static Lease Borrow() {
    {
      std::lock_guard lock(mutex());
      if (!idle().empty()) {
        Compressor kept = std::move(idle().back());
        idle().pop_back();
        return Lease(std::move(kept));
      }
    }
    return Lease(Compressor(libdeflate_alloc_compressor(kGzipLevel), &libdeflate_free_compressor));
  }

 private:
  static void Return(Compressor compressor) {
    std::lock_guard lock(mutex());
    idle().push_back(std::move(compressor));
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Compressor>& idle() {
    static std::vector<Compressor> kept;
    return kept;
  }
};

// Draws 0 to 999 ms, both ends included. Each thread seeds its own generator once, so no lock is
// needed.
std::chrono::milliseconds DrawJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(generator));
}

}  // namespace

// Writes the text by hand, field by field; the key order is simply the order of the appends. An
// empty batch gives "[]".
std::string MetricsJSON(const std::vector<Metric>& batch) {
  std::string out;
  // An estimate, not a limit: 250 metrics reserve 64,002 bytes, and longer texts make the string
  // grow.
  out.reserve(batch.size() * 256 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Metric& m = batch[i];
    if (i > 0) out.push_back(',');
    out += "{\"ID\":";
    AppendJSONString(out, m.ID);
    out += ",\"targetID\":";
    AppendJSONString(out, m.TargetID);
    out += ",\"host\":";
    AppendJSONString(out, m.Host);
    // format_int keeps its digits in a buffer inside the object, so both must live until the
    // appends below have copied them.
    const fmt::format_int status(m.Status);
    const fmt::format_int rtt(m.RTT);
    out += ",\"status\":";
    out.append(status.data(), status.size());
    out += ",\"rtt\":";
    out.append(rtt.data(), rtt.size());
    out += ",\"errorMsg\":";
    AppendJSONString(out, m.ErrorMsg);
    out += ",\"errorCode\":";
    AppendJSONString(out, m.ErrorCode);
    out += ",\"targetType\":";
    AppendJSONString(out, m.TargetType);
    out += ",\"location\":";
    AppendJSONString(out, m.Location);
    out += ",\"timestamp\":";
    AppendJSONString(out, shared::FormatRFC3339(m.Timestamp));
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  // libdeflate compresses a whole buffer at once, about three times faster than zlib at the
  // same level and a little tighter; its output is an ordinary gzip member.
  CompressorPool::Lease compressor = CompressorPool::Borrow();
  // Allocation returns null when memory runs out, and the lease passes that on.
  if (!compressor) return Fail("gzip: cannot initialise the compressor");
  // The bound is the worst case for this input size, so the output fits even when the data doesn't
  // shrink; the resize below cuts it to the bytes written.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
  const std::size_t written =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (written == 0) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

// An empty table counts as success. A failed send or an unaccepted status is tried once more,
// while errors from the store, compression, request building or signing end the batch at once.
runtime::Task<Result<void>> UploadBatch(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                        const CollectorSettings& collector, Timings timings) {
  // The probe row and the batch are read in one store job (two statements): each trip to the
  // store thread and back costs a wake-up on either side.
  StoreJob<BatchRead> read_job = [](Db& conn) -> Result<BatchRead> {
    auto probe = FirstProbe(conn);
    if (!probe) return Fail(probe.error());
    // The serial number goes into a header and into signing, so without it the batch stops before
    // the metrics are read.
    if (probe->SerialNo.empty()) return Fail("probe serial number missing");
    BatchRead read{std::move(*probe), {}};
    auto batch = SelectMetricBatch(conn, kBatchSize);
    if (!batch) return Fail(batch.error());
    read.metrics = std::move(*batch);
    return read;
  };
  auto read = co_await db->Run<BatchRead>(ctx, std::move(read_job));
  if (!read) co_return Fail(read.error());
  const Probe& probe = read->probe;
  const std::vector<Metric>& batch = read->metrics;
  if (batch.empty()) co_return Result<void>{};

  const std::string json = MetricsJSON(batch);
  auto compressed = Gzip(json);
  if (!compressed) co_return Fail(compressed.error());

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Checked on each pass, so a batch whose deadline has passed doesn't build and sign another
    // request.
    if (auto err = ctx.Err()) co_return Fail(*err);
    auto request = NewCollectorRequest(collector, "POST", "/v1/agent/metrics");
    if (!request) co_return Fail(request.error());
    // A copy, since a second attempt needs the same bytes; the request itself is rebuilt and
    // signed anew each time.
    request->body = *compressed;
    request->SetHeader("Content-Type", "application/json");
    request->SetHeader("Content-Encoding", "gzip");
    request->SetHeader("Accept-Encoding", "gzip");
    request->SetHeader("SerialNo", probe.SerialNo);
    // Signing is given the compressed bytes, the same ones as in the body, so it has to come after
    // Gzip.
    if (auto signed_ok = co_await signProbeRequestOffLoop(*request, *compressed, probe.SerialNo);
        !signed_ok) {
      co_return Fail(signed_ok.error());
    }

    auto response = co_await SendToCollector(ctx, collector, *request, kUploadClientLimit, true);
    if (!response) {
      LogEvent(*db, kLevelError, kComponentUpload, "Metric upload attempt failed",
               response.error().message());
      MarkFailing(fmt::format("Metrics upload failed: {}", response.error().message()));
    } else if (response->status == 200 || response->status == 202) {
      LogEvent(*db, kLevelInfo, kComponentUpload, "Metric upload successful",
               fmt::format("uploaded {} metrics compressed={} original={}", batch.size(),
                           compressed->size(), json.size()));
      // Turns the flag back to false in one caller only, so the restored line appears once per
      // outage and not after ordinary successes.
      bool expected = true;
      if (uploadFailing.compare_exchange_strong(expected, false)) {
        NB_LOG("Metrics upload restored");
      }
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      // Deletion goes by the IDs just sent, so metrics stored while the upload was running stay
      // for a later batch.
      for (const auto& m : batch) ids.push_back(m.ID);
      StoreJob<void> remove = [ids = std::move(ids)](Db& conn) -> Result<void> {
        auto r = DeleteMetricsByIDs(conn, ids);
        if (!r) return Fail(r.error());
        return {};
      };
      auto deleted = co_await db->Run<void>(ctx, std::move(remove));
      if (!deleted) {
        LogEvent(*db, kLevelError, kComponentUpload, "Failed to delete uploaded metrics",
                 deleted.error().message());
        NB_LOG("Failed to delete uploaded metrics: {}", deleted.error().message());
        // Returns rather than retrying: the collector already has these metrics, and another pass
        // would send them twice. The rows that remain are picked up by a later upload.
        co_return Fail(deleted.error());
      }
      co_return Result<void>{};
    } else {
      LogEvent(*db, kLevelError, kComponentUpload, "Upload failed",
               fmt::format("status={} response={}", response->status, response->body));
      MarkFailing(fmt::format("Failed to upload metrics. Status {} response {}", response->status,
                              response->body));
    }

    // No pause follows the last attempt. With a retry pause of 2 s and a jitter of 350 ms, the
    // second attempt starts 2.35 s after the first has failed.
    if (attempt < kAttempts) {
      const auto jitter = DrawJitter();
      LogEvent(
          *db, kLevelInfo, kComponentUpload, "Retrying upload",
          fmt::format("attempt={} backoff={} jitter={}", attempt,
                      shared::FormatDuration(timings.retry_pause), shared::FormatDuration(jitter)));
      if (!co_await runtime::SleepFor(ctx, timings.retry_pause + jitter)) {
        // Relies on SleepFor returning false only once ctx has ended, because the error is
        // dereferenced unchecked.
        co_return Fail(*ctx.Err());
      }
    }
  }
  co_return Fail("metric upload failed after retries");
}

// The settings are taken by value and live in the coroutine frame, but ctx is a reference and must
// outlive the task.
runtime::Task<void> UploadLoop(const runtime::Context& ctx, std::shared_ptr<Store> db,
                               CollectorSettings collector, Timings timings) {
  while (!ctx.Done()) {
    // The 45 s start anew for each batch; the count and the pause below run under the outer ctx
    // instead.
    auto [batch_ctx, cancel_batch] = runtime::WithTimeout(ctx, kBatchLimit);
    auto uploaded = co_await UploadBatch(batch_ctx, db, collector, timings);
    cancel_batch();
    if (!uploaded) {
      LogEvent(*db, kLevelError, kComponentUpload, "Batch upload failed",
               uploaded.error().message());
      // Going on would select the same oldest rows again at once, so the loop ends and leaves them
      // stored.
      co_return;
    }
    StoreJob<std::int64_t> remaining_job = [](Db& conn) { return CountMetrics(conn); };
    auto remaining = co_await db->Run<std::int64_t>(ctx, std::move(remaining_job));
    if (!remaining) {
      LogEvent(*db, kLevelError, kComponentUpload, "Failed checking remaining metrics",
               remaining.error().message());
      co_return;
    }
    // Counting afresh also catches metrics that arrived meanwhile. With 600 rows and no arrivals,
    // batches of 250, 250 and 100 go out, and the third count ends the loop.
    if (*remaining == 0) co_return;
    if (!co_await runtime::SleepFor(ctx, timings.batch_pause)) co_return;
  }
}

}  // namespace nimbora::engine
