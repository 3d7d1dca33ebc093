// The host's hold on a serial line, shared by everything in this program
// that opens one (the polling master, the scan): one master per line, the
// lock taken before libmodbus touches the line's settings.
#pragma once

#include <string>

namespace master {

// Opens the device and locks it; returns the descriptor holding the lock.
// Throws Error with one line: "open /dev/ttyUSB0: port is in use by another
// program", "open /dev/ttyUSB7: No such file or directory".
int LockSerialLine(const std::string& device);

// A Unix98 pty slave (the simulator's line, a socat pair).
bool IsPseudoTerminal(int fd);

// Before libmodbus sets a pty up: a pty keeps neither parity nor character
// size, and glibc's tcsetattr reports that as EINVAL when the call changed
// nothing else -- exactly the case when a master that was killed left the
// line at the settings the next one asks for (one that exits restores the
// settings it found). Dropping CLOCAL, which a pty ignores and libmodbus
// always sets, makes libmodbus's settings a change again.
void UnsettlePty(int fd);

// The line an Interrupt ends, for a libmodbus context that is not a
// Master's own (-1: none).
void InterruptLine(int fd);

}  // namespace master
