#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/engine/store/records.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbora::engine {

// A value bound to a statement parameter or read from a column.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// The one SQLite connection. Every value reaches SQL as a bound parameter. Failed statements
// (a lookup that finds no row included) and statements slower than 200 ms are reported on
// standard output with their SQL, duration and rows. Only the store thread touches it.
class Db {
 public:
  explicit Db(sqlite3* connection);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement (its own transaction); gives the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql,
                                          const std::vector<SqlValue>& params = {});
  [[nodiscard]] Result<std::vector<SqlRow>> Query(std::string_view sql,
                                                  const std::vector<SqlValue>& params = {});
  // The first row of the result; an error of kind kNotFound, "record not found", when empty.
  [[nodiscard]] Result<SqlRow> QueryFirst(std::string_view sql,
                                          const std::vector<SqlValue>& params = {});

  // Finalizes the statements and closes the connection; later statements fail. Store thread.
  void Close();
  // Stops the statement now running, from any thread, while the connection is open.
  void Interrupt();

  // The context of the job now running: a statement stops when it ends. Null for none.
  void SetContext(const runtime::Context* ctx) { ctx_ = ctx; }
  // True while a statement runs under a context that has ended (polled by SQLite).
  bool ShouldInterrupt() const { return ctx_ != nullptr && ctx_->Done(); }

 private:
  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

  // Runs a statement, collecting up to max_rows result rows into rows (if given); gives the
  // rows changed (writes) or read (queries). Reports failed and slow statements.
  Result<std::int64_t> Step(std::string_view sql, const std::vector<SqlValue>& params,
                            std::vector<SqlRow>* rows, std::size_t max_rows);
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Error StatementError(int code) const;
  void ReportStatement(std::string_view sql, std::chrono::steady_clock::duration took,
                       std::int64_t rows, const Error* err);

  // For the store thread between jobs, when it commits a group of them in one transaction.
  friend class Store;
  // Runs BEGIN, COMMIT or ROLLBACK, unreported: a failure there is the group's, not a job's.
  [[nodiscard]] bool Control(std::string_view sql);
  // False once SQLite rolled the open transaction back by itself (a full disk, an interrupt).
  bool InTransaction() const;
  // A group's reports are kept until it is known whether its jobs run once more on their own;
  // then printed, or dropped for the reports of that second run.
  void HoldReports();
  void ReleaseReports(bool print);

  sqlite3* connection_;
  const runtime::Context* ctx_ = nullptr;
  std::unordered_map<std::string, StmtPtr> statements_;
  std::optional<std::string> held_reports_;  // none: reports are printed at once
};

// The store handle: the connection lives on its own thread, and jobs queue for it in order,
// so every statement of every task runs one after another.
// A unit of store work. Build it as a named local before awaiting Run: g++ 12 destroys a
// temporary std::function made inside a co_await expression twice when its lambda captures an
// object with a destructor.
template <typename T>
using StoreJob = std::function<Result<T>(Db&)>;

class Store {
 public:
  // Takes over an open connection and starts the store thread (which may throw
  // std::system_error when no thread can be started).
  explicit Store(sqlite3* connection);
  // Closes the store without a time limit, unless it was closed already.
  ~Store();

  // Runs what is queued, and what is queued meanwhile, for at most `limit`; a statement still
  // running then is interrupted and the jobs left are not run (their callers get "store
  // closed"). A group under way at the limit takes no further job; the jobs it ran are committed
  // and answered first (when the interrupt cost the group its transaction, after running once
  // more on their own). Then the connection is closed, which checkpoints the write-ahead log
  // into the database. Jobs that come later fail at once. Blocks the calling thread until done.
  void Close(std::chrono::milliseconds limit);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // How a job's writes are committed.
  enum class Commit {
    // Each statement in its own transaction, with no other job's statements beside it: reads
    // see only what is committed, and long or many-row work stays out of other jobs' commits.
    kOwn,
    // In one transaction with the other grouped jobs (saves and posted jobs) queued behind it.
    // While such jobs come in a stream (each within a couple of milliseconds of the one before),
    // the store thread first waits that long so that one commit carries many of them; a job
    // that comes alone never waits. Each is answered
    // only once that transaction is committed. A failing statement fails only its own job; if
    // SQLite gives up the whole transaction (a full disk, an interrupt) or cannot commit it,
    // every job of the group runs once more on its own, so a grouped job must be a short write
    // that may run twice.
    kGrouped,
  };

  // Runs job on the store thread and resumes the caller on its own executor with the result.
  // The time a job waits in the queue counts against its context: once the context ends, the
  // caller gets the context's error at once and the job is never run. A statement still running
  // when the context ends is interrupted with the context's error.
  template <typename T>
  runtime::Task<Result<T>> Run(runtime::Context ctx, std::function<Result<T>(Db&)> job,
                               Commit commit = Commit::kOwn);

  // The same for a lean task (runtime::LeanTask), which awaits it without a coroutine frame of
  // its own: the call is the awaiter, and waits in the task's frame.
  template <typename T>
  class LeanCall;
  template <typename T>
  LeanCall<T> LeanRun(runtime::Context ctx, std::function<Result<T>(Db&)> job,
                      Commit commit = Commit::kOwn);

  // The same, blocking the calling thread (start-up and tests; never on the event loop).
  template <typename T>
  Result<T> RunSync(const runtime::Context& ctx, std::function<Result<T>(Db&)> job);

  // Queues job without waiting for it, bound to no context (the event log), committed as a
  // grouped job (see Commit::kGrouped). Jobs run in the order they were posted; nothing of their
  // outcome comes back. While 10,000 such jobs wait,
  // further ones are dropped; the count of dropped jobs is written to the text log once the
  // queue takes jobs again.
  void Post(std::function<void(Db&)> job);

  // A type-erased job: called on the store thread with the connection, or, when its context
  // ended before it could run, with null and the context's error (possibly on the caller's
  // thread).
  using RawJob = std::function<void(Db*, const Error*)>;

 private:
  struct Impl;
  // Queues job; done is called on loop's thread once the job has run or been given up.
  void Submit(const asio::any_io_executor& loop, runtime::Context ctx, RawJob job, Commit commit,
              std::function<void()> done);
  runtime::Task<void> Await(runtime::Context ctx, RawJob job, Commit commit);
  void Wait(const runtime::Context& ctx, RawJob job);

  std::unique_ptr<Impl> impl_;
};

// Opens (creating it if need be) and migrates the database at path, as OpenDatabase does, but
// hands failures back instead of ending the process. Their texts are the lines to log:
// "failed to connect DB: ...", "failed to get sql DB: ...", "DB migration failed: ...".
[[nodiscard]] Result<std::shared_ptr<Store>> TryOpenDatabase(const std::string& path);

// Start-up: the store handle for the life of the process, or the failure line and exit 1.
std::shared_ptr<Store> OpenDatabase(const std::string& path);

namespace detail {

template <typename T>
Store::RawJob Capture(std::optional<Result<T>>& out, std::function<Result<T>(Db&)>& job) {
  return [&out, &job](Db* db, const Error* err) {
    if (db == nullptr) {
      out.emplace(tl::unexpected<Error>(*err));
      return;
    }
    try {
      out.emplace(job(*db));
    } catch (const std::exception& e) {
      out.emplace(tl::unexpected<Error>(Error(e.what())));
    }
  };
}

}  // namespace detail

template <typename T>
runtime::Task<Result<T>> Store::Run(runtime::Context ctx, std::function<Result<T>(Db&)> job,
                                    Commit commit) {
  // Both live in this frame, which stays suspended until the job has run or been given up.
  std::optional<Result<T>> out;
  co_await Await(std::move(ctx), detail::Capture(out, job), commit);
  co_return std::move(*out);
}

template <typename T>
class Store::LeanCall {
 public:
  LeanCall(Store& store, runtime::Context ctx, std::function<Result<T>(Db&)> job, Commit commit)
      : store_(store), ctx_(std::move(ctx)), job_(std::move(job)), commit_(commit) {}

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  void await_suspend(std::coroutine_handle<Promise> caller) {
    store_.Submit(*caller.promise().executor, std::move(ctx_), detail::Capture(out_, job_), commit_,
                  [caller] { caller.resume(); });
  }
  // The answer stays here: an awaiting frame may read it without a copy of its own.
  Result<T>& await_resume() { return *out_; }

 private:
  Store& store_;
  runtime::Context ctx_;
  std::function<Result<T>(Db&)> job_;
  Commit commit_;
  std::optional<Result<T>> out_;
};

template <typename T>
Store::LeanCall<T> Store::LeanRun(runtime::Context ctx, std::function<Result<T>(Db&)> job,
                                  Commit commit) {
  return LeanCall<T>(*this, std::move(ctx), std::move(job), commit);
}

template <typename T>
Result<T> Store::RunSync(const runtime::Context& ctx, std::function<Result<T>(Db&)> job) {
  std::optional<Result<T>> out;
  Wait(ctx, detail::Capture(out, job));
  return std::move(*out);
}

}  // namespace nimbora::engine
