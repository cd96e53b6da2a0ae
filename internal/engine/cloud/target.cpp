#include "internal/engine/cloud/target.h"

#include <atomic>
#include <cctype>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/engine/cloud/collector.h"
#include "internal/engine/cloud/request_auth.h"
#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/store_records.h"
#include "internal/shared/ascii.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"
#include "internal/shared/utf8.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadClientLimit = 10s;
constexpr auto kSaveLimit = 10s;
constexpr int kAttempts = 2;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Set while downloads fail, so a lasting failure writes one text-log line, not one per pass.
std::atomic<bool> download_failing{false};

void MarkFailing() {
  bool expected = false;
  if (download_failing.compare_exchange_strong(expected, true)) {
    NB_LOG("Failed to dowload targets");
  }
}

// Hands the body to the JSON reader byte by byte, each broken UTF-8 sequence replaced by one
// U+FFFD: one badly encoded text must not cost the whole list, and the reader would refuse it.
// Nothing is copied, so a large body costs no second buffer. The reader keeps two growing copies
// of the text it is reading, and a replaced sequence takes three bytes, so a text longer
// than kMaxTextLength ends the input there and `*too_long` is set.
class ReaderFeed {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ReaderFeed(std::string_view body, std::size_t at, bool* too_long)
      : body_(body), at_(at), too_long_(too_long) {
    Enter();
  }

  char operator*() const {
    return replacing_ ? shared::kReplacementCharacter[step_] : body_[at_ + step_];
  }
  ReaderFeed& operator++() {
    if (!Follow(**this)) {
      *too_long_ = true;
      at_ = body_.size();
      Enter();
      return *this;
    }
    if (++step_ == unit_) {
      at_ += span_;
      Enter();
    }
    return *this;
  }
  bool operator==(const ReaderFeed& other) const {
    return at_ == other.at_ && step_ == other.step_;
  }

 private:
  // Starts on the byte sequence at at_.
  void Enter() {
    step_ = 0;
    unit_ = 1;
    replacing_ = false;
    span_ = 1;
    if (at_ >= body_.size() || static_cast<unsigned char>(body_[at_]) < 0x80) return;
    const auto sequence = shared::NextUTF8Sequence(body_.substr(at_));
    replacing_ = !sequence.valid;
    span_ = sequence.length;
    unit_ = replacing_ ? shared::kReplacementCharacter.size() : span_;
  }

  // Follows texts through the byte `c` handed out; false once the current one is too long.
  bool Follow(char c) {
    if (!in_text_) {
      in_text_ = c == '"';
      text_length_ = 0;
      return true;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_text_ = false;
      return true;
    }
    return ++text_length_ <= kMaxTextLength;
  }

  std::string_view body_;
  std::size_t at_;
  bool* too_long_;
  std::size_t span_ = 1;  // bytes of the body in the sequence at at_
  std::size_t unit_ = 1;  // bytes handed out for it
  std::size_t step_ = 0;  // of those, already handed out
  bool replacing_ = false;
  bool in_text_ = false;
  bool escaped_ = false;
  std::size_t text_length_ = 0;
};

// Builds the targets straight from the reader's events, so memory follows the list, not the
// document: nested values under unknown keys are skipped as they stream past.
class TargetListReader {
 public:
  using Json = nlohmann::json;

  Result<std::vector<Target>> Take() {
    if (error_) return Fail(*error_);
    return std::move(targets_);
  }

  bool null() { return Scalar(Kind::kNull, nullptr); }
  bool boolean(bool) { return Scalar(Kind::kBool, nullptr); }
  bool number_integer(Json::number_integer_t) { return Scalar(Kind::kNumber, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar(Kind::kNumber, nullptr); }
  bool number_float(Json::number_float_t, const std::string&) {
    return Scalar(Kind::kNumber, nullptr);
  }
  bool string(std::string& text) { return Scalar(Kind::kString, &text); }
  bool binary(Json::binary_t&) { return Scalar(Kind::kBinary, nullptr); }
  bool start_object(std::size_t) { return Open(Kind::kObject); }
  bool start_array(std::size_t) { return Open(Kind::kArray); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& name) {
    if (skipping_ > 0) return true;
    field_ = nullptr;
    for (const auto& field : kFields) {
      if (shared::EqualIgnoringAsciiCase(name, field.name)) field_ = &field;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Refuse(e.what());
  }

 private:
  enum class Kind { kNull, kBool, kNumber, kString, kBinary, kObject, kArray };
  struct Field {
    const char* name;
    std::string Target::*member;
  };
  static constexpr Field kFields[] = {{"id", &Target::ID},
                                      {"type", &Target::Type},
                                      {"host", &Target::Host},
                                      {"port", &Target::Port},
                                      {"fqdn", &Target::FQDN}};

  static const char* Name(Kind kind) {
    static constexpr const char* kNames[] = {"null",   "bool",   "number", "string",
                                             "binary", "object", "array"};
    return kNames[static_cast<int>(kind)];
  }

  bool Refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // What a value of `kind` cannot be decoded into; `into` names the place.
  bool Mismatch(Kind kind, std::string_view into) {
    return Refuse(fmt::format("json: cannot unmarshal {} into {}", Name(kind), into));
  }

  bool AddTarget() {
    if (targets_.size() == kMaxTargets) {
      return Refuse(fmt::format("target list longer than {} entries", kMaxTargets));
    }
    targets_.emplace_back();
    return true;
  }

  // A value other than an object or array at the current place; `text` holds a string's.
  bool Scalar(Kind kind, std::string* text) {
    if (skipping_ > 0) return true;
    const bool null = kind == Kind::kNull;
    if (depth_ == kTop) return null || Mismatch(kind, "value of type []Target");
    if (depth_ == kInList) return null ? AddTarget() : Mismatch(kind, "value of type Target");
    if (field_ == nullptr || null) return true;
    if (text == nullptr) return MismatchInField(kind);
    // A copy, not a move: the reader's buffer has grown by doubling, and the target keeps only
    // what the text needs.
    targets_.back().*field_->member = *text;
    return true;
  }

  bool Open(Kind kind) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (depth_ == kInTarget) {
      if (field_ != nullptr) return MismatchInField(kind);
      skipping_ = 1;
      return true;
    }
    if (depth_ == kTop && kind != Kind::kArray) return Mismatch(kind, "value of type []Target");
    if (depth_ == kInList && kind != Kind::kObject) return Mismatch(kind, "value of type Target");
    if (depth_ == kInList && !AddTarget()) return false;
    ++depth_;
    return true;
  }

  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      --depth_;
    }
    return true;
  }

  bool MismatchInField(Kind kind) {
    return Mismatch(kind, fmt::format("field Target.{} of type string", field_->name));
  }

  // Containers open around the next value: none, the list, or the list and one of its targets.
  static constexpr int kTop = 0;
  static constexpr int kInList = 1;
  static constexpr int kInTarget = 2;

  std::vector<Target> targets_;
  std::optional<std::string> error_;
  int depth_ = kTop;
  const Field* field_ = nullptr;  // the member whose value comes next; null for unknown keys
  std::size_t skipping_ = 0;      // containers open inside an ignored member's value
};

}  // namespace

Result<std::vector<Target>> DecodeTargets(std::string_view body) {
  TargetListReader reader;
  bool too_long = false;
  // Not strict: the reader stops after the first JSON value and never looks at what follows.
  nlohmann::json::sax_parse(ReaderFeed(body, 0, &too_long),
                            ReaderFeed(body, body.size(), &too_long), &reader,
                            nlohmann::json::input_format_t::json, /*strict=*/false);
  if (too_long)
    return Fail(fmt::format("target list holds a text longer than {} bytes", kMaxTextLength));
  return reader.Take();
}

runtime::Task<Result<std::vector<Target>>> Download(const runtime::Context& ctx,
                                                    std::string serial_no,
                                                    std::shared_ptr<Store> db,
                                                    const CollectorSettings& collector,
                                                    Timings timings) {
  std::optional<std::vector<Target>> received;
  for (int attempt = 1; attempt <= kAttempts && !received; ++attempt) {
    auto request = NewCollectorRequest(collector, "GET", "/v1/agent/targets");
    if (!request) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to create request",
               request.error().message());
      co_return Fail(request.error());
    }
    request->SetHeader("SerialNo", serial_no);
    if (auto signed_ok = co_await signProbeRequestOffLoop(*request, "", serial_no); !signed_ok) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to sign target request",
               signed_ok.error().message());
      co_return Fail(signed_ok.error());
    }

    auto response = co_await SendToCollector(ctx, collector, *request, kDownloadClientLimit, true);
    // A list of thousands of targets takes a while to decode: not on the event loop.
    std::optional<Result<std::vector<Target>>> decoded;
    if (response && response->status == 200 && response->body.size() <= kMaxBody) {
      co_await runtime::RunBlocking([&] { decoded = DecodeTargets(response->body); });
    }
    if (!response) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to fetch targets",
               response.error().message());
      MarkFailing();
      if (attempt == kAttempts) co_return Fail(response.error());
    } else if (response->status != 200) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to fetch targets",
               fmt::format("GetStatus {}", response->status));
    } else if (response->body.size() > kMaxBody) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to decode targets response",
               fmt::format("response body larger than {} bytes", kMaxBody));
    } else if (!*decoded) {
      LogEvent(*db, kLevelError, kComponentDownload, "Failed to decode targets response",
               decoded->error().message());
    } else {
      received = std::move(**decoded);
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

  auto [save_ctx, cancel_save] = runtime::WithTimeout(ctx, kSaveLimit);
  auto saved = co_await Save(save_ctx, db, *received);
  cancel_save();
  if (!saved) co_return Fail(saved.error());
  co_return std::move(*received);
}

runtime::Task<Result<void>> Save(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                 const std::vector<Target>& targets) {
  StoreJob<std::vector<Target>> stored_job = [](Db& conn) { return SelectTargets(conn); };
  auto stored = co_await db->Run<std::vector<Target>>(ctx, std::move(stored_job));
  if (!stored) {
    LogEvent(*db, kLevelError, kComponentDatabase, "Failed loading existing targets",
             stored.error().message());
    co_return Fail(stored.error());
  }
  // Only the read above is bounded; the changes that follow each run to their end.
  const auto unbounded = runtime::Context::Background();

  // A lookup per stored target: comparing every pair would stall the loop on long lists.
  std::unordered_set<std::string_view> listed;
  for (const auto& target : targets) listed.insert(target.ID);
  for (const auto& old : *stored) {
    if (listed.count(old.ID) > 0) continue;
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

  // A target whose stored fields are the listed ones is neither written nor recorded: the
  // collector lists every target in every pass, and rewriting them all would grow the event
  // log by one row per target every 30 seconds. The stored rows read above answer that
  // without a lookup, except for an id listed twice, whose second entry meets the first.
  std::unordered_map<std::string_view, const Target*> stored_by_id;
  for (const auto& old : *stored) stored_by_id.emplace(old.ID, &old);
  std::unordered_set<std::string_view> seen;
  for (const auto& target : targets) {
    if (seen.insert(target.ID).second) {
      if (auto it = stored_by_id.find(target.ID);
          it != stored_by_id.end() && *it->second == target) {
        continue;
      }
    }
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
    if (!existing) {
      LogEvent(*db, kLevelError, kComponentDatabase, "Failed querying target",
               existing.error().message());
      continue;
    }
    if (*existing == target) continue;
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
  co_return Result<void>{};
}

}  // namespace nimbora::engine
