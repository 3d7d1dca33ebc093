// The scan's two rooms besides its sweep: the line it probes (scan_line.cpp)
// and the report it writes (scan_report.cpp).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desk/scan.h"

struct _modbus;

namespace desk::scan {

// The line under scan: a serial device locked as the host locks it and set
// to one setting after another, or a TCP connection. Throws master::Error
// with one line when it cannot be opened.
class Line {
public:
    explicit Line(const Options& o);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // A serial line at this setting, from the next probe on.
    void Set(const Setting& s, int timeout_ms);
    // The one read of a probe; a find unless the unit was silent. A unit that
    // answered is asked the driver's other reads and its identity.
    Find Probe(int slave);
    // The line failed (the adapter went, the connection could not be had
    // again): why, else empty.
    const std::string& Failure() const { return failure_; }
    const std::string& Where() const { return where_; }

private:
    void Open();
    void Close();
    void Drain();
    void Follow(Find& f);
    Identity Identify(int slave);
    bool ReadFrame(std::vector<unsigned char>& frame, int timeout_ms);

    bool serial_;
    std::string where_;
    Setting setting_;
    int timeout_ms_;
    int lock_fd_ = -1;
    bool pty_ = false;
    _modbus* ctx_ = nullptr;
    std::string failure_;
    termios found_{};  // the serial line's settings before the scan
};

// What the scan says: finds as they come (plain lines, or one JSON object
// each), a progress line on a terminal, and the closing.
class Report {
public:
    Report(const Options& o, std::FILE* out, std::FILE* err, std::string where);

    struct Progress {
        std::size_t setting = 0, settings = 0;  // the one under way, counted from 1
        std::string setting_name;
        std::size_t id = 0, ids = 0;
        std::size_t probes = 0, total = 0;
        double seconds_left = 0;
    };
    void Show(const Progress& p);
    void Found(const Find& f);
    // The closing: the line to copy or what was tried and what to check.
    void Close(const std::vector<Setting>& tried, const std::vector<int>& ids, std::size_t probes, std::size_t total,
               double seconds, bool stopped, const std::string& failure);

private:
    void ClearProgress();

    const Options& o_;
    std::FILE* out_;
    std::FILE* err_;
    std::FILE* tty_ = nullptr;  // where the progress line goes, if anywhere
    bool progress_shown_ = false;
    std::chrono::steady_clock::time_point last_shown_{};
    std::string where_;
    std::vector<Find> finds_;
};

}  // namespace desk::scan
