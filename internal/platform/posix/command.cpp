/*
 * Runs a child program and collects what it prints. RunCommand makes two pipes, spawns the child
 * with their write ends as its standard output and error, drops its own copies of those ends, lets
 * Drain read until both pipes close, and then reaps the child. The order matters: a write end kept
 * open here would keep Drain from ever seeing the end, and waiting first could hang on a child
 * blocked by a full pipe.
 */
#include "internal/platform/posix/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace nimbora::platform::posix {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Owns one descriptor, with -1 for none; a move leaves -1 behind, so the same descriptor is not
// closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // Close-on-exec, so no other program inherits our ends; dup2 into the child clears it there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes to their end; reading only one could leave the child blocked on the other.
void Drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  char buf[4096];
  // A finished stream has descriptor -1, which poll passes over with revents 0, so the other can
  // still be read.
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too, because output may still be waiting in the pipe
      // before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("run command: no program given");
  auto out_pipe = MakePipe();
  if (!out_pipe) return Fail(out_pipe.error());
  auto err_pipe = MakePipe();
  if (!err_pipe) return Fail(err_pipe.error());

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);

  // The array has to end in a null pointer; its entries point into argv, which outlives the spawn.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawn_err != 0) {
    return Fail(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(spawn_err)));
  }
  out_pipe->write.reset();
  err_pipe->write.reset();

  CommandResult result;
  Drain(out_pipe->read, err_pipe->read, result.out, result.err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait for {}: {}", argv[0], ErrnoText(errno)));
  }
  if (WIFSIGNALED(status)) {
    return Fail(fmt::format("{}: signal: {}", argv[0], WTERMSIG(status)));
  }
  // WEXITSTATUS has a meaning only after a normal exit, hence the signal check before it.
  result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace nimbora::platform::posix
