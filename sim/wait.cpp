// The serving thread's waits: for the line, for a deadline, for a write to
// drain; every one of them ends when Stop is called.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>

#include "sim/serving.h"

namespace kelvra_sim {

bool Simulator::Impl::WaitAll(std::vector<pollfd>& fds, Nanos deadline)
{
    fds[0] = pollfd{run.wake_fd, POLLIN, 0};
    for (auto& p : fds) p.revents = 0;
    timespec ts{}, *tsp = nullptr;
    if (deadline != kNever) {
        ts = ToTimespec(std::max<Nanos>(deadline - Now(), 0));
        tsp = &ts;
    }
    const int rc = ppoll(fds.data(), fds.size(), tsp, nullptr);
    const bool woken = (fds[0].revents & POLLIN) != 0;
    if (rc < 0 && errno != EINTR) {
        Fail(Errno("poll", line->device));
        return false;
    }
    if (rc < 0)
        for (auto& p : fds) p.revents = 0;
    return !run.stopping && !woken;
}

bool Simulator::Impl::Wait(std::initializer_list<int> fds, Nanos deadline, std::vector<bool>* readable)
{
    std::vector<pollfd>& wait_fds = run.wait_fds;
    wait_fds.clear();
    wait_fds.push_back({});
    for (int fd : fds) wait_fds.push_back({fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0});
    if (!WaitAll(wait_fds, deadline)) return false;
    readable->assign(fds.size(), false);
    for (std::size_t i = 0; i < fds.size(); ++i) (*readable)[i] = wait_fds[i + 1].revents != 0;
    return true;
}

// Sleeps to an absolute CLOCK_MONOTONIC deadline; the last stretch with
// clock_nanosleep, so a paced answer leaves on the computed instant, and
// any longer stretch watching for Stop. Returns false once stopping.
bool Simulator::Impl::SleepUntil(Nanos deadline)
{
    constexpr Nanos kPrecise = 2 * kNanosPerMs;
    std::vector<bool> unused;
    while (deadline - Now() > kPrecise)
        if (!Wait({}, deadline - kPrecise, &unused)) return false;
    const timespec ts = ToTimespec(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return !run.stopping;
}

bool Simulator::Impl::WriteLine(int fd, const std::vector<std::uint8_t>& bytes)
{
    constexpr Nanos kWriteWait = 1000 * kNanosPerMs;
    std::size_t done = 0;
    const Nanos give_up = Now() + kWriteWait;
    while (done < bytes.size()) {
        const ssize_t n = line->Put(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // A line or client that takes nothing holds the answer back no
        // longer than Stop allows.
        pollfd p[2] = {{fd, POLLOUT, 0}, {run.wake_fd, POLLIN, 0}};
        if (Now() > give_up || poll(p, 2, 10) < 0 || run.stopping) return false;
    }
    return true;
}

}  // namespace kelvra_sim
