// The line settings of a pseudo-terminal's host side, and what a unit at
// other settings makes of the host's frames. A pty carries bytes whatever
// the speed and framing its two sides are set to, where a real UART at the
// wrong speed reads noise; the simulator reads the host side's termios at
// each frame and plays what a unit on a real line would do.
#include <termios.h>

#include <algorithm>
#include <iterator>

#include "sim/serving.h"

namespace kelvra_sim {

namespace {

struct SpeedCode {
    speed_t code;
    int baud;
};
// The termios codes of the speeds a host may set; kelvra::kLineSpeeds are among them.
constexpr SpeedCode kSpeedCodes[] = {
    {B110, 110},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B2400, 2400},
    {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},   {B576000, 576000},
    {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
    {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

int BaudOf(speed_t code)
{
    for (const auto& s : kSpeedCodes)
        if (s.code == code) return s.baud;
    return 0;
}

speed_t CodeOf(int baud)
{
    for (const auto& s : kSpeedCodes)
        if (s.baud == baud) return s.code;
    return B9600;
}

// Parity as a host's termios says it on a pty. The kernel clears PARENB on a
// pty (and forces 8 data bits), but keeps PARODD and the input flags: every
// master that sets parity on (libmodbus among them) also asks for INPCK, the
// check of the parity it receives.
char ParityOf(const termios& tio)
{
    if (tio.c_cflag & PARODD) return 'O';
    if (tio.c_iflag & INPCK) return 'E';
    return 'N';
}

}  // namespace

void SetPtySettings(termios& tio, const LineTiming& line)
{
    cfsetispeed(&tio, CodeOf(line.baud));
    cfsetospeed(&tio, CodeOf(line.baud));
    tio.c_cflag &= ~static_cast<tcflag_t>(PARODD | CSTOPB);
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (line.parity != 'N') tio.c_iflag |= INPCK;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
}

bool PtyHostSettings(int fd, const LineTiming& own, LineTiming& host)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    host.baud = BaudOf(cfgetospeed(&tio));
    host.parity = ParityOf(tio);
    host.stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    // Not kept by a pty: what the host asked for cannot be told.
    host.data_bits = own.data_bits;
    return true;
}

bool SameSettings(const LineTiming& a, const LineTiming& b)
{
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits && a.stop_bits == b.stop_bits;
}

void Simulator::Impl::RtuLine::Garble(std::vector<std::uint8_t>& answer) const
{
    // A receiver framing the unit's characters with other parity or stop
    // bits reads each of them a bit out of step: the data shifted, the line's
    // idle level in the top bit. The slave id, the function and the byte
    // count are kept, so that a master takes the answer's length as sent and
    // finds its CRC wrong, as it does on a real line now and then.
    constexpr std::size_t kKept = 3;
    for (std::size_t i = kKept; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>((answer[i] >> 1) | 0x80);
    if (!answer.empty() && FrameHolds(answer)) answer.back() ^= 0xFF;
}

bool Simulator::Impl::RtuLine::Hears(Impl& m, const std::vector<std::uint8_t>& frame)
{
    garble_ = false;
    LineTiming host;
    if (pty_slave_fd < 0 || !PtyHostSettings(fd, timing_, host)) return true;
    if (SameSettings(host, timing_)) {
        ReportMisheard(m);
        return true;
    }
    if (misheard_ > 0 && !SameSettings(host, heard_at_)) ReportMisheard(m);
    // At the line's speed the unit's UART makes out the request; at another
    // it hears noise and stays silent.
    const bool heard = host.baud == timing_.baud;
    if (misheard_ == 0)
        m.Log("the host's side of " + device + " is at " + kelvra::LineText(host) + ", this line at " +
              kelvra::LineText(timing_) +
              (heard ? ": answers reach the host garbled (they fail their CRC)" : ": requests go unheard"));
    heard_at_ = host;
    ++misheard_;
    // A frame heard is logged where it is routed.
    if (m.options.log_requests && !heard)
        m.Log("request " + DescribeFrame(frame, Header()) + " at " + kelvra::LineText(host) + ": unheard");
    garble_ = heard;
    return heard;
}

void Simulator::Impl::RtuLine::ReportMisheard(Impl& m)
{
    if (misheard_ == 0) return;
    const bool heard = heard_at_.baud == timing_.baud;
    m.Log(device + ": " + std::to_string(misheard_) + (misheard_ == 1 ? " request" : " requests") + " at " +
          kelvra::LineText(heard_at_) + (heard ? " heard misframed" : " unheard") + " (this line at " +
          kelvra::LineText(timing_) + ")");
    misheard_ = 0;
}

void Simulator::Impl::RtuLine::Ended(Impl& m) { ReportMisheard(m); }

}  // namespace kelvra_sim
