// A program's peripheral as a device of the simulated world (SimPeripheral.h).

#include "SimPeripheral.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "SimRadio.h"
#include "platform/sim/World.h"

namespace platform::sim {

namespace {

using Lock = std::lock_guard<std::mutex>;

const char* const kInListener = "in a simulated peripheral listener";
constexpr auto kDefaultTurn = std::chrono::seconds(1);
/// What the simulated controller reports as its advertising power.
constexpr int kControllerTxPower = 7;
/// Advertising sets the simulated controller holds.
constexpr size_t kAdvertisingSlots = 5;
/// An advertisement and its scan response.
constexpr size_t kAdvertisingBytes = 31 + 31;
constexpr unsigned kHostedMtu = 247;

uint32_t nextSerial() {
    static std::atomic<uint32_t> serial{0};
    return ++serial;
}

std::string serialText(const char* format, uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof text, format, (n >> 8) & 0xFF, n & 0xFF);
    return text;
}

bool isClientConfiguration(const CBUUID& uuid) {
    static const CBUUID cccd = CBUUID::UUIDWithString("2902");
    return uuid == cccd;
}

Security securityOf(radio::AttributePermissions permissions, radio::AttributePermissions authentication,
                    radio::AttributePermissions encryption) {
    if (permissions & authentication) {
        return Security::Authentication;
    }
    return (permissions & encryption) ? Security::Encryption : Security::None;
}

NSError refusal(const std::string& what) {
    return CBErrorMake(CBError::InvalidParameters, what);
}

// The bytes an advertisement takes on the air: flags, then each field with its length and type.
size_t advertisedBytes(const radio::LocalAdvertisement& a) {
    size_t bytes = a.discoverable || a.connectable ? 3 : 0;
    if (a.localName && !a.localName->empty()) {
        bytes += 2 + a.localName->size();
    }
    auto length = [](const CBUUID& uuid) { return static_cast<size_t>(uuid.bits() / 8); };
    size_t short_uuids = 0, long_uuids = 0;
    for (const auto& uuid : a.serviceUUIDs) {
        (uuid.bits() == 128 ? long_uuids : short_uuids) += length(uuid);
    }
    bytes += (short_uuids ? 2 + short_uuids : 0) + (long_uuids ? 2 + long_uuids : 0);
    for (const auto& m : a.manufacturerData) {
        bytes += 2 + m.size();
    }
    for (const auto& [uuid, data] : a.serviceData) {
        bytes += 2 + length(uuid) + data.size();
    }
    return bytes + (a.includeTxPower ? 3 : 0);
}

}  // namespace

SimPeripheral::SimPeripheral(WorldState& world, std::weak_ptr<radio::RadioPeripheralEvents> events, uint32_t serial)
    : world_(world),
      events_(std::move(events)),
      identifier_(serialText("F0000000-0000-4000-8000-00000000%02X%02X", serial)),
      address_(serialText("F0:00:00:00:%02X:%02X", serial)) {}

SimPeripheral::~SimPeripheral() {
    // As close(): off the air before its reports go, which a pass of the scheduler may still hold.
    {
        Lock lock(mutex_);
        if (device_) {
            device_->on_air.store(nullptr, std::memory_order_release);
            device_->connectable_on_air.store(false);
        }
        for (auto& advert : adverts_) {
            retireLocked(std::move(advert.report));
        }
    }
    if (device_) {
        world_.takeOut(device_);
    }
}

void SimPeripheral::post(Event event) {
    world_.scheduler.after(Clock::duration::zero(), [weak = weak_from_this(), event = std::move(event)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        Lock emission(self->emit_mutex_);
        self->emitting_ = std::this_thread::get_id();
        if (!self->closed_) {
            if (auto listener = self->events_.lock()) {
                contain(kInListener, [&] { event(*listener); });
            }
        }
        self->emitting_ = std::thread::id();
    });
}

void SimPeripheral::postDone(radio::Done done, std::optional<NSError> error) {
    if (!done) {
        return;
    }
    world_.scheduler.after(Clock::duration::zero(), [weak = weak_from_this(), done = std::move(done), error] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        Lock emission(self->emit_mutex_);
        self->emitting_ = std::this_thread::get_id();
        if (!self->closed_) {
            contain(kInListener, [&] { done(error ? &*error : nullptr); });
        }
        self->emitting_ = std::thread::id();
    });
}

CBManagerState SimPeripheral::state() const {
    Lock lock(mutex_);
    return state_;
}

std::shared_ptr<Device> SimPeripheral::build(const std::vector<Served>& services) const {
    PeripheralConfig config;
    config.identifier = identifier_;
    config.address = address_;
    config.mtu = kHostedMtu;
    config.advertising.connectable = true;
    bool secured = false;
    for (const auto& served : services) {
        ServiceConfig s;
        s.uuid = served.service.uuid.UUIDString();
        for (const auto& c : served.service.characteristics) {
            CharacteristicConfig cc;
            cc.uuid = c.uuid.UUIDString();
            cc.properties = c.properties;
            cc.value = c.value;
            cc.security = securityOf(
                c.permissions,
                radio::AttributePermissionReadAuthenticationRequired |
                    radio::AttributePermissionWriteAuthenticationRequired,
                radio::AttributePermissionReadEncryptionRequired | radio::AttributePermissionWriteEncryptionRequired);
            secured = secured || cc.security != Security::None;
            for (const auto& d : c.descriptors) {
                DescriptorConfig dc;
                dc.uuid = d.uuid.UUIDString();
                dc.value = d.value;
                dc.security = securityOf(d.permissions,
                                         radio::AttributePermissionReadAuthenticationRequired |
                                             radio::AttributePermissionWriteAuthenticationRequired,
                                         radio::AttributePermissionReadEncryptionRequired |
                                             radio::AttributePermissionWriteEncryptionRequired);
                secured = secured || dc.security != Security::None;
                cc.descriptors.push_back(std::move(dc));
            }
            if (c.properties & kSubscribable) {
                DescriptorConfig configuration;
                configuration.uuid = "2902";
                configuration.security =
                    securityOf(c.permissions, radio::AttributePermissionNotifyAuthenticationRequired,
                               radio::AttributePermissionNotifyEncryptionRequired);
                secured = secured || configuration.security != Security::None;
                cc.descriptors.push_back(std::move(configuration));
            }
            s.characteristics.push_back(std::move(cc));
        }
        config.services.push_back(std::move(s));
    }
    if (secured) {
        config.pairing = PairingConfig{};  // a secured attribute pairs the link, as a host stack asks
    }
    auto device = std::make_shared<Device>(std::move(config));
    device->hosted = true;
    for (const auto& served : services) {
        auto& characteristics = device->hosted_characteristics.emplace_back();
        auto& descriptors = device->hosted_descriptors.emplace_back();
        for (const auto& c : served.service.characteristics) {
            characteristics.push_back(HostedAttribute{c.id, c.value.has_value()});
            auto& mine = descriptors.emplace_back();
            for (const auto& d : c.descriptors) {
                mine.push_back(HostedAttribute{d.id, d.value.has_value()});
            }
            if (c.properties & kSubscribable) {
                mine.push_back(HostedAttribute{0, true});
            }
        }
    }
    return device;
}

void SimPeripheral::publish() {
    Lock order(publish_mutex_);
    std::shared_ptr<Device> fresh;
    std::shared_ptr<Device> old;
    {
        Lock lock(mutex_);
        if (!closed_ && state_ == CBManagerState::PoweredOn) {
            try {
                fresh = build(services_);
            } catch (const std::invalid_argument&) {
                // Each service was built with those before it when added: only a change of the world's limits
                // gets here, and the device stays as it was.
                return;
            }
            fresh->host = weak_from_this();
            paths_.clear();
            for (size_t i = 0; i < services_.size(); ++i) {
                const auto& characteristics = services_[i].service.characteristics;
                for (size_t j = 0; j < characteristics.size(); ++j) {
                    paths_[characteristics[j].id] = AttributePath{i, j};
                }
            }
        }
        old = std::exchange(device_, fresh);
        if (old && old != fresh) {
            // Its reports stay this session's and may be retired before the world lets the device go.
            old->on_air.store(nullptr, std::memory_order_release);
            old->connectable_on_air.store(false);
        }
        if (fresh) {
            airLocked();
        }
    }
    if (fresh) {
        world_.place(fresh);  // takes the old one away with it
    } else if (old) {
        world_.takeOut(old);
    }
}

void SimPeripheral::republish() {
    publish();
}

void SimPeripheral::addService(radio::LocalService service, radio::Done done) {
    std::optional<NSError> error;
    bool served = false;
    {
        Lock lock(mutex_);
        std::set<radio::LocalAttributeId> ids;
        for (const auto& [id, attribute] : attributes_) {
            ids.insert(id);
        }
        for (const auto& s : services_) {
            ids.insert(s.service.id);
        }
        auto fresh = [&](radio::LocalAttributeId id) { return id != 0 && ids.insert(id).second; };
        if (!fresh(service.id)) {
            error = refusal("The service's identifier is 0 or already in use.");
        }
        for (const auto& c : service.characteristics) {
            if (!error && !fresh(c.id)) {
                error = refusal("A characteristic's identifier is 0 or already in use.");
            }
            if (!error && c.value && c.value->size() > kMaxAttributeLength) {
                error = refusal("The value of characteristic " + c.uuid.UUIDString() + " is over 512 bytes.");
            }
            for (const auto& d : c.descriptors) {
                if (!error && !fresh(d.id)) {
                    error = refusal("A descriptor's identifier is 0 or already in use.");
                }
                if (!error && d.value && d.value->size() > kMaxAttributeLength) {
                    error = refusal("The value of descriptor " + d.uuid.UUIDString() + " is over 512 bytes.");
                }
                if (!error && isClientConfiguration(d.uuid)) {
                    error = refusal("The client characteristic configuration is the radio's own.");
                }
            }
        }
        if (!error) {
            std::vector<Served> tried = services_;
            tried.push_back(Served{service, nullptr});
            try {
                (void)build(tried);
            } catch (const std::invalid_argument& e) {
                error = refusal(std::string("The service cannot be served: ") + e.what() + ".");
            }
        }
        if (!error) {
            for (const auto& c : service.characteristics) {
                attributes_[c.id] = Attribute{c.permissions};
                for (const auto& d : c.descriptors) {
                    attributes_[d.id] = Attribute{d.permissions};
                }
            }
            served = state_ == CBManagerState::PoweredOn && !closed_;
            services_.push_back(Served{std::move(service), served ? nullptr : std::move(done)});
        }
    }
    if (error) {
        return postDone(std::move(done), error);
    }
    if (served) {
        publish();
        postDone(std::move(done), std::nullopt);
    }
}

void SimPeripheral::removeService(radio::LocalAttributeId service) {
    radio::Done canceled;
    {
        Lock lock(mutex_);
        auto it = std::find_if(services_.begin(), services_.end(),
                               [service](const Served& s) { return s.service.id == service; });
        if (it == services_.end()) {
            return;
        }
        for (const auto& c : it->service.characteristics) {
            attributes_.erase(c.id);
            subscribers_.erase(c.id);
            for (const auto& d : c.descriptors) {
                attributes_.erase(d.id);
            }
        }
        canceled = std::move(it->done);
        services_.erase(it);
    }
    postDone(std::move(canceled), CBErrorMake(CBError::OperationCancelled, "The operation was cancelled."));
    publish();
}

void SimPeripheral::startAdvertising(radio::AdvertisementId advertisement, radio::LocalAdvertisement data,
                                     radio::Done done) {
    if (advertisedBytes(data) > kAdvertisingBytes) {
        return postDone(std::move(done), CBErrorMake(CBError::InvalidParameters,
                                                     "The advertisement is too long for the advertising data."));
    }
    auto report = std::make_shared<radio::AdvertisementReport>();
    report->device = identifier_;
    report->address = address_;
    report->rssi = -50;
    AdvertisementData& a = report->advertisement;
    a.isConnectable = data.connectable;
    if (data.localName && !data.localName->empty()) {
        report->name = data.localName;
        a.localName = data.localName;
    }
    if (data.includeTxPower) {
        a.txPowerLevel = kControllerTxPower;
    }
    if (!data.manufacturerData.empty()) {
        a.manufacturerData = data.manufacturerData.front();
        if (data.manufacturerData.size() > 1) {
            a.manufacturerDataEntries = data.manufacturerData;
        }
    }
    if (!data.serviceData.empty()) {
        a.serviceData = data.serviceData;
    }
    if (!data.serviceUUIDs.empty()) {
        a.serviceUUIDs = data.serviceUUIDs;
    }
    Lock lock(mutex_);
    auto it = std::find_if(adverts_.begin(), adverts_.end(),
                           [advertisement](const Advert& ad) { return ad.id == advertisement; });
    if (it == adverts_.end() && adverts_.size() >= kAdvertisingSlots) {
        return postDone(std::move(done), CBErrorMake(CBError::OutOfSpace, "No advertising slot is left."));
    }
    const bool on_air = state_ == CBManagerState::PoweredOn && !closed_;
    Advert fresh{advertisement, std::move(data), std::move(report), on_air ? nullptr : std::move(done)};
    const bool replaced = it != adverts_.end();
    if (!replaced) {
        adverts_.push_back(std::move(fresh));
    } else {
        // Replaced in place, so that its turn stays where it was.
        std::swap(*it, fresh);
        postDone(std::move(fresh.done), CBErrorMake(CBError::OperationCancelled, "The operation was cancelled."));
    }
    airLocked();
    if (replaced) {
        retireLocked(std::move(fresh.report));
    }
    if (on_air) {
        postDone(std::move(done), std::nullopt);
    }
}

void SimPeripheral::stopAdvertising(radio::AdvertisementId advertisement) {
    Lock lock(mutex_);
    auto it = std::find_if(adverts_.begin(), adverts_.end(),
                           [advertisement](const Advert& ad) { return ad.id == advertisement; });
    if (it == adverts_.end()) {
        return;
    }
    Advert gone = std::move(*it);
    adverts_.erase(it);
    airLocked();
    retireLocked(std::move(gone.report));
    if (gone.done) {
        postDone(std::move(gone.done), CBErrorMake(CBError::OperationCancelled, "The operation was cancelled."));
    }
}

void SimPeripheral::airLocked() {
    ++turn_generation_;  // the turn under way, if any, ends here
    if (!device_) {
        return;
    }
    if (adverts_.empty()) {
        device_->on_air.store(nullptr, std::memory_order_release);
        device_->connectable_on_air.store(false);
        return;
    }
    turn_ %= adverts_.size();
    device_->connectable_on_air.store(adverts_[turn_].report->advertisement.isConnectable.value_or(true));
    device_->on_air.store(adverts_[turn_].report.get(), std::memory_order_release);
    if (adverts_.size() > 1) {
        const auto seconds = adverts_[turn_].data.turnSeconds;
        const auto length = seconds ? std::chrono::seconds(std::max<uint16_t>(1, *seconds)) : kDefaultTurn;
        world_.scheduler.after(length, [weak = weak_from_this(), generation = turn_generation_] {
            if (auto self = weak.lock()) {
                self->turn(generation);
            }
        });
    }
}

void SimPeripheral::turn(uint64_t generation) {
    Lock lock(mutex_);
    if (generation != turn_generation_ || closed_) {
        return;
    }
    ++turn_;
    airLocked();
}

void SimPeripheral::retireLocked(radio::AdvertisementReportPtr report) {
    // The scheduler reads `on_air` while it advances its scans and hands the reports over before it takes the
    // next task: a task queued now runs after any pass that could have read the old pointer.
    world_.scheduler.after(Clock::duration::zero(), [report = std::move(report)] {});
}

void SimPeripheral::updateValue(radio::LocalAttributeId characteristic, const std::string& value) {
    if (value.size() > kMaxAttributeLength) {
        NSLog("The value of %@ bytes for characteristic %@ is over 512 bytes: not sent.", std::to_string(value.size()),
              std::to_string(characteristic));
        return;
    }
    std::shared_ptr<Device> device;
    AttributePath path;
    {
        Lock lock(mutex_);
        auto it = paths_.find(characteristic);
        if (!device_ || it == paths_.end()) {
            return;
        }
        device = device_;
        path = it->second;
    }
    device->publish(path.service, path.characteristic, value);
}

void SimPeripheral::disconnectCentral(const radio::CentralKey& central) {
    std::shared_ptr<Device> device;
    {
        Lock lock(mutex_);
        device = device_;
    }
    if (!device) {
        return;
    }
    for (const auto& link : device->linksSnapshot()) {
        if (link->central != central) {
            continue;
        }
        if (auto session = link->session.lock()) {
            session->loseLink(
                link, std::nullopt,
                CBErrorMake(CBError::PeripheralDisconnected, "The peripheral disconnected from the device."));
        }
    }
}

void SimPeripheral::close(std::chrono::milliseconds /*limit*/) {
    {
        // From inside one of its own events the emission is this thread's already.
        std::unique_lock<std::mutex> emission(emit_mutex_, std::defer_lock);
        if (emitting_.load() != std::this_thread::get_id()) {
            emission.lock();
        }
        closed_ = true;
    }
    std::shared_ptr<Device> device;
    {
        Lock lock(mutex_);
        device = std::exchange(device_, nullptr);
        ++turn_generation_;
        if (device) {
            // Off the air before the reports are retired: a pass that reads it later finds nothing.
            device->on_air.store(nullptr, std::memory_order_release);
            device->connectable_on_air.store(false);
        }
        for (auto& advert : adverts_) {
            retireLocked(std::move(advert.report));
        }
        adverts_.clear();
        services_.clear();
        paths_.clear();
    }
    if (device) {
        world_.takeOut(device);
    }
}

void SimPeripheral::applyAdapterState(bool first) {
    CBManagerState now;
    CBManagerState old;
    std::vector<radio::Done> answered;
    {
        Lock lock(mutex_);
        if (closed_ || (first ? known_ : !known_)) {
            return;  // the first report comes once; later changes only after it
        }
        known_ = true;
        old = state_;
        {
            Lock world_lock(world_.mutex);
            state_ = world_.state;
        }
        now = state_;
        if (!first && old == now) {
            return;
        }
        if (now == CBManagerState::PoweredOn) {
            for (auto& s : services_) {
                if (s.done) {
                    answered.push_back(std::move(s.done));
                }
            }
            for (auto& a : adverts_) {
                if (a.done) {
                    answered.push_back(std::move(a.done));
                }
            }
        }
    }
    if (now == CBManagerState::PoweredOn || old == CBManagerState::PoweredOn) {
        publish();
    }
    for (auto& done : answered) {
        postDone(std::move(done), std::nullopt);
    }
    post([now](radio::RadioPeripheralEvents& events) { events.peripheralStateChanged(now); });
}

void SimPeripheral::hostRead(const std::string& central, uint32_t attribute, unsigned mtu, ReadAnswer answer) {
    world_.scheduler.after(
        Clock::duration::zero(), [weak = weak_from_this(), central, attribute, mtu, answer = std::move(answer)] {
            auto self = weak.lock();
            if (!self) {
                return answer(CBATTError::UnlikelyError, std::string());
            }
            {
                Lock lock(self->mutex_);
                auto it = self->attributes_.find(attribute);
                if (it == self->attributes_.end()) {
                    return answer(CBATTError::UnlikelyError, std::string());
                }
                if (!(it->second.permissions & radio::AttributePermissionReadable)) {
                    return answer(CBATTError::ReadNotPermitted, std::string());
                }
            }
            radio::ReadRequest request{central, attribute, 0, static_cast<uint16_t>(mtu)};
            self->post([request, answer](radio::RadioPeripheralEvents& events) {
                events.peripheralRead(request,
                                      [answer](CBATTError result, const std::string& value) { answer(result, value); });
            });
        });
}

void SimPeripheral::hostWrite(const std::string& central, uint32_t attribute, const std::string& value, unsigned mtu,
                              WriteAnswer answer) {
    world_.scheduler.after(Clock::duration::zero(),
                           [weak = weak_from_this(), central, attribute, value, mtu, answer = std::move(answer)] {
                               auto refuse = [&](CBATTError code) {
                                   if (answer) {
                                       answer(code);
                                   }
                               };
                               auto self = weak.lock();
                               if (!self) {
                                   return refuse(CBATTError::UnlikelyError);
                               }
                               {
                                   Lock lock(self->mutex_);
                                   auto it = self->attributes_.find(attribute);
                                   if (it == self->attributes_.end()) {
                                       return refuse(CBATTError::UnlikelyError);
                                   }
                                   if (!(it->second.permissions & radio::AttributePermissionWriteable)) {
                                       return refuse(CBATTError::WriteNotPermitted);
                                   }
                               }
                               radio::WriteRequest request{
                                   central, attribute, 0, value, static_cast<bool>(answer), static_cast<uint16_t>(mtu)};
                               self->post([request, answer](radio::RadioPeripheralEvents& events) {
                                   events.peripheralWrite(request, [answer](CBATTError result) {
                                       if (answer) {
                                           answer(result);
                                       }
                                   });
                               });
                           });
}

void SimPeripheral::hostSubscription(const std::string& central, uint32_t characteristic, bool on) {
    world_.scheduler.after(Clock::duration::zero(), [weak = weak_from_this(), central, characteristic, on] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool first = false, last = false;
        {
            Lock lock(self->mutex_);
            if (!self->attributes_.count(characteristic)) {
                return;
            }
            auto& subscribers = self->subscribers_[characteristic];
            if (on) {
                first = subscribers.insert(central).second && subscribers.size() == 1;
            } else {
                last = subscribers.erase(central) > 0 && subscribers.empty();
            }
        }
        if (first) {
            self->post([characteristic](radio::RadioPeripheralEvents& e) { e.peripheralSubscribed(characteristic); });
        } else if (last) {
            self->post([characteristic](radio::RadioPeripheralEvents& e) { e.peripheralUnsubscribed(characteristic); });
        }
    });
}

void SimPeripheral::hostLink(const std::string& central, bool up) {
    world_.scheduler.after(Clock::duration::zero(), [weak = weak_from_this(), central, up] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool changed = false;
        std::vector<radio::LocalAttributeId> let_go;
        {
            Lock lock(self->mutex_);
            unsigned& links = self->centrals_[central];
            if (up) {
                changed = ++links == 1;
            } else if (links > 0) {
                changed = --links == 0;
            }
            if (links == 0) {
                self->centrals_.erase(central);
            }
            if (changed && !up) {
                // A link that goes takes its subscriptions with it.
                for (auto& [characteristic, subscribers] : self->subscribers_) {
                    if (subscribers.erase(central) > 0 && subscribers.empty()) {
                        let_go.push_back(characteristic);
                    }
                }
            }
        }
        for (const auto characteristic : let_go) {
            self->post([characteristic](radio::RadioPeripheralEvents& e) { e.peripheralUnsubscribed(characteristic); });
        }
        if (changed) {
            self->post([central, up](radio::RadioPeripheralEvents& e) {
                if (up) {
                    e.peripheralCentralConnected(central);
                } else {
                    e.peripheralCentralDisconnected(central);
                }
            });
        }
    });
}

std::string World::peripheralDevice(const radio::RadioPeripheral& session) {
    const auto* simulated = dynamic_cast<const SimPeripheral*>(&session);
    return simulated ? simulated->identifier() : std::string();
}

std::shared_ptr<radio::RadioPeripheral> SimRadio::openPeripheral(std::weak_ptr<radio::RadioPeripheralEvents> events) {
    auto session = std::make_shared<SimPeripheral>(world_, std::move(events), nextSerial());
    std::optional<unsigned> delay;
    {
        Lock lock(world_.mutex);
        world_.peripherals.push_back(session);
        delay = world_.state_delay_ms;
    }
    if (delay) {
        world_.scheduler.after(std::chrono::milliseconds(*delay), [weak = std::weak_ptr<SimPeripheral>(session)] {
            if (auto s = weak.lock()) {
                s->applyAdapterState(true);
            }
        });
    }
    return session;
}

}  // namespace platform::sim
