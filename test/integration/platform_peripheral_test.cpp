// A program's own peripheral in the simulated world, as the world's centrals (the façade's managers) meet it.

#include <regex>

#include "support/PeripheralListener.h"
#include "support/PlatformHarness.h"

namespace platform_test {
namespace {

using test_support::PeripheralListener;
using test_support::TestService;
using Result = std::optional<std::optional<NSError>>;

class PlatformPeripheralTest : public PlatformTest {
  public:
    /// A world without devices, and the program's peripheral serving the test service and advertising.
    void serve(std::vector<radio::LocalAdvertisement> adverts) {
        start(sim::WorldConfig{});
        session = World::get().radio().openPeripheral(listener);
        ASSERT_TRUE(session);
        Result added;
        session->addService(TestService::make(), listener->answer(added));
        ASSERT_TRUE(listener->waitUntil([&](auto&) { return added.has_value(); }));
        ASSERT_FALSE(*added) << (*added)->description;
        for (size_t i = 0; i < adverts.size(); ++i) {
            Result started;
            session->startAdvertising(static_cast<radio::AdvertisementId>(i + 1), adverts[i],
                                      listener->answer(started));
            ASSERT_TRUE(listener->waitUntil([&](auto&) { return started.has_value(); }));
            ASSERT_FALSE(*started) << (*started)->description;
        }
    }
    static radio::LocalAdvertisement advert(const std::string& name, bool connectable = true) {
        radio::LocalAdvertisement a;
        a.localName = name;
        a.connectable = connectable;
        return a;
    }
    /// Scans (with duplicates) until the named advertisement was heard; the peripheral that sent it.
    CBPeripheralPtr findNamed(CBCentralManager& manager, Recorder& events, const std::string& name,
                              AdvertisementData* data = nullptr) {
        manager.scanForPeripherals(std::nullopt, {{CBCentralManagerScanOptionAllowDuplicatesKey, true}});
        CBPeripheralPtr found;
        eventually([&] {
            for (const auto& a : events.adverts()) {
                if (a.data.localName == name) {
                    found = a.peripheral;
                    if (data) {
                        *data = a.data;
                    }
                }
            }
            return found != nullptr;
        });
        manager.stopScan();
        return found;
    }

    std::shared_ptr<PeripheralListener> listener = std::make_shared<PeripheralListener>();
    std::shared_ptr<radio::RadioPeripheral> session;
};

TEST_F(PlatformPeripheralTest, CentralsFindConnectReadWriteAndAreNotified) {
    radio::LocalAdvertisement a = advert("Tavrin Test");
    a.serviceUUIDs = {CBUUID::UUIDWithString(TestService::kServiceUuid)};
    a.manufacturerData = {std::string("\x4c\x00\x01", 3), std::string("\xff\xff\x02", 3)};
    a.serviceData = {{CBUUID::UUIDWithString("180F"), std::string("\x5a", 1)}};
    a.includeTxPower = true;
    serve({a});

    // Refusals: a fixed value over 512 bytes, an identifier in use.
    auto big = TestService::make();
    big.id = 10;
    big.characteristics.resize(1);
    big.characteristics[0].id = 11;
    big.characteristics[0].value = std::string(513, 'x');
    Result refused, reused;
    session->addService(big, listener->answer(refused));
    session->addService(TestService::make(), listener->answer(reused));
    ASSERT_TRUE(listener->waitUntil([&](auto&) { return refused && reused; }));
    EXPECT_TRUE(*refused && *reused);

    AdvertisementData data;
    CBPeripheralPtr p = findNamed(*central, *recorder, "Tavrin Test", &data);
    ASSERT_TRUE(p);
    EXPECT_EQ(data.isConnectable, true);
    ASSERT_TRUE(data.serviceUUIDs);
    EXPECT_EQ(data.serviceUUIDs->front(), CBUUID::UUIDWithString(TestService::kServiceUuid));
    EXPECT_EQ(data.manufacturerData, std::string("\x4c\x00\x01", 3));
    EXPECT_EQ(data.manufacturerDataEntries.value_or(std::vector<std::string>{}).size(), 2u);
    ASSERT_TRUE(data.serviceData);
    EXPECT_EQ(data.serviceData->front().second, "\x5a");
    EXPECT_TRUE(data.txPowerLevel);

    p->setDelegate(recorder);
    connect(p);
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.connected.size() == 1; }));
    const std::string key = listener->connected[0];
    EXPECT_TRUE(std::regex_match(key, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << key;
    auto service = discoverAll(p);
    ASSERT_TRUE(service);
    auto fixed = characteristic(service, TestService::kFixedUuid);
    auto answered = characteristic(service, TestService::kAnsweredUuid);
    auto silent = characteristic(service, TestService::kSilentUuid);
    ASSERT_TRUE(fixed && answered && silent);
    EXPECT_TRUE(descriptor(answered, "2902")) << "the radio's own client configuration";
    EXPECT_TRUE(descriptor(answered, "2901"));

    // Reads: the fixed value from the radio, the other from the program, which knows the central.
    p->readValue(fixed);
    p->readValue(answered);
    auto second = recorder->waitFor("DidUpdateValue", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(recorder->eventsOf("DidUpdateValue")[0].value, "fixed");
    EXPECT_EQ(second->value, "answered");
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.reads.size() == 1; }));
    EXPECT_EQ(listener->reads[0].attribute, TestService::kAnswered);
    EXPECT_EQ(listener->reads[0].central, key);

    // Writes: with response (the program's refusal reaches the central as its code), without response.
    p->writeValue("on", answered, CBCharacteristicWriteType::WithResponse);
    p->writeValue("bad", answered, CBCharacteristicWriteType::WithResponse);
    p->writeValue("quiet", silent, CBCharacteristicWriteType::WithoutResponse);
    auto refusedWrite = recorder->waitFor("DidWriteValue", 2);
    ASSERT_TRUE(refusedWrite);
    EXPECT_FALSE(recorder->eventsOf("DidWriteValue")[0].error);
    EXPECT_EQ(refusedWrite->error, "The device refused the request (0x80).");
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.writes.size() == 3; }));
    EXPECT_TRUE(listener->writes[0].withResponse);
    EXPECT_EQ(listener->writes[2].value, "quiet");
    EXPECT_FALSE(listener->writes[2].withResponse);

    // Notifications to the subscribed central; a value over 512 bytes is refused, not cut short.
    p->setNotifyValue(true, answered);
    ASSERT_TRUE(recorder->waitFor("DidUpdateNotificationState"));
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.subscribed.size() == 1; }));
    EXPECT_EQ(listener->subscribed[0], TestService::kAnswered);
    session->updateValue(TestService::kAnswered, std::string(513, 'x'));
    session->updateValue(TestService::kAnswered, "n1");
    auto notified = recorder->waitFor("DidUpdateValue", 3);
    ASSERT_TRUE(notified);
    EXPECT_EQ(notified->value, "n1");
    EXPECT_EQ(console.lines().size(), 1u);

    // The program takes the link down: the central is told, and its subscription goes with it.
    session->disconnectCentral(key);
    ASSERT_TRUE(recorder->waitFor("DidDisconnect"));
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.disconnected.size() == 1 && l.unsubscribed.size() == 1; }));
    EXPECT_EQ(listener->disconnected[0], key);
    session->close();
}

TEST_F(PlatformPeripheralTest, TurnsSubscriptionsAcrossCentralsAdapterCycleAndUnansweredReads) {
    radio::LocalAdvertisement second = advert("Second", false);
    second.turnSeconds = 1;
    serve({advert("First"), second});

    // Both advertisements take turns; the broadcaster's is not connectable.
    AdvertisementData data;
    ASSERT_TRUE(findNamed(*central, *recorder, "Second", &data));
    EXPECT_EQ(data.isConnectable, false);
    CBPeripheralPtr p = findNamed(*central, *recorder, "First");
    ASSERT_TRUE(p);
    p->setDelegate(recorder);

    // Two centrals subscribed: the program hears of the first and of the last.
    auto otherRecorder = std::make_shared<Recorder>();
    auto other = CBCentralManager::initWithDelegate(otherRecorder, queue, std::nullopt);
    ASSERT_TRUE(otherRecorder->waitFor("DidUpdateState"));
    CBPeripheralPtr q = findNamed(*other, *otherRecorder, "First");
    ASSERT_TRUE(q);
    q->setDelegate(otherRecorder);
    for (auto [peripheral, manager, events] : {std::tuple{p, central, recorder}, std::tuple{q, other, otherRecorder}}) {
        manager->connectPeripheral(peripheral, {});
        ASSERT_TRUE(events->waitFor("DidConnect"));
        peripheral->discoverServices(std::nullopt);
        ASSERT_TRUE(events->waitFor("DidDiscoverServices"));
        auto service = peripheral->services()->front();
        peripheral->discoverCharacteristics(std::nullopt, service);
        ASSERT_TRUE(events->waitFor("DidDiscoverCharacteristics"));
        peripheral->setNotifyValue(true, characteristic(service, TestService::kAnsweredUuid));
        ASSERT_TRUE(events->waitFor("DidUpdateNotificationState"));
    }
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.connected.size() == 2; }));
    EXPECT_NE(listener->connected[0], listener->connected[1]);
    session->updateValue(TestService::kAnswered, "both");
    ASSERT_TRUE(recorder->waitFor("DidUpdateValue"));
    ASSERT_TRUE(otherRecorder->waitFor("DidUpdateValue"));
    central->cancelPeripheralConnection(p);
    ASSERT_TRUE(recorder->waitFor("DidDisconnect"));
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.disconnected.size() == 1; }));
    EXPECT_TRUE(listener->unsubscribed.empty());
    EXPECT_EQ(listener->subscribed.size(), 1u);

    // The adapter off takes the other link and the device; back on, the device is served again.
    World::get().setAdapterState(CBManagerState::PoweredOff);
    ASSERT_TRUE(listener->waitUntil([](auto& l) {
        return l.disconnected.size() == 2 && l.unsubscribed.size() == 1 &&
               l.states.back() == CBManagerState::PoweredOff;
    }));
    World::get().setAdapterState(CBManagerState::PoweredOn);
    ASSERT_TRUE(listener->waitUntil([](auto& l) { return l.states.back() == CBManagerState::PoweredOn; }));
    ASSERT_TRUE(recorder->waitFor("DidUpdateState", 3));
    recorder->clear();
    p = findNamed(*central, *recorder, "First");
    ASSERT_TRUE(p);
    p->setDelegate(recorder);
    connect(p);
    auto service = discoverAll(p);
    ASSERT_TRUE(service);

    // A read the program never answers fails at the central after the limit.
    p->readValue(characteristic(service, TestService::kUnansweredUuid));
    auto failed = recorder->waitFor("DidUpdateValue", 1, std::chrono::seconds(7));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "Unlikely error.");
    session->close();
    ASSERT_TRUE(recorder->waitFor("DidDisconnect"));
}

}  // namespace
}  // namespace platform_test
