/*
 * Tests how the start-up base class brings up the linker and adds the two serial channels. The
 * linker must exist before a channel can be added, and the tests register the host tables before
 * starting it. Setup doesn't release its linker, so the tests that create one delete it
 * themselves.
 */
#include "link/setup.h"

#include <gtest/gtest.h>

#include "link/internal/channel.h"
#include "link/platform_tables.h"
#include "link/link_env.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

using namespace ulka_test;

namespace {

int g_derivedGone = 0;

class HostSetup : public KRO::ULKA::Setup {
public:
    HostSetup() : KRO::ULKA::Setup(false) {}
    ~HostSetup() override { ++g_derivedGone; }
};

}  // namespace

TEST(SetupBase, ChannelsNeedTheLinkerFirst) {
    RegisterHostTables();
    ClearLog();
    KRO::ULKA::Setup setup(false);
    EXPECT_EQ(setup.linker, nullptr);
    EXPECT_EQ(setup.vehicle, nullptr);
    EXPECT_FALSE(setup.useAdvancedSensing);
    EXPECT_TRUE(setup.initVehicle());
    EXPECT_FALSE(setup.addFCUartChannel("/dev/null", 115200));
    EXPECT_FALSE(setup.addUSBACMChannel("/dev/null", 921600));
    // The channels are refused without a log line, and the missing message queue shows that no
    // engine was started on the way.
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(UlkaChannel_GetMsgqInstance(), nullptr);
}

TEST(SetupBase, LinkerComesUpWithTheProgramsSenderId) {
    RegisterHostTables();
    // The pseudo-terminals take the place of real serial ports and must stay open for as long as
    // the linker uses their slave paths.
    Pty fc, acm;
    KRO::ULKA::Setup setup(true);
    EXPECT_TRUE(setup.useAdvancedSensing);
    ASSERT_TRUE(setup.initLinker());
    ASSERT_NE(setup.linker, nullptr);
    EXPECT_EQ(setup.linker->getLocalSenderId(), 42);
    EXPECT_TRUE(setup.addFCUartChannel(fc.slavePath.c_str(), 115200));
    EXPECT_TRUE(setup.addUSBACMChannel(acm.slavePath.c_str(), 921600));
    EXPECT_TRUE(setup.linker->isUartPlugged());
    EXPECT_TRUE(setup.linker->isUSBPlugged());
    delete setup.linker;  // the tool keeps it to the end; the test closes the ports
}

TEST(SetupBase, FailingLinkerIsReportedAndKept) {
    RegisterHostTables();
    // A copy of the working table with task creation made to fail, which stops the linker's start.
    // It is static so that the registered pointer stays valid after the test returns.
    static T_UlkaOsalHandler noTasks = *UlkaLinux_Tables().osal;
    noTasks.TaskCreate = [](T_UlkaTaskHandle *, T_UlkaTaskFunc, uint32_t, void *) { return ULKA_STAT_ERR; };
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&noTasks), ULKA_STAT_OK);
    KRO::ULKA::Setup setup(false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(setup.initLinker());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERRORLOG/1 @ initLinker, L"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to initialize Linker!\n"), std::string::npos) << out;
    EXPECT_NE(setup.linker, nullptr);
    delete setup.linker;  // kept by the start-up; released here for the leak check
}

TEST(SetupBase, DerivedStartUpIsDestroyedThroughTheBase) {
    KRO::ULKA::Setup *setup = new HostSetup();
    // Deleting through the base pointer reaches HostSetup's destructor because the base one is
    // virtual; the counter then goes from 0 to 1.
    delete setup;
    EXPECT_EQ(g_derivedGone, 1);
}
