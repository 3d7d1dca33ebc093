// The forms both desk tools' options share, as CLI11 validators: a duration
// with its unit, a parity in words, a number in a range said in plain words.
// The parsing itself lives in record/duration.h and record/line_settings.h.
#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include <CLI/CLI.hpp>

#include "record/duration.h"
#include "record/line_settings.h"

namespace kelvra {

namespace detail {

inline std::string Plain(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace detail

// Rewrites "2s" as the option's number ("2000" for an option in ms); a bare
// number stays as it is, in the option's old unit. With `whole`, the result
// must be a whole number of that unit (a time-out in ms is an int).
inline CLI::Validator DurationIn(const std::string& unit, double unit_seconds, bool whole)
{
    return CLI::Validator(
        [unit, unit_seconds, whole](std::string& text) -> std::string {
            try {
                const double value = ParseSeconds(text, unit_seconds) / unit_seconds;
                // Within a millionth: 0.3s in ms is 299.99999999999994.
                const double rounded = std::round(value);
                if (whole && std::fabs(value - rounded) > 1e-6 * std::max(1.0, std::fabs(value)))
                    return text + ": not a whole number of " + unit;
                if (value > 1e15) return text + ": too long";
                text = detail::Plain(whole ? rounded : value);
                return std::string();
            } catch (const DurationError& e) {
                return e.what();
            }
        },
        "");
}

// As CLI::Range, but a text that is not a number says so ("abc: not a
// number") rather than "Value abc not in range 1 to 247", and the range is
// written as the numbers are ("300 outside 1..247"), with the option's unit
// when it has one ("0.0005 s outside 0.001..31536000 s").
template <typename T>
CLI::Validator NumberIn(T first, T last, const std::string& unit = "")
{
    const std::string in = unit.empty() ? "" : " " + unit;
    return CLI::Validator(
        [first, last, in](std::string& text) -> std::string {
            T value{};
            if (text.empty() || !CLI::detail::lexical_cast(text, value) ||
                (std::is_floating_point<T>::value && !std::isfinite(static_cast<double>(value)))) {
                // Digits too many for the type are a number still, only too large.
                const std::size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
                if (text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos)
                    return text + in + " outside " + detail::Plain(static_cast<double>(first)) + ".." +
                           detail::Plain(static_cast<double>(last)) + in;
                return text + ": not a number";
            }
            if (value < first || value > last)
                return text + in + " outside " + detail::Plain(static_cast<double>(first)) + ".." +
                       detail::Plain(static_cast<double>(last)) + in;
            return std::string();
        },
        "");
}

// N, E or O, from the letter or the word in either case.
inline CLI::Validator ParityWord()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                text = std::string(1, ParseParity(text));
                return std::string();
            } catch (const LineError& e) {
                return e.what();
            }
        },
        "N|E|O");
}

inline CLI::Validator LineSpeed()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            int value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !IsLineSpeed(value))
                return text + " not in " + LineSpeedList();
            return std::string();
        },
        "");
}

// CLI11's help, but without "Needs:" and "Excludes:" in the name column,
// where they push the option's own text to a line of its own: each option
// that needs or excludes another says so in its text instead.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
        std::string out;
        if (opt->get_type_size() != 0) {
            if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
            if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
            if (opt->get_required()) out += " " + get_label("REQUIRED");
        }
        return out;
    }
};

// A parse error in one line. CLI11 lists the arguments it did not expect
// last first; they are said here in the order they were given.
inline std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& e)
{
    // Its exit code is its kind's alone (its name is the app's).
    if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::ExtrasError)) return e.what();
    const std::vector<std::string> extras = app.remaining(true);
    if (extras.empty()) return e.what();
    return std::string(extras.size() > 1 ? "The following arguments were not expected: "
                                         : "The following argument was not expected: ") +
           CLI::detail::join(extras, " ");
}

// --parity, --data-bits, --stop-bits and --line, the same in both tools.
// --baud's words differ between them, so each adds its own and hands it in:
// the short form excludes it as it does the other three.
inline void AddFrameOptions(CLI::App& app, CLI::Option* baud_opt, std::string& parity, int& data_bits, int& stop_bits,
                            std::string& short_form)
{
    auto* parity_opt = app.add_option("--parity", parity, "N, E or O (or none, even, odd)")
                           ->transform(ParityWord())
                           ->capture_default_str();
    auto* data_opt = app.add_option("--data-bits", data_bits, "7 or 8")
                         ->check(CLI::IsMember({kFirstDataBits, kLastDataBits}))
                         ->capture_default_str();
    auto* stop_opt = app.add_option("--stop-bits", stop_bits, "1 or 2")
                         ->check(CLI::IsMember({kFirstStopBits, kLastStopBits}))
                         ->capture_default_str();
    app.add_option("--line", short_form,
                   "The line in the usual notation, e.g. 19200,8N1 or 9600,8E1; not with --baud, --parity, "
                   "--data-bits or --stop-bits")
        ->option_text("SPEED,8N1")
        ->excludes(baud_opt, parity_opt, data_opt, stop_opt);
}

// A desk tool's command line as each tool starts it: usage lines name the
// tool, not the path it was started by; -h and --help; the help above.
inline void DeskToolApp(CLI::App& app, const std::string& name)
{
    app.name(name);
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.formatter(std::make_shared<HelpFormatter>());
}

}  // namespace kelvra
