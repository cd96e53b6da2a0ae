/*
 * Appends log data to one active file and, before a write would take it past its limit, renames it
 * to a backup stamped with the UTC time and opens a fresh one. Write opens the file on first use
 * and holds mu_ throughout, which also covers opening, rotating and the running size. Opening and
 * rotating post requests to one background thread, which finds backups by parsing file names, then
 * deletes or compresses them. That thread does not take mu_, so slow compression holds up no log
 * line; where both locks are held, mu_ comes first.
 */
#include "internal/shared/rotating_writer.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/native/native.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kGzSuffix = ".gz";

std::string OsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", op, path, native::ErrorText(ec));
}

// Drops the result of fclose, so code that must know its data was written has to flush first, as
// GzipFile does.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Call it straight after the failing stdio call, before anything else can change errno.
std::error_code LastErrno() { return {errno, std::generic_category()}; }

std::string FormatBackupTime(Clock::time_point t) {
  using namespace std::chrono;
  // Floor rounds towards the past even for times before 1970, where a cast would round up, so the
  // time of day taken below is not negative.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<Clock::time_point> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  // Only the exact shape written by FormatBackupTime counts.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  // The shape check above has proved that these positions hold digits. In
  // "2026-07-25T12-03-07.120" the month is num(5, 2) = 7 and the milliseconds are num(20, 3) =
  // 120.
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                           day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  // The shape alone lets through month 13 or 29 February 2025, which ymd.ok() refuses; the other
  // limits refuse hour 24 or second 60.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return Clock::time_point(duration_cast<Clock::duration>(sys_days(ymd).time_since_epoch() +
                                                          hours(h) + minutes(m) + seconds(s) +
                                                          milliseconds(num(20, 3))));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// BackupTime has to read back what this writes, so a change to the name's shape must be made in
// both, or clean-up no longer finds the backups.
std::string BackupName(const std::string& filename, Clock::time_point t) {
  const fs::path path = native::PathOf(filename);
  const std::string name =
      native::TextOf(path.stem()) + "-" + FormatBackupTime(t) + native::TextOf(path.extension());
  return native::TextOf(path.parent_path() / native::PathOf(name));
}

// Strips the name from both ends until the timestamp is left:
// "agent-2026-07-25T12-03-07.120.log.gz" loses "agent-", then ".gz", then ".log". One ".gz" at
// most is removed, so a name ending in ".gz.gz" fails the extension test.
std::optional<Clock::time_point> BackupTime(std::string_view name, std::string_view stem,
                                            std::string_view ext) {
  // The size is tested first, which keeps name[stem.size()] in range.
  if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem ||
      name[stem.size()] != '-') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(stem.size() + 1);
  if (EndsWith(rest, kGzSuffix)) rest.remove_suffix(kGzSuffix.size());
  if (!EndsWith(rest, ext)) return std::nullopt;
  rest.remove_suffix(ext.size());
  return ParseBackupTime(rest);
}

// A failure part-way leaves a partial dst for the caller to remove, as cleanupPass does. The
// source is opened first, so a missing one leaves dst untouched.
Result<void> GzipFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  const FilePtr in(native::OpenFile(native::PathOf(src), native::FileAccess::kRead, ec));
  if (!in) return Fail(OsError("open", src, ec));
  const FilePtr out(native::OpenFile(native::PathOf(dst), native::FileAccess::kReplace, ec));
  if (!out) return Fail(OsError("open", dst, ec));
  z_stream z{};
  // 16 more window bits ask zlib for the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(fmt::format("gzip {}: out of memory", dst));
  }
  // Frees zlib's state on every return below. The deleter is deflateEnd, not delete, because z
  // lives on the stack.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end_stream(&z, &deflateEnd);
  std::vector<unsigned char> input(64 * 1024), output(64 * 1024);
  for (int flush = Z_NO_FLUSH; flush != Z_FINISH;) {
    const std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
    if (n < input.size() && std::ferror(in.get()) != 0)
      return Fail(OsError("read", src, LastErrno()));
    // A short read marks the end. A source of exactly 65536 bytes fills the first read, so a
    // second one returns 0 and finishes the stream with no input.
    flush = n < input.size() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may have more to give, so it is called again
    // until it leaves room.
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      deflate(&z, flush);
      const std::size_t produced = output.size() - z.avail_out;
      if (std::fwrite(output.data(), 1, produced, out.get()) != produced) {
        return Fail(OsError("write", dst, LastErrno()));
      }
    } while (z.avail_out == 0);
  }
  // Brings out a write error still hidden in the stdio buffer; the closer would swallow it, and
  // the caller would then delete the source.
  if (std::fflush(out.get()) != 0) return Fail(OsError("write", dst, LastErrno()));
  return {};
}

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {}

// A pass already running is finished before join returns, while one that is only pending is
// dropped. The flag is set under the lock so that the thread cannot miss it between testing its
// condition and going to sleep.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

Result<std::size_t> RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<std::int64_t>(data.size());
  // Refused before anything is opened or rotated, since even an empty file could not hold it.
  if (len > options_.max_size) {
    return Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, options_.max_size));
  }
  if (!file_) {
    if (auto opened = openExistingOrNew(data.size()); !opened) return Fail(opened.error());
  }
  // Exactly full is allowed: with a limit of 100, 60 + 40 bytes stay together and one more byte
  // rotates. Within a second of a failed rotation the second condition is false and the data goes
  // past the limit.
  if (size_ + len > options_.max_size && RotationDue()) {
    if (auto rotated = rotate(); !rotated) return Fail(rotated.error());
  }
  // The stream is unbuffered, so this is one write to the file and the count is what landed.
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_.get());
  // Added before the check, so the bytes of a short write count towards the size as well.
  size_ += static_cast<std::int64_t>(n);
  if (n != data.size()) return Fail(OsError("write", options_.filename, LastErrno()));
  return n;
}

Result<void> RotatingWriter::openExistingOrNew(std::size_t write_len) {
  // Lets a new process deal with backups left by an earlier one, without waiting for its own first
  // rotation.
  requestCleanup();
  std::error_code ec;
  const fs::path path = native::PathOf(options_.filename);
  const fs::file_status status = fs::status(path, ec);
  // Tested before the error code, because a missing file may set that code too and is no failure
  // here.
  if (status.type() == fs::file_type::not_found) return openNew();
  std::uintmax_t size = 0;
  if (!ec) size = fs::file_size(path, ec);
  if (ec) {
    return Fail(
        fmt::format("error getting log file info: {}", OsError("stat", options_.filename, ec)));
  }
  // Stricter than the test in Write: a file found on disk is rotated even when the write would
  // exactly fill it, so 700 + 300 against 1000 rotates and 699 + 300 does not.
  if (static_cast<std::int64_t>(size) + static_cast<std::int64_t>(write_len) >= options_.max_size) {
    return rotate();
  }
  std::FILE* f = native::OpenFile(path, native::FileAccess::kAppend, ec);
  // A file we cannot append to is moved aside rather than given up on.
  if (f == nullptr) return openNew();
  std::setvbuf(f, nullptr, _IONBF, 0);
  file_.reset(f);
  size_ = static_cast<std::int64_t>(size);
  return {};
}

// Leaves file_ alone until the new stream is open, so after a failure rotate can carry on with the
// old one.
Result<void> RotatingWriter::openNew() {
  const fs::path path = native::PathOf(options_.filename);
  std::error_code ec;
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return Fail(fmt::format("can't make directories for new logfile: {}",
                              OsError("mkdir", native::TextOf(dir), ec)));
    }
  }
  if (fs::exists(path, ec)) {
    const std::string backup = BackupName(options_.filename, now());
    fs::rename(path, native::PathOf(backup), ec);
    if (ec) {
      return Fail(fmt::format("can't rename log file: {}",
                              OsError("rename", options_.filename + " " + backup, ec)));
    }
  }
  // Appending, like every other opening of the file: the verbs' processes (and a refused second
  // agent) write their lines into the same file, and a write at a position of our own would
  // overwrite theirs.
  std::FILE* f = native::OpenFile(path, native::FileAccess::kAppend, ec);
  if (f == nullptr) {
    return Fail(fmt::format("can't open new logfile: {}", OsError("open", options_.filename, ec)));
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  // Closes the previous stream, if there was one, now that its successor is open.
  file_.reset(f);
  size_ = 0;
  return {};
}

// The active file stays in use until its successor is open. When a step fails (a reader on
// Windows holding the file without delete sharing, a backup name taken), the line goes on into
// the active file and the rotation is tried again a second later: no line is lost to it.
Result<void> RotatingWriter::rotate() {
  auto opened = openNew();
  if (opened) {
    failed_rotation_at_.reset();
    requestCleanup();
    return {};
  }
  failed_rotation_at_ = now();
  // The stream in use was not replaced, so Write can go on with it. Below, no stream was open yet,
  // and the existing file is opened for appending instead.
  if (file_) return {};
  const fs::path path = native::PathOf(options_.filename);
  std::error_code ec;
  std::FILE* f = native::OpenFile(path, native::FileAccess::kAppend, ec);
  // Reports why the rotation failed rather than why this second attempt to open did.
  if (f == nullptr) return opened;
  std::setvbuf(f, nullptr, _IONBF, 0);
  file_.reset(f);
  const auto size = fs::file_size(path, ec);
  size_ = ec ? size_ : static_cast<std::int64_t>(size);
  return {};
}

// Limits retries to one a second after a failure: 0.4 s later gives false, 1 s later true. A
// negative interval means the clock was set back; without that case, retries would stop until it
// caught up.
bool RotatingWriter::RotationDue() const {
  if (!failed_rotation_at_) return true;
  const auto since = now() - *failed_rotation_at_;
  return since >= std::chrono::seconds(1) || since < Clock::duration::zero();
}

// Called by writing threads and by the clean-up thread with no common lock, so a supplied time
// source must bear concurrent calls.
Clock::time_point RotatingWriter::now() const {
  return options_.now ? options_.now() : Clock::now();
}

void RotatingWriter::requestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  if (stopping_ || cleanup_pending_) return;
  // The new thread blocks on cleanup_mu_ until this function returns. If starting it throws,
  // cleanup_pending_ is still false and a later request can try again.
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { cleanupLoop(); });
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [&] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::cleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [&] { return stopping_ || cleanup_pending_; });
    if (stopping_) return;
    // Cleared before the pass, so a request that arrives while it runs is kept and brings another
    // pass. Both flags change under one lock, which leaves WaitForCleanup no moment where neither
    // is set.
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    try {
      cleanupPass();
    } catch (...) {
      // A pass reports nothing; the next request simply tries again.
    }
    // Reached after an exception too; otherwise cleanup_running_ would stay true and
    // WaitForCleanup would never return.
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::cleanupPass() {
  const fs::path active = native::PathOf(options_.filename);
  const fs::path dir = active.parent_path().empty() ? fs::path(".") : active.parent_path();
  const std::string stem = native::TextOf(active.stem());
  const std::string ext = native::TextOf(active.extension());

  struct Backup {
    fs::path path;
    std::string name;
    Clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A folder may bear a backup's name; it is neither counted nor removed.
    if (it->is_directory(type_ec)) continue;
    std::string name = native::TextOf(it->path().filename());
    if (auto time = BackupTime(name, stem, ext)) {
      backups.push_back({it->path(), std::move(name), *time});
    }
  }
  // A listing that broke off is not acted on; the backups wait for the next request.
  if (ec) return;
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // A backup and its compressed twin are one backup as far as the count goes.
  std::vector<Backup> kept;
  std::vector<fs::path> doomed;
  std::set<std::string> distinct;
  // Runs from newest to oldest, so the names beyond the limit are the oldest. With a limit of 5,
  // the sixth distinct name is doomed, while a twin adds no name and shares its partner's fate. A
  // limit of 0 or less turns this rule off.
  for (auto& backup : backups) {
    std::string key = backup.name;
    if (EndsWith(key, kGzSuffix)) key.resize(key.size() - kGzSuffix.size());
    distinct.insert(std::move(key));
    if (options_.max_backups > 0 &&
        distinct.size() > static_cast<std::size_t>(options_.max_backups)) {
      doomed.push_back(backup.path);
    } else {
      kept.push_back(std::move(backup));
    }
  }
  // Applies on top of the count, so even a lone backup goes once it is too old. Zero or less turns
  // the age limit off.
  if (options_.max_age > Clock::duration::zero()) {
    const Clock::time_point cutoff = now() - options_.max_age;
    std::erase_if(kept, [&](const Backup& b) {
      if (b.time >= cutoff) return false;
      doomed.push_back(b.path);
      return true;
    });
  }
  for (const auto& path : doomed) fs::remove(path, ec);

  for (const auto& backup : kept) {
    if (EndsWith(backup.name, kGzSuffix)) continue;
    const std::string src = native::TextOf(backup.path);
    const std::string dst = src + std::string(kGzSuffix);
    const auto compressed = options_.compress ? options_.compress(src, dst) : GzipFile(src, dst);
    // Exactly one of the two goes: the plain file once its compressed form is complete, or else
    // the partial output, which leaves the plain file for a later pass.
    fs::remove(compressed ? backup.path : native::PathOf(dst), ec);
  }
}

}  // namespace nimbora::shared
