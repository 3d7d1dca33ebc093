// The serving thread's waits: for the line, for a deadline, for a write to
// drain; every one of them ends when Stop is called.
#include <poll.h>
#include <signal.h>

#include <algorithm>

#include "sim/serving.h"

namespace kelvra_sim {

bool Simulator::Impl::Wait(std::initializer_list<int> fds, Nanos deadline, std::vector<bool>* readable)
{
    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {wake_fd, POLLIN, 0};
    for (int fd : fds) p[n++] = {fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0};
    timespec ts{}, *tsp = nullptr;
    if (deadline != kNever) {
        ts = ToTimespec(std::max<Nanos>(deadline - Now(), 0));
        tsp = &ts;
    }
    int rc = ppoll(p, n, tsp, nullptr);
    if (rc < 0 && errno != EINTR) {
        Fail(Errno("poll", device));
        return false;
    }
    if (stopping || (p[0].revents & POLLIN)) return false;
    readable->assign(n - 1, false);
    for (nfds_t i = 1; i < n; ++i) (*readable)[i - 1] = rc > 0 && p[i].revents != 0;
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
    return !stopping;
}

bool Simulator::Impl::WriteLine(int fd, const std::vector<std::uint8_t>& bytes)
{
    constexpr Nanos kWriteWait = 1000 * kNanosPerMs;
    std::size_t done = 0;
    const Nanos give_up = Now() + kWriteWait;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        if (Now() > give_up || poll(&p, 1, 10) < 0) return false;
    }
    return true;
}

}  // namespace kelvra_sim
