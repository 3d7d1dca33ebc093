#include "record/kelvra_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "record/input_file.h"
#include "record/iso_time.h"

namespace kelvra {

namespace {

// What each alarm point's name says, row for row with the description's
// table: each gloss carries its row's input, and the build stops when the
// two disagree in count or order.
struct Gloss {
    int input;
    const char* text;
};
constexpr Gloss kGlosses[] = {
    {59, "remote temperature fault"},
    {60, "high temperature alarm"},
    {61, "low temperature alarm"},
    {62, "high humidity alarm"},
    {63, "low humidity alarm"},
    {64, "high pressure alarm"},
    {65, "high pressure lockout"},
    {68, "low pressure alarm"},
    {69, "low pressure lockout"},
    {70, "lightning protection alarm"},
    {71, "remote alarm"},
    {72, "discharge alarm"},
    {73, "discharge lockout"},
    {74, "humidifier over-current"},
    {76, "indoor fan fault"},
    {77, "water on the floor"},
    {78, "loss of airflow"},
    {79, "filter clogged"},
    {80, "humidifier fault"},
    {81, "heater fault"},
    {83, "return-air temperature fault"},
    {84, "return-air humidity fault"},
    {87, "condensing pressure fault"},
    {89, "smoke detector alarm"},
    {90, "phase loss alarm"},
    {91, "phase sequence error"},
    {96, "remote shutdown alarm"},
    {97, "power loss alarm"},
    {98, "networking failure alarm"},
};
static_assert(std::size(kGlosses) == unit::kAlarmPointCount, "a gloss for every alarm point");

constexpr bool GlossesFollowTheTable()
{
    for (std::size_t i = 0; i < unit::kAlarmPointCount; ++i)
        if (kGlosses[i].input != unit::kAlarmPoints[i].input) return false;
    return true;
}
static_assert(GlossesFollowTheTable(), "the glosses in the alarm table's order");

constexpr std::array<AlarmPoint, unit::kAlarmPointCount> AlarmPoints()
{
    std::array<AlarmPoint, unit::kAlarmPointCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unit::AlarmPoint& row = unit::kAlarmPoints[i];
        out[i] = {row.input, unit::kAlarmKeys[row.key], row.name, kGlosses[i].text};
    }
    return out;
}

}  // namespace

const std::array<AlarmPoint, unit::kAlarmPointCount> kAlarmPoints = AlarmPoints();

std::size_t Stamp::Text(char (&buf)[kTextSize]) const
{
    buf[0] = '\0';
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0) return 0;
    return WriteIso({year, month, day, hour, minute, second}, buf);
}

std::string Stamp::Iso() const
{
    char buf[kTextSize];
    return std::string(buf, Text(buf));
}

int Record::Register(int address) const
{
    std::size_t at = 0;
    for (const RegisterBlock& b : kRegisterBlocks) {
        if (address >= b.first && address < b.first + b.count)
            return registers[at + static_cast<std::size_t>(address - b.first)].second;
        at += static_cast<std::size_t>(b.count);
    }
    return -1;
}

Record Decode(const unsigned char* bytes, std::size_t len)
{
    Record r;
    Decode(bytes, len, r);
    return r;
}

void Decode(const unsigned char* bytes, std::size_t len, Record& r)
{
    if (bytes == nullptr || len != kRecordSize)
        throw std::invalid_argument("a device record is " + std::to_string(kRecordSize) + " bytes, not " +
                                    std::to_string(len));
    // Little-endian on the gateway and on every desk this runs on; decode by
    // bytes so the reading does not depend on the desk's own order.
    r.data_id = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    std::size_t at = 0;
    for (const RegisterBlock& b : kRegisterBlocks)
        for (int i = 0; i < b.count; ++i, ++at) {
            const unsigned char* p = bytes + b.offset + 2 * static_cast<std::size_t>(i);
            r.registers[at] = {b.first + i, static_cast<std::uint16_t>(p[0] | p[1] << 8)};
        }
    std::memcpy(r.inputs.data(), bytes + kInputsOffset, kInputCount);
    const unsigned char* t = bytes + kStampOffset;
    r.stamp.year = t[0] | t[1] << 8;
    r.stamp.month = t[2];
    r.stamp.day = t[3];
    r.stamp.hour = t[4];
    r.stamp.minute = t[5];
    r.stamp.second = t[6];
}

Json::Value RegistersJson(const Record& r)
{
    Json::Value out(Json::objectValue);
    // JsonCpp orders an object's members by key as text, so "10" is written before "2" whatever
    // the order of insertion here.
    for (const auto& [a, v] : r.registers) out[std::to_string(a)] = v;
    return out;
}

Json::Value InputsJson(const Record& r)
{
    Json::Value out(Json::objectValue);
    // Any nonzero byte is reported as 1, the same test Record::Input makes.
    for (int i = 0; i < kInputCount; ++i) out[std::to_string(kFirstInput + i)] = r.inputs[i] != 0 ? 1 : 0;
    return out;
}

// The inverse of Decode: the vector starts zeroed, and only the id, registers, chosen inputs and
// stamp are written.
std::vector<unsigned char> MakeRecord(std::uint32_t data_id, unsigned base, std::initializer_list<int> inputs_on,
                                      const Stamp& stamp)
{
    std::vector<unsigned char> b(kRecordSize);
    auto put16 = [&b](std::size_t at, unsigned v) {
        b[at] = static_cast<unsigned char>(v & 0xFF);
        // The cast drops everything above 16 bits, so a large base wraps: base 65530 with register
        // 10 makes 65540, stored as 4.
        b[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    put16(0, data_id & 0xFFFF);
    put16(2, data_id >> 16);
    for (const RegisterBlock& block : kRegisterBlocks)
        for (int i = 0; i < block.count; ++i)
            put16(block.offset + 2 * static_cast<std::size_t>(i), base + static_cast<unsigned>(block.first + i));
    for (int in : inputs_on) b[kInputsOffset + static_cast<std::size_t>(in - kFirstInput)] = 1;
    put16(kStampOffset, static_cast<unsigned>(stamp.year));
    const int rest[] = {stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second};
    // Starts two bytes in, behind the year, in the order Decode reads them: month at 145, second
    // at 149.
    for (std::size_t i = 0; i < std::size(rest); ++i) b[kStampOffset + 2 + i] = static_cast<unsigned char>(rest[i]);
    return b;
}

std::string FirstJsonError(const std::string& errors)
{
    // JsonCpp writes "* Line 3, Column 5\n  Missing ',' ...\n" per error.
    std::istringstream in(errors);
    std::string where, what;
    std::getline(in, where);
    std::getline(in, what);
    int line = 0, column = 0;
    if (std::sscanf(where.c_str(), "* Line %d, Column %d", &line, &column) != 2)
        return where.empty() ? "not JSON" : where;
    what.erase(0, what.find_first_not_of(' '));
    // Some of JsonCpp's messages quote the text ("Duplicate key: '...'").
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + Spelled(what);
}

namespace {

// Where the first byte lies that is not part of well-formed UTF-8 (no
// overlong form, no surrogate, nothing past U+10FFFF); npos for none.
// JsonCpp takes any bytes inside a string and hands them on as they are, to
// a terminal, a page or a log that reads UTF-8.
std::size_t FirstNonUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        unsigned lowest = 0, highest = 0xBF;  // the second byte's range
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1, lowest = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, lowest = b == 0xE0 ? 0xA0 : 0x80, highest = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3, lowest = b == 0xF0 ? 0x90 : 0x80, highest = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (i + more >= text.size()) return i;  // cut short by the end of the text
        for (std::size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < (k == 1 ? lowest : 0x80) || c > (k == 1 ? highest : 0xBF)) return i;
        }
        i += more + 1;
    }
    return std::string::npos;
}

// "line 3, column 5" of a byte that is not a line break.
std::string LineAndColumn(const std::string& text, std::size_t at)
{
    const std::size_t line_start = text.rfind('\n', at);
    const std::size_t column = line_start == std::string::npos ? at + 1 : at - line_start;
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string ParseJson(Json::CharReaderBuilder builder, const std::string& text, Json::Value& root)
{
    // JsonCpp's reader takes a zero byte for the end of the text, so junk
    // after one would pass unseen; and inside a string it would cut the
    // error that names it short. No JSON text holds one.
    const std::size_t zero = text.find('\0');
    if (zero != std::string::npos) return LineAndColumn(text, zero) + ": a zero byte; a JSON text holds none";
    const std::size_t broken = FirstNonUtf8(text);
    if (broken != std::string::npos) {
        static const char kHex[] = "0123456789abcdef";
        const auto b = static_cast<unsigned char>(text[broken]);
        return LineAndColumn(text, broken) + " (byte offset " + std::to_string(broken) + "): byte \\x" +
               kHex[b >> 4] + kHex[b & 0xF] + " is not UTF-8, and a JSON text is UTF-8 throughout";
    }
    builder["stackLimit"] = kMaxJsonNesting;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return FirstJsonError(errors);
    } catch (const Json::Exception&) {
        // The reader throws only when the nesting passes its limit.
        return "nesting deeper than " + std::to_string(kMaxJsonNesting);
    }
    return "";
}

// Empty indentation keeps the whole value on one line; line breaks inside strings are written as
// escapes, so they cannot split it.
std::string JsonLine(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    // Times in milliseconds: to the microsecond is plenty.
    b["precision"] = 3;
    // Makes the 3 count places after the point instead of significant digits: 12.3456 is written
    // as 12.346, not 12.3.
    b["precisionType"] = "decimal";
    return Json::writeString(b, v);
}

}  // namespace kelvra
