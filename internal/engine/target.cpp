/*
 * Fetches the target list from the collector and brings the stored targets in line with it.
 * Download signs a GET, has the body decoded by DecodeTargets and passes the list to Save, which
 * first deletes stored rows missing from the list, then inserts or updates the listed ones by ID.
 * Both record failures in the store's event log, while the process-wide flag download_failing
 * limits the text log to a line when failure begins and one when it ends.
 */
#include "internal/engine/target.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/engine/collector.h"
#include "internal/engine/eventlog.h"
#include "internal/engine/request_auth.h"
#include "internal/engine/store_records.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kDownloadClientLimit = 10s;
constexpr auto kSaveLimit = 10s;
constexpr int kAttempts = 2;
// 16,777,216 bytes: a body of exactly this size is still decoded, one byte more makes the attempt
// fail.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Set while downloads fail, so a lasting failure writes one text-log line, not one per pass.
std::atomic<bool> download_failing{false};

// The exchange succeeds just for the caller that turns the flag from false to true, so repeated or
// concurrent failures add no lines until a good download clears it.
void MarkFailing() {
  bool expected = false;
  if (download_failing.compare_exchange_strong(expected, true)) {
    NB_LOG("Failed to dowload targets");
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Callers deal with null first, so the default stands for the integer and floating-point kinds.
const char* JsonTypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Result<Target> DecodeTarget(const json& item) {
  Target target;
  // A null element is no error: [null] decodes to one target with empty fields.
  if (item.is_null()) return target;
  if (!item.is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into value of type Target", JsonTypeName(item)));
  }
  struct Field {
    const char* name;
    std::string Target::*member;
  };
  // The names must be lower case, since they are compared with a lowered key.
  static constexpr Field kFields[] = {{"id", &Target::ID},
                                      {"type", &Target::Type},
                                      {"host", &Target::Host},
                                      {"port", &Target::Port},
                                      {"fqdn", &Target::FQDN}};
  // Items come in sorted key order, capitals first, so of two keys differing in case alone the
  // later wins: {"HOST":"x","host":"y"} gives y, while {"HOST":"x","host":null} keeps x.
  for (const auto& [key, value] : item.items()) {
    const std::string lower = Lower(key);
    for (const auto& field : kFields) {
      if (lower != field.name) continue;
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Fail(fmt::format("json: cannot unmarshal {} into field Target.{} of type string",
                                JsonTypeName(value), field.name));
      }
      target.*field.member = value.get<std::string>();
      break;
    }
  }
  return target;
}

}  // namespace

Result<std::vector<Target>> DecodeTargets(std::string_view body) {
  json document;
  try {
    // Reading from a stream stops after the first JSON value; what follows is not looked at.
    std::istringstream in{std::string(body)};
    in >> document;
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
  std::vector<Target> targets;
  // A null body counts as an empty list, which makes Save remove the stored targets.
  if (document.is_null()) return targets;
  if (!document.is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type []Target",
                            JsonTypeName(document)));
  }
  targets.reserve(document.size());
  for (const auto& item : document) {
    auto target = DecodeTarget(item);
    // One bad element discards those already decoded; a partial list would make Save delete the
    // targets it lacks.
    if (!target) return Fail(target.error());
    targets.push_back(std::move(*target));
  }
  return targets;
}

runtime::Task<Result<std::vector<Target>>> Download(const runtime::Context& ctx,
                                                    std::string serial_no,
                                                    std::shared_ptr<Store> db,
                                                    const CollectorSettings& collector,
                                                    Timings timings) {
  // Unset means no list yet, which an empty vector could not say, since [] is a valid answer. A
  // failed second attempt always returns, so after the loop this holds a value.
  std::optional<std::vector<Target>> received;
  for (int attempt = 1; attempt <= kAttempts && !received; ++attempt) {
    // Each attempt builds and signs its own request. If that fails, the download ends at once,
    // with no retry and download_failing unchanged.
    auto request = NewCollectorRequest(collector, "GET", "/v1/agent/targets");
    if (!request) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to create request",
               request.error().message());
      co_return Fail(request.error());
    }
    request->SetHeader("SerialNo", serial_no);
    if (auto signed_ok = signProbeRequest(*request, "", serial_no); !signed_ok) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to sign target request",
               signed_ok.error().message());
      co_return Fail(signed_ok.error());
    }

    auto response = co_await SendToCollector(ctx, collector, *request, kDownloadClientLimit, true);
    if (!response) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to fetch targets",
               response.error().message());
      // Without a response the flag is set on the first attempt already, so a good second attempt
      // logs the restored line; a bad status or body sets it only after the last attempt.
      MarkFailing();
      if (attempt == kAttempts) co_return Fail(response.error());
    } else if (response->status != 200) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to fetch targets",
               fmt::format("GetStatus {}", response->status));
    } else if (response->body.size() > kMaxBody) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to decode targets response",
               fmt::format("response body larger than {} bytes", kMaxBody));
    } else if (auto decoded = DecodeTargets(response->body); !decoded) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to decode targets response",
               decoded.error().message());
    } else {
      received = std::move(*decoded);
      bool expected = true;
      if (download_failing.compare_exchange_strong(expected, false)) {
        NB_LOG("Targets download restored");
      }
      break;
    }

    if (response && attempt == kAttempts) {
      bool expected = false;
      if (download_failing.compare_exchange_strong(expected, true)) {
        NB_LOG("Failed to fetch targets after {} attempts", kAttempts);
      }
      co_return Fail(fmt::format("failed to fetch targets after {} attempts", kAttempts));
    }
    LogEvent(*db, kLevelWarn, kComponentDownload, "Retrying target fetch",
             fmt::format("Attempt {}, backoff {}", attempt,
                         shared::FormatDuration(timings.retry_pause)));
    if (!co_await runtime::SleepFor(ctx, timings.retry_pause)) co_return Fail(*ctx.Err());
  }

  // Derived from ctx, so the read in Save gets ten seconds at most, and less if ctx ends sooner.
  auto [save_ctx, cancel_save] = runtime::WithTimeout(ctx, kSaveLimit);
  auto saved = co_await Save(save_ctx, db, *received);
  cancel_save();
  if (!saved) co_return Fail(saved.error());
  co_return std::move(*received);
}

runtime::Task<Result<void>> Save(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                 std::vector<Target> targets) {
  StoreJob<std::vector<Target>> stored_job = [](Db& conn) { return SelectTargets(conn); };
  auto stored = co_await db->Run<std::vector<Target>>(ctx, std::move(stored_job));
  if (!stored) {
    LogEvent(*db, kLevelError, kComponentDatabase, "Failed loading existing targets",
             stored.error().message());
    co_return Fail(stored.error());
  }
  // Only the read above is bounded; the changes that follow each run to their end.
  const auto unbounded = runtime::Context::Background();

  // A failed delete is logged and the loop goes on; the row stays for a later call to remove.
  for (const auto& old : *stored) {
    const bool listed = std::any_of(targets.begin(), targets.end(),
                                    [&](const Target& t) { return t.ID == old.ID; });
    if (listed) continue;
    // The job holds its own copy of the ID, so it does not refer to the loop's row; the insert and
    // update jobs copy their data likewise.
    StoreJob<void> remove = [id = old.ID](Db& conn) -> Result<void> {
      auto r = DeleteTarget(conn, id);
      if (!r) return Fail(r.error());
      return {};
    };
    auto removed = co_await db->Run<void>(unbounded, std::move(remove));
    if (!removed) {
      LogEvent(*db, kLevelError, kComponentDatabase, "Failed removing target",
               removed.error().message());
    } else {
      LogEvent(*db, kLevelInfo, kComponentDatabase, "Removed target",
               fmt::format("Target ID: {}", old.ID));
    }
  }

  for (const auto& target : targets) {
    // Looks each ID up afresh instead of in the rows read above, so a duplicate finds what its
    // predecessor inserted: two entries "a" with hosts 1 and 2 insert 1, then update it to 2.
    StoreJob<Target> select = [id = target.ID](Db& conn) { return SelectTargetByID(conn, id); };
    auto existing = co_await db->Run<Target>(unbounded, std::move(select));
    if (!existing && existing.error().kind() == ErrorKind::kNotFound) {
      StoreJob<void> insert = [target](Db& conn) { return InsertTarget(conn, target); };
      auto created = co_await db->Run<void>(unbounded, std::move(insert));
      if (!created) {
        LogEvent(*db, kLevelError, kComponentDatabase, "Failed to create target",
                 created.error().message());
      } else {
        LogEvent(*db, kLevelInfo, kComponentDatabase, "Added new target",
                 fmt::format("target ID: {}", target.ID));
      }
      continue;
    }
    // With any other error it is unknown whether the row exists, so the target is neither inserted
    // nor updated.
    if (!existing) {
      LogEvent(*db, kLevelError, kComponentDatabase, "Failed querying target",
               existing.error().message());
      continue;
    }
    // Starts from the stored row, so the ID is kept. Nothing is compared, so an unchanged target
    // is written and logged again on each call.
    Target row = *existing;
    row.Type = target.Type;
    row.Host = target.Host;
    row.Port = target.Port;
    row.FQDN = target.FQDN;
    StoreJob<void> update = [row](Db& conn) -> Result<void> {
      auto r = UpdateTarget(conn, row);
      if (!r) return Fail(r.error());
      return {};
    };
    auto updated = co_await db->Run<void>(unbounded, std::move(update));
    if (!updated) {
      LogEvent(*db, kLevelError, kComponentDatabase, "Failed updating target",
               updated.error().message());
    } else {
      LogEvent(*db, kLevelInfo, kComponentDatabase, "Updated target",
               fmt::format("target ID: {}", target.ID));
    }
  }
  // Failed deletes, inserts and updates show in the event log alone; Download still returns its
  // list as a success.
  co_return Result<void>{};
}

}  // namespace nimbora::engine
