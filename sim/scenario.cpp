// Scenario files. A scenario lists the units on the line; each unit starts
// from DefaultUnit's values, which "registers", "inputs" and "coil" override:
//
//   {"units": [{"slave": 1,
//               "registers": {"1": 235, "26": 230},
//               "inputs": {"60": 0},
//               "coil": 1,
//               "changes": [{"at": 2.0, "input": 60, "value": 1},
//                           {"at": 1.0, "register": 1, "step": 2, "every": 1.0, "until": 30},
//                           {"at": 5.0, "coil": 41, "value": 0}],
//               "faults": [{"kind": "no-answer", "every": 7},
//                          {"kind": "exception", "from": 10, "to": 12, "code": 4},
//                          {"kind": "delay", "every": 5, "ms": 1500}]}]}
//
// Every error names the file, line and column of the value at fault, so that
// a typo in a long bench scenario is found at once; unknown keys are errors
// for the same reason. Comments (// and /* */) are allowed. A fault's keys are
// the ones --fault takes (a delay's "ms"); "delay_ms", the old name of "ms",
// still reads.
#include <cmath>
#include <cstring>
#include <set>

#include <json/json.h>

#include "record/input_file.h"
#include "sim/sim_internal.h"

namespace kelvra_sim {

namespace {

// Plausible values of a unit running quietly. The meanings are the desk's
// examples, which desk/examples/kelvra-sim-profile.json names for its views;
// only 8, 26 and 29 are registers the plug-in's commands write.
struct DefaultValue {
    // Used directly as an index into a unit's registers, so a new row must stay below
    // kRegisterCount.
    int address;
    std::uint16_t value;
    const char* meaning;
};
constexpr DefaultValue kDefaultRegisters[] = {
    {1, 235, "return-air temperature, 23.5 C"},
    {2, 480, "return-air humidity, 48.0 %"},
    {3, 180, "supply-air temperature, 18.0 C"},
    {4, 550, "supply-air humidity, 55.0 %"},
    {kelvra::kRegisterStop, 1, "run register; the stop command writes 0"},
    {kelvra::kRegisterSetPoint1, 230, "temperature set point, 23.0 C"},
    {kelvra::kRegisterSetPoint2, 250, "high-temperature alarm point, 25.0 C"},
};
constexpr bool kDefaultCoil = true;  // the unit runs

// The largest value 16 bits hold. It bounds register values, and a drift's step in both
// directions.
constexpr int kMaxRegisterValue = 0xFFFF;

// Turns one scenario text into a Scenario, going down from the root through units to their changes
// and faults. The first value that fails a check ends the parse with a ScenarioError, so a caller
// never receives a half-read scenario.
class Parser {
public:
    Parser(const std::string& text, const std::string& name) : text_(text), name_(name) {}

    Scenario Parse()
    {
        Json::Value root = Read();
        Scenario s;
        Expect(root.isObject(), root, "expected an object with \"units\"");
        Keys(root, {"units"});
        const Json::Value& units = root["units"];
        // A missing "units" reads as null and has no place in the text, so the error then points
        // at the root object instead.
        Expect(units.isArray() && !units.empty(), units.isNull() ? root : units, "\"units\" must be a non-empty array");
        std::set<int> seen;
        for (const auto& u : units) {
            s.units.push_back(ParseUnit(u));
            // The slave number is compared only after ParseUnit has checked its range. insert
            // returns false in second for a number already there, so the second unit of a pair is
            // the one reported.
            Expect(seen.insert(s.units.back().slave).second, u["slave"],
                   "slave " + std::to_string(s.units.back().slave) + " appears twice");
        }
        return s;
    }

private:
    // ParseJson hands back a message, empty on success, which gets the scenario's name in front.
    // Syntax errors end here; everything later is about the meaning of well-formed JSON.
    Json::Value Read()
    {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        // Must follow strictMode, which resets the settings and turns comments off.
        builder.settings_["allowComments"] = true;
        Json::Value root;
        const std::string error = kelvra::ParseJson(builder, text_, root);
        if (!error.empty()) throw ScenarioError(name_ + ": " + error);
        return root;
    }

    [[noreturn]] void Fail(const Json::Value& at, const std::string& what) const
    {
        const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(at.getOffsetStart(), 0));
        int line = 1, column = 1;
        for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ScenarioError(name_ + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                            what);
    }

    // A plain function, so its arguments are evaluated even when ok is true. Callers may still
    // pass a member that is absent, because reading one from a const Json::Value yields null and
    // adds nothing.
    void Expect(bool ok, const Json::Value& at, const std::string& what) const
    {
        if (!ok) Fail(at, what);
    }

    // Callers check isObject first, since getMemberNames needs an object. Without this check a
    // misspelt key would be skipped silently and its default kept.
    void Keys(const Json::Value& object, std::initializer_list<const char*> allowed) const
    {
        for (const auto& key : object.getMemberNames()) {
            bool known = false;
            for (const char* a : allowed) known = known || key == a;
            Expect(known, object[key], "unknown key \"" + kelvra::Spelled(key) + "\"");
        }
    }

    // Both bounds are inclusive. isInt comes first because asInt throws jsoncpp's own exception,
    // without a position, on a value it cannot convert. A whole number written as 235.0 passes,
    // 235.5 does not.
    int Integer(const Json::Value& v, int low, int high, const std::string& what) const
    {
        Expect(v.isInt() && v.asInt() >= low && v.asInt() <= high, v,
               what + " must be a whole number in " + std::to_string(low) + ".." + std::to_string(high));
        return v.asInt();
    }

    // Fractions are welcome here, unlike in Integer. The upper limit has its own check so that a
    // number that is merely too large gets a message saying so.
    double Seconds(const Json::Value& v, const std::string& what) const
    {
        Expect(v.isNumeric() && std::isfinite(v.asDouble()) && v.asDouble() >= 0, v,
               what + " must be a number of seconds, 0 or more");
        Expect(
            v.asDouble() <= kMaxScenarioSeconds, v,
            what + " must be at most " + std::to_string(static_cast<long>(kMaxScenarioSeconds)) + " seconds (a year)");
        return v.asDouble();
    }

    bool Bit(const Json::Value& v, const std::string& what) const
    {
        if (v.isBool()) return v.asBool();
        return Integer(v, 0, 1, what) != 0;
    }

    // JSON keys are strings, so the address is read from text, in first..first + count - 1. The
    // whole key must be used up: "26x" stops at the x and fails. A number too long for long comes
    // back from strtol as its extreme value and fails the range. Leading zeros pass, so "01" means
    // 1.
    int Address(const std::string& key, const Json::Value& at, int first, int count, const char* what) const
    {
        char* end = nullptr;
        long a = std::strtol(key.c_str(), &end, 10);
        Expect(!key.empty() && *end == '\0' && a >= first && a < first + count, at,
               std::string(what) + " \"" + kelvra::Spelled(key) + "\" outside " + std::to_string(first) + ".." +
                   std::to_string(first + count - 1));
        return static_cast<int>(a);
    }

    // Starts from DefaultUnit and overlays what the file gives, so an absent key leaves the
    // default alone. With "registers": {"1": 300}, register 1 becomes 300 while register 2 stays
    // at 480.
    Unit ParseUnit(const Json::Value& u)
    {
        Expect(u.isObject(), u, "a unit must be an object");
        Keys(u, {"slave", "registers", "inputs", "coil", "changes", "faults"});
        Expect(u.isMember("slave"), u, "a unit needs \"slave\"");
        Unit unit = DefaultUnit(Integer(u["slave"], kFirstSlave, kLastSlave, "slave"));

        if (u.isMember("registers")) {
            const Json::Value& regs = u["registers"];
            Expect(regs.isObject(), regs, "\"registers\" must be an object of \"address\": value");
            for (const auto& key : regs.getMemberNames()) {
                int a = Address(key, regs[key], 0, kRegisterCount, "register");
                unit.registers[static_cast<std::size_t>(a)] =
                    static_cast<std::uint16_t>(Integer(regs[key], 0, kMaxRegisterValue, "a register value"));
            }
        }
        if (u.isMember("inputs")) {
            const Json::Value& ins = u["inputs"];
            Expect(ins.isObject(), ins, "\"inputs\" must be an object of \"address\": 0 or 1");
            for (const auto& key : ins.getMemberNames()) {
                int a = Address(key, ins[key], kFirstInput, kInputCount, "input");
                // The inputs are stored from element 0, which is address kFirstInput, hence the
                // subtraction; registers are indexed by address as it stands.
                unit.inputs[static_cast<std::size_t>(a - kFirstInput)] = Bit(ins[key], "an input value");
            }
        }
        if (u.isMember("coil")) unit.coil = Bit(u["coil"], "\"coil\"");
        if (u.isMember("changes")) {
            const Json::Value& changes = u["changes"];
            Expect(changes.isArray(), changes, "\"changes\" must be an array");
            // Changes keep the order of the file and are not sorted by "at".
            for (const auto& c : changes) unit.changes.push_back(ParseChange(c));
        }
        if (u.isMember("faults")) {
            const Json::Value& faults = u["faults"];
            Expect(faults.isArray(), faults, "\"faults\" must be an array");
            for (const auto& f : faults) unit.faults.push_back(ParseFaultObject(f));
        }
        return unit;
    }

    // Reads one of two forms: a single set, with "value", or a register's drift, with "step",
    // "every" and "until". Only the fields of the form found are filled; the rest keep Change's
    // initial values.
    Change ParseChange(const Json::Value& c)
    {
        Expect(c.isObject(), c, "a change must be an object");
        Keys(c, {"at", "register", "input", "coil", "value", "step", "every", "until"});
        Change change;
        Expect(c.isMember("at"), c, "a change needs \"at\" (seconds)");
        change.at = Seconds(c["at"], "\"at\"");
        // Each isMember counts as 0 or 1, so the sum catches both no target and several.
        const int targets = c.isMember("register") + c.isMember("input") + c.isMember("coil");
        Expect(targets == 1, c, "a change names exactly one of \"register\", \"input\", \"coil\"");
        if (c.isMember("register")) {
            change.target = Change::Target::Register;
            change.address = Integer(c["register"], 0, kRegisterCount - 1, "\"register\"");
        } else if (c.isMember("input")) {
            change.target = Change::Target::Input;
            change.address = Integer(c["input"], kFirstInput, kLastInput, "\"input\"");
        } else {
            change.target = Change::Target::Coil;
            // Low and high are the same, so the one coil address is the only number accepted.
            change.address = Integer(c["coil"], kCoil, kCoil, "\"coil\"");
        }

        // One drift key is enough to choose the drift form, so an incomplete drift is told which
        // keys it lacks instead of being asked for "value".
        const bool drift = c.isMember("step") || c.isMember("every") || c.isMember("until");
        if (!drift) {
            Expect(c.isMember("value"), c, "a change needs \"value\", or \"step\", \"every\" and \"until\"");
            change.value = change.target == Change::Target::Register
                               ? Integer(c["value"], 0, kMaxRegisterValue, "\"value\"")
                               : Bit(c["value"], "\"value\"");
            return change;
        }
        Expect(change.target == Change::Target::Register, c, "only a register drifts");
        Expect(!c.isMember("value"), c["value"], "a drift has \"step\", not \"value\"");
        Expect(c.isMember("step") && c.isMember("every") && c.isMember("until"), c,
               "a drift needs \"step\", \"every\" and \"until\"");
        // A negative step makes the register fall.
        change.step = Integer(c["step"], -kMaxRegisterValue, kMaxRegisterValue, "\"step\"");
        change.every = Seconds(c["every"], "\"every\"");
        // Also rules out 0, which Seconds lets through and which would leave a drift with no
        // interval between steps.
        Expect(change.every >= kLeastEverySeconds, c["every"], "\"every\" must be 0.001 seconds or more");
        change.until = Seconds(c["until"], "\"until\"");
        // "until" is a time on the same clock as "at", not a duration; the two may be equal.
        Expect(change.until >= change.at, c["until"], "\"until\" comes before \"at\"");
        return change;
    }

    // Reduces the object to a kind and key-text pairs for MakeFault: {"kind": "delay", "every": 5,
    // "ms": 1500} becomes "delay" with every=5 and ms=1500. Keys checks only the spelling of the
    // keys, not whether they suit the kind.
    FaultSpec ParseFaultObject(const Json::Value& f)
    {
        Expect(f.isObject(), f, "a fault must be an object");
        Keys(f, {"kind", "every", "from", "to", "code", "ms", "delay_ms"});
        Expect(f["kind"].isString(), f, "a fault needs \"kind\"");
        // Both names end up as "ms" below, so together they would hand MakeFault the same field
        // twice.
        Expect(!(f.isMember("ms") && f.isMember("delay_ms")), f["delay_ms"],
               "give \"ms\" alone (\"delay_ms\" is its old name)");
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& key : f.getMemberNames()) {
            if (key == "kind") continue;
            Expect(f[key].isNumeric(), f[key], "\"" + kelvra::Spelled(key) + "\" must be a number");
            fields.emplace_back(key == "delay_ms" ? "ms" : key, f[key].asString());
        }
        try {
            return MakeFault(f["kind"].asString(), fields);
        } catch (const std::invalid_argument& e) {
            // MakeFault knows nothing of the file, so its message is given the position of the
            // whole fault object, not of a single key.
            Fail(f, e.what());
        }
    }

    // References, not copies: the text and name passed in must outlive the parser, as they do in
    // ParseScenario, where it lasts for one expression.
    const std::string& text_;
    const std::string& name_;
};

}  // namespace

// Registers without a row keep the value Unit gives them. The slave number is stored unchecked;
// both callers here test its range first.
Unit DefaultUnit(int slave)
{
    Unit u;
    u.slave = slave;
    for (const auto& row : kDefaultRegisters) u.registers[static_cast<std::size_t>(row.address)] = row.value;
    u.coil = kDefaultCoil;
    return u;
}

// Builds the scenario from slave numbers alone, holding them to the file's rules: in range, no
// repeats, at least one. For 1, 2, 1 the third entry throws "slave 1 given twice".
Scenario DefaultScenario(const std::vector<int>& slaves)
{
    Scenario s;
    std::set<int> seen;
    for (int slave : slaves) {
        if (!kelvra::kSerialSlaveIds.Holds(slave))
            throw ScenarioError("slave " + std::to_string(slave) + ": outside " + kelvra::kSerialSlaveIds.Range());
        if (!seen.insert(slave).second) throw ScenarioError("slave " + std::to_string(slave) + " given twice");
        s.units.push_back(DefaultUnit(slave));
    }
    if (s.units.empty()) throw ScenarioError("no slave to simulate");
    return s;
}

Scenario ParseScenario(const std::string& text, const std::string& name) { return Parser(text, name).Parse(); }

// A file that cannot be read becomes a ScenarioError too, so callers handle one type for both
// reading and parsing. The path doubles as the name that leads each parse error.
Scenario LoadScenario(const std::string& path)
{
    std::string text;
    try {
        text = kelvra::ReadInputFile(path);
    } catch (const kelvra::InputFileError& e) {
        throw ScenarioError(e.what());
    }
    return ParseScenario(text, path);
}

}  // namespace kelvra_sim
