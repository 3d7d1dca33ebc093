// Routing a frame to its unit's libmodbus context and its answer back to the
// line, with the faults played and the feeds told.
#include <sys/socket.h>

#include <algorithm>
#include <iterator>

#include "sim/serving.h"

namespace kelvra_sim {

namespace {

void Drain(int fd)
{
    std::uint8_t junk[kMaxFrame];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
}

constexpr std::uint8_t kExceptionBit = 0x80;

// The codes whose requests libmodbus's server side frames (reads their
// length from the function code) and answers, and that the unit serves.
// Report slave id (0x11) is framed too, but libmodbus would answer it with
// its own identity ("LMB" and its version), which no unit of ours has.
constexpr std::uint8_t kFramedByLibmodbus[] = {
    MODBUS_FC_READ_COILS,           MODBUS_FC_READ_DISCRETE_INPUTS,     MODBUS_FC_READ_HOLDING_REGISTERS,
    MODBUS_FC_READ_INPUT_REGISTERS, MODBUS_FC_WRITE_SINGLE_COIL,        MODBUS_FC_WRITE_SINGLE_REGISTER,
    MODBUS_FC_WRITE_MULTIPLE_COILS, MODBUS_FC_WRITE_MULTIPLE_REGISTERS, MODBUS_FC_MASK_WRITE_REGISTER,
    MODBUS_FC_WRITE_AND_READ_REGISTERS,
};

// libmodbus reads any other code's RTU request as two bytes and a CRC, so a
// request with data (function 8 or 43) fails its CRC there and goes
// unanswered; over TCP its reply to such a code fails without a byte sent
// (function 7 got nothing at all); and it answers a code with the top bit
// set with that bit carried out of the byte (0x83 is answered as 0x03).
// Such requests never reach libmodbus's reply: on either line they get
// ILLEGAL FUNCTION here, as Modbus asks.
bool AnsweredIllegalHere(std::uint8_t function)
{
    if (function & kExceptionBit) return true;
    return std::find(std::begin(kFramedByLibmodbus), std::end(kFramedByLibmodbus), function) ==
           std::end(kFramedByLibmodbus);
}

}  // namespace

void Simulator::Impl::AttachUnits(const Line& to)
{
    for (auto& u : units) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error(Errno("socketpair", "for slave " + std::to_string(u->slave)));
        u->near_fd = sv[0];
        u->far_fd = sv[1];
        u->ctx = to.NewContext(timing, u->slave);
        if (!u->ctx) throw std::runtime_error(std::string("modbus context: ") + modbus_strerror(errno));
        modbus_set_socket(u->ctx, u->far_fd);
        // The whole frame is in the socketpair before modbus_receive
        // runs, so nothing here ever waits for the line. The response
        // time-out is what modbus_reply sleeps before flushing after an
        // unknown function code; on a socketpair there is nothing to
        // wait for.
        // A frame shorter than its function code says waits no longer
        // than the line's own silence for the rest that will never come.
        modbus_set_indication_timeout(u->ctx, 1, 0);
        modbus_set_byte_timeout(u->ctx, 0, static_cast<std::uint32_t>(std::min(EndOfFrameSeconds(timing), 0.5) * 1e6));
        modbus_set_response_timeout(u->ctx, 0, 1000);
    }
}

int Simulator::Impl::Receive(UnitState& u, const std::vector<std::uint8_t>& frame, bool illegal, std::uint8_t* req)
{
    if (illegal) {
        if (!line->FrameHolds(frame)) return 0;
        std::copy(frame.begin(), frame.end(), req);
        return static_cast<int>(frame.size());
    }
    Drain(u.near_fd);
    Drain(u.far_fd);
    if (send(u.near_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 0;
    return std::max(modbus_receive(u.ctx, req), 0);
}

std::vector<std::uint8_t> Simulator::Impl::Reply(UnitState& u, std::uint8_t* req, int req_len, bool illegal,
                                                 const FaultSpec* fault, int wrong_slave)
{
    const std::size_t header = line->Header();
    int rc = 0;
    {
        Drain(u.near_fd);
        std::lock_guard<std::mutex> lock(mutex);
        // libmodbus adds the exception bit to the function byte it is given.
        const std::uint8_t as_asked = req[header];
        if (illegal) req[header] &= static_cast<std::uint8_t>(~kExceptionBit);
        if (fault && fault->kind == FaultKind::NoAnswer) {
            rc = 0;
        } else if (fault && fault->kind == FaultKind::Exception) {
            rc = modbus_reply_exception(u.ctx, req, static_cast<unsigned>(fault->code));
        } else {
            // The answer is built for the slave id the request names, so a
            // request re-addressed gives a well-formed answer from "another"
            // slave, CRC and all.
            if (fault && fault->kind == FaultKind::WrongSlave) req[header - 1] = static_cast<std::uint8_t>(wrong_slave);
            rc = illegal ? modbus_reply_exception(u.ctx, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION)
                         : modbus_reply(u.ctx, req, req_len, u.map);
        }
        req[header] = as_asked;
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
    return answer;
}

bool Simulator::Impl::Exchange(UnitState& u, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd)
{
    const std::size_t header = line->Header();
    if (frame.size() <= header) return false;
    const bool illegal = AnsweredIllegalHere(frame[header]);
    std::uint8_t req[kMaxFrame];
    const int req_len = Receive(u, frame, illegal, req);
    if (req_len <= 0) return false;

    const std::uint64_t number = ++u.received;
    const FaultSpec* fault = PickFault(u.faults, options.faults, number, Elapsed(arrival));
    const std::uint8_t* pdu = req + header;
    const std::size_t pdu_len = static_cast<std::size_t>(req_len) - header;
    const int wrong_slave = u.slave % kLastSlave + 1;
    std::vector<std::uint8_t> answer = Reply(u, req, req_len, illegal, fault, wrong_slave);
    Request told = RequestOf(u.slave, pdu, pdu_len);
    told.exception = answer.size() > header && (answer[header] & kExceptionBit) != 0;

    if (fault) {
        ++fault_counts[static_cast<std::size_t>(fault->kind)];
        Log(DescribeFaultPlayed(u.slave, number, pdu, pdu_len, *fault, wrong_slave));
        line->Spoil(*fault, answer);
        CutShort(*fault, answer);
    }
    if (!answer.empty()) {
        const Nanos delay = fault && fault->kind == FaultKind::Delay ? fault->delay_ms * kNanosPerMs : 0;
        if (!line->Send(*this, out_fd, answer, arrival, frame.size(), delay)) return true;
        told.delivered = true;
    }
    ++u.served;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Nanos now = Now();
        for (auto& feed : feeds.list) feed->Answered(told, Elapsed(now));
        ApplyFeedsLocked(now);
    }
    return true;
}

bool Simulator::Impl::Route(std::uint8_t slave, const std::vector<std::uint8_t>& frame, Nanos arrival, int out_fd)
{
    if (options.log_requests) Log("request " + DescribeFrame(frame, line->Header()));
    if (slave == 0 && line->Broadcasts()) {
        bool taken = false;
        for (auto& u : units) {
            Drain(u->near_fd);
            Drain(u->far_fd);
            if (send(u->near_fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) continue;
            std::uint8_t req[kMaxFrame];
            const int len = modbus_receive(u->ctx, req);
            // Every unit is given the same bytes: what one refuses, all
            // would, each after the same wait for bytes that never come.
            if (len <= 0) break;
            std::lock_guard<std::mutex> lock(mutex);
            modbus_reply(u->ctx, req, len, u->map);
            taken = true;
        }
        return taken;
    }
    UnitState* u = Find(slave);
    return u && Exchange(*u, frame, arrival, out_fd);
}

}  // namespace kelvra_sim
