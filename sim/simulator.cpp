// The serving side. libmodbus's RTU context answers one slave id and its
// server side reads straight off a file descriptor, so each unit gets a
// context of its own whose "line" is one end of a socketpair: the simulator
// frames the real line itself, writes each frame into the socketpair of the
// unit it addresses, lets modbus_receive check it (a bad CRC is dropped, as a
// real slave drops it) and modbus_reply answer it from the unit's mapping,
// then reads the answer back and puts it on the line -- on time, late,
// mangled or not at all, as the faults say.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <modbus/modbus.h>

#include "sim/simulator.h"

namespace kelvra_sim {

namespace {

using Nanos = std::int64_t;
constexpr Nanos kNanosPerSecond = 1000000000;
constexpr Nanos kNanosPerMs = 1000000;

Nanos Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

Nanos ToNanos(double seconds) { return static_cast<Nanos>(std::llround(seconds * kNanosPerSecond)); }

timespec ToTimespec(Nanos t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / kNanosPerSecond);
    ts.tv_nsec = static_cast<long>(t % kNanosPerSecond);
    return ts;
}

std::string Errno(const std::string& what, const std::string& where)
{
    return what + " " + where + ": " + std::strerror(errno);
}

// ---- RTU framing ------------------------------------------------------------

constexpr std::size_t kRtuFixedRequest = 8;    // fc 1..6: slave, fc, address, count/value, CRC
constexpr std::size_t kRtuMultipleHeader = 7;  // fc 15/16: ... quantity, byte count
constexpr std::size_t kRtuCrcBytes = 2;
constexpr std::size_t kMaxFrame = MODBUS_MAX_ADU_LENGTH;
// A frame whose length is known but which stops short waits this long for
// its rest before it is dropped: pty and USB adapters deliver in bursts.
constexpr Nanos kIncompleteFrameWait = 50 * kNanosPerMs;

// 0: not known yet; -1: only a silence ends it.
long RtuRequestLength(const std::vector<std::uint8_t>& buf)
{
    if (buf.size() < 2) return 0;
    switch (buf[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return kRtuFixedRequest;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (buf.size() < kRtuMultipleHeader) return 0;
        return static_cast<long>(kRtuMultipleHeader + buf[kRtuMultipleHeader - 1] + kRtuCrcBytes);
    default:
        return -1;
    }
}

// ---- TCP framing ------------------------------------------------------------

constexpr std::size_t kMbapHeader = 7;  // transaction, protocol, length, unit id
constexpr std::size_t kMbapUnitId = 6;

// ---- what a request asks, for the fault log ---------------------------------

struct FunctionName {
    int code;
    const char* name;
    bool range;  // a range of addresses, not one address and a value
};
constexpr FunctionName kFunctionNames[] = {
    {MODBUS_FC_READ_COILS, "read coils", true},
    {MODBUS_FC_READ_DISCRETE_INPUTS, "read inputs", true},
    {MODBUS_FC_READ_HOLDING_REGISTERS, "read registers", true},
    {MODBUS_FC_READ_INPUT_REGISTERS, "read input registers", true},
    {MODBUS_FC_WRITE_SINGLE_COIL, "write coil", false},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, "write register", false},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, "write coils", true},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, "write registers", true},
};

// "read registers 0..19", "write register 26", "function 43".
std::string DescribeRequest(const std::uint8_t* pdu, std::size_t len)
{
    if (len < 1) return "empty request";
    const int fc = pdu[0];
    for (const auto& row : kFunctionNames) {
        if (row.code != fc) continue;
        if (len < 5) break;
        const int address = (pdu[1] << 8) | pdu[2];
        const int count = (pdu[3] << 8) | pdu[4];
        if (!row.range) return std::string(row.name) + " " + std::to_string(address);
        return std::string(row.name) + " " + std::to_string(address) + ".." + std::to_string(address + count - 1);
    }
    return "function " + std::to_string(fc);
}

std::string DescribeFault(const FaultSpec& f, int wrong_slave)
{
    switch (f.kind) {
    case FaultKind::NoAnswer:
        return "no answer";
    case FaultKind::Exception:
        return "exception " + std::to_string(f.code);
    case FaultKind::Delay:
        return "answer delayed " + std::to_string(f.delay_ms) + " ms";
    case FaultKind::BadCrc:
        return "answer with a bad CRC";
    case FaultKind::Short:
        return "answer cut short by " + std::to_string(kShortCutBytes) + " bytes";
    case FaultKind::WrongSlave:
        return "answer as slave " + std::to_string(wrong_slave);
    }
    return "?";
}

// ---- units ------------------------------------------------------------------

struct ChangeState {
    Change change;
    std::uint64_t done = 0;  // times applied
    bool finished = false;
    double Due() const { return change.at + static_cast<double>(done) * change.every; }
};
// Drift times are sums of fractions; a hair of slack keeps the last step.
constexpr double kTimeSlack = 1e-9;

struct UnitState {
    int slave = 0;
    modbus_mapping_t* map = nullptr;
    modbus_t* ctx = nullptr;
    int near_fd = -1;  // the simulator's end of the socketpair
    int far_fd = -1;   // the unit context's "line"
    std::vector<ChangeState> changes;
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

void Drain(int fd)
{
    std::uint8_t junk[kMaxFrame];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

// ---- the simulator ----------------------------------------------------------

enum class Transport { None, Pty, Serial, Tcp };

struct Simulator::Impl {
    Options options;
    LineTiming timing;
    std::vector<std::unique_ptr<UnitState>> units;
    mutable std::mutex mutex;  // the mappings, the changes and failure
    std::string failure;

    Transport transport = Transport::None;
    std::string device;
    int line_fd = -1;       // pty master or serial device
    int pty_slave_fd = -1;  // held open so the master side never sees EIO
    modbus_t* serial = nullptr;
    int listen_fd = -1;
    int client_fd = -1;
    int wake_fd = -1;

    std::thread thread;
    std::atomic<bool> stopping{false};
    bool started = false;
    Nanos start = 0;
    Nanos last_delivery = std::numeric_limits<Nanos>::min() / 2;
    std::array<std::atomic<std::uint64_t>, kFaultKindCount> fault_counts{};

    ~Impl()
    {
        if (client_fd >= 0) close(client_fd);
        if (listen_fd >= 0) close(listen_fd);
        if (serial) {
            modbus_close(serial);  // restores the device's settings and closes it
            modbus_free(serial);
        } else if (line_fd >= 0) {
            close(line_fd);
        }
        if (pty_slave_fd >= 0) close(pty_slave_fd);
        if (wake_fd >= 0) close(wake_fd);
    }

    void Log(const std::string& line) const
    {
        if (options.log)
            options.log(line);
        else
            std::cerr << "kelvra-sim: " << line << std::endl;
    }

    void Fail(const std::string& why)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            failure = why;
        }
        Log(why);
    }

    UnitState* Find(int slave) const
    {
        for (const auto& u : units)
            if (u->slave == slave) return u.get();
        return nullptr;
    }

    UnitState& Get(int slave) const
    {
        UnitState* u = Find(slave);
        if (!u) throw std::out_of_range("no unit with slave id " + std::to_string(slave));
        return *u;
    }

    double Elapsed(Nanos t) const { return static_cast<double>(t - start) / kNanosPerSecond; }

    void CheckUnopened() const
    {
        if (transport != Transport::None) throw std::logic_error("the simulator already has a line");
    }

    // One libmodbus server context per unit, framing as the line does.
    void AttachUnits(bool tcp)
    {
        for (auto& u : units) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                throw std::runtime_error(Errno("socketpair", "for slave " + std::to_string(u->slave)));
            u->near_fd = sv[0];
            u->far_fd = sv[1];
            u->ctx = tcp ? modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT)
                         : modbus_new_rtu("/dev/null", timing.baud, timing.parity, timing.data_bits, timing.stop_bits);
            if (!u->ctx) throw std::runtime_error(std::string("modbus context: ") + modbus_strerror(errno));
            if (!tcp) modbus_set_slave(u->ctx, u->slave);
            modbus_set_socket(u->ctx, u->far_fd);
            // The whole frame is in the socketpair before modbus_receive
            // runs, so nothing here ever waits for the line. The response
            // time-out is what modbus_reply sleeps before flushing after an
            // unknown function code; on a socketpair there is nothing to
            // wait for.
            modbus_set_indication_timeout(u->ctx, 1, 0);
            modbus_set_byte_timeout(u->ctx, 0, 20000);
            modbus_set_response_timeout(u->ctx, 0, 1000);
        }
    }

    // ---- time-driven changes ------------------------------------------------

    void SetValue(UnitState& u, const Change& c, int value)
    {
        switch (c.target) {
        case Change::Target::Register:
            u.map->tab_registers[c.address] = static_cast<std::uint16_t>(value);
            break;
        case Change::Target::Input:
            u.map->tab_input_bits[c.address - kFirstInput] = value ? 1 : 0;
            break;
        case Change::Target::Coil:
            u.map->tab_bits[0] = value ? 1 : 0;
            break;
        }
    }

    // Applies what is due and returns when the next change falls due (or
    // max when none is left).
    Nanos ApplyChanges(Nanos now)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const double t = Elapsed(now) + kTimeSlack;
        double next = std::numeric_limits<double>::infinity();
        for (auto& u : units) {
            for (auto& s : u->changes) {
                while (!s.finished && s.Due() <= t) {
                    const Change& c = s.change;
                    if (c.every > 0) {
                        SetValue(*u, c, u->map->tab_registers[c.address] + c.step);
                        ++s.done;
                        s.finished = s.Due() > c.until + kTimeSlack;
                    } else {
                        SetValue(*u, c, c.value);
                        s.finished = true;
                    }
                }
                if (!s.finished) next = std::min(next, s.Due());
            }
        }
        return std::isinf(next) ? std::numeric_limits<Nanos>::max() : start + ToNanos(next);
    }

    // ---- waiting ------------------------------------------------------------

    // Waits for fds (any may be -1) and the stop signal until `deadline`.
    // Returns false once stopping.
    bool Wait(std::initializer_list<int> fds, Nanos deadline, std::vector<bool>* readable)
    {
        pollfd p[4];
        nfds_t n = 0;
        p[n++] = {wake_fd, POLLIN, 0};
        for (int fd : fds) p[n++] = {fd, static_cast<short>(fd >= 0 ? POLLIN : 0), 0};
        timespec ts{}, *tsp = nullptr;
        if (deadline != std::numeric_limits<Nanos>::max()) {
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
    bool SleepUntil(Nanos deadline)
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

    bool WriteLine(int fd, const std::vector<std::uint8_t>& bytes)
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

    // ---- one exchange -------------------------------------------------------

    // Hands one frame to its unit and delivers the answer. Returns false when
    // no unit took the frame (an absent slave id, a bad CRC).
    bool Exchange(UnitState& u, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd)
    {
        const bool tcp = transport == Transport::Tcp;
        Drain(u.near_fd);
        Drain(u.far_fd);
        if (send(u.near_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            return false;
        std::uint8_t req[kMaxFrame];
        const int req_len = modbus_receive(u.ctx, req);
        if (req_len <= 0) return false;

        const std::uint64_t number = ++u.received;
        const double seconds = Elapsed(arrival);
        const FaultSpec* fault = nullptr;
        for (const auto* list : {&u.faults, &options.faults})
            for (const auto& f : *list)
                if (!fault && f.Applies(number, seconds)) fault = &f;

        const std::size_t header = tcp ? kMbapHeader : 1;
        const int wrong_slave = u.slave % kLastSlave + 1;
        int rc = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (fault && fault->kind == FaultKind::NoAnswer) {
                rc = 0;
            } else if (fault && fault->kind == FaultKind::Exception) {
                rc = modbus_reply_exception(u.ctx, req, static_cast<unsigned>(fault->code));
            } else {
                // modbus_reply builds the answer for the slave id the request
                // names, so a request re-addressed gives a well-formed answer
                // from "another" slave, CRC and all.
                if (fault && fault->kind == FaultKind::WrongSlave)
                    req[header - 1] = static_cast<std::uint8_t>(wrong_slave);
                rc = modbus_reply(u.ctx, req, req_len, u.map);
            }
        }
        std::vector<std::uint8_t> answer;
        if (rc > 0) {
            answer.resize(static_cast<std::size_t>(rc));
            std::size_t got = 0;
            while (got < answer.size()) {
                ssize_t n = recv(u.near_fd, answer.data() + got, answer.size() - got, MSG_DONTWAIT);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            answer.resize(got);
        }

        if (fault) {
            ++fault_counts[static_cast<std::size_t>(fault->kind)];
            Log("slave " + std::to_string(u.slave) + ": request " + std::to_string(number) + " (" +
                DescribeRequest(req + header, static_cast<std::size_t>(req_len) - header) +
                "): " + DescribeFault(*fault, wrong_slave) + " (fault)");
            if (fault->kind == FaultKind::BadCrc && !answer.empty()) {
                // TCP carries no CRC; a wrong transaction id is the nearest
                // corruption a TCP master checks.
                answer[tcp ? 0 : answer.size() - 1] ^= 0xFF;
            }
            if (fault->kind == FaultKind::Short)
                answer.resize(answer.size() > kShortCutBytes ? answer.size() - kShortCutBytes : 0);
        }

        if (!answer.empty()) {
            Nanos deliver = Now();
            if (options.pace && !tcp) {
                const double c = CharacterSeconds(timing);
                const Nanos quiet = last_delivery + ToNanos(3.5 * c);
                const Nanos begun = std::max(arrival, quiet);
                deliver =
                    begun + ToNanos((static_cast<double>(frame.size()) + 3.5 + static_cast<double>(answer.size())) * c);
            }
            if (fault && fault->kind == FaultKind::Delay) deliver += fault->delay_ms * kNanosPerMs;
            if (!SleepUntil(deliver)) return true;
            if (!WriteLine(out_fd, answer)) Log(Errno("write", device));
            last_delivery = deliver;
        }
        ++u.served;
        return true;
    }

    // A broadcast (slave 0) goes to every unit; libmodbus answers none.
    bool Route(std::uint8_t slave, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd)
    {
        if (slave == 0 && transport != Transport::Tcp) {
            bool taken = false;
            for (auto& u : units) {
                Drain(u->near_fd);
                Drain(u->far_fd);
                if (send(u->near_fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) continue;
                std::uint8_t req[kMaxFrame];
                const int len = modbus_receive(u->ctx, req);
                if (len <= 0) continue;
                std::lock_guard<std::mutex> lock(mutex);
                modbus_reply(u->ctx, req, len, u->map);
                taken = true;
            }
            return taken;
        }
        UnitState* u = Find(slave);
        return u && Exchange(*u, frame, arrival, out_fd);
    }

    // ---- serving loops ------------------------------------------------------

    void ServeRtu()
    {
        const Nanos end_of_frame = ToNanos(EndOfFrameSeconds(timing));
        std::vector<std::uint8_t> buf;
        Nanos first_byte = 0, last_byte = 0;
        bool resync = false;  // discarding until the line falls silent
        std::vector<bool> readable;
        while (!stopping) {
            Nanos now = Now();
            Nanos deadline = ApplyChanges(now);
            const long need = RtuRequestLength(buf);
            if (resync || need < 0)
                deadline = std::min(deadline, last_byte + end_of_frame);
            else if (!buf.empty())
                deadline = std::min(deadline, last_byte + kIncompleteFrameWait);
            if (!Wait({line_fd}, deadline, &readable)) return;

            now = Now();
            if (readable[0]) {
                std::uint8_t chunk[kMaxFrame];
                ssize_t n = read(line_fd, chunk, sizeof chunk);
                if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(Errno("read", device));
                if (n == 0 && transport == Transport::Serial) {
                    errno = EIO;
                    return Fail(Errno("read", device));
                }
                if (n > 0) {
                    if (buf.empty()) first_byte = now;
                    last_byte = now;
                    if (!resync) buf.insert(buf.end(), chunk, chunk + n);
                }
            }
            if (resync) {
                if (now - last_byte >= end_of_frame) resync = false;
                continue;
            }
            // Complete frames of known length, possibly several back to back.
            for (long len = RtuRequestLength(buf); len > 0 && buf.size() >= static_cast<std::size_t>(len);
                 len = RtuRequestLength(buf)) {
                std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + len);
                buf.erase(buf.begin(), buf.begin() + len);
                const bool taken = Route(frame[0], frame, first_byte, line_fd);
                first_byte = Now();
                if (!taken && !buf.empty()) {
                    // What follows a frame nobody took cannot be trusted to
                    // start a frame; a real slave waits for silence too.
                    buf.clear();
                    resync = true;
                }
            }
            if (buf.size() > kMaxFrame) {
                buf.clear();
                resync = true;
            }
            if (!buf.empty() && !readable[0]) {
                const long len = RtuRequestLength(buf);
                if (len < 0 && now - last_byte >= end_of_frame) {
                    std::vector<std::uint8_t> frame;
                    frame.swap(buf);
                    Route(frame[0], frame, first_byte, line_fd);
                } else if (len >= 0 && now - last_byte >= kIncompleteFrameWait) {
                    buf.clear();
                }
            }
        }
    }

    void ServeTcp()
    {
        std::vector<std::uint8_t> buf;
        std::vector<bool> readable;
        while (!stopping) {
            const Nanos deadline = ApplyChanges(Now());
            if (client_fd < 0) {
                if (!Wait({listen_fd}, deadline, &readable)) return;
                if (!readable[0]) continue;
                client_fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                buf.clear();
                continue;
            }
            if (!Wait({client_fd}, deadline, &readable)) return;
            if (!readable[0]) continue;
            std::uint8_t chunk[kMaxFrame];
            ssize_t n = recv(client_fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) buf.insert(buf.end(), chunk, chunk + n);
            bool drop = n <= 0;
            while (!drop && buf.size() >= kMbapHeader) {
                const std::size_t length = (static_cast<std::size_t>(buf[4]) << 8) | buf[5];
                const std::size_t total = kMbapUnitId + length;
                // A protocol id other than Modbus, or a length no ADU has,
                // means the stream has lost its framing; only a new
                // connection restores it.
                if (buf[2] != 0 || buf[3] != 0 || length < 2 || total > kMaxFrame) {
                    drop = true;
                    break;
                }
                if (buf.size() < total) break;
                std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + static_cast<long>(total));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
                Route(frame[kMbapUnitId], frame, Now(), client_fd);
            }
            if (drop) {
                close(client_fd);
                client_fd = -1;
            }
        }
    }
};

Simulator::Simulator(Scenario scenario, Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    impl_->timing = impl_->options.Timing();
    if (scenario.units.empty()) throw ScenarioError("no unit to simulate");
    std::set<int> seen;
    for (const Unit& unit : scenario.units) {
        if (unit.slave < kFirstSlave || unit.slave > kLastSlave)
            throw ScenarioError("slave " + std::to_string(unit.slave) + ": outside 1..247");
        if (!seen.insert(unit.slave).second)
            throw ScenarioError("slave " + std::to_string(unit.slave) + " appears twice");
        auto u = std::make_unique<UnitState>();
        u->slave = unit.slave;
        u->map = modbus_mapping_new_start_address(kCoil, 1, kFirstInput, kInputCount, 0, kRegisterCount, 0, 0);
        if (!u->map) throw std::runtime_error(std::string("modbus mapping: ") + modbus_strerror(errno));
        std::copy(unit.registers.begin(), unit.registers.end(), u->map->tab_registers);
        for (int i = 0; i < kInputCount; ++i) u->map->tab_input_bits[i] = unit.inputs[static_cast<std::size_t>(i)];
        u->map->tab_bits[0] = unit.coil;
        for (const Change& c : unit.changes) u->changes.push_back({c});
        u->faults = unit.faults;
        impl_->units.push_back(std::move(u));
    }
    impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) throw std::runtime_error(Errno("eventfd", "for the simulator"));
}

Simulator::~Simulator() { Stop(); }

std::string Simulator::OpenPty()
{
    Impl& m = *impl_;
    m.CheckUnopened();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) throw std::runtime_error(Errno("open", "/dev/ptmx"));
    m.line_fd = master;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error(Errno("open", "pseudo-terminal"));
    m.device = name;
    // Holding the slave side open keeps the master side from reading EIO
    // between clients; raw mode keeps the line discipline from echoing or
    // translating bytes before a client sets its own modes.
    m.pty_slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.pty_slave_fd < 0) throw std::runtime_error(Errno("open", m.device));
    termios tio{};
    if (tcgetattr(m.pty_slave_fd, &tio) != 0) throw std::runtime_error(Errno("configure", m.device));
    cfmakeraw(&tio);
    if (tcsetattr(m.pty_slave_fd, TCSANOW, &tio) != 0) throw std::runtime_error(Errno("configure", m.device));
    m.AttachUnits(false);
    m.transport = Transport::Pty;
    return m.device;
}

void Simulator::OpenSerial(const std::string& device)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), m.timing.baud) == std::end(kBaudRates))
        throw std::runtime_error("open " + device + ": unsupported baud rate " + std::to_string(m.timing.baud));
    // libmodbus opens and configures the device (raw, baud, framing); the
    // context then only lends its descriptor to our own framing.
    m.serial = modbus_new_rtu(device.c_str(), m.timing.baud, m.timing.parity, m.timing.data_bits, m.timing.stop_bits);
    if (!m.serial) throw std::runtime_error(Errno("open", device));
    if (modbus_connect(m.serial) != 0) {
        const int e = errno;
        modbus_free(m.serial);
        m.serial = nullptr;
        errno = e;
        throw std::runtime_error(Errno("open", device));
    }
    m.line_fd = modbus_get_socket(m.serial);
    fcntl(m.line_fd, F_SETFL, fcntl(m.line_fd, F_GETFL) | O_NONBLOCK);
    m.device = device;
    m.AttachUnits(false);
    m.transport = Transport::Serial;
}

std::string Simulator::ListenTcp(int port)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535) throw std::runtime_error("listen " + where + ": port outside 0..65535");
    m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m.listen_fd < 0) throw std::runtime_error(Errno("listen", where));
    const int on = 1;
    setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m.listen_fd, 1) != 0)
        throw std::runtime_error(Errno("listen", where));
    socklen_t len = sizeof addr;
    getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m.device = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    m.AttachUnits(true);
    m.transport = Transport::Tcp;
    return m.device;
}

void Simulator::Start()
{
    Impl& m = *impl_;
    if (m.started) return;
    if (m.transport == Transport::None) throw std::logic_error("Start before a line is open");
    m.started = true;
    m.start = Now();
    m.thread = std::thread([&m] {
        if (m.transport == Transport::Tcp)
            m.ServeTcp();
        else
            m.ServeRtu();
    });
}

void Simulator::Stop()
{
    Impl& m = *impl_;
    m.stopping = true;
    const std::uint64_t one = 1;
    if (m.wake_fd >= 0 && write(m.wake_fd, &one, sizeof one) < 0) {
        // The counter only saturates; the flag above already says stop.
    }
    if (m.thread.joinable()) m.thread.join();
}

std::string Simulator::Failure() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->failure;
}

namespace {
void CheckRegister(int address)
{
    if (address < 0 || address >= kRegisterCount)
        throw std::out_of_range("register " + std::to_string(address) + " outside 0.." +
                                std::to_string(kRegisterCount - 1));
}
void CheckInput(int address)
{
    if (address < kFirstInput || address > kLastInput)
        throw std::out_of_range("input " + std::to_string(address) + " outside " + std::to_string(kFirstInput) + ".." +
                                std::to_string(kLastInput));
}
}  // namespace

std::uint16_t Simulator::Register(int slave, int address) const
{
    CheckRegister(address);
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_registers[address];
}

bool Simulator::Input(int slave, int address) const
{
    CheckInput(address);
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_input_bits[address - kFirstInput] != 0;
}

bool Simulator::Coil(int slave) const
{
    const UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return u.map->tab_bits[0] != 0;
}

void Simulator::SetRegister(int slave, int address, std::uint16_t value)
{
    CheckRegister(address);
    UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    u.map->tab_registers[address] = value;
}

void Simulator::SetInput(int slave, int address, bool on)
{
    CheckInput(address);
    UnitState& u = impl_->Get(slave);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    u.map->tab_input_bits[address - kFirstInput] = on ? 1 : 0;
}

std::uint64_t Simulator::Requests(int slave) const { return impl_->Get(slave).served; }

std::uint64_t Simulator::Faults(FaultKind kind) const { return impl_->fault_counts[static_cast<std::size_t>(kind)]; }

std::vector<int> Simulator::Slaves() const
{
    std::vector<int> ids;
    for (const auto& u : impl_->units) ids.push_back(u->slave);
    return ids;
}

}  // namespace kelvra_sim
