#include "internal/engine/store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/engine/store/store_schema.h"
#include "internal/native/native.h"
#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {
namespace {

using std::chrono::steady_clock;

constexpr auto kSlowStatement = std::chrono::milliseconds(200);
// SQLite virtual-machine steps between two looks at the job's context.
constexpr int kProgressSteps = 1000;
// Distinct statements kept prepared; the id lists of metric deletions vary in length, so the
// cache is bounded rather than grown without end.
constexpr std::size_t kMaxCachedStatements = 512;

int OnProgress(void* db) { return static_cast<Db*>(db)->ShouldInterrupt() ? 1 : 0; }

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Db

void Db::StmtDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Db::Db(sqlite3* connection) : connection_(connection) {
  sqlite3_extended_result_codes(connection_, 1);
  sqlite3_progress_handler(connection_, kProgressSteps, &OnProgress, this);
}

Db::~Db() { Close(); }

void Db::Close() {
  if (connection_ == nullptr) return;
  statements_.clear();
  sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
  sqlite3_close_v2(connection_);
  connection_ = nullptr;
}

void Db::Interrupt() {
  if (connection_ != nullptr) sqlite3_interrupt(connection_);
}

// The report of a failed or slow statement. Standard output, not the text log: when the agent
// runs as a service nobody reads it, and that is intended.
void Db::ReportStatement(std::string_view sql, steady_clock::duration took, std::int64_t rows,
                         const Error* err) {
  const std::string duration = shared::FormatDuration(took);
  std::string line = err != nullptr
                         ? fmt::format("store: statement failed: {} [{}] [rows:{}] {}\n",
                                       err->message(), duration, rows, sql)
                         : fmt::format("store: slow statement over {} [{}] [rows:{}] {}\n",
                                       shared::FormatDuration(kSlowStatement), duration, rows, sql);
  if (held_reports_) {
    *held_reports_ += line;
  } else {
    Print(line);
  }
}

void Db::HoldReports() { held_reports_.emplace(); }

void Db::ReleaseReports(bool print) {
  if (print && held_reports_ && !held_reports_->empty()) Print(*held_reports_);
  held_reports_.reset();
}

bool Db::Control(std::string_view sql) {
  auto prepared = Prepare(sql);
  if (!prepared) return false;
  const int rc = sqlite3_step(*prepared);
  sqlite3_reset(*prepared);
  return rc == SQLITE_DONE;
}

bool Db::InTransaction() const {
  return connection_ != nullptr && sqlite3_get_autocommit(connection_) == 0;
}

Error Db::StatementError(int code) const {
  if (code == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (auto err = ctx_->Err()) return *err;
  }
  const char* text = sqlite3_errmsg(connection_);
  return Error(text != nullptr && *text != '\0' ? text : sqlite3_errstr(code));
}

Result<sqlite3_stmt*> Db::Prepare(std::string_view sql) {
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(connection_, key.data(), static_cast<int>(key.size()), &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Fail(StatementError(rc));
  if (stmt == nullptr) return Fail("empty statement");
  // SQLite would silently ignore a second statement; one call runs exactly one.
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      return Fail("more than one statement in one call");
    }
  }
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  return statements_.emplace(key, std::move(stmt)).first->second.get();
}

Result<std::int64_t> Db::Step(std::string_view sql, const std::vector<SqlValue>& params,
                              std::vector<SqlRow>* rows, std::size_t max_rows) {
  const auto started = steady_clock::now();
  std::int64_t count = 0;
  auto outcome = [&]() -> Result<std::int64_t> {
    // A job that outlived its context runs no further statement.
    if (ctx_ != nullptr) {
      if (auto err = ctx_->Err()) return Fail(*err);
    }
    auto prepared = Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    sqlite3_stmt* stmt = *prepared;
    // Leave the cached statement clean whichever way this ends.
    struct Cleanup {
      sqlite3_stmt* stmt;
      ~Cleanup() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } cleanup{stmt};

    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
      return Fail(fmt::format("statement takes {} parameters, {} given",
                              sqlite3_bind_parameter_count(stmt), params.size()));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, index, *n);
      } else if (const auto* d = std::get_if<double>(&params[i])) {
        rc = sqlite3_bind_double(stmt, index, *d);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        // The parameters outlive the statement's run, so SQLite need not copy them.
        rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt, index);
      }
      if (rc != SQLITE_OK) return Fail(StatementError(rc));
    }

    const bool reads = sqlite3_column_count(stmt) > 0;
    while (true) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(StatementError(rc));
      ++count;
      if (rows == nullptr) continue;  // a PRAGMA that answers with a row, for instance
      const int columns = sqlite3_column_count(stmt);
      SqlRow row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_NULL:
            row.emplace_back(nullptr);
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
            const int size = sqlite3_column_bytes(stmt, c);
            row.emplace_back(text == nullptr ? std::string() : std::string(text, size));
          }
        }
      }
      rows->push_back(std::move(row));
      if (rows->size() >= max_rows) break;
    }
    if (!reads) count = sqlite3_changes64(connection_);
    return count;
  }();

  const auto took = steady_clock::now() - started;
  if (!outcome) {
    ReportStatement(sql, took, count, &outcome.error());
  } else if (took > kSlowStatement) {
    ReportStatement(sql, took, count, nullptr);
  }
  return outcome;
}

Result<std::int64_t> Db::Exec(std::string_view sql, const std::vector<SqlValue>& params) {
  return Step(sql, params, nullptr, 0);
}

Result<std::vector<SqlRow>> Db::Query(std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<SqlRow> rows;
  auto counted = Step(sql, params, &rows, static_cast<std::size_t>(-1));
  if (!counted) return Fail(counted.error());
  return rows;
}

Result<SqlRow> Db::QueryFirst(std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<SqlRow> rows;
  const auto started = steady_clock::now();
  auto counted = Step(sql, params, &rows, 1);
  if (!counted) return Fail(counted.error());
  if (rows.empty()) {
    Error missing("record not found", ErrorKind::kNotFound);
    ReportStatement(sql, steady_clock::now() - started, 0, &missing);
    return Fail(std::move(missing));
  }
  return std::move(rows.front());
}

// ---------------------------------------------------------------------------------------------
// Store

namespace {

// A job that somebody waits for. It is run by the store thread only if that thread claims it
// while it is still queued; the waiting side claims it instead when the context ends first.
struct Pending : std::enable_shared_from_this<Pending> {
  enum Phase : int { kQueued, kClaimedByStore, kGivenUp };

  Pending(runtime::Context c, Store::RawJob j) : ctx(std::move(c)), job(std::move(j)) {}
  virtual ~Pending() = default;

  bool Claim(Phase by) {
    int expected = kQueued;
    return phase.compare_exchange_strong(expected, by);
  }
  // Store thread, after the job ran.
  virtual void Finish() = 0;

  std::atomic<int> phase{kQueued};
  runtime::Context ctx;
  Store::RawJob job;
};

// Waited for on an event loop: the caller is told through its loop's queue. While the job is
// queued, the end of its context gives it up and tells the caller at once.
struct LoopPending final : Pending {
  LoopPending(runtime::Context c, Store::RawJob j, const asio::any_io_executor& loop,
              std::function<void()> d)
      : Pending(std::move(c), std::move(j)),
        work(asio::prefer(loop, asio::execution::outstanding_work.tracked)),
        deadline(std::in_place, loop),
        done(std::move(d)) {}

  // Loop thread.
  void Watch() {
    std::weak_ptr<LoopPending> weak = std::static_pointer_cast<LoopPending>(shared_from_this());
    if (const auto at = ctx.Deadline()) {
      deadline->expires_at(*at);
      deadline->async_wait([weak](const std::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->GiveUp();
      });
    }
    // The cancel may come from any thread; the job's waiting belongs to the loop's thread.
    registration = ctx.OnCancel([weak](const Error&) {
      if (auto self = weak.lock()) {
        asio::post(self->deadline->get_executor(), [weak] {
          if (auto self = weak.lock()) self->GiveUp();
        });
      }
    });
  }

  // Loop thread: a job still in the queue is given up and the caller told the context's error;
  // a running one is left to be interrupted by its statement's progress check.
  void GiveUp() {
    if (!Claim(Pending::kGivenUp)) return;
    const Error err = ctx.Err().value_or(runtime::CanceledError());
    job(nullptr, &err);
    Complete();
  }

  // Loop thread, once. The timer goes here, on the loop's thread: the store thread may drop the
  // last hold on this job after the caller's loop, and the timer's service with it, is gone. The
  // watch goes first, since a cancel callback running elsewhere reaches the loop through the
  // timer.
  void Complete() {
    registration.Reset();
    deadline.reset();
    auto tell = std::move(done);
    done = nullptr;
    auto keep_work = std::move(work);
    tell();
  }

  void Finish() override {
    // Through an untracked copy: the post's own copies of a tracked executor would still count
    // work on the caller's loop after the handler ran there, when the caller, and its loop with
    // it, may already be gone. `work` itself ends in Complete.
    asio::post(
        asio::prefer(work, asio::execution::outstanding_work.untracked),
        [self = std::static_pointer_cast<LoopPending>(shared_from_this())] { self->Complete(); });
  }

  asio::any_io_executor work;  // keeps the caller's loop running while the job is out
  std::optional<asio::steady_timer> deadline;
  runtime::Registration registration;
  std::function<void()> done;
};

// Waited for by a blocked thread.
struct SyncPending final : Pending {
  using Pending::Pending;

  void Finish() override {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }

  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

struct QueueItem {
  std::shared_ptr<Pending> waited;           // a job somebody waits for, or
  std::function<void(Db&)> fire_and_forget;  // a posted one
  bool grouped = false;                      // may share its transaction with its neighbours
  bool in_stream = false;  // grouped, and queued soon after the grouped job before it
};

}  // namespace

struct Store::Impl {
  explicit Impl(sqlite3* connection) : db(connection) {}

  // Queues a job somebody waits for. Once the store is closed the job fails at once.
  void PushWaited(std::shared_ptr<Pending> pending, Commit commit) {
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        if (queue.size() >= next_compaction) DropGivenUp();
        const bool grouped = commit == Commit::kGrouped;
        queue.push_back(QueueItem{std::move(pending), nullptr, grouped, grouped && Streaming()});
        wake.notify_one();
        return;
      }
    }
    FailClosed(*pending);
  }

  // Queues a job nobody waits for (an event). Beyond kMaxQueuedPosts such jobs wait, the store
  // is far behind, and what cannot be written soon is dropped rather than held in memory until
  // none is left; the drop is counted and told once the queue takes jobs again.
  void PushPosted(std::function<void(Db&)> job) {
    std::size_t dropped_before = 0;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (queued_posts >= kMaxQueuedPosts) {
        ++dropped_posts;
        return;
      }
      ++queued_posts;
      queue.push_back(QueueItem{nullptr, std::move(job), true, Streaming()});
      dropped_before = std::exchange(dropped_posts, 0);
      wake.notify_one();
    }
    if (dropped_before > 0) {
      NB_LOG("Dropped {} events while the store was behind", dropped_before);
    }
  }

  // Under the lock, for a grouped job being queued: whether it comes within a gathering window
  // of the grouped job before it.
  bool Streaming() {
    const auto now = steady_clock::now();
    return now - std::exchange(last_grouped_push, now) < kGatherWindow;
  }

  // A waited job whose caller gave up stays queued only until the store thread skips it; with
  // a slow disk thousands of them pile up every round, so they are swept out as the queue
  // grows. Doubling the mark keeps the sweeps' cost proportional to the pushes.
  void DropGivenUp() {
    std::erase_if(queue, [](const QueueItem& item) {
      return item.waited && item.waited->phase.load() == Pending::kGivenUp;
    });
    next_compaction = std::max(kFirstCompaction, 2 * queue.size());
  }

  static void FailClosed(Pending& pending) {
    if (!pending.Claim(Pending::kClaimedByStore)) return;
    const Error err("store closed");
    pending.job(nullptr, &err);
    pending.Finish();
  }

  void Loop() {
    while (auto item = Next(false)) {
      if (item->grouped) {
        RunGroup(std::move(*item));
      } else {
        RunAlone(*item);
      }
    }

    std::deque<QueueItem> left;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left.swap(queue);
      dropped = std::exchange(dropped_posts, 0);
    }
    for (auto& item : left) {
      if (item.waited) {
        FailClosed(*item.waited);
      } else {
        ++dropped;
      }
    }
    if (!left.empty()) NB_LOG("The store closed with {} jobs not run", left.size());
    if (dropped > left.size()) {
      NB_LOG("Dropped {} events while the store was behind", dropped - left.size());
    }
    {
      // Under the lock: Close may interrupt the connection until `ended` is set. The last
      // connection to close checkpoints the write-ahead log into the database and removes it.
      std::lock_guard lock(mutex);
      db.Close();
      ended = true;
    }
    loop_ended.notify_all();
  }

  // The next job to run, waiting for one unless only a grouped job at the front will do. None
  // once a close has served everything queued or run out of time.
  std::optional<QueueItem> Next(bool grouped_only) {
    std::unique_lock lock(mutex);
    if (!grouped_only) wake.wait(lock, [this] { return closing || !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    if (closing && steady_clock::now() >= close_deadline) return std::nullopt;
    if (grouped_only && !queue.front().grouped) return std::nullopt;
    QueueItem item = std::move(queue.front());
    queue.pop_front();
    if (!item.waited) --queued_posts;
    return item;
  }

  // Takes a job for running: false for one whose caller gave up on it, or whose context ended
  // while it was queued (that caller is answered now).
  static bool Admit(QueueItem& item) {
    if (!item.waited) return true;
    Pending& job = *item.waited;
    if (!job.Claim(Pending::kClaimedByStore)) return false;
    if (auto err = job.ctx.Err()) {
      job.job(nullptr, &*err);
      job.Finish();
      return false;
    }
    return true;
  }

  void Perform(QueueItem& item) {
    if (item.fire_and_forget) {
      try {
        item.fire_and_forget(db);
      } catch (...) {
        // A posted job has nobody to tell; it is dropped like any other failure of it.
      }
      return;
    }
    Pending& job = *item.waited;
    db.SetContext(&job.ctx);
    job.job(&db, nullptr);
    db.SetContext(nullptr);
  }

  static void Acknowledge(QueueItem& item) {
    if (item.waited) item.waited->Finish();
  }

  void RunAlone(QueueItem& item) {
    if (!Admit(item)) return;
    Perform(item);
    Acknowledge(item);
  }

  // Runs `first` and the grouped jobs queued behind it in one transaction, then answers them.
  void RunGroup(QueueItem first) {
    GatherStream(first);
    if (!db.Control("BEGIN")) return RunAlone(first);
    db.HoldReports();
    std::vector<QueueItem> group;
    bool intact = true;
    for (std::optional<QueueItem> item = std::move(first); item;) {
      if (Admit(*item)) {
        Perform(*item);
        group.push_back(std::move(*item));
        intact = db.InTransaction();
      }
      item = intact && group.size() < kMaxGroup ? Next(true) : std::nullopt;
    }
    const bool committed = intact && db.Control("COMMIT");
    if (!committed && db.InTransaction()) (void)db.Control("ROLLBACK");
    db.ReleaseReports(committed);
    for (auto& item : group) {
      // Nothing of the group was kept: each job runs again as if it had never been grouped.
      if (!committed) Perform(item);
      Acknowledge(item);
    }
  }

  // A round's checks end one after another, and each commit costs as much as a dozen rows: taken
  // as they come, most groups would hold a few saves. While saves come in a stream, a short wait
  // lets them gather. A save that comes alone goes at once; a queue that already fills a group
  // does not wait either, so the wait never slows a store that is behind.
  void GatherStream(const QueueItem& first) {
    if (!first.in_stream) return;
    {
      std::lock_guard lock(mutex);
      if (closing || queue.size() + 1 >= kMaxGroup) return;
    }
    std::this_thread::sleep_for(kGatherWindow);
  }

  static constexpr auto kGatherWindow = std::chrono::milliseconds(2);
  // Enough to spread a commit's cost thin; few enough that the first of a group is answered
  // soon and the write-ahead log stays small.
  static constexpr std::size_t kMaxGroup = 256;
  static constexpr std::size_t kMaxQueuedPosts = 10000;
  static constexpr std::size_t kFirstCompaction = 1024;

  steady_clock::time_point last_grouped_push;
  Db db;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable loop_ended;
  std::deque<QueueItem> queue;
  std::size_t queued_posts = 0;
  std::size_t dropped_posts = 0;
  std::size_t next_compaction = kFirstCompaction;
  bool closing = false;
  steady_clock::time_point close_deadline = steady_clock::time_point::max();
  bool closed = false;  // later jobs fail at once
  bool ended = false;   // the store thread is done
  std::thread thread;
};

Store::Store(sqlite3* connection) : impl_(std::make_unique<Impl>(connection)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

Store::~Store() { Close(std::chrono::hours(24)); }

void Store::Close(std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->closing) {
      impl_->closing = true;
      impl_->close_deadline = deadline;
      impl_->wake.notify_all();
    }
    // A statement still running at the deadline is interrupted; the loop then stops.
    if (!impl_->loop_ended.wait_until(lock, deadline, [&] { return impl_->ended; })) {
      impl_->db.Interrupt();
    }
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Store::Post(std::function<void(Db&)> job) { impl_->PushPosted(std::move(job)); }

void Store::Submit(const asio::any_io_executor& loop, runtime::Context ctx, RawJob job,
                   Commit commit, std::function<void()> done) {
  if (auto err = ctx.Err()) {
    job(nullptr, &*err);
    asio::post(loop, std::move(done));
    return;
  }
  auto pending =
      std::make_shared<LoopPending>(std::move(ctx), std::move(job), loop, std::move(done));
  pending->Watch();
  impl_->PushWaited(std::move(pending), commit);
}

runtime::Task<void> Store::Await(runtime::Context ctx, RawJob job, Commit commit) {
  const auto loop = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        Submit(loop, std::move(ctx), std::move(job), commit, [resume] { std::move (*resume)(); });
      },
      asio::use_awaitable);
}

void Store::Wait(const runtime::Context& ctx, RawJob job) {
  if (auto err = ctx.Err()) {
    job(nullptr, &*err);
    return;
  }
  auto pending = std::make_shared<SyncPending>(ctx, std::move(job));
  auto registration = ctx.OnCancel([weak = std::weak_ptr<SyncPending>(pending)](const Error&) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex);
      self->done.notify_all();
    }
  });
  impl_->PushWaited(pending, Commit::kOwn);

  std::unique_lock lock(pending->mutex);
  const auto deadline = ctx.Deadline();
  while (!pending->finished) {
    if (ctx.Done()) {
      if (pending->Claim(Pending::kGivenUp)) {
        lock.unlock();
        const Error err = ctx.Err().value_or(runtime::CanceledError());
        pending->job(nullptr, &err);
        return;
      }
      // Already running: its statement is being interrupted; wait for it to come back.
      pending->done.wait(lock, [&] { return pending->finished; });
      break;
    }
    if (deadline) {
      pending->done.wait_until(lock, *deadline);
    } else {
      pending->done.wait(lock);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// Why a database file that is not there could not be created, or empty when creating it works.
// SQLite tries a file that it cannot open for writing once more read-only, and of a missing file
// it then keeps only that second attempt's "No such file or directory", whatever stopped the
// first (a folder without write permission, say); creating the file the same way shows it.
std::string CreateFailure(const std::string& path) {
  const auto file_path = native::PathOf(path);
  std::error_code ec;
  if (std::filesystem::exists(file_path, ec) || ec) return {};
  std::FILE* file = native::OpenFile(file_path, native::FileAccess::kAppend, ec);
  if (file == nullptr) return native::ErrorText(ec);
  std::fclose(file);
  // It was not there a moment ago, so this attempt made it.
  std::filesystem::remove(file_path, ec);
  return {};
}

Error OpenError(const std::string& path, sqlite3* connection, int rc) {
  std::string text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
  if (connection != nullptr) {
    std::string cause = CreateFailure(path);
    if (const int sys = sqlite3_system_errno(connection); cause.empty() && sys != 0) {
      cause = native::ErrorText({sys, std::system_category()});
    }
    if (!cause.empty()) text += ": " + cause;
  }
  return Error(std::move(text));
}

// A database file that ends inside a page, with no write-ahead frames beside it to restore
// that page from. SQLite takes a file cut inside its first page for an empty database and
// builds a new schema beside it, so without this look the metrics waiting for upload would be
// gone without a word. A file that does not begin with a database header is left to SQLite,
// which refuses it itself.
std::optional<std::string> CutInsideAPage(const std::string& path) {
  const auto file_path = native::PathOf(path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file_path, ec);
  if (ec || size == 0) return std::nullopt;
  constexpr std::size_t kHeaderSize = 100;
  constexpr std::uint64_t kWalHeaderSize = 32;
  unsigned char header[kHeaderSize] = {};
  std::FILE* file = native::OpenFile(file_path, native::FileAccess::kRead, ec);
  if (file == nullptr) return std::nullopt;
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (got < sizeof header || std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  std::uint64_t page_size = (std::uint64_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::nullopt;
  }
  if (size % page_size == 0) return std::nullopt;
  const auto wal_size = std::filesystem::file_size(native::PathOf(path + "-wal"), ec);
  if (!ec && wal_size > kWalHeaderSize) return std::nullopt;
  return fmt::format(
      "database disk image is malformed: the file is {} bytes, not a whole "
      "number of its {}-byte pages",
      size, page_size);
}

// The connection tuning: each setting on its own, a failure logged and passed over so that
// SQLite's default stays in force for it.
void Tune(Db& db) {
  static constexpr std::pair<const char*, const char*> kPragmas[] = {
      {"PRAGMA journal_mode=WAL;", "failed to set SQLite journal_mode: {}"},
      {"PRAGMA synchronous=NORMAL;", "failed to set SQLite synchronous mode: {}"},
      {"PRAGMA busy_timeout=5000;", "failed to set SQLite busy timeout: {}"},
      {"PRAGMA temp_store=MEMORY;", "failed to set SQLite temp_store: {}"},
      // The write-ahead log keeps the size of its largest transaction since the last checkpoint
      // unless told otherwise; after a burst it shrinks back to this at the next checkpoint.
      {"PRAGMA journal_size_limit=16777216;", "failed to set SQLite journal size limit: {}"},
  };
  for (const auto& [sql, message] : kPragmas) {
    if (auto done = db.Exec(sql); !done) {
      NB_LOG(fmt::runtime(message), done.error().message());
    }
  }
}

}  // namespace

Result<std::shared_ptr<Store>> TryOpenDatabase(const std::string& path) {
  // Refused like any other damaged file, and left as it is for whoever can still recover it.
  if (auto cut = CutInsideAPage(path)) return Fail(Wrap("DB migration failed", Error(*cut)));
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = OpenError(path, raw, rc);
    sqlite3_close_v2(raw);
    return Fail(Wrap("failed to connect DB", std::move(err)));
  }

  std::shared_ptr<Store> store;
  try {
    store = std::make_shared<Store>(raw);
  } catch (const std::exception& e) {
    // The store's connection wrapper has closed the handle already.
    return Fail(Wrap("failed to get sql DB", Error(e.what())));
  }

  const auto background = runtime::Context::Background();
  auto version = store->RunSync<std::string>(background, [](Db& db) -> Result<std::string> {
    auto row = db.QueryFirst("SELECT sqlite_version()");
    if (!row) return Fail(row.error());
    const auto* text = std::get_if<std::string>(&row->front());
    return text != nullptr ? *text : std::string();
  });
  if (!version) return Fail(Wrap("failed to connect DB", version.error()));

  auto migrated = store->RunSync<void>(background, [](Db& db) -> Result<void> {
    Tune(db);
    return Migrate(db);
  });
  if (!migrated) return Fail(Wrap("DB migration failed", migrated.error()));

  NB_LOG("Database opened: {}", path);
  return store;
}

std::shared_ptr<Store> OpenDatabase(const std::string& path) {
  auto store = TryOpenDatabase(path);
  if (!store) NB_FATAL("{}", store.error().message());
  return *store;
}

}  // namespace nimbora::engine
