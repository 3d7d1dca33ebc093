// What the scan says: a line per find (or one JSON object), a progress line
// rewritten in place on a terminal, and the closing: the host's command line
// for what answered, or what was tried and what to check.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "desk/scan_parts.h"

namespace desk::scan {

namespace {

// The progress line is rewritten at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Below a minute one decimal is kept, so 2.44 gives "2.4 s". From a minute on the value is rounded
// to whole seconds before it is split: 119.7 becomes 120 and then "2 min 0 s", never "1 min 60 s".
std::string Duration(double seconds)
{
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
        const long s = std::lround(seconds);
        std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
    }
    return text;
}

// "1-20,100".
std::string IdRanges(std::vector<int> ids)
{
    // The ids come in by value, so sorting here leaves the caller's order alone. Runs can only be
    // found in ascending order.
    std::sort(ids.begin(), ids.end());
    std::string text;
    // Each turn takes one run from i to j and steps past it. With 1, 2, 3, 100 the first turn
    // gives "1-3" and the second ",100". An id listed twice ends a run, so 5, 5 gives "5,5"; an
    // empty list gives an empty text.
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        text += (text.empty() ? "" : ",") + std::to_string(ids[i]) + (j > i ? "-" + std::to_string(ids[j]) : "");
        i = j + 1;
    }
    return text;
}

// The word follows the kind of line, and WriteFind picks its JSON key by the same test.
std::string Who(const Find& f) { return (f.serial ? "slave " : "unit ") + std::to_string(f.slave); }

std::string IdentityWords(const Identity& id)
{
    if (!id.given) return "no identification: " + id.why_not;
    std::string text = "identification:";
    if (!id.vendor.empty()) text += " vendor " + id.vendor;
    // A colon at the end means no part has been added yet, so the first part follows a space and
    // later ones a comma: "identification: product X", but "identification: vendor V, product X".
    if (!id.product.empty()) text += (text.back() == ':' ? " " : ", ") + std::string("product ") + id.product;
    if (!id.revision.empty()) text += (text.back() == ':' ? " " : ", ") + std::string("revision ") + id.revision;
    return text;
}

std::string FindLine(const Find& f, const std::string& where)
{
    // The lead names the setting on a serial line, since one scan goes through several, and the
    // connection itself over TCP.
    std::string text = Who(f) + " at " + (f.serial ? f.setting.Name() : where) + ": ";
    switch (f.outcome) {
    case Outcome::Registers:
        text += f.like_unit ? "answered; looks like this unit (all 4 of the driver's reads answered)"
                            : "answered, but not like this unit (" + f.unlike + ")";
        return text + "; " + IdentityWords(f.identity);
    case Outcome::Exception:
        return text + f.error + " to the read of registers 0..19; " + IdentityWords(f.identity);
    case Outcome::Garbled:
        return text + "garbled answer (" + f.error + "): a unit answers, at another speed or parity than this";
    case Outcome::Silent:
        // Leaves the switch for the return below, which also gives the function a result for a
        // value outside the cases.
        break;
    }
    return text + "no answer";
}

// What the host is told to poll: units that look like this one, else any
// whose first read answered; per setting.
std::map<std::string, std::vector<int>> ToPoll(const std::vector<Find>& finds, std::map<std::string, Setting>& at)
{
    // Both groups are filled in one pass, because whether any unit looks like this one is known
    // only after the last find.
    std::map<std::string, std::vector<int>> like, answered;
    for (const Find& f : finds) {
        if (f.outcome != Outcome::Registers) continue;
        // A TCP scan has no settings to tell apart, so its finds all share one key and end up in a
        // single command.
        const std::string key = f.serial ? f.setting.Name() : "";
        // Recorded for either group, so that Tally finds a setting for each key of whichever map
        // is returned.
        at[key] = f.setting;
        (f.like_unit ? like : answered)[key].push_back(f.slave);
    }
    // The choice is made for the whole scan, not for each setting: a single find that looks like
    // this unit drops the merely answering ones at the other settings too.
    return like.empty() ? answered : like;
}

std::string HostCommand(const Options& o, const Setting& s, const std::vector<int>& slaves)
{
    std::string text = "orvane-host";
    if (!o.rtu.empty()) {
        // The setting is spelled out because the host opens the line at one setting, and it has to
        // be the one at which these slaves answered.
        text += " --rtu " + o.rtu + " --baud " + std::to_string(s.baud) + " --parity " + s.parity;
        if (s.stop_bits != 1) text += " --stop-bits " + std::to_string(s.stop_bits);
    } else {
        text += " --tcp " + o.tcp;
    }
    // The option is repeated for each id, in the order of the finds: 3 and 7 give "--slave 3
    // --slave 7".
    for (int id : slaves) text += " --slave " + std::to_string(id);
    return text;
}

// Builds one JSON object and prints it as one line. Line() does not empty the buffer, so each
// object needs its own Json.
class Json {
public:
    Json() : w_(buf_) {}
    rapidjson::Writer<rapidjson::StringBuffer>& w() { return w_; }
    void Key(const char* k) { w_.Key(k); }
    // The length is passed along, so a zero byte inside the text does not end it. The writer
    // escapes such a byte, which lets Line() print the buffer as a C string.
    void Text(const std::string& s) { w_.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size())); }
    void Line(std::FILE* out)
    {
        std::fputs(buf_.GetString(), out);
        std::fputc('\n', out);
        // Flushed at once, so that a program reading the output through a pipe gets each find as
        // it comes.
        std::fflush(out);
    }

private:
    // The buffer must stay declared before the writer: members are built in this order, and the
    // writer is given the buffer when it is built.
    rapidjson::StringBuffer buf_;
    rapidjson::Writer<rapidjson::StringBuffer> w_;
};

// The keys depend on the find: line settings only on a serial line, registers or an exception code
// by outcome, and identification for all but garbled answers. A reader has to look at "answer"
// first.
void WriteFind(Json& j, const Find& f, const std::string& where)
{
    auto& w = j.w();
    w.StartObject();
    j.Key(f.serial ? "slave" : "unit");
    w.Int(f.slave);
    j.Key("line");
    j.Text(where);
    if (f.serial) {
        j.Key("baud");
        w.Int(f.setting.baud);
        j.Key("parity");
        // The parity is a single character, made into a string so that it comes out as a letter
        // and not as a number.
        j.Text(std::string(1, f.setting.parity));
        j.Key("data_bits");
        w.Int(f.setting.data_bits);
        j.Key("stop_bits");
        w.Int(f.setting.stop_bits);
    }
    j.Key("answer");
    j.Text(f.outcome == Outcome::Registers ? "registers" : f.outcome == Outcome::Exception ? "exception" : "garbled");
    if (f.outcome == Outcome::Registers) {
        j.Key("registers");
        w.StartArray();
        for (auto r : f.registers) w.Uint(r);
        w.EndArray();
        j.Key("like_unit");
        w.Bool(f.like_unit);
        // The reason is written only beside a false "like_unit".
        if (!f.like_unit) {
            j.Key("unlike");
            j.Text(f.unlike);
        }
    } else if (f.outcome == Outcome::Exception) {
        j.Key("code");
        w.Int(f.exception);
    }
    if (f.outcome == Outcome::Exception || f.outcome == Outcome::Garbled) {
        j.Key("error");
        j.Text(f.error);
    }
    if (f.outcome != Outcome::Garbled) {
        j.Key("identification");
        w.StartObject();
        j.Key("given");
        w.Bool(f.identity.given);
        if (f.identity.given) {
            j.Key("vendor");
            j.Text(f.identity.vendor);
            j.Key("product");
            j.Text(f.identity.product);
            j.Key("revision");
            j.Text(f.identity.revision);
        } else {
            j.Key("why_not");
            j.Text(f.identity.why_not);
        }
        w.EndObject();
    }
    w.EndObject();
}

// What the closing says, JSON summary and lines alike: how the scan ran,
// then what it found.
struct Closing {
    bool serial;
    // The references point at what Report::Close was given and at the report's own name for the
    // line, so a Closing must not outlive that call.
    const std::string& where;
    const std::vector<Setting>& tried;
    const std::vector<int>& ids;
    std::size_t probes, total;
    double seconds;
    bool stopped;
    const std::string& failure;

    Closing(bool serial, const std::string& where, const std::vector<Setting>& tried, const std::vector<int>& ids,
            std::size_t probes, std::size_t total, double seconds, bool stopped, const std::string& failure)
        : serial(serial), where(where), tried(tried), ids(ids), probes(probes), total(total), seconds(seconds),
          stopped(stopped), failure(failure)
    {
    }

    // These start empty and are filled by Tally, which has to run before anything is printed from
    // them.
    std::size_t found = 0;                               // finds that are not garbled
    std::size_t garbled = 0;                             // those that are
    std::map<std::string, std::vector<int>> garbled_at;  // their slaves, by setting
    std::vector<std::string> commands;                   // the host's, one per setting
};

void Tally(const Options& o, const std::vector<Find>& finds, Closing& c)
{
    for (const Find& f : finds) {
        if (f.outcome == Outcome::Garbled)
            c.garbled_at[f.setting.Name()].push_back(f.slave);
        else
            ++c.found;
    }
    // Every find was either counted or put under garbled_at, so the difference is the number of
    // garbled ones.
    c.garbled = finds.size() - c.found;
    std::map<std::string, Setting> at;
    const auto poll = ToPoll(finds, at);
    // Each key of the result was entered in the settings map by ToPoll, so the lookup never makes
    // up a default setting.
    for (const auto& [key, slaves] : poll) c.commands.push_back(HostCommand(o, at[key], slaves));
}

void WriteSummary(const Closing& c, std::FILE* out)
{
    Json j;
    auto& w = j.w();
    w.StartObject();
    j.Key("summary");
    w.StartObject();
    j.Key("line");
    j.Text(c.where);
    if (c.serial) {
        j.Key("settings");
        w.StartArray();
        for (const Setting& s : c.tried) j.Text(s.Name());
        w.EndArray();
    }
    j.Key("ids");
    j.Text(IdRanges(c.ids));
    j.Key("probes");
    w.Uint64(c.probes);
    j.Key("of");
    w.Uint64(c.total);
    j.Key("seconds");
    // Rounded to milliseconds: 2.40049 becomes 2400.49, then 2400, and is written as 2.4.
    w.Double(std::round(c.seconds * 1000.0) / 1000.0);
    j.Key("found");
    w.Uint64(c.found);
    j.Key("garbled");
    w.Uint64(c.garbled);
    j.Key("stopped");
    w.Bool(c.stopped);
    // The key is there only when the line failed, so its presence alone tells a reader of the
    // failure.
    if (!c.failure.empty()) {
        j.Key("failure");
        j.Text(c.failure);
    }
    j.Key("commands");
    w.StartArray();
    for (const auto& command : c.commands) j.Text(command);
    w.EndArray();
    w.EndObject();
    w.EndObject();
    j.Line(out);
}

// "24 probes (24 line settings × 1 id) in 2.4 s: 1 unit answered".
std::string Head(const Closing& c)
{
    // The scan as asked for, whether or not it ran through.
    const std::size_t settings = c.ids.empty() ? 0 : c.total / c.ids.size();
    // The number of settings comes from the planned total and not from the settings tried: 480
    // probes over 20 ids make 24 settings, even when the scan stopped after 100. Without ids it is
    // 0, which avoids a division by zero.
    const std::string scope =
        (c.serial ? std::to_string(settings) + (settings == 1 ? " line setting" : " line settings") + " × " : "") +
        std::to_string(c.ids.size()) + (c.ids.size() == 1 ? " id" : " ids");
    std::string head =
        c.stopped ? "stopped by Ctrl-C after " + std::to_string(c.probes) + " of " + std::to_string(c.total) + " probes"
                  : std::to_string(c.probes) + " probes";
    head += " (" + scope + ") in " + Duration(c.seconds) + ": ";
    if (c.found == 0)
        head += "nothing answered";
    else
        head += std::to_string(c.found) + (c.found == 1 ? " unit answered" : " units answered");
    return head;
}

// The host's command line for what answered, else what was tried and what
// to check.
void WriteNextSteps(const Closing& c, std::FILE* out)
{
    // Commands exist only if some unit gave its registers. With finds but no command, the units
    // that answered did so with exceptions.
    if (!c.commands.empty()) {
        std::fprintf(out, "to poll %s:\n", c.found == 1 ? "it" : "them");
        for (const auto& command : c.commands) std::fprintf(out, "  %s\n", command.c_str());
    } else if (c.found > 0) {
        std::fprintf(out,
                     "none gave registers 0..19, the read every poll cycle begins with: not units the host can "
                     "poll\n");
    }
    // Said whether or not other units answered, since a garbled answer points to one more unit on
    // the line.
    for (const auto& [setting, slaves] : c.garbled_at)
        std::fprintf(out,
                     "garbled answers at %s (%s %s): CRC errors there mean a unit at another speed or parity; "
                     "try the settings around it\n",
                     setting.c_str(), slaves.size() == 1 ? "slave" : "slaves", IdRanges(slaves).c_str());
    // The checklist is for a scan without a proper answer. Garbled answers do not count as found,
    // so a scan with nothing else still gets it.
    if (c.found > 0) return;
    std::string settings_tried;
    for (const Setting& s : c.tried) settings_tried += (settings_tried.empty() ? "" : ", ") + s.Name();
    std::fprintf(out, "tried: %s at %s %s\n", c.serial ? settings_tried.c_str() : c.where.c_str(),
                 c.serial ? "slave ids" : "unit ids", IdRanges(c.ids).c_str());
    if (c.serial)
        std::fprintf(out,
                     "check: the wiring (A and B swapped?), the termination (120 ohm at each end of the line), "
                     "the adapter's direction control (automatic, or RTS), that the unit is powered and set to "
                     "Modbus RTU, and its id and settings among those tried\n");
    else
        std::fprintf(out,
                     "check: the address and port, that the gateway forwards to the serial line behind it and "
                     "its own settings there, and the unit ids it maps\n");
}

}  // namespace

// The options are kept by reference and must outlive the report.
Report::Report(const Options& o, std::FILE* out, std::FILE* err, std::string where)
    : o_(o), out_(out), err_(err), where_(std::move(where))
{
    // With JSON the progress line never goes to the output stream, where its escape codes would
    // break up the objects. It then goes to the error stream if that is a terminal, else nowhere.
    if (!o.json && isatty(fileno(out)))
        tty_ = out;
    else if (isatty(fileno(err)))
        tty_ = err;
}

void Report::ClearProgress()
{
    // The flag is set only by Show, after it has written to tty_, so past this line tty_ is not
    // null.
    if (!progress_shown_) return;
    std::fputs("\r\033[K", tty_);
    std::fflush(tty_);
    progress_shown_ = false;
}

void Report::Show(const Progress& p)
{
    if (tty_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    // The limit holds only while a line is on the screen. After a find has cleared it, the next
    // call draws again at once, however little time has passed.
    if (progress_shown_ && now - last_shown_ < kProgressEvery) return;
    last_shown_ = now;
    std::size_t found = 0;
    // Garbled answers are left out, so this number agrees with the one in the closing.
    for (const Find& f : finds_) found += f.outcome != Outcome::Garbled;
    std::fprintf(tty_,
                 "\r\033[Kscan: setting %zu of %zu (%s), id %zu of %zu, %zu of %zu probes, %zu found, at most %s left",
                 p.setting, p.settings, p.setting_name.c_str(), p.id, p.ids, p.probes, p.total, found,
                 Duration(p.seconds_left).c_str());
    std::fflush(tty_);
    progress_shown_ = true;
}

void Report::Found(const Find& f)
{
    // Kept before printing: Show counts these finds, and Close builds the commands from them.
    finds_.push_back(f);
    // When finds and progress share a stream, the progress line has no newline at its end, and the
    // find would be printed right behind it.
    if (tty_ == out_) ClearProgress();
    if (o_.json) {
        Json j;
        WriteFind(j, f, where_);
        j.Line(out_);
        return;
    }
    std::fprintf(out_, "%s\n", FindLine(f, where_).c_str());
    std::fflush(out_);
}

void Report::Close(const std::vector<Setting>& tried, const std::vector<int>& ids, std::size_t probes,
                   std::size_t total, double seconds, bool stopped, const std::string& failure)
{
    // The progress line goes first, so that the closing starts on an empty line.
    ClearProgress();
    Closing c{!o_.rtu.empty(), where_, tried, ids, probes, total, seconds, stopped, failure};
    Tally(o_, finds_, c);
    if (o_.json) {
        WriteSummary(c, out_);
        // The failure is in the summary already; this line tells a person whose output goes to a
        // file or another program.
        if (!failure.empty()) std::fprintf(err_, "orvane-host: %s\n", failure.c_str());
        return;
    }
    std::fprintf(out_, "%s\n", Head(c).c_str());
    if (!failure.empty()) std::fprintf(err_, "orvane-host: %s\n", failure.c_str());
    WriteNextSteps(c, out_);
    std::fflush(out_);
}

}  // namespace desk::scan
