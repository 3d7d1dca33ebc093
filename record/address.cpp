/*
 * Splits an option's text into host and port and joins them again. ParseAddress picks one of the
 * accepted forms by the text's first character and its last colon, then hands the port digits to
 * ParsePort, except where the default port fills in. The checks run in a fixed order, since later
 * steps rely on earlier ones. A failed check throws AddressError, so no half-filled Address is
 * returned.
 */
#include "record/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "record/input_file.h"

namespace kelvra {
namespace {

constexpr int kLastPort = 65535;

// Words the accepted form from the same rules the parser follows, so a change to which forms are
// taken must be made here too.
std::string Expected(const AddressRules& rules)
{
    if (rules.default_port != 0) return rules.port_alone ? "HOST[:PORT] or PORT" : "HOST[:PORT]";
    return rules.port_alone ? "[ADDR:]PORT" : "HOST:PORT";
}

// What goes between brackets: an IPv6 address, perhaps with a zone after
// a %, as in fe80::1%eth0. Anything else there (a name, "[", an IPv4
// address) is a typing slip that a resolver would only answer with a name it
// cannot find, and JoinHostPort would not put back in brackets.
bool IsIpv6(const std::string& host)
{
    // inet_pton takes no zone, so fe80::1%eth0 is cut into fe80::1 and eth0. Without a % the two
    // sizes are equal and the zone check is skipped; a bare trailing % leaves an empty zone and is
    // refused.
    const std::string address = host.substr(0, host.find('%'));
    if (address.size() < host.size()) {
        const std::string zone = host.substr(address.size() + 1);
        if (zone.empty() || zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                                std::string::npos)
            return false;
    }
    in6_addr ignored{};
    return inet_pton(AF_INET6, address.c_str(), &ignored) == 1;
}

int ParsePort(const std::string& option, const std::string& text, const std::string& port, const AddressRules& rules)
{
    const auto fail = [&](const std::string& what) { throw AddressError(option + " " + Spelled(text) + ": " + what); };
    if (port.empty()) fail("no port after the colon; expected " + Expected(rules));
    if (port.find_first_not_of("0123456789") != std::string::npos) fail("port " + Spelled(port) + " is not a number");
    // A lone 0 passes here and is left to the range check; 00 and 0502 stop here.
    if (port.size() > 1 && port[0] == '0') fail("port " + Spelled(port) + " has a leading zero");
    const int first = rules.port_zero ? 0 : 1;
    const std::string range = std::to_string(first) + ".." + std::to_string(kLastPort);
    // Five digits at most keep stoi in range; anything longer is out anyway.
    if (port.size() > 5) fail("port " + Spelled(port) + " outside " + range);
    // Only one to five digits get this far, so stoi neither throws nor overflows; 70000 converts
    // and is then refused by the range.
    const int number = std::stoi(port);
    if (number < first || number > kLastPort) fail("port " + Spelled(port) + " outside " + range);
    return number;
}

}  // namespace

Address ParseAddress(const std::string& option, const std::string& text, AddressRules rules)
{
    const auto fail = [&](const std::string& what) { throw AddressError(option + " " + Spelled(text) + ": " + what); };
    if (text.empty()) throw AddressError(option + ": empty address; expected " + Expected(rules));
    if (text.find("://") != std::string::npos) fail("takes no scheme; write HOST:PORT, as in 127.0.0.1:502");
    Address address;
    std::string port;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) fail("no ] after the IPv6 address; expected [IPV6]:PORT");
        // For [::1]:502, close is 4: the host is the 3 characters from 1, and the port starts at
        // 6.
        address.host = text.substr(1, close - 1);
        if (address.host.empty()) fail("no address between the brackets; expected [IPV6]:PORT");
        if (!IsIpv6(address.host))
            fail(Spelled(address.host) + " in brackets is not an IPv6 address; a name or an IPv4 address goes without them");
        if (close + 1 >= text.size() || text[close + 1] != ':') fail("expected [IPV6]:PORT");
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        address.host = text.substr(0, colon);
        // Splitting at the last colon leaves another in the host only when the text had several,
        // as in ::1.
        if (address.host.find(':') != std::string::npos) fail("an IPv6 address goes in brackets, as in [::1]:502");
        if (address.host.empty()) fail("no host before the colon; expected " + Expected(rules));
        port = text.substr(colon + 1);
    } else if (rules.port_alone && text.find_first_not_of("0123456789") == std::string::npos) {
        // Tested before the default port, so with both rules set 502 is a port and not a host
        // name.
        port = text;
    } else if (rules.default_port != 0) {
        address.host = text;
        address.port = rules.default_port;
        return address;
    } else {
        fail("expected " + Expected(rules));
    }
    address.port = ParsePort(option, text, port, rules);
    return address;
}

std::string JoinHostPort(const std::string& host, int port)
{
    // A zone stays inside the brackets: fe80::1%eth0 and 502 give [fe80::1%eth0]:502.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace kelvra
