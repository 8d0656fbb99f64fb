// The peripheral side's value objects: mutable services, characteristics and descriptors, centrals and requests,
// and the peripheral manager delegate's defaults.

#include "PeripheralManagerInternal.h"

namespace platform {

namespace {

bool isClientConfiguration(const CBUUID& uuid) {
    static const CBUUID configuration = CBUUID::UUIDWithString("2902");
    return uuid == configuration;
}

}  // namespace

CBCentral::CBCentral(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
NSUUID CBCentral::identifier() const {
    return impl_->identifier;
}
size_t CBCentral::maximumUpdateValueLength() const {
    const unsigned mtu = impl_->mtu.load(std::memory_order_relaxed);
    return mtu > 3 ? mtu - 3 : 0;
}
std::string CBCentral::address() const {
    return impl_->key;
}

CBMutableDescriptor::CBMutableDescriptor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CBMutableDescriptorPtr CBMutableDescriptor::initWithType(const CBUUID& uuid, const std::optional<std::string>& value) {
    return initWithType(uuid, value, CBAttributePermissionsReadable);
}
CBMutableDescriptorPtr CBMutableDescriptor::initWithType(const CBUUID& uuid, const std::optional<std::string>& value,
                                                         CBAttributePermissions permissions) {
    if (isClientConfiguration(uuid)) {
        throw NSException("NSInternalInconsistencyException",
                          "The client characteristic configuration descriptor is managed by the system");
    }
    auto impl = std::make_shared<Impl>();
    impl->uuid = uuid;
    impl->value = value;
    impl->permissions = permissions;
    return std::make_shared<CBMutableDescriptor>(std::move(impl));
}
CBUUID CBMutableDescriptor::UUID() const {
    return impl_->uuid;
}
std::optional<std::string> CBMutableDescriptor::value() const {
    return impl_->value;
}
CBAttributePermissions CBMutableDescriptor::permissions() const {
    return impl_->permissions;
}
CBMutableCharacteristicPtr CBMutableDescriptor::characteristic() const {
    MutexLock lock(impl_->mutex);
    return impl_->characteristic.lock();
}

CBMutableCharacteristic::CBMutableCharacteristic(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CBMutableCharacteristicPtr CBMutableCharacteristic::initWithType(const CBUUID& uuid,
                                                                 CBCharacteristicProperties properties,
                                                                 const std::optional<std::string>& value,
                                                                 CBAttributePermissions permissions) {
    // A fixed value is answered by the radio itself, so nothing could tell a writer or a subscriber.
    constexpr CBCharacteristicProperties kChanging = CBCharacteristicPropertyWrite |
                                                     CBCharacteristicPropertyWriteWithoutResponse |
                                                     CBCharacteristicPropertyNotify | CBCharacteristicPropertyIndicate;
    if (value && (properties & kChanging) != 0) {
        throw NSException("NSInternalInconsistencyException", "Characteristics with cached values must be read-only");
    }
    auto impl = std::make_shared<Impl>();
    impl->uuid = uuid;
    impl->properties = properties;
    impl->permissions = permissions;
    {
        MutexLock lock(impl->mutex);
        impl->value = value;
    }
    return std::make_shared<CBMutableCharacteristic>(std::move(impl));
}
CBUUID CBMutableCharacteristic::UUID() const {
    return impl_->uuid;
}
CBCharacteristicProperties CBMutableCharacteristic::properties() const {
    return impl_->properties;
}
CBAttributePermissions CBMutableCharacteristic::permissions() const {
    return impl_->permissions;
}
std::optional<std::string> CBMutableCharacteristic::value() const {
    MutexLock lock(impl_->mutex);
    return impl_->value;
}
void CBMutableCharacteristic::setValue(const std::optional<std::string>& value) {
    MutexLock lock(impl_->mutex);
    impl_->value = value;
}
std::vector<CBMutableDescriptorPtr> CBMutableCharacteristic::descriptors() const {
    MutexLock lock(impl_->mutex);
    return impl_->descriptors;
}
void CBMutableCharacteristic::setDescriptors(const std::vector<CBMutableDescriptorPtr>& descriptors) {
    for (const auto& d : descriptors) {
        if (d) {
            MutexLock lock(d->impl()->mutex);
            d->impl()->characteristic = weak_from_this();
        }
    }
    MutexLock lock(impl_->mutex);
    impl_->descriptors = descriptors;
}
std::vector<CBCentralPtr> CBMutableCharacteristic::subscribedCentrals() const {
    MutexLock lock(impl_->mutex);
    return impl_->subscribed;
}
CBMutableServicePtr CBMutableCharacteristic::service() const {
    MutexLock lock(impl_->mutex);
    return impl_->service.lock();
}

CBMutableService::CBMutableService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CBMutableServicePtr CBMutableService::initWithType(const CBUUID& uuid, bool primary) {
    auto impl = std::make_shared<Impl>();
    impl->uuid = uuid;
    impl->primary = primary;
    return std::make_shared<CBMutableService>(std::move(impl));
}
CBUUID CBMutableService::UUID() const {
    return impl_->uuid;
}
bool CBMutableService::isPrimary() const {
    return impl_->primary;
}
std::vector<CBMutableCharacteristicPtr> CBMutableService::characteristics() const {
    MutexLock lock(impl_->mutex);
    return impl_->characteristics;
}
void CBMutableService::setCharacteristics(const std::vector<CBMutableCharacteristicPtr>& characteristics) {
    for (const auto& c : characteristics) {
        if (c) {
            MutexLock lock(c->impl()->mutex);
            c->impl()->service = weak_from_this();
        }
    }
    MutexLock lock(impl_->mutex);
    impl_->characteristics = characteristics;
}

CBATTRequest::CBATTRequest(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CBCentralPtr CBATTRequest::central() const {
    return impl_->central;
}
CBMutableCharacteristicPtr CBATTRequest::characteristic() const {
    return impl_->characteristic;
}
CBMutableDescriptorPtr CBATTRequest::descriptor() const {
    return impl_->descriptor;
}
size_t CBATTRequest::offset() const {
    return impl_->offset;
}
std::optional<std::string> CBATTRequest::value() const {
    MutexLock lock(impl_->mutex);
    return impl_->value;
}
void CBATTRequest::setValue(const std::optional<std::string>& value) {
    MutexLock lock(impl_->mutex);
    impl_->value = value;
}

void CBPeripheralManagerDelegate::peripheralManagerDidAddService(CBPeripheralManager&, const CBMutableServicePtr&,
                                                                 const NSError*) {}
void CBPeripheralManagerDelegate::peripheralManagerDidStartAdvertising(CBPeripheralManager&, const NSError*) {}
void CBPeripheralManagerDelegate::peripheralManagerDidReceiveReadRequest(CBPeripheralManager&, const CBATTRequestPtr&) {
}
void CBPeripheralManagerDelegate::peripheralManagerDidReceiveWriteRequests(CBPeripheralManager&,
                                                                           const std::vector<CBATTRequestPtr>&) {}
void CBPeripheralManagerDelegate::peripheralManagerCentralDidSubscribeToCharacteristic(
    CBPeripheralManager&, const CBCentralPtr&, const CBMutableCharacteristicPtr&) {}
void CBPeripheralManagerDelegate::peripheralManagerCentralDidUnsubscribeFromCharacteristic(
    CBPeripheralManager&, const CBCentralPtr&, const CBMutableCharacteristicPtr&) {}
void CBPeripheralManagerDelegate::peripheralManagerIsReadyToUpdateSubscribers(CBPeripheralManager&) {}
void CBPeripheralManagerDelegate::peripheralManagerCentralDidConnect(CBPeripheralManager&, const CBCentralPtr&) {}
void CBPeripheralManagerDelegate::peripheralManagerCentralDidDisconnect(CBPeripheralManager&, const CBCentralPtr&) {}
void CBPeripheralManagerDelegate::peripheralManagerDidStopAdvertising(CBPeripheralManager&) {}

std::string NSLogDescription(const CBCentralPtr& central) {
    return central ? central->identifier().UUIDString() : std::string("(null)");
}

}  // namespace platform
