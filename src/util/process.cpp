/*
 * Starts child processes with posix_spawn, with stdin always read from /dev/null. run_and_wait
 * waits for the child to finish, optionally with a time limit; start_program and start_shell leave
 * each child to a detached reaper thread. The time-limited wait alternates a non-blocking waitpid
 * with ChildWaiter sleeps until the child exits or the deadline passes, then kills it with SIGKILL
 * and reaps it.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

// Passed to the spawn calls so that children inherit this process's environment.
extern char** environ;

namespace hk::util {

namespace {

// Each call detaches one thread that blocks in waitpid until that child exits, retrying only after
// EINTR.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Sleeps until `pid` ends or `wait` has passed. A pidfd wakes us the moment
// the child exits; without one (kernels before 5.3) we look every 20 ms.
class ChildWaiter {
  public:
    // pidfd_open returns -1 on failure, for example on a kernel without it, which makes wait use
    // the 20 ms polling fallback.
    explicit ChildWaiter(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ChildWaiter() {
        if (fd_ >= 0) ::close(fd_);
    }
    ChildWaiter(const ChildWaiter&) = delete;
    ChildWaiter& operator=(const ChildWaiter&) = delete;

    // The poll result is ignored; the caller re-checks waitpid after every wake-up. A single poll
    // lasts at most 60 s.
    void wait(std::chrono::steady_clock::duration wait) const {
        using namespace std::chrono;
        if (fd_ < 0) {
            std::this_thread::sleep_for(std::min<steady_clock::duration>(wait, milliseconds(20)));
            return;
        }
        // Rounded up, so that a wait never ends just short of the deadline.
        auto ms = duration_cast<milliseconds>(wait + milliseconds(1)).count();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    }

  private:
    int fd_;
};

}  // namespace

// An empty argv, or a spawn error code from posix_spawnp, returns -1.
int run_and_wait(const std::vector<std::string>& argv, bool quiet, double limit_seconds) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // The strings stay owned by argv; the const_cast only fits posix_spawn's char* array type.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (limit_seconds > 0) {
        // The limit is converted from fractional seconds, so 2.5 gives a deadline 2500 ms from
        // now.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(limit_seconds));
        const ChildWaiter waiter(pid);
        for (;;) {
            // With WNOHANG, waitpid returns 0 while the child is still running.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (done < 0 && errno != EINTR) return -1;
            // The deadline is checked only after waitpid, so a child that exits right at the limit
            // still reports its own status.
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                // Reaping after the kill leaves no zombie; the child's status is discarded in
                // favour of kTimedOut.
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return kTimedOut;
            }
            waiter.wait(deadline - std::chrono::steady_clock::now());
        }
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Uses posix_spawn with the absolute /bin/sh path, so PATH is not searched. The whole command is
// the single argument of -c, and stdout and stderr are shared with this process.
int start_shell(const std::string& command) {
    const char* args[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    reap_in_background(pid);
    return pid;
}

// Like run_and_wait's spawn step, but the pid is returned at once and reaping is left to a
// background thread.
int start_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    reap_in_background(pid);
    return pid;
}

}  // namespace hk::util
