// The rule that drops an event stream whose browser has stopped reading,
// judged from what the browser's kernel reports back through TCP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace desk {

// A stream is written to at least this often, events or not, and what its
// browser's kernel reports back is looked at as often. The stream is
// dropped when nothing it was sent has been acknowledged for kStreamStall
// (a browser that has gone, or whose window is shut), or when the window
// its browser advertises has only shrunk for kStreamWindowStall, by at least
// half of what was acknowledged meanwhile and by kStreamLeastShrink: the
// browser's kernel takes the bytes but its page does not read them. A page
// that reads can see its window left a step lower for seconds when little
// comes (its kernel rounds the window and holds back small updates), hence
// the least shrink. A page that reads reopens the
// window with every read, however slow its link; so a browser that stops
// reading frees its slot within seconds whatever the polling interval and,
// once its window tracks what it holds, whatever its receive buffer.
constexpr auto kStreamHeartbeat = std::chrono::milliseconds(500);
constexpr auto kStreamStall = std::chrono::seconds(4);
constexpr auto kStreamWindowStall = std::chrono::seconds(3);
constexpr std::uint64_t kStreamLeastShrink = 4096;

// What a stream's browser's kernel reports back, at each look.
struct PeerReport {
    std::size_t unacknowledged = 0;      // sent, or still to be sent, and not acknowledged
    std::optional<std::uint64_t> acked;  // bytes acknowledged so far; kernels from 4.1
    std::optional<std::uint32_t> window; // the receive window it advertises; kernels from 5.4
};

// What the running kernel reports of the connection on `fd`; a field its
// tcp_info is too short for is left out.
PeerReport ReadPeerReport(int fd);

// Whether a stream's browser still reads, from its reports one after
// another. Its kernel acknowledges whatever fits its receive buffer, read or
// not, so acknowledgements alone show only a browser that has gone or a
// window that is shut; what shows a page that has stopped reading is its
// window, which then shrinks by what arrives instead of reopening. Where the
// kernel leaves a field out the watch does without it: before 4.1 a stream
// is dropped once its queue has stayed undrained for kStreamStall, before 5.4
// only once nothing is acknowledged for as long.
class StallWatch {
public:
    bool Stalled(std::chrono::steady_clock::time_point now, const PeerReport& report);

private:
    bool started_ = false;
    std::chrono::steady_clock::time_point progressed_{};
    std::uint64_t acked_ = 0;
    bool window_seen_ = false;
    std::uint32_t last_window_ = 0;
    std::chrono::steady_clock::time_point shrink_from_{};
    std::uint32_t shrink_window_ = 0;
    std::uint64_t shrink_acked_ = 0;
};

}  // namespace desk
