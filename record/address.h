// Network addresses as the desk tools' options take them: HOST:PORT,
// [IPV6]:PORT, and for options that have a default host, PORT alone. One
// parser, so that every option says what is wrong with an address in the
// same words.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvra {

// One line, "--tcp localhost:0040877: port 0040877 has a leading zero", ready to print.
class AddressError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct AddressRules {
    // PORT alone is taken and leaves the host empty, for the option's
    // default (a listening server's loopback, say).
    bool port_alone = false;
    // Port 0: the system picks a free one, which only a listener can use.
    bool port_zero = false;
    // A host without a port takes this one (Modbus's 502 for a client);
    // 0: a port must be given.
    int default_port = 0;
};

struct Address {
    std::string host;  // a name or an address, without brackets; "" for PORT alone
    int port = 0;
};

// Splits `text` as `option` takes it. An IPv6 address goes in brackets; a
// port is decimal, 0..65535, written without leading zeros (a leading zero
// reads as octal to some tools, so it is refused rather than guessed at).
// A scheme (tcp://) is refused as such. Throws AddressError naming the
// option and the text.
Address ParseAddress(const std::string& option, const std::string& text, AddressRules rules = {});

// "127.0.0.1:502", "[::1]:502": the form ParseAddress takes back.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace kelvra
