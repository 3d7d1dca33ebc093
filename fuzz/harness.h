// What every fuzz target shares: the real plug-in loaded once through the
// stand-in host, exactly as the host loads it, a quiet standard output, and
// the way a broken invariant is reported.
//
// No target catches an exception that leaves the plug-in: one that escapes
// reaches std::terminate, and libFuzzer reports the abort as a crash with the
// input that caused it. That is the host's fate too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "host/spmodbus.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace orvane_fuzz {

// Reports a broken invariant with the input's own words and aborts, so that
// libFuzzer saves the input as a crash.
[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail)
{
    std::fprintf(stderr, "\n%s:%d: invariant broken: %s\n  %s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                      \
    do {                                                                              \
        if (!(cond)) ::orvane_fuzz::Fail(__FILE__, __LINE__, #cond, (detail));        \
    } while (0)

// Takes every character and keeps none. The plug-in's diagnostics still go
// through all of their formatting (floats, keys, texts of any length), only
// the write to the terminal is skipped: at millions of inputs the flush of
// every line would cost more than the plug-in itself.
class DiscardBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Plug-in and host share one libstdc++ and so one std::cout. ORVANE_FUZZ_STDOUT=1
// keeps the diagnostics, for reading what a reproducer did.
inline void QuietStdout()
{
    const char* keep = std::getenv("ORVANE_FUZZ_STDOUT");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) return;
    static DiscardBuf discard;
    std::cout.rdbuf(&discard);
}

// Loaded once and never unloaded: drivers made from it are destroyed before
// each input ends, and no unload runs while libFuzzer is reporting a crash.
inline hostsim::Plugin& ThePlugin()
{
    static hostsim::Plugin* plugin = new hostsim::Plugin(hostsim::Plugin::DefaultPath());
    return *plugin;
}

// A fresh driver and an empty record of host calls, as the host has right
// after create.
inline std::unique_ptr<SPModbus> FreshDriver()
{
    hostsim::host().Clear();
    std::unique_ptr<SPModbus> driver = ThePlugin().CreateDriver();
    hostsim::host().calls.clear();
    return driver;
}

inline std::size_t CountOps(const std::string& op, std::size_t from = 0)
{
    const auto& calls = hostsim::host().calls;
    std::size_t n = 0;
    for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].op == op;
    return n;
}

// Reads the fuzzer's bytes front to back; past the end every read gives 0,
// so that any prefix of an input is an input too.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t left() const { return empty() ? 0 : size_ - pos_; }

    std::uint8_t Byte() { return empty() ? 0 : data_[pos_++]; }

    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }

    // Up to n bytes, fewer when the input ends first.
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        const std::size_t take = n < left() ? n : left();
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }

    std::vector<std::uint8_t> Rest() { return Bytes(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Command codes a fuzz input picks from by index: the six the driver knows
// and their neighbours, the extremes of an int, and codes no driver uses.
constexpr int kCodes[] = {100, 102, 106, 110, 310, 320, 0, -1, 1, 4, 99, 101, 103, 105, 107, 109, 111, 200,
                          300, 309, 311, 319, 321, 1000, 65536 + 100, -310, INT32_MIN, INT32_MAX};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

inline bool IsJsonCode(int code) { return code == 310 || code == 320; }
inline bool IsKnownCode(int code)
{
    return code == 100 || code == 102 || code == 106 || code == 110 || IsJsonCode(code);
}

// The request_state values a command may leave behind, given the one before.
inline bool StateAllowedAfterCommand(int code, int before, int after)
{
    switch (code) {
    case 100: return after == 100;
    case 102: return after == 102;
    case 106: return after == 106 || after == before;
    case 110: return after == 110 || after == before;
    case 310: return after == 106 || after == 110 || after == before;
    case 320: return after == 320 || after == 100 || after == 102;
    default: return after == before;
    }
}

inline std::string Str(long long v) { return std::to_string(v); }

// The words of a failure message, put together only when a check fails:
// formatting them for every event would cost more than the checks do.
template <typename F>
struct Words {
    F make;
    operator std::string() const { return make(); }
};
template <typename F>
Words<F> LazyWords(F make)
{
    return Words<F>{make};
}
template <typename F>
std::string operator+(const Words<F>& words, const std::string& more)
{
    return words.make() + more;
}
template <typename F>
std::string operator+(const Words<F>& words, const char* more)
{
    return words.make() + more;
}

}  // namespace orvane_fuzz
