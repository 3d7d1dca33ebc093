// Loading the plug-in, its provider and the driver object as a whole.
#include <dlfcn.h>

#include <stdexcept>

#include "driver_fixture.h"

namespace orvane_test {
namespace {

// Both results stay alive until the end, so two providers cannot show the same address merely
// because the first was freed. A use count of 1 means the returned vector holds the only
// reference.
TEST(PluginLoad, EachCallOfTheEntryMakesOneNewProvider)
{
    const auto first = SharedPlugin().Providers();
    const auto second = SharedPlugin().Providers();
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_EQ(1, first[0].use_count()) << "the plug-in keeps no reference to its provider";
    EXPECT_NE(nullptr, dynamic_cast<SMDSPDeviceProvider*>(first[0].get()));
}

TEST(PluginLoad, MissingLibraryIsReportedByName)
{
    // Passing needs a std::runtime_error whose text contains the path. A load that succeeds
    // reaches FAIL, and an exception of another type escapes the catch and fails the test too.
    try {
        hostsim::Plugin missing("/nonexistent/orvane_kelvra.so");
        FAIL() << "a missing library loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/orvane_kelvra.so"));
    }
}

TEST(PluginLoad, EntryHasItsPlainNameAndNothingElseIsExported)
{
    void* handle = dlopen(hostsim::Plugin::DefaultPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    // Stop on a null handle: glibc reads it as RTLD_DEFAULT, and the lookups below would then
    // search the whole process instead of this library.
    ASSERT_NE(nullptr, handle) << dlerror();
    EXPECT_NE(nullptr, dlsym(handle, "get_providers"));
    // Our own classes stay inside the library.
    EXPECT_EQ(nullptr, dlsym(handle, "_ZTV12OrvaneKelvra"));
    // Mangled names of the class's vtable and of its RefreshStatus; finding either would mean the
    // class is visible outside the library.
    EXPECT_EQ(nullptr, dlsym(handle, "_ZN12OrvaneKelvra13RefreshStatusEv"));
    dlclose(handle);
}

TEST(PluginLoad, TwoDriversAreIndependent)
{
    hostsim::host().Clear();
    auto a = SharedPlugin().CreateDriver();
    auto b = SharedPlugin().CreateDriver();
    ASSERT_NE(a.get(), b.get());
    for (SPModbus* d : {a.get(), b.get()}) {
        EXPECT_EQ("orvane_kelvra", d->DeviceType());
        EXPECT_EQ(9600, d->baud_rate);
        EXPECT_EQ(1, d->serial_flag);
    }
    // Only a is refreshed, so state shared between the drivers would show as step 1 in b.
    // Afterwards b must still work with a destroyed.
    a->RefreshStatus();
    EXPECT_EQ(1, a->request_state);
    EXPECT_NE(1, b->request_state);
    a.reset();
    b->RefreshStatus();
    EXPECT_EQ(1, b->request_state);
    b.reset();
    hostsim::host().Clear();
}

using DriverObject = DriverTest;

TEST_F(DriverObject, InterfaceDefaults)
{
    EXPECT_THROW(dev().Get_Value(5314, "anything"), std::out_of_range);
    try {
        dev().Get_Value(0, "");
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("数据未就绪", e.what());
    }
    dev().data_id_ = 77;
    dev().controller_db_ = 3;
    EXPECT_EQ(77u, dev().DataId());
    EXPECT_EQ(3, dev().UseControllerDb());
    EXPECT_EQ(nullptr, dev().GetChildVDevice(1));
    EXPECT_TRUE(dev().GetAllChildVDevices().empty());

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, dev().on_error());
    EXPECT_EQ("SPModbus get error\n", testing::internal::GetCapturedStdout());
}

TEST_F(DriverObject, TextFormOfLoadFromCacheTakesTheSameBytes)
{
    // 149 bytes is one short of the 150-byte record: it is refused with 0 and nothing is
    // published.
    EXPECT_EQ(0, dev().LoadFromCache(std::string(149, '\0')));
    EXPECT_TRUE(Calls("SendSP").empty());
    std::string record(kRecordSize, '\0');
    record[kRegs0Offset] = 0x5a;
    EXPECT_EQ(1, dev().LoadFromCache(record));
    ASSERT_EQ(1u, Calls("SendSP").size());
    EXPECT_EQ(0x5a, LastPublished().at(kRegs0Offset));
}

TEST_F(DriverObject, DestroyedThroughTheInterfaceAfterUse)
{
    RunCycle(100, Inputs({60}));
    // release() gives up the fixture's ownership, so the delete below is the only one. It goes
    // through the base pointer and relies on a virtual destructor.
    VDeviceInterface* as_interface = driver_.release();
    delete as_interface;  // the whole chain runs; leak checkers see the maps go
    EXPECT_TRUE(Calls("SendSP").size() == 1u);
}

}  // namespace
}  // namespace orvane_test
