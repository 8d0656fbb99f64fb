// The BlueZ peripheral session against tavrin-bluez-sim: a program's services and advertisement registered on one
// adapter, and used from the other through the BlueZ radio's central.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <tavrin/Adapter.h>
#include <tavrin/Exceptions.h>

#include "BluezFixture.h"
#include "platform/bluez/BluezPeripheral.h"
#include "support/PeripheralListener.h"
#include "support/Watch.h"

namespace {

using namespace platform;
using test_support::PeripheralListener;
using test_support::TestService;
using Result = std::optional<std::optional<NSError>>;

class PeripheralRole : public bluez_test::BluezFixture {};

TEST_F(PeripheralRole, ServedOnOneAdapterIsFoundReadWrittenAndNotifiedFromTheOther) {
    if (bluez_test::onRealStack()) {
        GTEST_SKIP() << "the world server serves the real daemon through this session (testbed/world-server)";
    }
    startSimulator(writeWorld(
        R"({ "adapters": [ { "name": "hci0" }, { "name": "hci1", "address": "00:00:5E:00:53:11" } ],
             "peripherals": [] })"));
    auto listener = std::make_shared<PeripheralListener>();
    auto session = platform::bluez::openBluezPeripheral("hci0", listener);
    ASSERT_TRUE(test_support::eventually([&] { return session->state() == CBManagerState::PoweredOn; }));
    Result added, started;
    session->addService(TestService::make(), listener->answer(added));
    radio::LocalAdvertisement advert;
    advert.localName = "Tavrin Sim";
    advert.serviceUUIDs = {CBUUID::UUIDWithString(TestService::kServiceUuid)};
    session->startAdvertising(1, advert, listener->answer(started));
    ASSERT_TRUE(listener->waitUntil([&](auto&) { return added && started; }));
    ASSERT_FALSE(*added) << (*added)->description;
    ASSERT_FALSE(*started) << (*started)->description;

    auto adapters = Tavrin::Adapter::get_adapters();
    ASSERT_EQ(adapters.size(), 2u);
    // An adapter does not hear its own advertisement; the other one does.
    adapters[0].scan_for(300);
    for (auto& p : adapters[0].scan_get_results()) {
        EXPECT_NE(p.identifier(), "Tavrin Sim");
    }
    std::optional<Tavrin::Peripheral> found;
    ASSERT_TRUE(test_support::eventually([&] {
        adapters[1].scan_for(200);
        for (auto& p : adapters[1].scan_get_results()) {
            if (p.identifier() == "Tavrin Sim") {
                found = p;
            }
        }
        return found.has_value();
    }));
    Tavrin::Peripheral& p = *found;
    p.connect();
    EXPECT_EQ(p.read(TestService::kServiceUuid, TestService::kFixedUuid), "fixed");
    EXPECT_EQ(p.read(TestService::kServiceUuid, TestService::kAnsweredUuid), "answered");
    EXPECT_EQ(p.read(TestService::kServiceUuid, TestService::kAnsweredUuid, "2901"), "Answered");
    p.write_request(TestService::kServiceUuid, TestService::kAnsweredUuid, "on");
    EXPECT_THROW(p.write_request(TestService::kServiceUuid, TestService::kAnsweredUuid, "bad"),
                 Tavrin::Exception::OperationFailed);
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.writes.size() == 2 && !l.reads.empty(); }));
    EXPECT_EQ(listener->writes[0].value, "on");
    EXPECT_EQ(listener->reads[0].central.size(), 17u) << listener->reads[0].central;

    std::atomic<int> notified{0};
    p.notify(TestService::kServiceUuid, TestService::kAnsweredUuid, [&](std::string value) {
        if (value == "n1") {
            ++notified;
        }
    });
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.subscribed.size() == 1; }));
    session->updateValue(TestService::kAnswered, "n1");
    EXPECT_TRUE(test_support::eventually([&] { return notified == 1; }));
    p.unsubscribe(TestService::kServiceUuid, TestService::kAnsweredUuid);
    EXPECT_TRUE(listener->waitUntil([](auto& l) { return l.unsubscribed.size() == 1; }));
    p.disconnect();
    session->close();
}

}  // namespace
