// tavrin-plug on one adapter and a central on another, over BlueZ: tavrin-bluez-sim with two adapters, or on the
// real stack two controllers behind the real bluetoothd. The centrals are tavrin-switch and the peer library.
#ifdef TAVRIN_BLUEZ_TOOL_TESTS

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "BluezFixture.h"
#include "ProcessRun.h"

#ifndef TAVRIN_PLUG_PATH
#error "the plug's tests need the path of the built tavrin-plug"
#endif

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

// The plug's adapter, hci1: the simulator's as the world file names it, or btvirt's second controller.
std::string plugAddress() {
    return bluez_test::onRealStack() ? "00:AA:01:01:00:01" : "00:00:5E:00:53:11";
}

class PlugRun : public testing::Test {
  protected:
    void SetUp() override {
        if (bluez_test::onRealStack()) {
            bluez_test::restartRealStack();
            bus_address_ = bluez_test::realStackBus();
        } else {
            bus_ = std::make_unique<bluez_test::PrivateBus>();
            bus_address_ = bus_->address();
            simulator_ = std::make_unique<bluez_test::SimulatorProcess>(
                std::string(TAVRIN_TEST_WORLDS_DIR) + "/two_adapters.json", bus_address_);
        }
    }

    std::vector<std::string> on(const std::string& adapter) const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_, "TAVRIN_BLUEZ_ADAPTER=" + adapter};
    }

    std::unique_ptr<bluez_test::PrivateBus> bus_;
    std::unique_ptr<bluez_test::SimulatorProcess> simulator_;
    std::string bus_address_;
};

TEST_F(PlugRun, ToolAndPeerSwitchThePlugServedFromTheOtherAdapter) {
    std::vector<std::string> plugCommand = {"env", "-u", "TAVRIN_SIM_WORLD"};
    for (const auto& entry : on("hci1")) {
        plugCommand.push_back(entry);
    }
    plugCommand.push_back(TAVRIN_PLUG_PATH);
    bluez_test::ChildProcess plug(plugCommand, bluez_test::ChildProcess::Options{{}, false, true});
    ASSERT_TRUE(plug.readUntil("Serving Tavrin Plug on ", 30s)) << plug.transcript();
    std::unique_ptr<bluez_test::ChildProcess> turns;
    if (bluez_test::onRealStack()) {
        turns = std::make_unique<bluez_test::ChildProcess>(
            std::vector<std::string>{"python3", TAVRIN_ADVERTISING_TURNS_SCRIPT, "hci1"},
            bluez_test::ChildProcess::Options{on("hci1"), false, true});
        ASSERT_TRUE(turns->readUntil("advertising", 30s)) << turns->transcript();
    }

    // The peer library first, while bluetoothd knows nothing of the plug yet: it takes a device bluetoothd knows
    // already as found only when a report changes something, and in the testbed nothing does (no RSSI).
    // The countdown notified, and a bad command refused with an error it sees.
    const auto peer = tooltest::runProcess("/usr/bin/python3", {TAVRIN_PLUG_PEER_SCRIPT, plugAddress()}, std::nullopt,
                                           {}, std::chrono::seconds(120), on("hci0"));
    EXPECT_EQ(peer.exit_status, 0) << peer.out << peer.err;
    EXPECT_THAT(peer.out, HasSubstr("found Tavrin Plug"));
    EXPECT_THAT(peer.out, testing::ContainsRegex("notified 01[0-9a-f]{2}00 then 01[0-9a-f]{2}00"));
    EXPECT_THAT(peer.out, HasSubstr("status on=1"));
    EXPECT_THAT(peer.out, HasSubstr("bad command refused"));

    // bluetoothd keeps the device the peer used, and signals nothing for its reports while they change nothing
    // (no RSSI in the testbed): the tool finds it as after a fresh start once it is forgotten.
    std::string path = "/org/bluez/hci0/dev_" + plugAddress();
    std::replace(path.begin(), path.end(), ':', '_');
    const auto forgot = tooltest::runProcess("/usr/bin/busctl",
                                             {"--address=" + bus_address_, "call", "org.bluez", "/org/bluez/hci0",
                                              "org.bluez.Adapter1", "RemoveDevice", "o", path},
                                             std::nullopt);
    EXPECT_EQ(forgot.exit_status, 0) << forgot.err;

    // tavrin-switch: found by its advertised name, switched on, the countdown read back.
    const auto run = tooltest::runProcess(TAVRIN_SWITCH_PATH, {plugAddress(), "on", "30"}, std::nullopt, {},
                                          std::chrono::seconds(120), on("hci0"));
    const auto out = tooltest::splitLines(run.out);
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_THAT(out, Contains("Found device: Tavrin Plug [" + plugAddress() + "]"));
    const std::regex status(R"(Characteristic content is: 01 ([0-9a-f]{2}) 00 )");
    std::vector<int> left;
    for (const auto& line : out) {
        std::smatch match;
        if (std::regex_match(line, match, status)) {
            left.push_back(std::stoi(match[1].str(), nullptr, 16));
        }
    }
    ASSERT_EQ(left.size(), 5u) << run.out;
    EXPECT_LE(left.front(), 30);
    EXPECT_LT(left.back(), left.front());

    EXPECT_EQ(plug.stop(SIGTERM), 0) << plug.transcript();
}

}  // namespace

#endif
