#include "desk/http_stall.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

// The kernel's own struct tcp_info, which names the peer's window (glibc's
// stops short of it). Its header redefines what glibc's <netinet/tcp.h>
// already defines, so its declarations are kept in a namespace of their
// own; the headers it includes are taken first, outside it. musl's
// <netinet/tcp.h> declares the kernel's whole struct itself, and its TCP_CA_*
// macros would break the kernel header's enum of the same names.
#if defined(__GLIBC__)
#include <asm/byteorder.h>
#include <linux/socket.h>
#include <linux/types.h>
namespace kernel {
#include <linux/tcp.h>
}  // namespace kernel
#else
#include <netinet/tcp.h>
namespace kernel {
using ::tcp_info;
}  // namespace kernel
#endif

namespace desk {

PeerReport ReadPeerReport(int fd)
{
    PeerReport r;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) r.unacknowledged = static_cast<std::size_t>(queued);
    kernel::tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return r;
    const auto has = [size](std::size_t offset, std::size_t field) { return size >= offset + field; };
    if (has(offsetof(kernel::tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked))
        r.acked = info.tcpi_bytes_acked;
    if (has(offsetof(kernel::tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd)) r.window = info.tcpi_snd_wnd;
    return r;
}

bool StallWatch::Stalled(std::chrono::steady_clock::time_point now, const PeerReport& r)
{
    const bool moved = r.acked ? *r.acked != acked_ : false;
    if (!started_ || moved || r.unacknowledged == 0) {
        progressed_ = now;
        if (r.acked) acked_ = *r.acked;
    } else if (now - progressed_ >= kStreamStall) {
        return true;
    }
    started_ = true;
    if (!r.window || !r.acked) return false;
    // A window that grows is a page reading (or its kernel giving it more
    // room); either way, the watch starts over from here.
    if (!window_seen_ || *r.window > last_window_) {
        window_seen_ = true;
        shrink_from_ = now;
        shrink_window_ = *r.window;
        shrink_acked_ = *r.acked;
    }
    last_window_ = *r.window;
    const std::uint64_t shrunk = shrink_window_ - *r.window;
    const std::uint64_t taken = *r.acked - shrink_acked_;
    return now - shrink_from_ >= kStreamWindowStall && shrunk >= kStreamLeastShrink && 2 * shrunk >= taken;
}

}  // namespace desk
