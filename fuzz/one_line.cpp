#include "fuzz/one_line.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

namespace {

constexpr const char* kPrefix = "orvane-fuzz.";

std::string& Folder()
{
    static std::string* folder = new std::string;  // never destroyed: a signal may need it at any time
    return *folder;
}

void RemoveFolder()
{
    if (Folder().empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
}

// A run that ended without cleaning up (a crash, a time-out, SIGKILL) left
// its folder, named after its process: any whose process is gone goes now.
void SweepFoldersOfEndedRuns(const std::string& tmp)
{
    std::error_code e;
    for (std::filesystem::directory_iterator it(tmp, e), end; !e && it != end; it.increment(e)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::char_traits<char>::length(kPrefix));
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot) continue;
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

// libFuzzer ends a run on these with _Exit, past every destructor and atexit
// handler: the folder goes first, then libFuzzer's (or the sanitizer's)
// handler reports as it would have. Installed at the first input, after
// libFuzzer's own. A time-out (SIGALRM) and a sanitizer's report end the
// run without a signal to catch; the next run's sweep removes that folder.
constexpr int kEndings[] = {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous[NSIG];

void OnEnding(int sig, siginfo_t* info, void* context)
{
    RemoveFolder();
    const struct sigaction& old = previous[sig];
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
        old.sa_sigaction(sig, info, context);
    } else if (old.sa_handler == SIG_DFL) {
        std::signal(sig, SIG_DFL);
        ::raise(sig);
    } else if (old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
        old.sa_handler(sig);
    }
}

void CleanUpHoweverTheRunEnds()
{
    std::atexit(RemoveFolder);
    for (int sig : kEndings) {
        struct sigaction mine {};
        mine.sa_sigaction = OnEnding;
        mine.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&mine.sa_mask);
        ::sigaction(sig, &mine, &previous[sig]);
    }
}

}  // namespace

const std::string& ScratchFolder()
{
    if (!Folder().empty()) return Folder();
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    SweepFoldersOfEndedRuns(base);
    std::string folder = base + "/" + kPrefix + std::to_string(::getpid()) + ".XXXXXX";
    Check(mkdtemp(folder.data()) != nullptr);
    Folder() = folder;
    CleanUpHoweverTheRunEnds();
    // The readers' own temporary copies (a history read through a copy of
    // its log) go in here too, and so go with it.
    ::setenv("TMPDIR", folder.c_str(), 1);
    return Folder();
}

InputPath::InputPath(const char* name) : path_(ScratchFolder() + "/" + name) {}

InputPath::~InputPath()
{
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + suffix, ignored);
}

void InputPath::Write(const void* data, std::size_t size) const
{
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    Check(f != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, f) == size);
    Check(std::fclose(f) == 0);
}

}  // namespace fuzz
