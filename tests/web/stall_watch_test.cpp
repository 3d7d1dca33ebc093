// The rule that drops an event stream, fed with what a browser's kernel
// would report at each look, half a second apart: a page that reads is kept
// whatever its link, one that stops is dropped by its window, and a kernel
// that reports less still gets a stalled stream dropped, later.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desk/http_transport.h"

namespace orvane_test {
namespace {

using desk::PeerReport;
using Clock = std::chrono::steady_clock;
constexpr auto kLook = std::chrono::milliseconds(500);

// One report per look; the window and the acknowledged bytes as a kernel
// would give them, or left out as an older one does.
struct Case {
    const char* name;
    std::vector<PeerReport> reports;
    int dropped_at;  // the look at which the stream is dropped, -1 for never
};

// n looks of a page whose kernel keeps taking `each` bytes a look: its
// window stays at `window` while it reads, shrinks by `shrink` a look when
// it does not (and grows while its kernel gives it room, a negative shrink).
std::vector<PeerReport> Looks(int n, std::uint64_t each, std::uint32_t window, std::int64_t shrink,
                              bool with_acked = true, bool with_window = true, std::size_t unacknowledged = 0)
{
    std::vector<PeerReport> out;
    for (int i = 0; i < n; ++i) {
        PeerReport r;
        r.unacknowledged = unacknowledged;
        if (with_acked) r.acked = each * static_cast<std::uint64_t>(i + 1);
        if (with_window) r.window = static_cast<std::uint32_t>(window - shrink * i);
        out.push_back(r);
    }
    return out;
}

// A page that reads in bursts: its window dips by what waits unread at the
// look and reopens at the next read.
std::vector<PeerReport> Sawtooth(int n, std::uint64_t each, std::uint32_t window, std::uint32_t dip)
{
    std::vector<PeerReport> out = Looks(n, each, window, 0);
    for (int i = 1; i < n; i += 2) *out[i].window -= dip;
    return out;
}

std::vector<PeerReport> Concat(std::vector<PeerReport> a, const std::vector<PeerReport>& b)
{
    const std::uint64_t base = a.empty() || !a.back().acked ? 0 : *a.back().acked;
    for (PeerReport r : b) {
        if (r.acked) *r.acked += base;
        a.push_back(r);
    }
    return a;
}

int FirstDrop(const std::vector<PeerReport>& reports)
{
    desk::StallWatch watch;
    const Clock::time_point start{};
    for (std::size_t i = 0; i < reports.size(); ++i)
        if (watch.Stalled(start + kLook * static_cast<int>(i), reports[i])) return static_cast<int>(i);
    return -1;
}

TEST(StallWatch, DropsOnlyAPageThatHasStoppedReading)
{
    // A heartbeat of 1 KiB a second: 512 bytes a look.
    const std::vector<Case> cases = {
        {"a page that reads: its window stays open", Looks(40, 512, 65536, 0), -1},
        {"a page that reads in bursts: its window dips and reopens", Sawtooth(40, 4096, 65536, 3000), -1},
        {"a slow link: acknowledgements go on while the queue never drains", Looks(40, 100, 65536, 0, true, true, 9000),
         -1},
        {"a page that stops: its window shrinks by half of what it takes", Looks(40, 2048, 65536, 1024), 6},
        {"a page that reads little: its window left a step lower", Concat(Looks(4, 256, 126976, 0), Looks(36, 512, 125952, 0)), -1},
        {"a window that shrinks by less than half of what is taken", Looks(40, 4096, 65536, 512), -1},
        {"the kernel's room first, then a page that does not read",
         Concat(Looks(4, 512, 65536, -131072), Looks(20, 1024, 589824, 1024)), 10},
        {"a window that reopens once starts the watch over",
         Concat(Looks(5, 1024, 65536, 1024), Looks(20, 1024, 65536, 1024)), 11},
        {"a shut window: nothing more acknowledged for 4 s, the queue waiting",
         Concat(Looks(2, 512, 1024, 512), std::vector<PeerReport>(20, PeerReport{2048, 1024, 0})), 10},
        {"before 5.4, no window: a page with room to spare is kept", Looks(40, 512, 0, 0, true, false), -1},
        {"before 5.4, no window: nothing acknowledged for 4 s",
         std::vector<PeerReport>(20, PeerReport{2048, 1024, std::nullopt}), 8},
        {"before 4.1, nothing but the queue: drained at each look", Looks(40, 512, 0, 0, false, false, 0), -1},
        {"before 4.1, nothing but the queue: undrained for 4 s", Looks(20, 512, 0, 0, false, false, 1024), 8},
    };
    for (const Case& c : cases) EXPECT_EQ(FirstDrop(c.reports), c.dropped_at) << c.name;
}

}  // namespace
}  // namespace orvane_test
