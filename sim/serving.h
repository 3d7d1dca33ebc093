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
#include <termios.h>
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
// What a short fault does to an answer: bytes cut off its end.
void CutShort(const FaultSpec& fault, std::vector<std::uint8_t>& answer);
// "slave 1: request 5 (read registers 0..19): no answer (fault)".
std::string DescribeFaultPlayed(int slave, std::uint64_t number, const std::uint8_t* pdu, std::size_t len,
                                const FaultSpec& fault, int wrong_slave);
// The request's function and address range, for the feeds.
Request RequestOf(int slave, const std::uint8_t* pdu, std::size_t len);
// "to slave 17: read registers 0..19", of a frame whose PDU follows `header`
// bytes.
std::string DescribeFrame(const std::vector<std::uint8_t>& frame, std::size_t header);

// ---- a pty's host side (pty_settings.cpp) -------------------------------------

// A pty's termios set to the line's settings, as far as a pty keeps them.
void SetPtySettings(termios& tio, const LineTiming& line);
// The settings the host's side of a pty has set (data bits, which a pty
// does not keep, as `own`'s); false when they cannot be read.
bool PtyHostSettings(int fd, const LineTiming& own, LineTiming& host);
bool SameSettings(const LineTiming& a, const LineTiming& b);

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

struct Simulator::Impl {
    // What differs between the line kinds, one backend each (rtu.cpp,
    // tcp.cpp) as libmodbus has one per kind: how requests are framed off
    // the line, how a frame is checked, how an answer is spoilt, paced and
    // written, and what a lost answer means. Serve drives either.
    struct Line;
    struct RtuLine;
    struct TcpLine;

    // What feeds the units' values; serving thread only, but for the feeds'
    // own calls, which hold the mutex.
    struct Feeds {
        std::vector<std::unique_ptr<UnitFeed>> list;
        std::unique_ptr<UnitMaps> maps;  // the feeds' view of the mappings
        // When the feeds next have something due. The first turn of the
        // serve loop always applies them.
        Nanos next_due = std::numeric_limits<Nanos>::min();
    };

    // The serving thread and what it waits with.
    struct Run {
        std::thread thread;
        std::atomic<bool> stopping{false};
        bool started = false;
        Nanos start = 0;                // scenario time 0
        int wake_fd = -1;               // the stop signal
        std::vector<pollfd> serve_fds;  // the serve loop's, kept from turn to turn
        std::vector<pollfd> wait_fds;   // Wait's, kept from turn to turn
    };

    Options options;
    LineTiming timing;
    std::vector<std::unique_ptr<UnitState>> units;
    std::array<std::atomic<std::uint64_t>, kFaultKindCount> fault_counts{};
    Feeds feeds;
    std::unique_ptr<Line> line;  // none until one is opened
    Run run;
    mutable std::mutex mutex;  // the mappings, the feeds and failure
    std::string failure;

    ~Impl();

    void Log(const std::string& line) const;
    void Fail(const std::string& why);
    UnitState* Find(int slave) const;
    UnitState& Get(int slave) const;
    double Elapsed(Nanos t) const { return static_cast<double>(t - run.start) / kNanosPerSecond; }
    void CheckUnopened() const;

    // One libmodbus server context per unit, framing as the line does.
    void AttachUnits(const Line& to);

    // Lets every feed apply what is due at `now`; returns when the next
    // thing falls due (kNever when nothing time-driven is left), and keeps
    // it in feeds.next_due. The lock must be held.
    Nanos ApplyFeedsLocked(Nanos now);
    // The same, for the serve loop, only once next_due has come: every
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

    // Until Stop or a failure: the feeds, a wait on what the line watches,
    // and what the line takes from it.
    void Serve();

private:
    // Exchange's steps: the request as libmodbus checked it (0: not taken),
    // the answer as the fault leaves it, and the answer on the line.
    int Receive(UnitState& u, const std::vector<std::uint8_t>& frame, bool illegal, std::uint8_t* req);
    std::vector<std::uint8_t> Reply(UnitState& u, std::uint8_t* req, int req_len, bool illegal, const FaultSpec* fault,
                                    int wrong_slave);
};

struct Simulator::Impl::Line {
    virtual ~Line() = default;

    // Bytes before the function code: the slave id, or the MBAP header.
    virtual std::size_t Header() const = 0;
    // A unit's libmodbus server context (nullptr when none can be had).
    virtual modbus_t* NewContext(const LineTiming& timing, int slave) const = 0;
    // Whether a frame that never goes through libmodbus is sound.
    virtual bool FrameHolds(const std::vector<std::uint8_t>& frame) const = 0;
    // Whether slave 0 is every unit's.
    virtual bool Broadcasts() const = 0;
    // What a bad-CRC fault does to an answer already built: the line's own
    // check made to fail.
    virtual void Spoil(const FaultSpec& fault, std::vector<std::uint8_t>& answer) const = 0;
    // One try at writing to fd, as write(2) returns.
    virtual ssize_t Put(int fd, const std::uint8_t* bytes, std::size_t len) const = 0;
    // Puts an answer on the line `delay` later than the line itself would;
    // false once stopping, with the answer not sent.
    virtual bool Send(Impl& m, int fd, const std::vector<std::uint8_t>& answer, Nanos arrival,
                      std::size_t request_bytes, Nanos delay) = 0;

    // A serve loop turn: the descriptors to wait for, after fds[0], with the
    // deadline lowered to the line's own; then what the wait found, read,
    // framed and routed. Take returns false once serving ends (Fail has said
    // why).
    virtual void Watch(std::vector<pollfd>& fds, Nanos& deadline) = 0;
    virtual bool Take(Impl& m, const std::vector<pollfd>& fds) = 0;
    // Serving has ended: what the line still has to say.
    virtual void Ended(Impl&) {}

    std::string device;  // where it serves, for messages
};

// RTU on a pseudo-terminal or a serial device (rtu.cpp).
struct Simulator::Impl::RtuLine : Line {
    explicit RtuLine(const LineTiming& timing);
    ~RtuLine() override;

    std::size_t Header() const override { return 1; }
    modbus_t* NewContext(const LineTiming& timing, int slave) const override;
    bool FrameHolds(const std::vector<std::uint8_t>& frame) const override;
    bool Broadcasts() const override { return true; }
    void Spoil(const FaultSpec& fault, std::vector<std::uint8_t>& answer) const override;
    ssize_t Put(int fd, const std::uint8_t* bytes, std::size_t len) const override;
    bool Send(Impl& m, int fd, const std::vector<std::uint8_t>& answer, Nanos arrival, std::size_t request_bytes,
              Nanos delay) override;
    void Watch(std::vector<pollfd>& fds, Nanos& deadline) override;
    bool Take(Impl& m, const std::vector<pollfd>& fds) override;
    void Ended(Impl& m) override;

    int fd = -1;            // pty master or serial device
    int pty_slave_fd = -1;  // held open so the master side never sees EIO
    modbus_t* serial = nullptr;

private:
    // Take's steps: the bytes the line has (false on a failure), the
    // frames whose length their function code gives, and a frame of
    // unknown length once the line falls silent.
    bool ReadLine(Impl& m, Nanos now);
    void RouteWholeFrames(Impl& m);
    void EndAtSilence(Impl& m, Nanos now);
    // On a pty, whether the unit hears the frame as the host's side of the
    // line has set it (pty_settings.cpp): at another speed it does not; at
    // the same speed with other framing it answers, garbled. Counted and
    // logged.
    bool Hears(Impl& m, const std::vector<std::uint8_t>& frame);
    void ReportMisheard(Impl& m);
    // What a host framing at other settings receives of an answer.
    void Garble(std::vector<std::uint8_t>& answer) const;

    LineTiming timing_;
    Nanos end_of_frame_;
    std::vector<std::uint8_t> buf_;  // received, not yet a whole frame
    Nanos first_byte_ = 0, last_byte_ = 0;
    bool resync_ = false;  // discarding until the line falls silent
    Nanos last_delivery_ = std::numeric_limits<Nanos>::min() / 2;
    bool garble_ = false;         // the frame being answered came misframed
    LineTiming heard_at_{};       // the host's settings while they differ
    std::uint64_t misheard_ = 0;  // frames at heard_at_, not yet logged
};

// One client of the TCP server.
struct TcpConnection {
    int fd = -1;
    std::vector<std::uint8_t> buf;  // received, not yet a whole request
    Nanos last = 0;                 // connected, or last whole request
};

// Modbus TCP on one or both loopbacks (tcp.cpp).
struct Simulator::Impl::TcpLine : Line {
    explicit TcpLine(double idle_seconds);
    ~TcpLine() override;

    std::size_t Header() const override { return kMbapHeader; }
    modbus_t* NewContext(const LineTiming& timing, int slave) const override;
    bool FrameHolds(const std::vector<std::uint8_t>& frame) const override;
    bool Broadcasts() const override { return false; }
    void Spoil(const FaultSpec& fault, std::vector<std::uint8_t>& answer) const override;
    ssize_t Put(int fd, const std::uint8_t* bytes, std::size_t len) const override;
    bool Send(Impl& m, int fd, const std::vector<std::uint8_t>& answer, Nanos arrival, std::size_t request_bytes,
              Nanos delay) override;
    void Watch(std::vector<pollfd>& fds, Nanos& deadline) override;
    bool Take(Impl& m, const std::vector<pollfd>& fds) override;

    int listen_fd = -1;
    int listen6_fd = -1;  // [::1] beside 127.0.0.1, when a bare port serves both

private:
    // Takes what the connection has sent; false when it is to be dropped.
    bool ReadConnection(Impl& m, TcpConnection& c);
    void AcceptConnections(int listening, Nanos now);
    void DropLongestIdle();

    Nanos idle_;  // a connection without a whole request this long is closed
    std::vector<TcpConnection> connections_;
    std::vector<bool> drop_;    // Take's, kept from turn to turn
    bool answer_lost_ = false;  // the last Send could not write its answer
};

}  // namespace kelvra_sim
