// The web API's parameters as any client may send them: the input is a
// query string (or a form body), read as the server reads it, and its
// register list parsed as the trend and history answers parse it.
//
// Invariants: nothing throws or reads out of bounds; a key that is not there
// has no value; decoding never lengthens a value; a register list is either
// refused with a reason and nothing in it, or holds 1 to kMaxSeries
// addresses that the record holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desk/web_query.h"

namespace {

void Check(bool holds)
{
    if (!holds) std::abort();
}

void CheckRegisters(const std::string& text)
{
    std::string error;
    const std::vector<int> registers = desk::ParseRegisters(text, error);
    if (!error.empty()) {
        Check(registers.empty());
        return;
    }
    Check(!registers.empty() && registers.size() <= desk::kMaxSeries);
    for (int r : registers) Check(desk::RegisterIndex(r) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const desk::WebQuery query(text);
    for (const char* key : {"unit", "registers", "data_id", "from", "to", "last", "token", "command", ""}) {
        const std::string value = query.Get(key);
        if (!query.Has(key)) Check(value.empty());
        Check(value.size() <= text.size());
    }
    CheckRegisters(query.Has("registers") ? query.Get("registers") : "1,2");
    CheckRegisters(text);
    return 0;
}
