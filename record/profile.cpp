/*
 * Reads a hand-written JSON profile that gives names, scales and units to registers and inputs of
 * the record, and computes those named values from a decoded Record. LoadProfile reads the file
 * and passes its text to ParseProfile, which runs ReadEntry on each entry and then compares the
 * result with the entries before it. The first problem found ends the reading with a ProfileError
 * that says where it is, so a Profile is returned only when all its entries passed. NamedValue's
 * methods rely on that: they look up the address without checking it again.
 */
#include "record/profile.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>

#include "record/input_file.h"

namespace kelvra {

// The words Prometheus's own lint takes for base units, and the two ratios
// a unit's display commonly uses.
const ProfileUnit kProfileUnits[14] = {
    {"celsius", "°C"}, {"kelvin", "K"},  {"percent", "%"}, {"ratio", ""},   {"seconds", "s"},
    {"volts", "V"},    {"amperes", "A"}, {"watts", "W"},   {"joules", "J"}, {"hertz", "Hz"},
    {"pascals", "Pa"}, {"meters", "m"},  {"grams", "g"},   {"bytes", "B"},
};

namespace {

// Caps the digits for a scale that never comes out even: a reading of 1 at scale 1/3 shows as
// 0.333333.
constexpr int kMaxDecimals = 6;

// The prefixes of the host's own series (orvane_unit_..., orvane_line_up,
// ...): a value named into them could take one's name.
constexpr const char* kHostPrefixes[] = {"unit_", "line_", "poll_", "http_"};
// Suffixes Prometheus keeps for counters, histograms and summaries; a gauge
// wearing one misleads every query.
constexpr const char* kReservedSuffixes[] = {"_total", "_count", "_sum", "_bucket"};

bool EndsWith(const std::string& s, const std::string& tail)
{
    // The size test has to come first, because the unsigned subtraction would wrap for a text
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsSnakeCase(const std::string& s)
{
    // A leading underscore fails the first-letter test and a trailing one the last test here, so
    // the loop only has to catch doubled underscores and foreign characters.
    if (s.empty() || s.size() > 64 || !(s[0] >= 'a' && s[0] <= 'z') || s.back() == '_') return false;
    char before = 0;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || (c == '_' && before == '_')) return false;
        before = c;
    }
    return true;
}

bool RecordHoldsRegister(int address)
{
    // The blocks need not touch, so an address between two of them is refused even though it lies
    // within the record's overall span.
    for (const RegisterBlock& b : kRegisterBlocks)
        if (address >= b.first && address < b.first + b.count) return true;
    return false;
}

std::string RegisterRanges()
{
    std::string out;
    // Both ends are inclusive in the message: a block starting at 10 with 3 registers reads
    // "10..12".
    for (const RegisterBlock& b : kRegisterBlocks)
        out += (out.empty() ? "" : ", ") + std::to_string(b.first) + ".." + std::to_string(b.first + b.count - 1);
    return out;
}

// The pointer goes into the static table, so it stays valid for the whole run. An empty word
// matches no row and gives nullptr.
const ProfileUnit* FindUnit(const std::string& word)
{
    for (const ProfileUnit& u : kProfileUnits)
        if (word == u.word) return &u;
    return nullptr;
}

std::string UnitWords()
{
    std::string out;
    for (const ProfileUnit& u : kProfileUnits) out += (out.empty() ? "" : ", ") + std::string(u.word);
    return out;
}

// The fewest digits after the point that show every multiple of `scale`
// exactly: 0.1 needs 1, 0.25 needs 2; a scale such as 1/3 gets the most.
int DecimalsOf(double scale)
{
    // Multiplies by ten until the scale is whole: 0.25, 2.5, 25 gives 2 digits. The tolerance
    // grows with s, since a decimal fraction such as 0.1 is not exact in binary and its multiples
    // may miss a whole number slightly.
    double s = std::fabs(scale);
    for (int d = 0; d < kMaxDecimals; ++d, s *= 10)
        if (std::fabs(s - std::round(s)) < 1e-9 * std::max(1.0, s)) return d;
    return kMaxDecimals;
}

std::string NumberText(const Json::Value& v)
{
    // JsonCpp also counts a real without a fraction as integral, so 5.0 prints as 5. The unsigned
    // branch is needed for values above the int64 range.
    if (v.isIntegral()) return v.isUInt64() ? std::to_string(v.asUInt64()) : std::to_string(v.asInt64());
    char buf[40];
    // 15 significant digits give back a decimal as it was typed: 0.1 prints as 0.1, without its
    // binary tail.
    std::snprintf(buf, sizeof buf, "%.15g", v.asDouble());
    return buf;
}

// A JSON value as it reads in a message: a string in quotes, else its kind.
std::string Shown(const Json::Value& v)
{
    if (v.isString()) return "\"" + Spelled(v.asString()) + "\"";
    if (v.isBool()) return v.asBool() ? "true" : "false";
    if (v.isNumeric()) return NumberText(v);
    if (v.isNull()) return "null";
    return v.isArray() ? "a list" : "an object";
}

// Pairs one JSON entry with the place to name in messages. It keeps a reference to the entry, so
// the parsed document must outlive the reader.
class EntryReader {
public:
    EntryReader(const Json::Value& entry, std::string where) : e_(entry), where_(std::move(where)) {}

    [[noreturn]] void Fail(const std::string& what) const { throw ProfileError(where_ + ": " + what); }

    void Named(const std::string& name) { where_ += " (" + name + ")"; }

    // A whole number in lo..hi, or the entry is refused.
    int Address(const char* member, int lo, int hi) const
    {
        const Json::Value& v = e_[member];
        // A fraction such as 1.5 is refused here with its own message. Any other misfit (a text, a
        // value out of range) returns -1, which no valid address equals, and the caller words the
        // refusal.
        if (!v.isIntegral() || v.isBool() || !v.isInt() || v.asInt() < lo || v.asInt() > hi) {
            if (v.isNumeric() && !v.isBool() && !v.isIntegral() && std::isfinite(v.asDouble()) &&
                std::trunc(v.asDouble()) != v.asDouble())
                Fail(std::string(member) + " " + NumberText(v) + " is not a whole number");
            return -1;
        }
        return v.asInt();
    }

    std::string Text(const char* member) const
    {
        const Json::Value& v = e_[member];
        if (!v.isString()) Fail("\"" + std::string(member) + "\" must be a text, not " + Shown(v));
        return v.asString();
    }

private:
    const Json::Value& e_;
    std::string where_;
};

// Checks one entry and builds its NamedValue. The name is read first so that the messages after it
// can carry it, and the object test precedes every member lookup because JsonCpp's lookup by key
// expects an object.
NamedValue ReadEntry(const Json::Value& e, const std::string& where_first)
{
    EntryReader in(e, where_first);
    if (!e.isObject()) in.Fail("expected an object, not " + Shown(e));
    NamedValue v;
    if (!e.isMember("name")) in.Fail("\"name\" is missing");
    v.name = in.Text("name");
    in.Named(Spelled(v.name));
    if (!IsSnakeCase(v.name))
        in.Fail("name \"" + Spelled(v.name) +
                "\" is not snake_case (a-z, 0-9 and single underscores, starting with a letter, at most 64)");
    for (const char* prefix : kHostPrefixes)
        if (v.name.compare(0, std::strlen(prefix), prefix) == 0)
            in.Fail("names starting unit_, line_, poll_ or http_ are the host's own metrics");
    for (const char* suffix : kReservedSuffixes)
        if (EndsWith(v.name, suffix)) in.Fail(std::string("a name ending ") + suffix + " reads as a counter's");

    // An unknown member is refused so that a misspelt one, say "scael", does not silently leave
    // the default in force.
    for (const std::string& member : e.getMemberNames()) {
        static constexpr const char* kMembers[] = {"name",  "register", "input", "type",
                                                   "scale", "unit",     "help",  "overview"};
        if (std::find(std::begin(kMembers), std::end(kMembers), member) == std::end(kMembers))
            in.Fail("unknown member \"" + Spelled(member) + "\"");
    }

    const bool has_register = e.isMember("register"), has_input = e.isMember("input");
    // Equal flags mean both members are present or neither is; after this line has_input alone
    // tells the kind.
    if (has_register == has_input) in.Fail("needs exactly one of \"register\" and \"input\"");
    v.is_input = has_input;
    if (has_register) {
        v.address = in.Address("register", 0, 0xFFFF);
        if (v.address < 0 || !RecordHoldsRegister(v.address))
            in.Fail("register " + Shown(e["register"]) + " is not in the record (" + RegisterRanges() + ")");
    } else {
        v.address = in.Address("input", kFirstInput, kFirstInput + kInputCount - 1);
        if (v.address < 0)
            in.Fail("input " + Shown(e["input"]) + " is not in the record (" + std::to_string(kFirstInput) + ".." +
                    std::to_string(kFirstInput + kInputCount - 1) + ")");
        for (const char* member : {"type", "scale", "unit"})
            if (e.isMember(member)) in.Fail(std::string("an input is a state; it takes no \"") + member + "\"");
    }

    if (e.isMember("type")) {
        const std::string type = in.Text("type");
        if (type == "int16")
            v.type = ValueType::kInt16;
        else if (type != "uint16")
            in.Fail("type \"" + Spelled(type) + "\" is neither \"uint16\" nor \"int16\"");
    }
    if (e.isMember("scale")) {
        const Json::Value& s = e["scale"];
        if (!s.isNumeric() || s.isBool()) in.Fail("scale " + Shown(s) + " is not a number");
        v.scale = s.asDouble();
        if (!std::isfinite(v.scale)) in.Fail("scale " + NumberText(s) + " is not finite");
        if (v.scale == 0) in.Fail("scale 0 would show every reading as 0");
    }
    // Follows the checks on scale, as Of and Format both depend on the digits derived from it.
    v.decimals = DecimalsOf(v.scale);
    if (e.isMember("unit")) {
        v.unit = in.Text("unit");
        if (!v.unit.empty() && FindUnit(v.unit) == nullptr)
            in.Fail("unit \"" + Spelled(v.unit) + "\" is not a base unit (" + UnitWords() + ", or \"\")");
    }
    if (e.isMember("help")) {
        v.help = in.Text("help");
        // As unsigned char the bytes of UTF-8 text are 0x80 and up and pass; as a signed char they
        // would be negative and count as control characters.
        for (unsigned char c : v.help)
            if (c < 0x20 || c == 0x7f) in.Fail("help is one line of words, without control characters");
    }
    if (e.isMember("overview")) {
        if (!e["overview"].isBool()) in.Fail("overview " + Shown(e["overview"]) + " is neither true nor false");
        v.overview = e["overview"].asBool();
    }
    // The unit is appended only if the name lacks it: "oven" and "oven_celsius", both in celsius,
    // each give orvane_oven_celsius.
    v.metric = "orvane_" + v.name;
    if (!v.unit.empty() && !EndsWith(v.name, "_" + v.unit)) v.metric += "_" + v.unit;
    return v;
}

}  // namespace

// Empty for a value without a unit, and also for "ratio", whose symbol in the table is empty.
const char* NamedValue::Symbol() const
{
    const ProfileUnit* u = FindUnit(unit);
    return u == nullptr ? "" : u->symbol;
}

double NamedValue::Of(const Record& r) const
{
    if (is_input) return r.Input(address) ? 1 : 0;
    const int raw = r.Register(address);
    // The 16 bits are read as two's complement for int16: a raw 65526 becomes -10, and with scale
    // 0.1 the value is -1.0.
    const double read =
        type == ValueType::kInt16 ? static_cast<double>(static_cast<std::int16_t>(raw)) : static_cast<double>(raw);
    // Rounded to what the scale shows, so that 235 × 0.1 is 23.5 and not
    // 23.500000000000004 in every view.
    const double factor = std::pow(10.0, decimals);
    const double value = std::round(read * scale * factor) / factor;
    // 0 under a negative scale is no "-0" in any view.
    return value == 0 ? 0 : value;
}

// Tests the raw word, so neither type nor scale plays a part in whether a register counts as on.
bool NamedValue::State(const Record& r) const { return is_input ? r.Input(address) : r.Register(address) != 0; }

std::size_t NamedValue::Format(const Record& r, char* buf, std::size_t size) const
{
    // Leaves early because size - 1 below would wrap around for 0.
    if (size == 0) return 0;
    int n = 0;
    if (is_input) {
        n = std::snprintf(buf, size, "%s", State(r) ? "on" : "off");
    } else {
        n = std::snprintf(buf, size, "%.*f", decimals, Of(r));
    }
    // snprintf returns the length the full text would need, so it is cut to what fits: "23.50" in
    // a buffer of 4 gives 3.
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

// The pointer refers into values and holds only while that vector is neither changed nor
// destroyed. The first match is the sole one in a parsed profile, since ParseProfile refuses a
// repeated name.
const NamedValue* Profile::Find(const std::string& name) const
{
    for (const NamedValue& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

Profile ParseProfile(const std::string& text, const std::string& name)
{
    // strictMode writes these settings itself, so the two exceptions have to be set after it.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // A profile is written by hand and says why in its comments. NaN and
    // Infinity are read so that the entry holding one is named when it is
    // refused.
    builder.settings_["allowComments"] = true;
    builder.settings_["allowSpecialFloats"] = true;
    Json::Value root;
    const std::string error = ParseJson(builder, text, root);
    if (!error.empty()) throw ProfileError(name + ": " + error);
    if (!root.isObject() || !root.isMember("values") || !root["values"].isArray())
        throw ProfileError(name + ": expected an object with a \"values\" list");
    for (const std::string& member : root.getMemberNames())
        if (member != "values") throw ProfileError(name + ": unknown member \"" + Spelled(member) + "\"");
    const Json::Value& entries = root["values"];
    if (entries.empty()) throw ProfileError(name + ": names no value");

    Profile p;
    p.path = name;
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const std::string where = name + ": entry " + std::to_string(i + 1);
        NamedValue v = ReadEntry(entries[i], where);
        const std::string named = where + " (" + v.name + ")";
        // Names can differ and still collide as metrics: "oven" in celsius and "oven_celsius"
        // without a unit both become orvane_oven_celsius. Hence both are compared, and the message
        // points to the earlier entry, counted from 1.
        for (std::size_t j = 0; j < p.values.size(); ++j) {
            if (p.values[j].name == v.name)
                throw ProfileError(named + ": name given twice (entry " + std::to_string(j + 1) + ")");
            if (p.values[j].metric == v.metric)
                throw ProfileError(named + ": metric " + v.metric + " is also entry " + std::to_string(j + 1) + "'s (" +
                                   p.values[j].name + ")");
        }
        p.values.push_back(std::move(v));
    }
    return p;
}

Profile LoadProfile(const std::string& path)
{
    // A file that cannot be read is raised again as ProfileError, so callers handle one type for
    // both reading and parsing.
    try {
        return ParseProfile(ReadInputFile(path), path);
    } catch (const InputFileError& e) {
        throw ProfileError(e.what());
    }
}

}  // namespace kelvra
