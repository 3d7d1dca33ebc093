#include "record/units_file.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "record/input_file.h"
#include "record/kelvra_record.h"

namespace kelvra {
namespace {

// A number as the file gave it, for a message: its own text where the
// reader kept where it stands (2^64 read as a double would print as
// 1.84467440737096e+19), else whole numbers in full and others to fifteen
// digits.
std::string NumberText(const Json::Value& v, const std::string& text)
{
    const std::ptrdiff_t start = v.getOffsetStart(), limit = v.getOffsetLimit();
    if (start >= 0 && limit > start && static_cast<std::size_t>(limit) <= text.size())
        return Spelled(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(limit - start)));
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    if (v.isInt64()) return std::to_string(v.asInt64());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v.asDouble());
    return buf;
}

// The whole number in lo..hi that `member` of a unit gives, or a one-line
// error: "units.json: unit 2: data_id 9223372036854775808 outside
// 0..4294967295".
long long WholeNumber(const Json::Value& unit, const char* member, long long lo, long long hi, const std::string& where,
                      const char* meaning, const std::string& text)
{
    const std::string range = std::string(meaning) + " from " + std::to_string(lo) + " to " + std::to_string(hi);
    // Said apart from a wrong type: a unit copied without its data id is the
    // common slip, and "must be a number" reads as if one were there.
    if (!unit.isMember(member)) throw ConfigError(where + ": \"" + member + "\" is missing (" + range + ")");
    const Json::Value& v = unit[member];
    if (!v.isNumeric() || v.isBool()) throw ConfigError(where + ": \"" + member + "\" must be " + range);
    // JsonCpp keeps a number with a fraction, or beyond 64 bits, as a double.
    if (v.isDouble() && !v.isInt64() && !v.isUInt64() && std::trunc(v.asDouble()) != v.asDouble())
        throw ConfigError(where + ": " + member + " " + NumberText(v, text) + " is not a whole number");
    if (!v.isInt64() || v.asInt64() < lo || v.asInt64() > hi)
        throw ConfigError(where + ": " + member + " " + NumberText(v, text) + " outside " + std::to_string(lo) + ".." +
                          std::to_string(hi));
    return v.asInt64();
}

// `path` as it opens from where the program runs: relative to the folder of
// `file`, as a units file and its profiles travel together.
std::string BesideFile(const std::string& file, const std::string& path)
{
    if (path[0] == '/') return path;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? path : file.substr(0, slash + 1) + path;
}

}  // namespace

Json::Value ParseJsonText(const std::string& text, const std::string& name)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    Json::Value value;
    const std::string error = ParseJson(builder, text, value);
    if (!error.empty()) throw ConfigError(name + ": " + error);
    return value;
}

std::vector<UnitConfig> ParseUnits(const std::string& text, const std::string& name, SlaveIds ids)
{
    const Json::Value root = ParseJsonText(text, name);
    if (!root.isObject() || !root.isMember("units") || !root["units"].isArray())
        throw ConfigError(name + ": expected an object with a \"units\" list");
    const Json::Value& units = root["units"];
    if (units.empty()) throw ConfigError(name + ": names no unit");

    std::vector<UnitConfig> out;
    std::set<int> slaves;
    for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
        const Json::Value& u = units[i];
        const std::string where = name + ": unit " + std::to_string(i + 1);
        if (!u.isObject()) throw ConfigError(where + ": expected an object");
        UnitConfig c;
        c.slave = static_cast<int>(WholeNumber(u, "slave", ids.first, ids.last, where, "a slave id", text));
        if (!slaves.insert(c.slave).second)
            throw ConfigError(where + ": slave " + std::to_string(c.slave) + " appears twice");
        c.data_id = static_cast<std::uint32_t>(WholeNumber(u, "data_id", 0, 0xffffffffLL, where, "a number", text));
        c.config = u.isMember("config") ? u["config"] : Json::Value(Json::objectValue);
        if (!c.config.isObject()) throw ConfigError(where + ": \"config\" must be an object");
        if (u.isMember("profile")) {
            const Json::Value& p = u["profile"];
            if (!p.isString() || p.asString().empty())
                throw ConfigError(where + ": \"profile\" must be the path of a profile file");
            c.profile_path = BesideFile(name, p.asString());
        }
        out.push_back(std::move(c));
    }
    return out;
}

void LoadProfiles(std::vector<UnitConfig>& units, const std::string& fallback)
{
    std::map<std::string, std::shared_ptr<const Profile>> loaded;
    for (UnitConfig& u : units) {
        const std::string& path = u.profile_path.empty() ? fallback : u.profile_path;
        if (path.empty()) continue;
        std::shared_ptr<const Profile>& p = loaded[path];
        if (!p) p = std::make_shared<const Profile>(LoadProfile(path));
        u.profile = p;
    }
}

std::vector<UnitConfig> LoadUnits(const std::string& path, SlaveIds ids)
{
    try {
        return ParseUnits(ReadInputFile(path), path, ids);
    } catch (const InputFileError& e) {
        throw ConfigError(e.what());
    }
}

}  // namespace kelvra
