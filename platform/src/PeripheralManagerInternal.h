#pragma once
// Private to the façade: the objects behind CBPeripheralManager.h. The manager talks to its radio through
// platform/RadioPeripheral.h only.
//
// Locks: a manager's `mutex` -> an attribute object's, a central's or a request's `mutex`, never the other way
// round. No lock is held while a request goes to the radio, while a radio reply is called, or while the queue is
// posted to, so radio events (which take `mutex`) may run while a request of ours is on its way.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ThreadSafety.h"
#include "platform/CBPeripheralManager.h"

namespace platform {

struct CBCentral::Impl {
    radio::CentralKey key;          // fixed; empty for a central the radio does not name
    NSUUID identifier;              // fixed
    std::atomic<uint16_t> mtu{23};  // the last request's; read from any thread
};

struct CBMutableDescriptor::Impl {
    CBUUID uuid;                           // fixed
    std::optional<std::string> value;      // fixed
    CBAttributePermissions permissions{};  // fixed
    mutable Mutex mutex;
    std::weak_ptr<CBMutableCharacteristic> characteristic GUARDED_BY(mutex);
};

struct CBMutableCharacteristic::Impl {
    CBUUID uuid;                                // fixed
    CBCharacteristicProperties properties = 0;  // fixed
    CBAttributePermissions permissions{};       // fixed
    mutable Mutex mutex;
    std::optional<std::string> value GUARDED_BY(mutex);
    std::vector<CBMutableDescriptorPtr> descriptors GUARDED_BY(mutex);
    std::vector<CBCentralPtr> subscribed GUARDED_BY(mutex);
    std::weak_ptr<CBMutableService> service GUARDED_BY(mutex);
};

struct CBMutableService::Impl {
    CBUUID uuid;          // fixed
    bool primary = true;  // fixed
    mutable Mutex mutex;
    std::vector<CBMutableCharacteristicPtr> characteristics GUARDED_BY(mutex);
};

struct CBATTRequest::Impl {
    CBCentralPtr central;                       // fixed
    CBMutableCharacteristicPtr characteristic;  // fixed
    CBMutableDescriptorPtr descriptor;          // fixed; null for the characteristic's value
    size_t offset = 0;                          // fixed
    bool read = false;                          // fixed
    mutable Mutex mutex;
    std::optional<std::string> value GUARDED_BY(mutex);
    // The radio's reply, taken out by the one answer that calls it.
    radio::ReadReply read_reply GUARDED_BY(mutex);
    radio::WriteReply write_reply GUARDED_BY(mutex);
};

/// A delegate call, made on the queue only while the manager and its delegate live.
using PeripheralCall = std::function<void(CBPeripheralManagerDelegate&, CBPeripheralManager&)>;

struct CBPeripheralManager::Impl : radio::RadioPeripheralEvents,
                                   std::enable_shared_from_this<CBPeripheralManager::Impl> {
    std::shared_ptr<radio::RadioPeripheral> radio;        // fixed after creation; null: no peripheral role
    std::weak_ptr<CBPeripheralManager> self;              // set once, before the manager is handed out
    std::weak_ptr<CBPeripheralManagerDelegate> delegate;  // fixed at creation
    dispatch_queue_t queue;                               // fixed at creation

    /// What a served attribute id stands for.
    struct Attribute {
        CBMutableServicePtr service;
        CBMutableCharacteristicPtr characteristic;  // null for the service itself
        CBMutableDescriptorPtr descriptor;          // null for a characteristic or a service
    };
    /// A service handed to the radio, and the ids of its attributes.
    struct Added {
        radio::LocalAttributeId id = 0;
        std::vector<radio::LocalAttributeId> attributes;
    };

    mutable Mutex mutex;
    CBManagerState state GUARDED_BY(mutex) = CBManagerState::Unknown;
    // Set once `radio` is: until then a change of state is recorded, not told (the delegate would reach for the
    // radio in it).
    bool opened GUARDED_BY(mutex) = false;
    bool alive GUARDED_BY(mutex) = true;
    bool advertising GUARDED_BY(mutex) = false;
    uint64_t advertising_generation GUARDED_BY(mutex) = 0;  // bumped by every start and stop
    radio::LocalAttributeId next_id GUARDED_BY(mutex) = 1;
    std::map<const CBMutableService::Impl*, Added> services GUARDED_BY(mutex);
    std::unordered_map<radio::LocalAttributeId, Attribute> attributes GUARDED_BY(mutex);
    std::map<const CBMutableCharacteristic::Impl*, radio::LocalAttributeId> characteristic_ids GUARDED_BY(mutex);
    std::map<radio::CentralKey, CBCentralPtr> centrals GUARDED_BY(mutex);  // connected, or seen in a request
    CBCentralPtr nameless GUARDED_BY(mutex);  // stands for a subscriber the radio does not name

    /// Runs `call` on the queue if the manager and its delegate still live then; `undelivered` otherwise (with
    /// no lock held).
    void post(PeripheralCall call, std::function<void()> undelivered = nullptr);
    /// The object of a central, made on first sight; its MTU brought up to date when given.
    CBCentralPtr centralLocked(const radio::CentralKey& key, std::optional<uint16_t> mtu) REQUIRES(mutex);
    // A request's record for the attribute, with its characteristic, descriptor and central; no characteristic
    // when the attribute is not served.
    std::shared_ptr<CBATTRequest::Impl> requestFor(radio::LocalAttributeId attribute, const radio::CentralKey& central,
                                                   uint16_t mtu) EXCLUDES(mutex);
    /// Drops a service's ids. Returns the id the radio knows it by, 0 if it was not added.
    radio::LocalAttributeId forgetLocked(const CBMutableService::Impl* service) REQUIRES(mutex);
    void shutdown();

    // The radio's events (see RadioPeripheral.h).
    void peripheralStateChanged(CBManagerState state) override;
    void peripheralRead(const radio::ReadRequest& request, radio::ReadReply reply) override;
    void peripheralWrite(const radio::WriteRequest& request, radio::WriteReply reply) override;
    void peripheralSubscribed(radio::LocalAttributeId characteristic) override;
    void peripheralUnsubscribed(radio::LocalAttributeId characteristic) override;
    void peripheralCentralConnected(const radio::CentralKey& central) override;
    void peripheralCentralDisconnected(const radio::CentralKey& central) override;
    void peripheralAdvertisingStopped(radio::AdvertisementId advertisement) override;
};

}  // namespace platform
