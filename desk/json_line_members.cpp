// The line's state as its event and /api/units carry it: the event in its
// own order, /api/units by name, as it always had them, and with the words
// only while the line is lost.
#include <string>

#include "desk/json_lines.h"
#include "desk/json_writer.h"
#include "record/iso_time.h"

namespace desk {

template <JsonForm kForm>
void LineMembers(JsonWriter<kForm>& w, const LineFacts& f, LineObject object)
{
    const bool event = object == LineObject::kEvent;
    const bool lost = !f.up;
    const auto text = [&] {
        w.Key("text");
        w.String(LineWords(f));
    };
    const auto since = [&] {
        // Local time, as the records' stamps are.
        char at[kelvra::kIsoTextSize];
        w.Key("since");
        w.String(at, static_cast<rapidjson::SizeType>(kelvra::WriteLocalIso(f.since, at)));
    };
    const auto reason_and_retry = [&] {
        w.Key("reason");
        w.String(master::ErrorWords(f.error));
        w.Key("retry_ms");
        w.Int(f.retry_ms);
    };
    const auto tcp = [&] {
        w.Key("tcp");
        w.Bool(f.tcp);
    };
    if (event) {
        w.Key("note");
        w.String("line");
        text();
    }
    w.Key("line");
    w.String(f.where);
    if (!event && lost) {
        reason_and_retry();
        since();
    }
    w.Key("state");
    w.String(f.up ? "up" : "lost");
    if (event && !lost) {
        w.Key("lost_cycles");
        w.Uint64(f.lost_cycles);
    }
    if (event && lost) {
        since();
        reason_and_retry();
    }
    if (lost) tcp();
    if (!event && lost) text();
}

template void LineMembers(EventWriter& w, const LineFacts& f, LineObject object);
template void LineMembers(AnswerWriter& w, const LineFacts& f, LineObject object);

}  // namespace desk
