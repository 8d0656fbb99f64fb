#pragma once
// A program's peripheral in the simulated world: a device of the world, like those a world file describes, whose
// attribute tree is the session's services, whose advertisements are the session's, and whose reads and writes
// its program answers. The world's centrals find it, connect to it and use it as any other device.
//
// What the world does with it:
// - Each change of the services builds the device anew: the world has no service-changed indication, so the
//   centrals connected lose their links (as when a device leaves and comes back) and discover the new tree.
// - Advertising nothing, the device is silent: it is not found and a connection attempt waits. A central
//   connected stays connected.
// - Several advertisements take turns on the air, each for its turn's length (1 s by default).
// - The adapter switched off takes the device out of the world; switched on again, the device comes back with
//   the same services and advertisements.
// - A request the program leaves unanswered fails at the central after 5 s with 0x0E (unlikely error).
//
// Locks, in this order: `publish_mutex_` -> the world's and the centrals' locks; `emit_mutex_` -> `mutex_`. The
// world calls the PeripheralHost side holding links' and devices' locks: those calls take no lock but the
// scheduler's, and hand their work to the scheduler's thread, where every event of the session runs.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SimInternal.h"
#include "platform/RadioPeripheral.h"

namespace platform::sim {

class SimPeripheral : public radio::RadioPeripheral,
                      public PeripheralHost,
                      public std::enable_shared_from_this<SimPeripheral> {
  public:
    /// `serial` tells the process's peripherals apart: their identifiers and addresses are made of it.
    SimPeripheral(WorldState& world, std::weak_ptr<radio::RadioPeripheralEvents> events, uint32_t serial);
    /// A session dropped without close() still takes its device out of the world.
    ~SimPeripheral() override;

    CBManagerState state() const override;
    void addService(radio::LocalService service, radio::Done done) override;
    void removeService(radio::LocalAttributeId service) override;
    void startAdvertising(radio::AdvertisementId advertisement, radio::LocalAdvertisement data,
                          radio::Done done) override;
    void stopAdvertising(radio::AdvertisementId advertisement) override;
    /// A value over 512 bytes is refused, with a console line: no central receives a value cut short.
    void updateValue(radio::LocalAttributeId characteristic, const std::string& value) override;
    void disconnectCentral(const radio::CentralKey& central) override;
    void close(std::chrono::milliseconds limit) override;

    void hostRead(const std::string& central, uint32_t attribute, unsigned mtu, ReadAnswer answer) override;
    void hostWrite(const std::string& central, uint32_t attribute, const std::string& value, unsigned mtu,
                   WriteAnswer answer) override;
    void hostSubscription(const std::string& central, uint32_t characteristic, bool on) override;
    void hostLink(const std::string& central, bool up) override;

    // The world's side.
    /// The adapter's state became known (`first`, after the state delay) or changed.
    void applyAdapterState(bool first);
    /// Puts the device back after the world was reset.
    void republish();
    /// The device's identifier in the world and its Bluetooth address.
    const std::string& identifier() const noexcept { return identifier_; }
    const std::string& address() const noexcept { return address_; }

  private:
    struct Served {
        radio::LocalService service;
        radio::Done done;  // answered once the service is served; null once answered
    };
    struct Advert {
        radio::AdvertisementId id = 0;
        radio::LocalAdvertisement data;
        radio::AdvertisementReportPtr report;
        radio::Done done;
    };
    struct Attribute {
        radio::AttributePermissions permissions = 0;
    };
    using Event = std::function<void(radio::RadioPeripheralEvents&)>;

    /// Runs `event` on the scheduler's thread, after every event posted before it.
    void post(Event event);
    void postDone(radio::Done done, std::optional<NSError> error);
    /// Called with `mutex_` held: the device of these services; throws std::invalid_argument when the world
    /// cannot hold it.
    std::shared_ptr<Device> build(const std::vector<Served>& services) const;
    /// Puts the device of the services served now in the world, or takes it out while the adapter is off.
    void publish();
    /// Called with `mutex_` held: the advertisement on the air now, and the turns between several.
    void airLocked();
    void turn(uint64_t generation);
    /// Called with `mutex_` held: the report is released once no pass of the scheduler may still hold it.
    void retireLocked(radio::AdvertisementReportPtr report);

    WorldState& world_;
    const std::weak_ptr<radio::RadioPeripheralEvents> events_;
    const std::string identifier_;
    const std::string address_;

    std::mutex publish_mutex_;                 // held while the device is built and put in the world
    std::mutex emit_mutex_;                    // held while an event or completion of this session runs
    std::atomic<std::thread::id> emitting_{};  // the thread holding emit_mutex_
    std::atomic<bool> closed_{false};          // written under emit_mutex_

    mutable std::mutex mutex_;  // guards every field below
    bool known_ = false;        // the state delay has passed
    CBManagerState state_ = CBManagerState::Unknown;
    std::vector<Served> services_;
    std::unordered_map<radio::LocalAttributeId, Attribute> attributes_;  // of the services served
    std::vector<Advert> adverts_;
    size_t turn_ = 0;
    uint64_t turn_generation_ = 0;    // bumped by each change of the advertisements: older turns stop
    std::shared_ptr<Device> device_;  // in the world while the adapter is on
    std::unordered_map<radio::LocalAttributeId, AttributePath> paths_;  // the characteristics of device_
    std::map<std::string, unsigned> centrals_;  // links up per central (the old and new device may overlap)
    std::map<radio::LocalAttributeId, std::set<std::string>> subscribers_;
};

}  // namespace platform::sim
