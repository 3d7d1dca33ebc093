/*
 * Turns a serial line's short notation into checked settings and writes settings back as text.
 * ParseLineForm splits the text into a speed and a three-character frame, holds each part against
 * the header's limits and leaves the parity letter to ParseParity. A refused text leaves as a
 * LineError.
 */
#include "record/line_settings.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kelvra {
namespace {

std::string Lower(std::string text)
{
    // std::tolower is undefined for a negative char, so each byte goes through unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// At most 8 digits keeps the number below 100000000, so std::stoi on it cannot overflow an int.
// Signs and blanks fail as well.
bool Digits(const std::string& text, std::size_t most)
{
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool IsLineSpeed(int baud) { return std::find(std::begin(kLineSpeeds), std::end(kLineSpeeds), baud) != std::end(kLineSpeeds); }

std::string LineSpeedList()
{
    std::string list;
    for (int s : kLineSpeeds) list += (list.empty() ? "{" : ",") + std::to_string(s);
    return list + "}";
}

char ParseParity(const std::string& text)
{
    const std::string word = Lower(text);
    if (word == "n" || word == "none") return 'N';
    if (word == "e" || word == "even") return 'E';
    if (word == "o" || word == "odd") return 'O';
    throw LineError(text + ": expected N, E or O (none, even, odd)");
}

bool ParseLineForm(const std::string& text, LineTiming& line)
{
    const auto fail = [&text](const std::string& what) {
        throw LineError(text + ": " + what + "; expected SPEED,8N1 as in 19200,8N1 or 9600,8E1 (data bits " +
                        std::to_string(kFirstDataBits) + " or " + std::to_string(kLastDataBits) +
                        ", parity N, E or O, stop bits " + std::to_string(kFirstStopBits) + " or " +
                        std::to_string(kLastStopBits) + ")");
    };
    // Without a separator the text counts as a frame unless it is all digits: 8E1 stays a frame,
    // 9600 becomes the speed.
    std::string speed, frame = text;
    if (const auto cut = text.find_first_of(", -"); cut != std::string::npos) {
        speed = text.substr(0, cut);
        frame = text.substr(cut + 1);
    } else if (Digits(text, 8)) {
        speed = text;
        frame.clear();
    }
    // Parsing fills a copy, so a refused text leaves the caller's line as it was.
    LineTiming read = line;
    // A missing speed passes only beside a frame: ",8N1" keeps the speed in line, an empty text
    // fails here.
    if (!speed.empty() || frame.empty()) {
        if (!Digits(speed, 8)) fail("no speed");
        read.baud = std::stoi(speed);
        if (!IsLineSpeed(read.baud)) fail("speed " + speed + " is not one a serial line can be set to");
    }
    if (!frame.empty()) {
        if (frame.size() != 3 || !std::isdigit(static_cast<unsigned char>(frame[0])) ||
            !std::isdigit(static_cast<unsigned char>(frame[2])))
            fail("no frame like 8N1");
        read.data_bits = frame[0] - '0';
        read.stop_bits = frame[2] - '0';
        if (read.data_bits < kFirstDataBits || read.data_bits > kLastDataBits) fail("data bits " + frame.substr(0, 1));
        if (read.stop_bits < kFirstStopBits || read.stop_bits > kLastStopBits) fail("stop bits " + frame.substr(2));
        // Caught and raised again so that the message quotes the whole text, not just the letter.
        try {
            read.parity = ParseParity(frame.substr(1, 1));
        } catch (const LineError&) {
            fail("parity " + frame.substr(1, 1));
        }
    }
    const bool speed_given = !speed.empty();
    line = read;
    return speed_given;
}

std::string LineText(const LineTiming& line)
{
    return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + line.parity +
           std::to_string(line.stop_bits);
}

}  // namespace kelvra
