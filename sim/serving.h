// The serving side's shared state. libmodbus's RTU context answers one slave
// id and its server side reads straight off a file descriptor, so each unit
// gets a context of its own whose "line" is one end of a socketpair: the
// simulator frames the real line itself (rtu.cpp, tcp.cpp), writes each frame
// into the socketpair of the unit it addresses, lets modbus_receive check it
// (a bad CRC is dropped, as a real slave drops it) and modbus_reply answer it
// from the unit's mapping, then reads the answer back and puts it on the line
// -- on time, late, mangled or not at all, as the faults say (exchange.cpp,
// fault_play.cpp). The units' feeds (unit_feed.h) change the mappings between
// requests.
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "sim/simulator.h"

namespace kelvra_sim {

// ---- time -------------------------------------------------------------------

using Nanos = std::int64_t;
constexpr Nanos kNanosPerSecond = 1000000000;
constexpr Nanos kNanosPerMs = 1000000;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

inline Nanos Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

inline Nanos ToNanos(double seconds) { return static_cast<Nanos>(std::llround(seconds * kNanosPerSecond)); }

inline timespec ToTimespec(Nanos t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(t % kNanosPerSecond);
    return ts;
}

inline std::string Errno(const std::string& what, const std::string& where)
{
    return what + " " + where + ": " + std::strerror(errno);
}

constexpr std::size_t kMaxFrame = MODBUS_MAX_ADU_LENGTH;
constexpr std::size_t kMbapHeader = 7;  // transaction, protocol, length, unit id
constexpr std::size_t kMbapUnitId = 6;

// ---- fault playing (fault_play.cpp) -------------------------------------------

// The first fault of either list that hits request `number` at `seconds`.
const FaultSpec* PickFault(const std::vector<FaultSpec>& unit, const std::vector<FaultSpec>& line, std::uint64_t number,
                           double seconds);
// What a fault does to an answer already built: a bad CRC (or, over TCP, a
// wrong transaction id), or bytes cut off its end.
void MangleAnswer(const FaultSpec& fault, bool tcp, std::vector<std::uint8_t>& answer);
// "slave 1: request 5 (read registers 0..19): no answer (fault)".
std::string DescribeFaultPlayed(int slave, std::uint64_t number, const std::uint8_t* pdu, std::size_t len,
                                const FaultSpec& fault, int wrong_slave);
// The request's function and address range, for the feeds.
Request RequestOf(int slave, const std::uint8_t* pdu, std::size_t len);

// ---- units ------------------------------------------------------------------

struct UnitState {
    int slave = 0;
    modbus_mapping_t* map = nullptr;
    modbus_t* ctx = nullptr;
    int near_fd = -1;  // the simulator's end of the socketpair
    int far_fd = -1;   // the unit context's "line"
    std::vector<FaultSpec> faults;
    std::uint64_t received = 0;  // serving thread only
    std::atomic<std::uint64_t> served{0};

    ~UnitState()
    {
        if (ctx) modbus_free(ctx);  // does not close the socket
        if (near_fd >= 0) close(near_fd);
        if (far_fd >= 0) close(far_fd);
        if (map) modbus_mapping_free(map);
    }
};

// ---- the simulator ----------------------------------------------------------

enum class Transport { None, Pty, Serial, Tcp };

// One client of the TCP server.
struct TcpConnection {
    int fd = -1;
    std::vector<std::uint8_t> buf;  // received, not yet a whole request
    Nanos last = 0;                 // connected, or last whole request
};

struct Simulator::Impl {
    Options options;
    LineTiming timing;
    std::vector<std::unique_ptr<UnitState>> units;
    mutable std::mutex mutex;  // the mappings, the feeds and failure
    std::string failure;
    std::vector<std::unique_ptr<UnitFeed>> feeds;
    std::unique_ptr<UnitMaps> maps;  // the feeds' view of the mappings

    Transport transport = Transport::None;
    std::string device;
    int line_fd = -1;       // pty master or serial device
    int pty_slave_fd = -1;  // held open so the master side never sees EIO
    modbus_t* serial = nullptr;
    int listen_fd = -1;
    int listen6_fd = -1;  // [::1] beside 127.0.0.1, when a bare port serves both
    std::vector<TcpConnection> connections;
    int wake_fd = -1;
    std::vector<pollfd> wait_fds;  // Wait's, kept from turn to turn
    bool answer_lost = false;  // the last Exchange could not write its answer
    // When the feeds next have something due; serving thread only. The
    // first turn of the serve loop always applies them.
    Nanos next_due = std::numeric_limits<Nanos>::min();

    std::thread thread;
    std::atomic<bool> stopping{false};
    bool started = false;
    Nanos start = 0;
    Nanos last_delivery = std::numeric_limits<Nanos>::min() / 2;
    std::array<std::atomic<std::uint64_t>, kFaultKindCount> fault_counts{};

    ~Impl();

    void Log(const std::string& line) const;
    void Fail(const std::string& why);
    UnitState* Find(int slave) const;
    UnitState& Get(int slave) const;
    double Elapsed(Nanos t) const { return static_cast<double>(t - start) / kNanosPerSecond; }
    void CheckUnopened() const;

    // One libmodbus server context per unit, framing as the line does.
    void AttachUnits(bool tcp);

    // Lets every feed apply what is due at `now`; returns when the next
    // thing falls due (kNever when nothing time-driven is left), and keeps
    // it in next_due. The lock must be held.
    Nanos ApplyFeedsLocked(Nanos now);
    // The same, for the serve loops, only once next_due has come: every
    // answer has applied the feeds already.
    Nanos ApplyFeeds(Nanos now);

    // Waits for fds (any may be -1) and the stop signal until `deadline`.
    // Returns false once stopping.
    bool Wait(std::initializer_list<int> fds, Nanos deadline, std::vector<bool>* readable);
    // The same for any number of descriptors; revents is filled in. fds[0]
    // is kept for the stop signal's descriptor, which is put there.
    bool WaitAll(std::vector<pollfd>& fds, Nanos deadline);
    bool SleepUntil(Nanos deadline);
    bool WriteLine(int fd, const std::vector<std::uint8_t>& bytes);

    // Hands one frame to its unit and delivers the answer. Returns false when
    // no unit took the frame (an absent slave id, a bad CRC).
    bool Exchange(UnitState& u, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd);
    // A broadcast (slave 0) goes to every unit; libmodbus answers none.
    bool Route(std::uint8_t slave, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd);

    void ServeRtu();
    void ServeTcp();
    // Takes what the connection has sent; false when it is to be dropped.
    bool ReadConnection(TcpConnection& c);
    void AcceptConnections(int listening, Nanos now);
    void DropLongestIdle();
};

}  // namespace kelvra_sim
