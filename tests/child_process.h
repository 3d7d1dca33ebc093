// A program of this build run as a child process, with its standard output
// and error captured, and a bound on how long it may take: a child still
// running then is killed by its own pid and the run counts as timed out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace orvane_test {

struct ChildResult {
    int exit_code = -1;  // -1 when killed by a signal or never started
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

// A child left running while the test talks to it: its output is read as it
// comes (so it never blocks on a full pipe while the test waits for it), and
// it is stopped by its own pid.
class RunningChild {
public:
    enum class Output { Capture, Discard };

    explicit RunningChild(const std::vector<std::string>& argv, Output output = Output::Capture)
    {
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output == Output::Capture && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {out[1], err[1]})
            if (fd >= 0) close(fd);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~RunningChild()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return result_.out; }

    // Reads until standard output holds `text` or the time is up; true if it
    // does.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (result_.out.find(text) == std::string::npos)
            if (!ReadSome(deadline)) return false;
        return true;
    }

    // Reads both streams to their end and reaps the child, killing it if it
    // is still running when the time is up.
    ChildResult Finish(std::chrono::milliseconds limit)
    {
        if (pid_ <= 0) return result_;
        const auto deadline = Clock::now() + limit;
        while ((fds_[0] >= 0 || fds_[1] >= 0) && ReadSome(deadline)) {
        }
        // The child may still run after closing its streams, or with none
        // captured.
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                result_.timed_out = true;
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        reaped_ = true;
        if (!result_.timed_out && WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
        return result_;
    }

private:
    using Clock = std::chrono::steady_clock;

    // One read from whichever stream has data; false when both are done or
    // the deadline has passed.
    bool ReadSome(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (fds_[0] < 0 && fds_[1] < 0)) return false;
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds_[i], buf, sizeof buf);
            if (n <= 0) {
                close(fds_[i]);
                fds_[i] = -1;
            } else {
                (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    bool reaped_ = false;
    ChildResult result_;
};

// Runs a child to its end.
inline ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    return RunningChild(argv).Finish(limit);
}

}  // namespace orvane_test
