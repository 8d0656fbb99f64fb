// The peripheral manager: the program's services handed to its radio session, the radio's requests and events
// carried to the delegate's queue, and advertising.

#include "PeripheralManagerInternal.h"

namespace platform {

namespace {

const char* const kNotPoweredOn = "API MISUSE: can only accept this command while in the powered on state";
const char* const kInEvent = "in a peripheral manager event";

// The one advertisement a manager has on its session.
constexpr radio::AdvertisementId kAdvertisement = 1;

std::shared_ptr<NSError> copyOf(const NSError* error) {
    return error ? std::make_shared<NSError>(*error) : nullptr;
}

radio::LocalAdvertisement advertisementOf(const AdvertisementData& data) {
    radio::LocalAdvertisement out;
    out.connectable = data.isConnectable.value_or(true);
    out.localName = data.localName;
    out.serviceUUIDs = data.serviceUUIDs.value_or(std::vector<CBUUID>{});
    if (data.manufacturerDataEntries) {
        out.manufacturerData = *data.manufacturerDataEntries;
    } else if (data.manufacturerData) {
        out.manufacturerData.push_back(*data.manufacturerData);
    }
    out.serviceData = data.serviceData.value_or(std::vector<std::pair<CBUUID, std::string>>{});
    out.includeTxPower = data.txPowerLevel.has_value();
    return out;
}

}  // namespace

void CBPeripheralManager::Impl::post(PeripheralCall call, std::function<void()> undelivered) {
    queue->async([weak = self, call = std::move(call), undelivered = std::move(undelivered)] {
        bool delivered = false;
        if (auto manager = weak.lock()) {
            // Only this task holds the manager: its owner let go, so its events are dropped.
            if (manager.use_count() > 1) {
                // Held for the whole call: a delegate released meanwhile goes when the call returns.
                if (auto listener = manager->impl()->delegate.lock()) {
                    delivered = true;
                    contain(kInEvent, [&] { call(*listener, *manager); });
                }
            }
            // `manager` may be the last reference: the manager is then destroyed here, on its queue's thread.
        }
        if (!delivered && undelivered) {
            contain(kInEvent, undelivered);
        }
    });
}

CBCentralPtr CBPeripheralManager::Impl::centralLocked(const radio::CentralKey& key, std::optional<uint16_t> mtu) {
    auto& slot = centrals[key];
    if (!slot) {
        auto impl = std::make_shared<CBCentral::Impl>();
        impl->key = key;
        impl->identifier = NSUUID(key);
        slot = std::make_shared<CBCentral>(std::move(impl));
    }
    if (mtu) {
        slot->impl()->mtu.store(*mtu, std::memory_order_relaxed);
    }
    return slot;
}

radio::LocalAttributeId CBPeripheralManager::Impl::forgetLocked(const CBMutableService::Impl* service) {
    auto it = services.find(service);
    if (it == services.end()) {
        return 0;
    }
    for (radio::LocalAttributeId id : it->second.attributes) {
        auto a = attributes.find(id);
        if (a != attributes.end() && a->second.characteristic && !a->second.descriptor) {
            characteristic_ids.erase(a->second.characteristic->impl().get());
        }
        attributes.erase(id);
    }
    const radio::LocalAttributeId id = it->second.id;
    services.erase(it);
    return id;
}

void CBPeripheralManager::Impl::shutdown() {
    {
        MutexLock lock(mutex);
        alive = false;
    }
    // Once closed, no radio event runs any more; requests still open are given up with it.
    if (radio) {
        radio->close();
    }
}

void CBPeripheralManager::Impl::peripheralStateChanged(CBManagerState now) {
    {
        MutexLock lock(mutex);
        if (state == now) {
            return;
        }
        state = now;
        if (!opened) {
            return;  // told once the manager has its radio
        }
    }
    post([](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) { d.peripheralManagerDidUpdateState(m); });
}

std::shared_ptr<CBATTRequest::Impl> CBPeripheralManager::Impl::requestFor(radio::LocalAttributeId attribute,
                                                                          const radio::CentralKey& central,
                                                                          uint16_t mtu) {
    auto impl = std::make_shared<CBATTRequest::Impl>();
    MutexLock lock(mutex);
    auto it = attributes.find(attribute);
    if (it != attributes.end() && it->second.characteristic) {
        impl->characteristic = it->second.characteristic;
        impl->descriptor = it->second.descriptor;
        impl->central = centralLocked(central, mtu);
    }
    return impl;
}

void CBPeripheralManager::Impl::peripheralRead(const radio::ReadRequest& request, radio::ReadReply reply) {
    auto impl = requestFor(request.attribute, request.central, request.mtu);
    if (!impl->characteristic) {
        reply(CBATTError::InvalidHandle, {});
        return;
    }
    impl->offset = request.offset;
    impl->read = true;
    {
        MutexLock lock(impl->mutex);
        impl->read_reply = std::move(reply);
    }
    auto req = std::make_shared<CBATTRequest>(impl);
    post([req](CBPeripheralManagerDelegate& d,
               CBPeripheralManager& m) { d.peripheralManagerDidReceiveReadRequest(m, req); },
         // Nobody to ask: the central hears so now rather than at its own time-out.
         [impl] {
             radio::ReadReply r;
             {
                 MutexLock lock(impl->mutex);
                 r.swap(impl->read_reply);
             }
             if (r) {
                 r(CBATTError::UnlikelyError, {});
             }
         });
}

void CBPeripheralManager::Impl::peripheralWrite(const radio::WriteRequest& request, radio::WriteReply reply) {
    auto impl = requestFor(request.attribute, request.central, request.mtu);
    if (!impl->characteristic) {
        reply(CBATTError::InvalidHandle);
        return;
    }
    impl->offset = request.offset;
    {
        MutexLock lock(impl->mutex);
        impl->value = request.value;
        if (request.withResponse) {
            impl->write_reply = reply;
        }
    }
    if (!request.withResponse) {
        reply(CBATTError::Success);  // nobody waits for it: the radio's slot is freed now
    }
    auto req = std::make_shared<CBATTRequest>(impl);
    post([req](CBPeripheralManagerDelegate& d,
               CBPeripheralManager& m) { d.peripheralManagerDidReceiveWriteRequests(m, {req}); },
         [impl] {
             radio::WriteReply r;
             {
                 MutexLock lock(impl->mutex);
                 r.swap(impl->write_reply);
             }
             if (r) {
                 r(CBATTError::UnlikelyError);
             }
         });
}

void CBPeripheralManager::Impl::peripheralSubscribed(radio::LocalAttributeId characteristic) {
    CBMutableCharacteristicPtr target;
    CBCentralPtr central;
    {
        MutexLock lock(mutex);
        auto it = attributes.find(characteristic);
        if (it == attributes.end() || !it->second.characteristic || it->second.descriptor) {
            return;
        }
        target = it->second.characteristic;
        // The radio does not say who subscribed: the one central connected, when there is one.
        if (centrals.size() == 1) {
            central = centrals.begin()->second;
        } else {
            if (!nameless) {
                auto impl = std::make_shared<CBCentral::Impl>();
                nameless = std::make_shared<CBCentral>(std::move(impl));
            }
            central = nameless;
        }
        MutexLock c(target->impl()->mutex);
        target->impl()->subscribed.push_back(central);
    }
    post([central, target](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
        d.peripheralManagerCentralDidSubscribeToCharacteristic(m, central, target);
    });
}

void CBPeripheralManager::Impl::peripheralUnsubscribed(radio::LocalAttributeId characteristic) {
    CBMutableCharacteristicPtr target;
    std::vector<CBCentralPtr> gone;
    {
        MutexLock lock(mutex);
        auto it = attributes.find(characteristic);
        if (it == attributes.end() || !it->second.characteristic || it->second.descriptor) {
            return;
        }
        target = it->second.characteristic;
        MutexLock c(target->impl()->mutex);
        gone.swap(target->impl()->subscribed);
    }
    for (const CBCentralPtr& central : gone) {
        post([central, target](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
            d.peripheralManagerCentralDidUnsubscribeFromCharacteristic(m, central, target);
        });
    }
}

void CBPeripheralManager::Impl::peripheralCentralConnected(const radio::CentralKey& key) {
    CBCentralPtr central;
    {
        MutexLock lock(mutex);
        central = centralLocked(key, std::nullopt);
    }
    post([central](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
        d.peripheralManagerCentralDidConnect(m, central);
    });
}

void CBPeripheralManager::Impl::peripheralCentralDisconnected(const radio::CentralKey& key) {
    CBCentralPtr central;
    {
        MutexLock lock(mutex);
        auto it = centrals.find(key);
        if (it == centrals.end()) {
            return;
        }
        central = it->second;
        centrals.erase(it);
    }
    post([central](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
        d.peripheralManagerCentralDidDisconnect(m, central);
    });
}

void CBPeripheralManager::Impl::peripheralAdvertisingStopped(radio::AdvertisementId advertisement) {
    if (advertisement != kAdvertisement) {
        return;
    }
    {
        MutexLock lock(mutex);
        if (!advertising) {
            return;
        }
        advertising = false;
        ++advertising_generation;
    }
    post([](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) { d.peripheralManagerDidStopAdvertising(m); });
}

CBPeripheralManager::CBPeripheralManager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CBPeripheralManager::~CBPeripheralManager() {
    impl_->shutdown();
}

CBPeripheralManagerPtr CBPeripheralManager::initWithDelegate(std::weak_ptr<CBPeripheralManagerDelegate> delegate,
                                                             dispatch_queue_t queue) {
    return initWithDelegate(std::move(delegate), std::move(queue), radio::processRadio());
}

CBPeripheralManagerPtr CBPeripheralManager::initWithDelegate(std::weak_ptr<CBPeripheralManagerDelegate> delegate,
                                                             dispatch_queue_t queue, radio::Radio& radio) {
    auto impl = std::make_shared<Impl>();
    impl->delegate = std::move(delegate);
    impl->queue = queue ? std::move(queue) : dispatch_queue_create("platform.peripheralManager", DISPATCH_QUEUE_SERIAL);
    auto manager = std::make_shared<CBPeripheralManager>(impl);
    impl->self = manager;
    impl->radio = radio.openPeripheral(impl);
    bool changed = false;
    {
        MutexLock lock(impl->mutex);
        impl->opened = true;
        changed = impl->state != CBManagerState::Unknown;
    }
    if (!impl->radio) {
        impl->peripheralStateChanged(CBManagerState::Unsupported);
    } else if (changed) {
        impl->post(
            [](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) { d.peripheralManagerDidUpdateState(m); });
    }
    return manager;
}

CBManagerState CBPeripheralManager::state() const {
    MutexLock lock(impl_->mutex);
    return impl_->state;
}

const dispatch_queue_t& CBPeripheralManager::queue() const noexcept {
    return impl_->queue;
}

void CBPeripheralManager::addService(const CBMutableServicePtr& service) {
    if (!service) {
        throw NSException("NSInvalidArgumentException", "service is nil");
    }
    const auto characteristics = service->characteristics();
    radio::LocalService local;
    local.uuid = service->UUID();
    local.primary = service->isPrimary();
    bool too_long = false;
    {
        MutexLock lock(impl_->mutex);
        if (impl_->state != CBManagerState::PoweredOn) {
            lock.unlock();
            NSLog(kNotPoweredOn);
            return;
        }
        if (impl_->services.count(service->impl().get()) != 0) {
            throw NSException("NSInternalInconsistencyException", "Services may only be added once");
        }
        Impl::Added added;
        local.id = impl_->next_id++;
        added.id = local.id;
        impl_->attributes[local.id] = Impl::Attribute{service, nullptr, nullptr};
        added.attributes.push_back(local.id);
        for (const auto& c : characteristics) {
            radio::LocalCharacteristic lc;
            lc.id = impl_->next_id++;
            lc.uuid = c->UUID();
            lc.properties = c->properties();
            lc.permissions = c->permissions();
            lc.value = c->value();
            too_long = too_long || (lc.value && lc.value->size() > 512);
            impl_->attributes[lc.id] = Impl::Attribute{service, c, nullptr};
            impl_->characteristic_ids[c->impl().get()] = lc.id;
            added.attributes.push_back(lc.id);
            for (const auto& d : c->descriptors()) {
                radio::LocalDescriptor ld;
                ld.id = impl_->next_id++;
                ld.uuid = d->UUID();
                ld.permissions = d->permissions();
                ld.value = d->value();
                too_long = too_long || (ld.value && ld.value->size() > 512);
                impl_->attributes[ld.id] = Impl::Attribute{service, c, d};
                added.attributes.push_back(ld.id);
                lc.descriptors.push_back(std::move(ld));
            }
            local.characteristics.push_back(std::move(lc));
        }
        impl_->services[service->impl().get()] = std::move(added);
        if (too_long) {
            impl_->forgetLocked(service->impl().get());
        }
    }
    if (too_long) {
        auto error = std::make_shared<NSError>(
            CBATTErrorMake(CBATTError::InvalidAttributeValueLength, "The value's length is invalid."));
        impl_->post([service, error](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
            d.peripheralManagerDidAddService(m, service, error.get());
        });
        return;
    }
    const radio::LocalAttributeId id = local.id;
    impl_->radio->addService(std::move(local), [weak = impl_->weak_from_this(), service, id](const NSError* failed) {
        auto impl = weak.lock();
        if (!impl) {
            return;
        }
        if (failed) {
            MutexLock lock(impl->mutex);
            auto it = impl->services.find(service->impl().get());
            if (it != impl->services.end() && it->second.id == id) {
                impl->forgetLocked(service->impl().get());
            }
        }
        impl->post([service, error = copyOf(failed)](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
            d.peripheralManagerDidAddService(m, service, error.get());
        });
    });
}

void CBPeripheralManager::removeService(const CBMutableServicePtr& service) {
    if (!service) {
        return;
    }
    radio::LocalAttributeId id = 0;
    {
        MutexLock lock(impl_->mutex);
        id = impl_->forgetLocked(service->impl().get());
    }
    if (id != 0 && impl_->radio) {
        impl_->radio->removeService(id);
    }
}

void CBPeripheralManager::removeAllServices() {
    std::vector<radio::LocalAttributeId> ids;
    {
        MutexLock lock(impl_->mutex);
        while (!impl_->services.empty()) {
            ids.push_back(impl_->forgetLocked(impl_->services.begin()->first));
        }
    }
    for (radio::LocalAttributeId id : ids) {
        impl_->radio->removeService(id);
    }
}

void CBPeripheralManager::startAdvertising(const std::optional<AdvertisementData>& advertisementData) {
    uint64_t generation = 0;
    {
        MutexLock lock(impl_->mutex);
        if (impl_->state != CBManagerState::PoweredOn) {
            lock.unlock();
            NSLog(kNotPoweredOn);
            return;
        }
        if (impl_->advertising) {
            lock.unlock();
            auto error = std::make_shared<NSError>(
                CBErrorMake(CBError::AlreadyAdvertising, "The peripheral is already advertising."));
            impl_->post([error](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
                d.peripheralManagerDidStartAdvertising(m, error.get());
            });
            return;
        }
        impl_->advertising = true;
        generation = ++impl_->advertising_generation;
    }
    impl_->radio->startAdvertising(
        kAdvertisement, advertisementOf(advertisementData.value_or(AdvertisementData{})),
        [weak = impl_->weak_from_this(), generation](const NSError* failed) {
            auto impl = weak.lock();
            if (!impl) {
                return;
            }
            {
                MutexLock lock(impl->mutex);
                if (impl->advertising_generation != generation) {
                    return;  // stopped (or started anew) meanwhile
                }
                if (failed) {
                    impl->advertising = false;
                }
            }
            impl->post([error = copyOf(failed)](CBPeripheralManagerDelegate& d, CBPeripheralManager& m) {
                d.peripheralManagerDidStartAdvertising(m, error.get());
            });
        });
}

void CBPeripheralManager::stopAdvertising() {
    {
        MutexLock lock(impl_->mutex);
        if (!impl_->advertising) {
            return;
        }
        impl_->advertising = false;
        ++impl_->advertising_generation;
    }
    impl_->radio->stopAdvertising(kAdvertisement);
}

bool CBPeripheralManager::isAdvertising() const {
    MutexLock lock(impl_->mutex);
    return impl_->advertising;
}

void CBPeripheralManager::respondToRequest(const CBATTRequestPtr& request, CBATTError result) {
    if (!request) {
        return;
    }
    auto& r = *request->impl();
    radio::ReadReply read;
    radio::WriteReply write;
    std::string value;
    {
        MutexLock lock(r.mutex);
        read.swap(r.read_reply);
        write.swap(r.write_reply);
        value = r.value.value_or(std::string{});
    }
    if (read) {
        if (result == CBATTError::Success && value.size() + r.offset > 512) {
            NSLog("API MISUSE: the value answering a read is longer than 512 bytes");
            read(CBATTError::InvalidAttributeValueLength, {});
            return;
        }
        read(result, result == CBATTError::Success ? value : std::string{});
    } else if (write) {
        write(result);
    }
}

bool CBPeripheralManager::updateValue(const std::string& value, const CBMutableCharacteristicPtr& characteristic,
                                      const std::optional<std::vector<CBCentralPtr>>&) {
    if (!characteristic) {
        return false;
    }
    if (value.size() > 512) {
        throw NSException("NSInvalidArgumentException", "A characteristic's value is at most 512 bytes long");
    }
    radio::LocalAttributeId id = 0;
    {
        MutexLock lock(impl_->mutex);
        if (impl_->state != CBManagerState::PoweredOn) {
            return false;
        }
        auto it = impl_->characteristic_ids.find(characteristic->impl().get());
        if (it == impl_->characteristic_ids.end()) {
            return false;
        }
        id = it->second;
    }
    impl_->radio->updateValue(id, value);
    return true;
}

void CBPeripheralManager::disconnectCentral(const CBCentralPtr& central) {
    if (central && !central->impl()->key.empty() && impl_->radio) {
        impl_->radio->disconnectCentral(central->impl()->key);
    }
}

}  // namespace platform
