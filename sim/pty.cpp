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
    auto line = std::make_unique<Impl::RtuLine>(m.timing);
    line->fd = master;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error(Errno("open", "pseudo-terminal"));
    line->device = name;
    // Holding the slave side open keeps the master side from reading EIO
    // between clients; raw mode keeps the line discipline from echoing or
    // translating bytes before a client sets its own modes.
    line->pty_slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->pty_slave_fd < 0) throw std::runtime_error(Errno("open", line->device));
    termios tio{};
    if (tcgetattr(line->pty_slave_fd, &tio) != 0) throw std::runtime_error(Errno("configure", line->device));
    cfmakeraw(&tio);
    // A host that sets nothing finds the line at the unit's own settings.
    SetPtySettings(tio, m.timing);
    if (tcsetattr(line->pty_slave_fd, TCSANOW, &tio) != 0) throw std::runtime_error(Errno("configure", line->device));
    m.AttachUnits(*line);
    m.line = std::move(line);
    return m.line->device;
}

}  // namespace kelvra_sim
