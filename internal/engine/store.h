#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/engine/records.h"
#include "internal/runtime/context.h"
#include "internal/runtime/loop.h"
#include "internal/shared/error.h"

namespace nimbora::engine {

// A value bound to a statement parameter or read from a column.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;

// The one SQLite connection. Every value reaches SQL as a bound parameter. Failed statements
// and statements slower than 200 ms are reported on standard output with SQL, time and rows.
// Only the store thread touches it.
class Db {
 public:
  virtual ~Db() = default;
  // Runs one statement in its own transaction; gives the number of rows changed.
  virtual Result<std::int64_t> Exec(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
  virtual Result<std::vector<SqlRow>> Query(std::string_view sql,
                                            const std::vector<SqlValue>& params = {}) = 0;
};

// The store handle: the connection lives on its own thread, and jobs queue for it in order.
class Store {
 public:
  virtual ~Store() = default;

  // Runs job on the store thread and resumes the caller on its own executor with the result.
  // A job whose context ended while it waited in the queue is not run (the context's error is
  // returned); a statement still running when the context ends is interrupted.
  template <typename T>
  runtime::Task<Result<T>> Run(const runtime::Context& ctx, std::function<Result<T>(Db&)> job);

  // The same, blocking the calling thread (start-up and tests; never on the event loop).
  template <typename T>
  Result<T> RunSync(const runtime::Context& ctx, std::function<Result<T>(Db&)> job);

  // Queues job without waiting for it (the event log). Jobs run in the order posted.
  virtual void Post(std::function<void(Db&)> job) = 0;

 protected:
  // Runs job on the store thread under ctx, then calls done with the job's outcome (on the
  // store thread).
  virtual void Submit(const runtime::Context& ctx, std::function<void(Db*)> job) = 0;
};

}  // namespace nimbora::engine
