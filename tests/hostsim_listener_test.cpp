// The stand-in host's listener seam: the recorder keeps what the driver
// suites assert on, any other listener sees the same calls as they happen,
// and the quiet one keeps nothing however long a run goes on.
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

class OpsListener : public hostsim::Listener {
public:
    void OnHostCall(const hostsim::Event& e) override
    {
        ops.emplace_back(e.op);
        if (std::string(e.op) == "SendSP") {
            published.assign(e.bytes, e.bytes + e.byte_count);
            send_ints.assign(e.ints, e.ints + e.int_count);
        }
    }
    std::vector<std::string> ops;
    std::vector<unsigned char> published;
    std::vector<long long> send_ints;
};

class ListenerTest : public DriverTest {
protected:
    void TearDown() override
    {
        hostsim::host().listener = &hostsim::Recorder();
        DriverTest::TearDown();
    }
};

TEST_F(ListenerTest, ListenerSeesTheCallsTheRecorderKeeps)
{
    RunCycle(100, Inputs({60}));
    const std::vector<std::string> recorded = hostsim::host().Ops();
    const std::vector<unsigned char> recorded_record = LastPublished();

    FreshDriver();
    OpsListener listener;
    hostsim::host().listener = &listener;
    RunCycle(100, Inputs({60}));

    EXPECT_TRUE(hostsim::host().calls.empty());
    EXPECT_EQ(recorded, listener.ops);
    ASSERT_EQ(kRecordSize, listener.published.size());
    EXPECT_EQ((std::vector<long long>{5314, 150}), listener.send_ints);
    // Every byte but the time stamp, which moves with the clock.
    EXPECT_TRUE(std::equal(recorded_record.begin(), recorded_record.begin() + kStampOffset, listener.published.begin()));
}

TEST_F(ListenerTest, QuietHostRetainsNothingOverALongRun)
{
    dev().InitSetting(ParseJson(R"({"appSetting":{"b_mode":"0"}})"));  // alarm table on
    hostsim::host().listener = &hostsim::Quiet();
    hostsim::host().calls.clear();
    hostsim::host().calls.shrink_to_fit();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000; ++i) RunCycle(static_cast<std::uint16_t>(i), Inputs({59, 98}));
    const std::string diagnostics = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hostsim::host().calls.empty());
    EXPECT_EQ(0u, hostsim::host().calls.capacity());
    EXPECT_NE(std::string::npos, diagnostics.find("rvSize is 0"));
}

TEST_F(ListenerTest, ClearKeepsTheListener)
{
    OpsListener listener;
    hostsim::host().listener = &listener;
    hostsim::host().Clear();
    dev().RefreshStatus();
    EXPECT_EQ((std::vector<std::string>{"RefreshStatus", "modbus_read_registers"}), listener.ops);
}

}  // namespace
}  // namespace orvane_test
