/*
 * Spawns a child with posix_spawnp, collects its two output streams through pipes and reaps it,
 * all against one deadline fixed at the start. run_captured prepares the pipes and spawn
 * attributes and drops its own write ends once the spawn call returns. drain then reads to end of
 * file, and wait_until polls for the exit. When either gives up, the process group is killed and
 * the child reaped before the error is returned.
 */
#include "common/src/numa/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/src/fd/unique_fd.h"

extern char** environ;

namespace nimbra::common::numa {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

TextResult<Pipe> make_pipe() {
  int fds[2];
  // The dup2 copies made for the child do not inherit close-on-exec, so its stdout and stderr stay
  // open while the originals vanish at exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's C objects, destroyed by scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same C objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int remaining_ms(SteadyClock::time_point deadline) {
  // Rounding up keeps 0.3 ms at 1 instead of 0, which drain takes as an expired deadline. The
  // clamp limits one poll to 60 s; longer deadlines are met by looping.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Reads both pipes until both reach end of file or the deadline passes.
// Returns false on the deadline.
bool drain(UniqueFd& out_fd, UniqueFd& err_fd, ProcessOutput& output,
           SteadyClock::time_point deadline) {
  char buf[8192];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    // poll skips entries with a negative descriptor, so a stream that has ended drops out while
    // the other is still read.
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) return false;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Events other than POLLIN count too: a hang-up without data must reach read, whose 0 closes
      // the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out_fd : err_fd;
      std::string& sink = i == 0 ? output.stdout_bytes : output.stderr_bytes;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // Bytes past the cap are read but dropped, so the child does not block on a full pipe.
        // With 1048000 bytes held, room is 576, and a read of 8192 appends 576.
        const std::size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, sink.size());
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return true;
}

// Waits for the child to exit until the deadline. Returns false on the deadline.
bool wait_until(pid_t pid, int& status, SteadyClock::time_point deadline) {
  // The sleep doubles from 200 us up to 10 ms: a quick exit is noticed soon, and a long wait costs
  // little CPU.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more; treat as gone
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

}  // namespace

TextResult<ProcessOutput> run_captured(const std::string& program,
                                       std::span<const std::string> args,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  NIMBRA_ASSIGN_OR_RETURN(Pipe out, make_pipe());
  NIMBRA_ASSIGN_OR_RETURN(Pipe err, make_pipe());

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write_end.get(), STDERR_FILENO);
  // Ignored signals and the signal mask survive exec, so both are reset whatever the calling
  // thread has set.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // While the parent holds a write end, drain can never see end of file.
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) return std::unexpected(os_error_text(rc));

  ProcessOutput output;
  int status = 0;
  // Draining comes first because a child blocked on a full pipe cannot exit. A descendant that
  // keeps a write end open holds drain here until the deadline, even after the child itself has
  // ended.
  const bool finished =
      drain(out.read_end, err.read_end, output, deadline) && wait_until(pid, status, deadline);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(
        fmt::format("did not exit within {} ms and was killed", timeout.count()));
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
    output.success = output.exit_code == 0;
  } else if (WIFSIGNALED(status)) {
    output.term_signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace nimbra::common::numa
