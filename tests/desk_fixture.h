// The desk host's loop driven in this process against the simulated unit on
// a pseudo-terminal pair: the real plug-in, libmodbus on both ends, a real
// tty in between. The loop's JSON view is captured and parsed line by line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "desk/runner.h"
#include "desk/view.h"
#include "hostsim/plugin.h"
#include "sim/simulator.h"

namespace orvane_test {

inline std::vector<Json::Value> JsonLines(const std::string& text)
{
    std::vector<Json::Value> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        Json::Value v;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(line, v, false)) << "not JSON: " << line;
        out.push_back(v);
    }
    return out;
}

inline std::vector<Json::Value> Only(const std::vector<Json::Value>& lines, const char* member)
{
    std::vector<Json::Value> out;
    for (const Json::Value& v : lines)
        if (v.isMember(member)) out.push_back(v);
    return out;
}

class DeskTest : public ::testing::Test {
protected:
    void StartSim(const std::string& scenario_json, kelvra_sim::Options options = {})
    {
        sim_ = std::make_unique<kelvra_sim::Simulator>(kelvra_sim::ParseScenario(scenario_json, "test scenario"),
                                                       options);
        device_ = sim_->OpenPty();
        sim_->Start();
    }

    desk::RunOptions Options(const std::string& units_json)
    {
        desk::RunOptions o;
        o.plugin = hostsim::Plugin::DefaultPath();
        o.units = kelvra::ParseUnits(units_json, "test units");
        o.line.rtu = device_;
        o.line.timeout_ms = 1000;
        o.interval_ms = 0;
        o.cycles = 1;
        return o;
    }

    // Runs the loop to its end and returns its JSON lines; the plug-in's
    // diagnostic lines are kept in diagnostics_.
    std::vector<Json::Value> Run(desk::RunOptions o, desk::HistoryHooks hooks = {})
    {
        return RunWith(std::move(o), [&hooks](desk::View&) { return hooks; });
    }

    // The same, with history hooks that report to the loop's own view.
    std::vector<Json::Value> RunWith(desk::RunOptions o, const std::function<desk::HistoryHooks(desk::View&)>& hooks_for)
    {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* out = open_memstream(&buf, &len);
        {
            desk::View view(out, desk::ViewMode::Json);
            desk::Runner runner(std::move(o), view, [&] { return hooks_for(view); });
            volatile std::sig_atomic_t stop = 0;
            testing::internal::CaptureStdout();
            try {
                runner.Run(&stop);
            } catch (...) {
                diagnostics_ = testing::internal::GetCapturedStdout();
                std::fclose(out);
                std::free(buf);
                throw;
            }
            diagnostics_ = testing::internal::GetCapturedStdout();
            retained_ = runner.RetainedBytes();
        }
        std::fclose(out);
        const std::string text(buf, len);
        std::free(buf);
        return JsonLines(text);
    }

    void TearDown() override
    {
        if (sim_) sim_->Stop();
    }

    std::unique_ptr<kelvra_sim::Simulator> sim_;
    std::string device_;
    std::string diagnostics_;
    std::size_t retained_ = 0;
};

}  // namespace orvane_test
