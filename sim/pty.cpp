// The line on a pseudo-terminal: the simulator holds the master side, a
// master program opens the slave side by the name printed.
#include <fcntl.h>
#include <termios.h>

#include <cstdlib>

#include "sim/serving.h"

namespace kelvra_sim {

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

}  // namespace kelvra_sim
