// The JSON object of each runner event, as `--json` writes it one per line
// and the web page receives it as an event. Each call rewrites one buffer
// kept for the next, and returns it without a newline.
#pragma once

#include <memory>
#include <string>

#include "desk/observer.h"

namespace desk {

enum class JsonForm;
template <JsonForm>
class JsonWriter;

class JsonLines {
public:
    JsonLines();
    ~JsonLines();
    JsonLines(const JsonLines&) = delete;
    JsonLines& operator=(const JsonLines&) = delete;

    const std::string& Record(const UnitCycle& unit, const CycleFacts& facts);
    const std::string& Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request,
                              const Miss& why);
    const std::string& Command(const CommandFacts& facts);
    const std::string& Summary(const UnitCycle& unit, const RunTally& tally);
    const std::string& Note(const UnitCycle* unit, const std::string& kind, const std::string& text);
    // The line's note with its state beside the words.
    const std::string& Line(const LineFacts& facts);

private:
    struct Writer;  // the streaming writer, kept with its buffers between lines
    std::unique_ptr<Writer> w_;
};

// The line's state, written once for both of the objects that carry it:
// the line's event above, and the line of /api/units that a page loaded
// while the line is gone shows its banner from.
enum class LineObject { kEvent, kOverview };
template <JsonForm kForm>
void LineMembers(JsonWriter<kForm>& w, const LineFacts& facts, LineObject object);

}  // namespace desk
