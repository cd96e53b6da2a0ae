/*
 * Keeps a second agent out with an exclusive flock on agent.lock, whose text is the holder's
 * process id. LockInstance tries the lock without waiting; on success it writes the id and hands
 * the descriptor to a FileLock, and on refusal Holder reads the id for the message. The file stays
 * after release, since the lock and not the file marks a running agent.
 */
#include "internal/platform/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace nimbora::platform {
namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

// Empty when the read fails or the holder has not written its id yet; the message then names no
// process.
std::string Holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / "agent.lock").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the pread and close that follow may change errno.
    const int err = errno;
    const std::string holder = err == EWOULDBLOCK ? Holder(fd) : std::string();
    ::close(fd);
    if (err != EWOULDBLOCK) return Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
    return Fail(fmt::format("Another Nimbora Agent{} is already running on {}",
                            holder.empty() ? "" : " (process " + holder + ")", data_dir));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without the truncation, "99" written over "12345" would leave the old tail behind it.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the name in the refusal of a second agent is missing.
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<FileLock>(fd));
}

}  // namespace nimbora::platform
