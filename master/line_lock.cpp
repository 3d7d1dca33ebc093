#include "master/line_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "master/modbus_master.h"

namespace master {

namespace {
constexpr const char* kInUse = "port is in use by another program";
}  // namespace

int LockSerialLine(const std::string& device)
{
    // A second host on the same port would garble every frame. The lock is
    // taken on a descriptor of our own before libmodbus sets the line up, so
    // that a second host is refused before it has touched the settings the
    // first one runs at.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        const int e = errno;
        // EBUSY: another master holds the port in exclusive mode.
        throw Error("open " + device + ": " + (e == EBUSY ? std::string(kInUse) : std::strerror(e)));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        const int e = errno;
        close(fd);
        throw Error("open " + device + ": " + (e == EWOULDBLOCK ? std::string(kInUse) : std::strerror(e)));
    }
    return fd;
}

bool IsPseudoTerminal(int fd)
{
    // Unix98 pty slaves: majors 136..143 (UNIX98_PTY_SLAVE_MAJOR and the
    // following ones).
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

void UnsettlePty(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        tcsetattr(fd, TCSANOW, &tio);
    }
}

}  // namespace master
