// The line's state as its event and /api/units carry it, from one table of
// members per object.
#include "desk/json_lines.h"
#include "desk/json_writer.h"
#include "record/iso_time.h"

namespace desk {

namespace {

enum class LineMember { kNote, kText, kLine, kState, kLostCycles, kSince, kReason, kRetryMs, kTcp };
using M = LineMember;
// The event's order; /api/units has its members by name, as it always had
// them, and the words only while the line is lost.
constexpr LineMember kEventUp[] = {M::kNote, M::kText, M::kLine, M::kState, M::kLostCycles};
constexpr LineMember kEventLost[] = {M::kNote, M::kText, M::kLine, M::kState, M::kSince, M::kReason, M::kRetryMs, M::kTcp};
constexpr LineMember kOverviewUp[] = {M::kLine, M::kState};
constexpr LineMember kOverviewLost[] = {M::kLine, M::kReason, M::kRetryMs, M::kSince, M::kState, M::kTcp, M::kText};

void LineMemberOf(JsonWriter& w, const LineFacts& f, LineMember m)
{
    switch (m) {
    case M::kNote:
        w.Key("note");
        w.String("line");
        return;
    case M::kText:
        w.Key("text");
        w.String(LineWords(f));
        return;
    case M::kLine:
        w.Key("line");
        w.String(f.where);
        return;
    case M::kState:
        w.Key("state");
        w.String(f.up ? "up" : "lost");
        return;
    case M::kLostCycles:
        w.Key("lost_cycles");
        w.Uint64(f.lost_cycles);
        return;
    case M::kSince: {
        // Local time, as the records' stamps are.
        char since[kelvra::kIsoTextSize];
        w.Key("since");
        w.String(since, static_cast<rapidjson::SizeType>(kelvra::WriteLocalIso(f.since, since)));
        return;
    }
    case M::kReason:
        w.Key("reason");
        w.String(master::ErrorWords(f.error));
        return;
    case M::kRetryMs:
        w.Key("retry_ms");
        w.Int(f.retry_ms);
        return;
    case M::kTcp:
        w.Key("tcp");
        w.Bool(f.tcp);
        return;
    }
}

}  // namespace

void LineMembers(JsonWriter& w, const LineFacts& f, LineObject object)
{
    const auto write = [&](const auto& members) {
        for (LineMember m : members) LineMemberOf(w, f, m);
    };
    if (object == LineObject::kEvent && f.up)
        write(kEventUp);
    else if (object == LineObject::kEvent)
        write(kEventLost);
    else if (f.up)
        write(kOverviewUp);
    else
        write(kOverviewLost);
}

}  // namespace desk
