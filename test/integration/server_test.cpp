// The peripheral role through the public API: a Tavrin central against a Tavrin server in one process, over the
// simulated world; and what the server refuses before anything reaches the radio.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin/Tavrin.h>

#include "support/AdapterHarness.h"
#include "support/Watch.h"

namespace server_test {
namespace {

using namespace test_support;
using adapter_test::the_adapter;
using Tavrin::AttError;
using Tavrin::Central;
using Tavrin::LocalCharacteristic;
using Tavrin::LocalService;
using Tavrin::Server;
using Tavrin::Exception::OperationFailed;

constexpr const char* kService = "5a1e0001-0000-4000-8000-00805f9b34fb";
constexpr const char* kHeld = "5a1e0002-0000-4000-8000-00805f9b34fb";      // value held by the library
constexpr const char* kAnswered = "5a1e0003-0000-4000-8000-00805f9b34fb";  // read and write callbacks
constexpr const char* kStatus = "5a1e0004-0000-4000-8000-00805f9b34fb";    // notifies
constexpr const char* kThrows = "5a1e0005-0000-4000-8000-00805f9b34fb";    // its read callback throws
constexpr const char* kSlow = "5a1e0006-0000-4000-8000-00805f9b34fb";      // its read callback overruns
constexpr const char* kSecret = "5a1e0007-0000-4000-8000-00805f9b34fb";    // read and written encrypted only
constexpr const char* kName = "Tavrin Test Server";
constexpr const char* kOther = "5a1e0100-0000-4000-8000-00805f9b34fb";

LocalCharacteristic readable(const char* uuid) {
    LocalCharacteristic c;
    c.uuid = uuid;
    c.can_read = true;
    return c;
}

// What the server's callbacks saw; guarded by `mutex`.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> writes;
    void add(std::vector<std::string>& to, std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        to.push_back(std::move(what));
    }
    size_t count(const std::vector<std::string>& of, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(of.begin(), of.end(), what));
    }
};

LocalService the_service(Seen& seen, std::atomic<bool>& release_slow) {
    LocalService service;
    service.uuid = kService;
    auto held = readable(kHeld);
    held.can_write = true;
    held.value = "hello";
    auto answered = readable(kAnswered);
    answered.can_write = true;
    answered.on_read = [](const Central& central, uint16_t offset) {
        return "from " + central.address + " at " + std::to_string(offset);
    };
    answered.on_write = [&seen](const Central&, const std::string& value, uint16_t) {
        if (value == "refused") {
            throw AttError(0x80, "refused by the program");
        }
        if (value == "zero") {
            throw AttError(0, "a refusal whose code is success's");
        }
        seen.add(seen.writes, value);
    };
    auto status = readable(kStatus);
    status.can_notify = true;
    status.value = "idle";
    auto throws = readable(kThrows);
    throws.on_read = [](const Central&, uint16_t) -> std::string { throw std::runtime_error("boom"); };
    auto slow = readable(kSlow);
    slow.on_read = [&release_slow](const Central&, uint16_t) {
        // Held well past the server's limit, released by the test.
        eventually([&] { return release_slow.load(); }, 3s);
        return std::string("late");
    };
    auto secret = readable(kSecret);
    secret.can_write = true;
    secret.read_security = secret.write_security = Tavrin::Security::Encrypted;
    secret.value = "secret";
    service.characteristics = {held, answered, status, throws, slow, secret};
    return service;
}

/// Scans until a peripheral advertising `name` is found (at most 3 s).
std::optional<Tavrin::Peripheral> find_named(Tavrin::Adapter& adapter, const std::string& name) {
    std::mutex mutex;
    std::optional<Tavrin::Peripheral> found;  // guarded by mutex
    adapter.set_callback_on_scan_found([&](Tavrin::Peripheral p) {
        if (p.identifier() == name) {
            std::lock_guard<std::mutex> lock(mutex);
            found = p;
        }
    });
    adapter.scan_start();
    eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return found.has_value();
    });
    adapter.scan_stop();
    adapter.set_callback_on_scan_found(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    return found;
}

TEST(Server, ACentralOfTheProcessUsesTheServedServiceAndIsAnsweredOnEveryPath) {
    reset_world({});
    auto adapter = the_adapter();
    Server server(adapter);
    ASSERT_TRUE(server.is_enabled());
    server.set_request_limit(200ms);
    Seen seen;
    std::atomic<bool> release_slow{false};
    server.set_callback_on_central_connected([&](Central c) { seen.add(seen.events, "connected " + c.address); });
    server.set_callback_on_central_disconnected([&](Central c) { seen.add(seen.events, "disconnected " + c.address); });
    server.set_callback_on_subscribed(
        [&](Central, std::string s, std::string c) { seen.add(seen.events, "subscribed " + s + " " + c); });
    server.set_callback_on_unsubscribed(
        [&](Central, std::string s, std::string c) { seen.add(seen.events, "unsubscribed " + s + " " + c); });
    server.add_service(the_service(seen, release_slow));
    EXPECT_EQ(server.services(), std::vector<std::string>{kService});
    Tavrin::Advertisement advertisement;
    advertisement.local_name = kName;
    advertisement.service_uuids = {kService};
    advertisement.manufacturer_data = {{0x0059, "\x01"}, {0x004C, ""}};  // 30 bytes with the rest
    server.start_advertising(advertisement);
    EXPECT_TRUE(server.is_advertising());

    auto found = find_named(adapter, kName);
    ASSERT_TRUE(found);
    auto peripheral = *found;
    EXPECT_EQ(peripheral.manufacturer_data().size(), 2u);
    peripheral.connect();
    ASSERT_TRUE(eventually([&] { return server.centrals().size() == 1; }));
    const std::string address = server.centrals().at(0).address;
    EXPECT_EQ(seen.count(seen.events, "connected " + address), 1u);

    // Held by the library: read, written, read back.
    EXPECT_EQ(peripheral.read(kService, kHeld), "hello");
    peripheral.write_request(kService, kHeld, "bye");
    EXPECT_EQ(server.value(kService, kHeld), "bye");
    EXPECT_EQ(peripheral.read(kService, kHeld), "bye");

    // Answered by the callbacks, which know the central; a refusal reaches the central.
    EXPECT_EQ(peripheral.read(kService, kAnswered), "from " + address + " at 0");
    peripheral.write_request(kService, kAnswered, "on");
    EXPECT_EQ(seen.count(seen.writes, "on"), 1u);
    EXPECT_THROW(peripheral.write_request(kService, kAnswered, "refused"), OperationFailed);
    EXPECT_EQ(seen.count(seen.writes, "refused"), 0u);
    EXPECT_THROW(peripheral.write_request(kService, kAnswered, "zero"), OperationFailed);

    // Encrypted only: the link is encrypted first, then the value is read and written.
    EXPECT_EQ(peripheral.read(kService, kSecret), "secret");
    peripheral.write_request(kService, kSecret, "kept");
    EXPECT_EQ(server.value(kService, kSecret), "kept");

    // A callback that throws is logged and answered with an error; one that overruns is answered at the limit.
    {
        LogCapture log;
        EXPECT_THROW(peripheral.read(kService, kThrows), OperationFailed);
        EXPECT_EQ(log.count("Exception during callback: boom"), 1u);
    }
    const auto took = timed([&] { EXPECT_THROW(peripheral.read(kService, kSlow), OperationFailed); });
    EXPECT_LT(took, 900ms);  // the server's limit, not the central's
    release_slow = true;
    EXPECT_EQ(peripheral.read(kService, kHeld), "bye");  // the queue goes on

    // Notifications reach the subscribed central.
    std::mutex values_mutex;
    std::vector<std::string> values;  // guarded by values_mutex
    peripheral.notify(kService, kStatus, [&](std::string v) {
        std::lock_guard<std::mutex> lock(values_mutex);
        values.push_back(v);
    });
    EXPECT_TRUE(eventually(
        [&] { return seen.count(seen.events, std::string("subscribed ") + kService + " " + kStatus) == 1; }));
    server.notify(kService, kStatus, "on");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(values_mutex);
        return !values.empty() && values.back() == "on";
    }));
    EXPECT_EQ(server.value(kService, kStatus), "on");

    peripheral.unsubscribe(kService, kStatus);
    EXPECT_TRUE(eventually(
        [&] { return seen.count(seen.events, std::string("unsubscribed ") + kService + " " + kStatus) == 1; }));

    peripheral.disconnect();
    EXPECT_TRUE(eventually([&] { return seen.count(seen.events, "disconnected " + address) == 1; }));
    EXPECT_TRUE(server.centrals().empty());
    server.stop_advertising();
    EXPECT_FALSE(server.is_advertising());
}

TEST(Server, BadInputIsRefusedNamingWhatWasRefusedAndNothingIsServed) {
    reset_world({});
    auto adapter = the_adapter();
    Server server(adapter);
    Server again(adapter);

    LocalService service;
    service.uuid = kService;
    auto big = readable(kHeld);
    big.value = std::string(513, 'x');
    service.characteristics = {big};
    EXPECT_NE(thrown_text<std::invalid_argument>([&] { server.add_service(service); }).find("513 bytes"),
              std::string::npos);

    service.characteristics = {readable(kHeld)};
    service.characteristics[0].descriptors = {{"2902", "\x01\x00"}};
    EXPECT_NE(thrown_text<std::invalid_argument>([&] { server.add_service(service); }).find("Descriptor 2902"),
              std::string::npos);

    service.uuid = "not a uuid";
    service.characteristics = {readable(kHeld)};
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { server.add_service(service); }),
              "Service UUID \"not a uuid\" is not a valid UUID");
    EXPECT_TRUE(server.services().empty());

    Tavrin::Advertisement advertisement;
    advertisement.manufacturer_data = {{0x0059, std::string(30, 'm')}};
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { server.start_advertising(advertisement); }),
              "The advertisement is 37 bytes long, the local name aside; one advertisement holds 31");
    EXPECT_FALSE(server.is_advertising());

    EXPECT_THROW(server.notify(kService, kHeld, std::string(513, 'x')), std::invalid_argument);
    EXPECT_THROW(server.notify(kService, kHeld, "v"), Tavrin::Exception::ServiceNotFound);
    EXPECT_THROW(server.set_request_limit(0ms), std::invalid_argument);
    EXPECT_THROW(Server().add_service(service), Tavrin::Exception::NotInitialized);

    // A second service of the same UUID is refused; the first stays served. (One server per adapter: `again`
    // is the same one.)
    ASSERT_TRUE(server.is_enabled());
    service.uuid = kService;
    server.add_service(service);
    EXPECT_NE(thrown_text<OperationFailed>([&] { again.add_service(service); }).find("served already"),
              std::string::npos);
    EXPECT_EQ(again.services(), std::vector<std::string>{kService});

    // Bluetooth off: what needs the radio is refused, saying why.
    platform::sim::World::get().setAdapterState(platform::CBManagerState::PoweredOff);
    ASSERT_TRUE(eventually([&] { return !server.is_enabled(); }));
    service.uuid = kOther;
    EXPECT_EQ(thrown_text<OperationFailed>([&] { server.add_service(service); }),
              "Operation Failed: add_service: Bluetooth is not enabled");
    EXPECT_EQ(thrown_text<OperationFailed>([&] { server.start_advertising({}); }),
              "Operation Failed: start_advertising: Bluetooth is not enabled");
    EXPECT_THROW(server.notify(kService, kHeld, "v"), OperationFailed);
}

}  // namespace
}  // namespace server_test
