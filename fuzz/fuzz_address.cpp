// Network addresses as the desk tools' options take them: the input is one
// byte choosing the rule set (bit 0: a port alone is taken, bit 1: port 0 is
// taken), then the text, through kelvra::ParseAddress.
//
// Invariants: nothing crashes; a refusal is an AddressError of one line (no
// control character, however the text spells them, and cut short however
// long the text is), never another exception; a port taken is in the rule
// set's range; the host is empty exactly for a port alone where the rules
// take one; and the text taken is the very form JoinHostPort writes of the
// result, so that it parses back to the same address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/one_line.h"
#include "record/address.h"

namespace {

using fuzz::Check;

bool Digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    kelvra::AddressRules rules;
    rules.port_alone = (data[0] & 1) != 0;
    rules.port_zero = (data[0] & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    kelvra::Address a;
    try {
        a = kelvra::ParseAddress("--opt", text, rules);
    } catch (const kelvra::AddressError& e) {
        const std::string what = e.what();
        Check(fuzz::OneLine(what));
        // The text is quoted by its first 80 characters at most, twice at
        // most (the address and its port), besides the words around them.
        Check(what.size() < 600);
        return 0;
    }
    Check(a.port >= (rules.port_zero ? 0 : 1) && a.port <= 65535);
    Check(a.host.empty() == (rules.port_alone && Digits(text)));
    if (a.host.empty()) {
        Check(text == std::to_string(a.port));
        return 0;
    }
    const std::string joined = kelvra::JoinHostPort(a.host, a.port);
    Check(joined == text);
    const kelvra::Address back = kelvra::ParseAddress("--opt", joined, rules);
    Check(back.host == a.host && back.port == a.port);
    return 0;
}
