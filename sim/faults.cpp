#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <modbus/modbus.h>

#include "record/input_file.h"
#include "sim/sim_internal.h"

namespace kelvra_sim {

namespace {

struct FaultName {
    FaultKind kind;
    const char* name;
};
constexpr FaultName kFaultNames[] = {
    {FaultKind::NoAnswer, "no-answer"}, {FaultKind::Exception, "exception"}, {FaultKind::Delay, "delay"},
    {FaultKind::BadCrc, "bad-crc"},     {FaultKind::Short, "short"},         {FaultKind::WrongSlave, "wrong-slave"},
};
static_assert(std::size(kFaultNames) == kFaultKindCount, "one name per fault kind");

// Far beyond any count or code a fault needs, and inside an int.
constexpr int kMaxWhole = 1000000000;

// The longest delay worth simulating; longer ones only stall a test bench.
constexpr int kMaxDelayMs = 60000;

std::string KindList()
{
    std::string list;
    for (const auto& row : kFaultNames) {
        list += list.empty() ? "" : ", ";
        list += row.name;
    }
    return list;
}

double Number(const std::string& key, const std::string& text)
{
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // Empty text needs its own test, since strtod then stops at the terminator as if all had been
    // read. "5x" fails on the leftover x, and isfinite refuses "inf" and "nan", which strtod
    // accepts.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0)
        throw std::invalid_argument(key + "=" + text + ": not a number of 0 or more");
    return v;
}

int Whole(const std::string& key, const std::string& text)
{
    double v = Number(key, text);
    if (v != std::floor(v)) throw std::invalid_argument(key + "=" + text + ": not a whole number");
    // Must come before the cast, because converting a double outside int's range is undefined.
    // "1e3" passes and gives 1000.
    if (v > kMaxWhole) throw std::invalid_argument(key + "=" + text + ": above " + std::to_string(kMaxWhole));
    return static_cast<int>(v);
}

}  // namespace

std::string FaultHelp(const std::string& heading)
{
    std::string plain;
    for (const auto& row : kFaultNames) {
        if (row.kind == FaultKind::Exception || row.kind == FaultKind::Delay) continue;
        plain += plain.empty() ? "" : ", ";
        plain += row.name;
    }
    return heading + " (--fault KIND:every=N or KIND:from=S,to=S, repeatable; a kind alone is refused):\n  " + plain +
           "\n  exception:every=N,code=C               exception code C, default " +
           std::to_string(kDefaultExceptionCode) +
           " (slave device failure)\n"
           "  delay:every=N,ms=M                     the answer M ms late, default " +
           std::to_string(kDefaultDelayMs);
}

const char* FaultName(FaultKind kind)
{
    for (const auto& row : kFaultNames)
        if (row.kind == kind) return row.name;
    return "?";
}

// With every=3, requests 3, 6 and 9 are hit and time is ignored. Otherwise the window includes its
// start but not its end: from=10,to=20 hits at 10.0 and no longer at 20.0.
bool FaultSpec::Applies(std::uint64_t request, double seconds) const
{
    if (every > 0) return request % static_cast<std::uint64_t>(every) == 0;
    return seconds >= from && seconds < to;
}

FaultSpec MakeFault(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields)
{
    FaultSpec f;
    bool known = false;
    for (const auto& row : kFaultNames)
        if (kind == row.name) f.kind = row.kind, known = true;
    if (!known) throw std::invalid_argument("unknown fault '" + kelvra::Spelled(kind) + "' (" + KindList() + ")");

    bool has_every = false, has_from = false, has_to = false;
    for (const auto& [key, value] : fields) {
        if (key == "every") {
            f.every = Whole(key, value);
            has_every = true;
        } else if (key == "from") {
            f.from = Number(key, value);
            has_from = true;
        } else if (key == "to") {
            f.to = Number(key, value);
            has_to = true;
        } else if (key == "code" && f.kind == FaultKind::Exception) {
            f.code = Whole(key, value);
        } else if (key == "ms" && f.kind == FaultKind::Delay) {
            f.delay_ms = Whole(key, value);
        } else {
            throw std::invalid_argument("unknown key '" + key + "' for " + kind);
        }
    }
    if (has_every == (has_from || has_to)) throw std::invalid_argument(kind + ": give either every=N or from=S,to=S");
    if (has_every && f.every < 1) throw std::invalid_argument(kind + ": every must be 1 or more");
    if (!has_every && !(has_from && has_to && f.from < f.to))
        throw std::invalid_argument(kind + ": from and to must both be given, from before to");
    if (f.code < MODBUS_EXCEPTION_ILLEGAL_FUNCTION || f.code >= MODBUS_EXCEPTION_MAX)
        throw std::invalid_argument(kind + ": code must be 1.." + std::to_string(MODBUS_EXCEPTION_MAX - 1));
    if (f.delay_ms > kMaxDelayMs) throw std::invalid_argument(kind + ": ms must be 0.." + std::to_string(kMaxDelayMs));
    return f;
}

FaultSpec ParseFault(const std::string& text)
{
    const auto colon = text.find(':');
    std::vector<std::pair<std::string, std::string>> fields;
    if (colon != std::string::npos) {
        std::istringstream parts(text.substr(colon + 1));
        std::string part;
        while (std::getline(parts, part, ',')) {
            const auto eq = part.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("'" + part + "': expected key=value");
            // Splits at the first equals sign, so "every=2=3" yields the value "2=3", which Number
            // then refuses.
            fields.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        }
    }
    // Without a colon the whole text is the kind, and MakeFault refuses it for lack of a schedule.
    return MakeFault(text.substr(0, colon), fields);
}

}  // namespace kelvra_sim
