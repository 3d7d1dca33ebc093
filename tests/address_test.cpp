// The one address parser every option of the desk tools stands on: what it
// takes, and the one line it says about what it does not.
#include <gtest/gtest.h>

#include "record/address.h"

namespace {

using kelvra::AddressRules;

// Feeds one table of texts to ParseAddress and checks either the host and port it returns or the
// whole message of the AddressError it throws. Each row names one of the four rule sets below,
// since the same text can be taken under one and refused under another: "8080" alone is a port for
// a listener, while "502" alone is refused where a host is required. What is taken with a host is
// also written by JoinHostPort and parsed again. These default rules are the strictest: host and
// port both required, port 0 refused.
constexpr AddressRules kConnect{};           // orvane-host --tcp
// The first flag takes a port without a host, the second takes port 0. The second also moves the
// lower bound in the range message: "h:99999999999" is outside 0..65535 here, while "h:65536"
// under kConnect is outside 1..65535.
constexpr AddressRules kListen{true, true};  // --http, kelvra-sim --tcp
// Sets the two flags apart: "0" is accepted as a port standing alone and then fails on its range,
// so the message is "port 0 outside 1..65535" and not the "expected HOST:PORT" that "502" gets
// under kConnect.
constexpr AddressRules kPortAloneNoZero{true, false};
// The third value is the port used when the text gives only a host: "plc.local" becomes port 502.
// Digits alone are still read as a port, so "5020" gives an empty host and port 5020.
constexpr AddressRules kModbusClient{true, false, 502};  // orvane-host --tcp as main takes it

TEST(Address, TextsAreTakenOrRefusedInOneLine)
{
    struct Case {
        const char* name;
        // nullptr marks the one row whose text is too long for a literal; the loop puts `huge` in
        // its place.
        const char* text;
        AddressRules rules;
        const char* host;  // nullptr: refused
        // Compared only when the text is taken; refused rows leave it 0.
        int port;
        const char* says;  // the whole message when refused
    };
    // The form a refusal asks for follows the row's rules: HOST:PORT, [ADDR:]PORT or HOST[:PORT]
    // or PORT. A change to that wording in the parser has to be made in these rows too, as
    // messages are compared whole.
    const Case cases[] = {
        {"name and port", "localhost:5020", kConnect, "localhost", 5020, ""},
        {"IPv4 and port", "127.0.0.1:502", kConnect, "127.0.0.1", 502, ""},
        {"IPv6 in brackets", "[::1]:502", kConnect, "::1", 502, ""},
        {"IPv6 with a zone", "[fe80::1%eth0]:502", kConnect, "fe80::1%eth0", 502, ""},
        {"highest port", "h:65535", kConnect, "h", 65535, ""},
        {"port alone where taken", "8080", kListen, "", 8080, ""},
        {"port 0 where taken", "0", kListen, "", 0, ""},
        {"address and port 0 where taken", "[::1]:0", kListen, "::1", 0, ""},
        {"empty", "", kConnect, nullptr, 0, "--opt: empty address; expected HOST:PORT"},
        {"empty where a port alone goes", "", kListen, nullptr, 0, "--opt: empty address; expected [ADDR:]PORT"},
        {"no colon", "localhost", kConnect, nullptr, 0, "--opt localhost: expected HOST:PORT"},
        {"port alone where not taken", "502", kConnect, nullptr, 0, "--opt 502: expected HOST:PORT"},
        {"a name alone where a port goes", "localhost", kListen, nullptr, 0, "--opt localhost: expected [ADDR:]PORT"},
        {"empty host", ":502", kConnect, nullptr, 0, "--opt :502: no host before the colon; expected HOST:PORT"},
        {"empty host where a port alone goes", ":502", kListen, nullptr, 0,
         "--opt :502: no host before the colon; expected [ADDR:]PORT"},
        {"empty port", "h:", kConnect, nullptr, 0, "--opt h:: no port after the colon; expected HOST:PORT"},
        {"empty port after brackets", "[::1]:", kConnect, nullptr, 0,
         "--opt [::1]:: no port after the colon; expected HOST:PORT"},
        {"leading zeros", "localhost:0040877", kConnect, nullptr, 0,
         "--opt localhost:0040877: port 0040877 has a leading zero"},
        {"leading zero alone", "08080", kListen, nullptr, 0, "--opt 08080: port 08080 has a leading zero"},
        {"port not a number", "h:http", kConnect, nullptr, 0, "--opt h:http: port http is not a number"},
        {"negative port", "h:-1", kConnect, nullptr, 0, "--opt h:-1: port -1 is not a number"},
        {"port beyond 16 bits", "h:65536", kConnect, nullptr, 0, "--opt h:65536: port 65536 outside 1..65535"},
        {"port of many digits", "h:99999999999", kListen, nullptr, 0,
         "--opt h:99999999999: port 99999999999 outside 0..65535"},
        {"port 0 where not taken", "h:0", kConnect, nullptr, 0, "--opt h:0: port 0 outside 1..65535"},
        {"port 0 alone where not taken", "0", kPortAloneNoZero, nullptr, 0, "--opt 0: port 0 outside 1..65535"},
        {"IPv6 without brackets", "::1:5020", kConnect, nullptr, 0,
         "--opt ::1:5020: an IPv6 address goes in brackets, as in [::1]:502"},
        {"bracket not closed", "[::1:502", kConnect, nullptr, 0,
         "--opt [::1:502: no ] after the IPv6 address; expected [IPV6]:PORT"},
        {"brackets without a port", "[::1]", kConnect, nullptr, 0, "--opt [::1]: expected [IPV6]:PORT"},
        {"empty brackets", "[]:502", kConnect, nullptr, 0,
         "--opt []:502: no address between the brackets; expected [IPV6]:PORT"},
        {"host alone takes Modbus's port", "127.0.0.1", kModbusClient, "127.0.0.1", 502, ""},
        {"name alone takes Modbus's port", "plc.local", kModbusClient, "plc.local", 502, ""},
        {"port alone on a Modbus client", "5020", kModbusClient, "", 5020, ""},
        {"host and port on a Modbus client", "10.0.0.7:5020", kModbusClient, "10.0.0.7", 5020, ""},
        {"empty on a Modbus client", "", kModbusClient, nullptr, 0, "--opt: empty address; expected HOST[:PORT] or PORT"},
        {"IPv6 without brackets on a Modbus client", "::1", kModbusClient, nullptr, 0,
         "--opt ::1: an IPv6 address goes in brackets, as in [::1]:502"},
        {"a scheme", "tcp://127.0.0.1:502", kConnect, nullptr, 0,
         "--opt tcp://127.0.0.1:502: takes no scheme; write HOST:PORT, as in 127.0.0.1:502"},
        {"a scheme on a Modbus client", "tcp://127.0.0.1", kModbusClient, nullptr, 0,
         "--opt tcp://127.0.0.1: takes no scheme; write HOST:PORT, as in 127.0.0.1:502"},
        {"a scheme where a port alone goes", "http://[::1]:8080", kListen, nullptr, 0,
         "--opt http://[::1]:8080: takes no scheme; write HOST:PORT, as in 127.0.0.1:502"},
        // What goes in brackets is an IPv6 address or nothing taken: "[" as
        // a host would come back from JoinHostPort as "[:4", refused.
        {"a bracket in brackets", "[[]:4", kConnect, nullptr, 0,
         "--opt [[]:4: [ in brackets is not an IPv6 address; a name or an IPv4 address goes without them"},
        {"a name in brackets", "[localhost]:502", kListen, nullptr, 0,
         "--opt [localhost]:502: localhost in brackets is not an IPv6 address; a name or an IPv4 address goes "
         "without them"},
        {"IPv4 in brackets", "[127.0.0.1]:502", kConnect, nullptr, 0,
         "--opt [127.0.0.1]:502: 127.0.0.1 in brackets is not an IPv6 address; a name or an IPv4 address goes "
         "without them"},
        {"an empty zone", "[fe80::1%]:502", kConnect, nullptr, 0,
         "--opt [fe80::1%]:502: fe80::1% in brackets is not an IPv6 address; a name or an IPv4 address goes "
         "without them"},
        {"IPv4 inside IPv6", "[::ffff:127.0.0.1]:502", kConnect, "::ffff:127.0.0.1", 502, ""},
        // A pasted page is quoted by its first characters, not echoed whole.
        {"a text of 100 KB", nullptr, kConnect, nullptr, 0, ""},
    };
    // 2 bytes of "h:" and 100 * 1024 = 102400 nines, 102402 bytes in all.
    const std::string huge = "h:" + std::string(100 * 1024, '9');
    // The text and the port in it are cut separately, each to 80 characters: the first quote is
    // "h:" with 78 nines, the second 80 nines, and each gives its own full length.
    const std::string huge_says = "--opt " + huge.substr(0, 80) + "... (102402 bytes): port " +
                                  std::string(80, '9') + "... (102400 bytes) outside 1..65535";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the test of c.host: this row's host is null as well, and the branch
        // below would pass its null text to the parser.
        if (c.text == nullptr) {
            try {
                kelvra::ParseAddress("--opt", huge, c.rules);
                // Reached only if nothing was thrown. It records the failure without leaving the
                // test, so the remaining rows still run.
                ADD_FAILURE() << "taken";
            } catch (const kelvra::AddressError& e) {
                EXPECT_EQ(huge_says, e.what());
            }
            continue;
        }
        if (c.host == nullptr) {
            try {
                kelvra::ParseAddress("--opt", c.text, c.rules);
                ADD_FAILURE() << "taken: " << c.text;
            } catch (const kelvra::AddressError& e) {
                // The std::string makes this compare characters; two const char* would be compared
                // as pointers.
                EXPECT_EQ(std::string(c.says), e.what());
            }
            continue;
        }
        const kelvra::Address a = kelvra::ParseAddress("--opt", c.text, c.rules);
        // c.host is not null here, as refused rows have already gone on to the next one.
        EXPECT_EQ(c.host, a.host);
        EXPECT_EQ(c.port, a.port);
        // What JoinHostPort writes is taken back as the same address.
        if (!a.host.empty()) {
            // Uses the row's own rules, so that "[::1]:0", taken only where port 0 is, can be
            // taken again. An IPv6 host must get its brackets back, since without them the parser
            // refuses it. Ports given alone skip this: their host is empty, and a text such as
            // ":502" is refused.
            const kelvra::Address back = kelvra::ParseAddress("--opt", kelvra::JoinHostPort(a.host, a.port), c.rules);
            EXPECT_EQ(a.host, back.host);
            EXPECT_EQ(a.port, back.port);
        }
    }
}

}  // namespace
