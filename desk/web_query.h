// The web API's parameters: a query string or a form body as the page sends
// them ("unit=1&registers=1%2C26"), and the register lists of the trend and
// history answers. Any bytes may come in; nothing here throws.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace desk {

class WebQuery {
public:
    // "a=1&b=x+y%21": '+' is a space, %XX a byte; a broken escape is kept as
    // it came.
    explicit WebQuery(const std::string& encoded);

    bool Has(const std::string& key) const;
    // The first value given for key, "" when none.
    std::string Get(const std::string& key) const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Where a register sits in a record's registers (the order of
// kRegisterBlocks); -1 for an address the record does not hold.
int RegisterIndex(int address);

// "1,2,26" into addresses the record holds, at most kMaxSeries of them; an
// empty list and one line in error on failure.
constexpr std::size_t kMaxSeries = 16;
std::vector<int> ParseRegisters(const std::string& text, std::string& error);

}  // namespace desk
