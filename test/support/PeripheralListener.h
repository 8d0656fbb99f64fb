#pragma once
// A program's side of a peripheral session (platform/RadioPeripheral.h) for tests over any radio: it records what
// the session tells it and answers the centrals' requests by a fixed rule, and builds the small service the tests
// serve.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/RadioPeripheral.h"

namespace test_support {

/// The test service: a fixed-value characteristic, one the program answers (read, write, notify), one written
/// without response, and one whose reads the program never answers.
struct TestService {
    static constexpr platform::radio::LocalAttributeId kService = 1, kFixed = 2, kAnswered = 3, kSilent = 4,
                                                       kUnanswered = 5, kLabel = 6;
    static inline const char* const kServiceUuid = "5a1d0001-0000-4000-8000-00805f9b34fb";
    static inline const char* const kFixedUuid = "5a1d0002-0000-4000-8000-00805f9b34fb";
    static inline const char* const kAnsweredUuid = "5a1d0003-0000-4000-8000-00805f9b34fb";
    static inline const char* const kSilentUuid = "5a1d0004-0000-4000-8000-00805f9b34fb";
    static inline const char* const kUnansweredUuid = "5a1d0005-0000-4000-8000-00805f9b34fb";

    static platform::radio::LocalService make() {
        using namespace platform;
        using namespace platform::radio;
        auto readable = AttributePermissionReadable | AttributePermissionWriteable;
        LocalService s;
        s.id = kService;
        s.uuid = CBUUID::UUIDWithString(kServiceUuid);
        s.characteristics = {
            {kFixed,
             CBUUID::UUIDWithString(kFixedUuid),
             CBCharacteristicPropertyRead,
             AttributePermissionReadable,
             std::string("fixed"),
             {}},
            {kAnswered,
             CBUUID::UUIDWithString(kAnsweredUuid),
             CBCharacteristicPropertyRead | CBCharacteristicPropertyWrite | CBCharacteristicPropertyNotify,
             readable,
             std::nullopt,
             {{kLabel, CBUUID::UUIDWithString("2901"), AttributePermissionReadable, std::string("Answered")}}},
            {kSilent,
             CBUUID::UUIDWithString(kSilentUuid),
             CBCharacteristicPropertyWriteWithoutResponse,
             AttributePermissionWriteable,
             std::nullopt,
             {}},
            {kUnanswered,
             CBUUID::UUIDWithString(kUnansweredUuid),
             CBCharacteristicPropertyRead,
             AttributePermissionReadable,
             std::nullopt,
             {}},
        };
        return s;
    }
};

class PeripheralListener : public platform::radio::RadioPeripheralEvents {
  public:
    using Clock = std::chrono::steady_clock;

    /// Reads are answered "answered" (the unanswered characteristic's never); a write of "bad" is refused with
    /// the application's error 0x80.
    void peripheralStateChanged(platform::CBManagerState state) override {
        record([&] { states.push_back(state); });
    }
    void peripheralRead(const platform::radio::ReadRequest& request, platform::radio::ReadReply reply) override {
        record([&] { reads.push_back(request); });
        if (request.attribute != TestService::kUnanswered) {
            reply(platform::CBATTError::Success, "answered");
        }
    }
    void peripheralWrite(const platform::radio::WriteRequest& request, platform::radio::WriteReply reply) override {
        record([&] { writes.push_back(request); });
        reply(request.value == "bad" ? static_cast<platform::CBATTError>(0x80) : platform::CBATTError::Success);
    }
    void peripheralSubscribed(platform::radio::LocalAttributeId c) override {
        record([&] { subscribed.push_back(c); });
    }
    void peripheralUnsubscribed(platform::radio::LocalAttributeId c) override {
        record([&] { unsubscribed.push_back(c); });
    }
    void peripheralCentralConnected(const platform::radio::CentralKey& central) override {
        record([&] { connected.push_back(central); });
    }
    void peripheralCentralDisconnected(const platform::radio::CentralKey& central) override {
        record([&] { disconnected.push_back(central); });
    }

    /// Waits until `condition` (called with the records locked) holds.
    template <typename Condition>
    bool waitUntil(Condition condition, Clock::duration limit = std::chrono::seconds(3)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return condition(*this); });
    }
    /// Answers `done` into `result`, and waits for it.
    platform::radio::Done answer(std::optional<std::optional<platform::NSError>>& result) {
        return [this, &result](const platform::NSError* e) {
            record([&] { result = e ? std::optional<platform::NSError>(*e) : std::nullopt; });
        };
    }

    std::mutex mutex;  // guards every record below
    std::condition_variable changed;
    std::vector<platform::CBManagerState> states;
    std::vector<platform::radio::ReadRequest> reads;
    std::vector<platform::radio::WriteRequest> writes;
    std::vector<platform::radio::LocalAttributeId> subscribed, unsubscribed;
    std::vector<platform::radio::CentralKey> connected, disconnected;

  private:
    template <typename F>
    void record(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        f();
        changed.notify_all();
    }
};

}  // namespace test_support
