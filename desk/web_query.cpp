/*
 * Splits a query string or form body into name and value pairs, and turns a register list into
 * checked addresses. Splitting on '&' and '=' comes before decoding, so an encoded separator stays
 * inside its name or value. A broken escape passes through as text, while a bad register list is
 * refused whole through the error string.
 */
#include "desk/web_query.h"

#include <algorithm>

#include "record/kelvra_record.h"

namespace desk {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::string Decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // "%2C" gives 2 * 16 + 12 = 44, a comma; the two digits are then skipped.
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

WebQuery::WebQuery(const std::string& encoded)
{
    std::size_t start = 0;
    while (start < encoded.size()) {
        const std::size_t end = std::min(encoded.find('&', start), encoded.size());
        const std::string item = encoded.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            // Only the first '=' splits, so "a=b=c" has the value "b=c". An item without one is
            // kept with an empty value, and Has still finds it.
            items_.emplace_back(Decode(item.substr(0, eq)), eq == std::string::npos ? "" : Decode(item.substr(eq + 1)));
        }
        start = end + 1;
    }
}

bool WebQuery::Has(const std::string& key) const
{
    return std::any_of(items_.begin(), items_.end(), [&](const auto& i) { return i.first == key; });
}

std::string WebQuery::Get(const std::string& key) const
{
    for (const auto& [k, v] : items_)
        if (k == key) return v;
    return "";
}

int RegisterIndex(int address)
{
    // Counts the registers of the blocks passed: with blocks 0..29 and 47..53, address 47 gives 30
    // + 47 - 47 = 30.
    int index = 0;
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks) {
        if (address >= b.first && address < b.first + b.count) return index + address - b.first;
        index += b.count;
    }
    return -1;
}

std::vector<int> ParseRegisters(const std::string& text, std::string& error)
{
    std::vector<int> out;
    std::size_t start = 0;
    // "<=" lets an empty text or a trailing comma yield one empty item, which is then refused.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        // The digit and length checks come first, so std::stoi can neither throw nor overflow.
        if (!Digits(item) || item.size() > 3 || RegisterIndex(std::stoi(item)) < 0) {
            error = "registers: \"" + item + "\" is not a register the record holds (0..29, 47..53)";
            return {};
        }
        out.push_back(std::stoi(item));
        if (out.size() > kMaxSeries) {
            error = "registers: at most " + std::to_string(kMaxSeries) + " at a time";
            return {};
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace desk
