#include "backends/macos/ServerBase.h"

#include <stdexcept>

#include <fmt/format.h>

#include "backends/macos/Utils.h"
#include "foundation/LogInternal.h"

namespace Tavrin {

using platform::CBATTError;
using platform::CBManagerState;
namespace cb = platform;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxValue = 512;
constexpr size_t kAdvertisingRoom = 31;
const char* const kQueueLabel = "ServerBase.peripheralManagerQueue";

cb::CBUUID parse(const std::string& text, const char* what) {
    try {
        return cb::CBUUID::UUIDWithString(text);
    } catch (const cb::NSException&) {
        throw std::invalid_argument(fmt::format("{} UUID \"{}\" is not a valid UUID", what, text));
    }
}

void check_length(const std::string& value, const std::string& what) {
    if (value.size() > kMaxValue) {
        throw std::invalid_argument(
            fmt::format("The value of {} is {} bytes long; at most {} are allowed", what, value.size(), kMaxValue));
    }
}

Central central_of(const cb::CBCentralPtr& central) {
    Central out;
    if (central) {
        out.address = central->address();
        out.mtu = static_cast<uint16_t>(central->maximumUpdateValueLength() + 3);
    }
    return out;
}

cb::CBAttributePermissions permissions_of(const LocalCharacteristic& c) {
    cb::CBAttributePermissions p = 0;
    if (c.can_read) {
        // Readable always: the radios refuse a read without it, and take the security from the stronger bits.
        p |= cb::CBAttributePermissionsReadable;
        p |= c.read_security == Security::Encrypted ? cb::CBAttributePermissionsReadEncryptionRequired : 0;
        p |= c.read_security == Security::Authenticated ? cb::CBAttributePermissionsReadAuthenticationRequired : 0;
    }
    if (c.can_write || c.can_write_without_response) {
        p |= cb::CBAttributePermissionsWriteable;
        p |= c.write_security == Security::Encrypted ? cb::CBAttributePermissionsWriteEncryptionRequired : 0;
        p |= c.write_security == Security::Authenticated ? cb::CBAttributePermissionsWriteAuthenticationRequired : 0;
    }
    // A subscription asks of the link what a read does.
    if (c.can_notify || c.can_indicate) {
        p |= c.read_security == Security::Encrypted ? cb::CBAttributePermissionsNotifyEncryptionRequired : 0;
        p |= c.read_security == Security::Authenticated ? cb::CBAttributePermissionsNotifyAuthenticationRequired : 0;
    }
    return p;
}

cb::CBCharacteristicProperties properties_of(const LocalCharacteristic& c) {
    cb::CBCharacteristicProperties p = 0;
    p |= c.can_read ? cb::CBCharacteristicPropertyRead : 0;
    p |= c.can_write ? cb::CBCharacteristicPropertyWrite : 0;
    p |= c.can_write_without_response ? cb::CBCharacteristicPropertyWriteWithoutResponse : 0;
    p |= c.can_notify ? cb::CBCharacteristicPropertyNotify : 0;
    p |= c.can_indicate ? cb::CBCharacteristicPropertyIndicate : 0;
    return p;
}

// The bytes of one advertisement's fields, the local name aside: flags, then each field's length, type and data.
size_t advertising_length(const Advertisement& a, const std::vector<cb::CBUUID>& uuids,
                          const std::vector<std::pair<cb::CBUUID, std::string>>& data) {
    size_t n = a.connectable ? 3 : 0;
    size_t by_size[3] = {0, 0, 0};  // 16, 32 and 128-bit lists
    for (const auto& u : uuids) {
        by_size[u.bits() == 16 ? 0 : u.bits() == 32 ? 1 : 2] += static_cast<size_t>(u.bits() / 8);
    }
    for (size_t list : by_size) {
        n += list ? 2 + list : 0;
    }
    for (const auto& entry : a.manufacturer_data) {
        n += 4 + entry.second.size();
    }
    for (const auto& entry : data) {
        n += 2 + static_cast<size_t>(entry.first.bits() / 8) + entry.second.size();
    }
    return n + (a.include_tx_power ? 3 : 0);
}

std::string description(const cb::NSError& error) {
    return error.description.empty() ? fmt::format("{} error {}", error.domain, error.code) : error.description;
}

}  // namespace

/// The peripheral manager's delegate: forwards each event to its server, if the server still lives.
class ServerDelegate : public cb::CBPeripheralManagerDelegate {
  public:
    explicit ServerDelegate(std::weak_ptr<ServerBase> server) : server_(std::move(server)) {}

    void peripheralManagerDidUpdateState(cb::CBPeripheralManager&) override {
        with([](ServerBase& s) { s.delegate_did_update_state(); });
    }
    void peripheralManagerDidAddService(cb::CBPeripheralManager&, const cb::CBMutableServicePtr& service,
                                        const cb::NSError* error) override {
        with([&](ServerBase& s) { s.delegate_did_add_service(service, error); });
    }
    void peripheralManagerDidStartAdvertising(cb::CBPeripheralManager&, const cb::NSError* error) override {
        with([&](ServerBase& s) { s.delegate_did_start_advertising(error); });
    }
    void peripheralManagerDidStopAdvertising(cb::CBPeripheralManager&) override {
        with([](ServerBase& s) { s.delegate_did_stop_advertising(); });
    }
    void peripheralManagerDidReceiveReadRequest(cb::CBPeripheralManager& m, const cb::CBATTRequestPtr& r) override {
        with([&](ServerBase& s) { s.delegate_did_receive_read(m, r); });
    }
    void peripheralManagerDidReceiveWriteRequests(cb::CBPeripheralManager& m,
                                                  const std::vector<cb::CBATTRequestPtr>& r) override {
        with([&](ServerBase& s) { s.delegate_did_receive_writes(m, r); });
    }
    void peripheralManagerCentralDidSubscribeToCharacteristic(cb::CBPeripheralManager&, const cb::CBCentralPtr& c,
                                                              const cb::CBMutableCharacteristicPtr& x) override {
        with([&](ServerBase& s) { s.delegate_did_subscribe(c, x, true); });
    }
    void peripheralManagerCentralDidUnsubscribeFromCharacteristic(cb::CBPeripheralManager&, const cb::CBCentralPtr& c,
                                                                  const cb::CBMutableCharacteristicPtr& x) override {
        with([&](ServerBase& s) { s.delegate_did_subscribe(c, x, false); });
    }
    void peripheralManagerCentralDidConnect(cb::CBPeripheralManager&, const cb::CBCentralPtr& c) override {
        with([&](ServerBase& s) { s.delegate_did_connect(c, true); });
    }
    void peripheralManagerCentralDidDisconnect(cb::CBPeripheralManager&, const cb::CBCentralPtr& c) override {
        with([&](ServerBase& s) { s.delegate_did_connect(c, false); });
    }

  private:
    template <typename F>
    void with(F&& f) {
        if (auto server = server_.lock()) {
            f(*server);
        }
    }
    const std::weak_ptr<ServerBase> server_;
};

ServerBase::ServerBase(ConstructionKey) {}

// The manager goes first (closing its radio session), then its queue; the delegate last.
ServerBase::~ServerBase() {
    manager_.reset();
}

std::shared_ptr<ServerBase> ServerBase::create(platform::radio::Radio* radio) {
    auto self = std::make_shared<ServerBase>(ConstructionKey{});
    self->delegate_ = std::make_shared<ServerDelegate>(self);
    self->queue_ = cb::dispatch_queue_create(kQueueLabel, cb::DISPATCH_QUEUE_SERIAL);
    self->timers_ = cb::dispatch_queue_create("ServerBase.requestTimers", cb::DISPATCH_QUEUE_SERIAL);
    try {
        self->manager_ = radio ? cb::CBPeripheralManager::initWithDelegate(self->delegate_, self->queue_, *radio)
                               : cb::CBPeripheralManager::initWithDelegate(self->delegate_, self->queue_);
    } catch (const std::runtime_error& e) {  // the system bus cannot be reached
        throw Exception::OperationFailed(fmt::format("Server: {}", e.what()));
    }
    auto& manager = *self->manager_;
    self->wait_for([&] { return manager.state() != CBManagerState::Unknown; }, self->request_limit());
    return self;
}

bool ServerBase::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const uint64_t seen = changes_->generation();
        {
            MutexLock lock(mutex_);
            if (done()) {
                return true;
            }
        }
        if (!changes_->wait_past(seen, deadline)) {
            MutexLock lock(mutex_);
            return done();
        }
    }
}

void ServerBase::refuse_on_queue(const char* operation) const {
    if (queue_->isCurrent()) {
        TAVRIN_LOG(Logging::Level::Error, "{} cannot wait on the server's event queue.", operation);
        throw Exception::OperationFailed(fmt::format("{}: called on the server's event queue", operation));
    }
}

bool ServerBase::is_enabled() {
    return manager_->state() == CBManagerState::PoweredOn;
}

std::chrono::milliseconds ServerBase::request_limit() const {
    return std::chrono::milliseconds(limit_ms_.load());
}

void ServerBase::set_request_limit(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) {
        throw std::invalid_argument("The request limit must be positive");
    }
    limit_ms_.store(limit.count());
}

void ServerBase::add_service(const LocalService& record) {
    refuse_on_queue("add_service");
    Service service;
    service.object = cb::CBMutableService::initWithType(parse(record.uuid, "Service"), record.primary);
    service.uuid = uuidToTavrin(service.object->UUID());
    std::vector<cb::CBMutableCharacteristicPtr> objects;
    for (const LocalCharacteristic& c : record.characteristics) {
        const cb::CBUUID uuid = parse(c.uuid, "Characteristic");
        check_length(c.value, "characteristic " + c.uuid);
        std::vector<cb::CBMutableDescriptorPtr> descriptors;
        for (const LocalDescriptor& d : c.descriptors) {
            check_length(d.value, "descriptor " + d.uuid);
            try {
                descriptors.push_back(cb::CBMutableDescriptor::initWithType(parse(d.uuid, "Descriptor"), d.value));
            } catch (const cb::NSException& e) {
                throw std::invalid_argument(fmt::format("Descriptor {}: {}", d.uuid, e.reason()));
            }
        }
        // Values are the library's to answer (or the callbacks'), so the radio sees none.
        auto object =
            cb::CBMutableCharacteristic::initWithType(uuid, properties_of(c), std::nullopt, permissions_of(c));
        object->setDescriptors(descriptors);
        auto served = std::make_shared<Served>();
        served->service = service.uuid;
        served->record = std::make_shared<const LocalCharacteristic>(c);
        served->object = object;
        served->value = c.value;
        service.characteristics.push_back(std::move(served));
        objects.push_back(std::move(object));
    }
    service.object->setCharacteristics(objects);
    if (!is_enabled()) {
        throw Exception::OperationFailed("add_service: Bluetooth is not enabled");
    }
    const cb::CBMutableService* key = service.object.get();
    auto object = service.object;
    {
        MutexLock lock(mutex_);
        for (const Service& s : services_) {
            if (s.uuid == service.uuid) {
                throw Exception::OperationFailed("add_service: service " + service.uuid + " is served already");
            }
        }
        services_.push_back(std::move(service));
    }
    manager_->addService(object);
    auto answered = [&]() NO_THREAD_SAFETY_ANALYSIS {
        for (const Service& s : services_) {
            if (s.object.get() == key) {
                return s.served || s.refused.has_value();
            }
        }
        return true;  // removed meanwhile
    };
    const bool in_time = wait_for(answered, request_limit());
    std::optional<cb::NSError> refused;
    {
        MutexLock lock(mutex_);
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->object.get() == key && (!in_time || it->refused)) {
                refused = it->refused;
                services_.erase(it);
                break;
            }
        }
    }
    if (!in_time) {
        manager_->removeService(object);
        throw Exception::OperationFailed("add_service: the radio did not answer in time");
    }
    if (refused) {
        throw Exception::OperationFailed("add_service: " + description(*refused));
    }
}

void ServerBase::remove_service(const std::string& uuid_text) {
    const std::string uuid = uuidToTavrin(parse(uuid_text, "Service"));
    cb::CBMutableServicePtr object;
    {
        MutexLock lock(mutex_);
        for (auto it = services_.begin(); it != services_.end(); ++it) {
            if (it->uuid == uuid) {
                object = it->object;
                services_.erase(it);
                break;
            }
        }
    }
    if (object) {
        manager_->removeService(object);
    }
}

std::vector<std::string> ServerBase::services() {
    MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const Service& s : services_) {
        if (s.served) {
            out.push_back(s.uuid);
        }
    }
    return out;
}

void ServerBase::start_advertising(const Advertisement& a) {
    refuse_on_queue("start_advertising");
    cb::AdvertisementData data;
    std::vector<cb::CBUUID> uuids;
    for (const auto& text : a.service_uuids) {
        uuids.push_back(parse(text, "Service"));
    }
    std::vector<std::pair<cb::CBUUID, std::string>> service_data;
    for (const auto& entry : a.service_data) {
        service_data.emplace_back(parse(entry.first, "Service"), entry.second);
    }
    const size_t length = advertising_length(a, uuids, service_data);
    if (length > kAdvertisingRoom) {
        throw std::invalid_argument(
            fmt::format("The advertisement is {} bytes long, the local name aside; one advertisement holds {}", length,
                        kAdvertisingRoom));
    }
    data.isConnectable = a.connectable;
    data.localName = a.local_name;
    if (!uuids.empty()) {
        data.serviceUUIDs = uuids;
    }
    if (!service_data.empty()) {
        data.serviceData = service_data;
    }
    std::vector<std::string> entries;
    for (const auto& entry : a.manufacturer_data) {
        entries.push_back(std::string{static_cast<char>(entry.first & 0xFF), static_cast<char>(entry.first >> 8)} +
                          entry.second);
    }
    if (!entries.empty()) {
        data.manufacturerData = entries.front();
        data.manufacturerDataEntries = entries;
    }
    if (a.include_tx_power) {
        data.txPowerLevel = 0;  // the radio's own level goes out
    }
    if (!is_enabled()) {
        throw Exception::OperationFailed("start_advertising: Bluetooth is not enabled");
    }
    // A new advertisement replaces the one on the air.
    manager_->stopAdvertising();
    uint64_t before = 0;
    {
        MutexLock lock(mutex_);
        advertising_ = false;
        before = advertising_answers_;
    }
    manager_->startAdvertising(data);
    auto answered = [&]() NO_THREAD_SAFETY_ANALYSIS { return advertising_answers_ != before; };
    if (!wait_for(answered, request_limit())) {
        manager_->stopAdvertising();
        throw Exception::OperationFailed("start_advertising: the radio did not answer in time");
    }
    std::optional<cb::NSError> refused;
    {
        MutexLock lock(mutex_);
        refused = advertising_refused_;
    }
    if (refused) {
        throw Exception::OperationFailed("start_advertising: " + description(*refused));
    }
}

void ServerBase::stop_advertising() {
    {
        MutexLock lock(mutex_);
        advertising_ = false;
    }
    manager_->stopAdvertising();
}

bool ServerBase::is_advertising() {
    MutexLock lock(mutex_);
    return advertising_;
}

std::shared_ptr<ServerBase::Served> ServerBase::served(const std::string& service, const std::string& characteristic) {
    const std::string s = uuidToTavrin(parse(service, "Service"));
    const std::string c = uuidToTavrin(parse(characteristic, "Characteristic"));
    MutexLock lock(mutex_);
    for (const Service& entry : services_) {
        if (entry.uuid != s || !entry.served) {
            continue;
        }
        for (const auto& x : entry.characteristics) {
            if (uuidToTavrin(x->object->UUID()) == c) {
                return x;
            }
        }
        throw Exception::CharacteristicNotFound(characteristic);
    }
    throw Exception::ServiceNotFound(service);
}

std::shared_ptr<ServerBase::Served> ServerBase::served(const cb::CBMutableCharacteristicPtr& object) {
    MutexLock lock(mutex_);
    for (const Service& entry : services_) {
        for (const auto& x : entry.characteristics) {
            if (x->object == object) {
                return x;
            }
        }
    }
    return nullptr;
}

std::string ServerBase::value(const std::string& service, const std::string& characteristic) {
    auto x = served(service, characteristic);
    MutexLock lock(mutex_);
    return x->value;
}

void ServerBase::notify(const std::string& service, const std::string& characteristic, const std::string& value) {
    check_length(value, "characteristic " + characteristic);
    auto x = served(service, characteristic);
    {
        MutexLock lock(mutex_);
        x->value = value;
    }
    if (!manager_->updateValue(value, x->object, std::nullopt)) {
        throw Exception::OperationFailed("notify: Bluetooth is not enabled");
    }
}

std::vector<Central> ServerBase::centrals() {
    MutexLock lock(mutex_);
    std::vector<Central> out;
    for (const auto& c : centrals_) {
        out.push_back(central_of(c));
    }
    return out;
}

void ServerBase::set_callback_on_central_connected(std::function<void(Central)> f) {
    f ? callback_on_connected_.load(std::move(f)) : callback_on_connected_.unload();
}
void ServerBase::set_callback_on_central_disconnected(std::function<void(Central)> f) {
    f ? callback_on_disconnected_.load(std::move(f)) : callback_on_disconnected_.unload();
}
void ServerBase::set_callback_on_subscribed(std::function<void(Central, std::string, std::string)> f) {
    f ? callback_on_subscribed_.load(std::move(f)) : callback_on_subscribed_.unload();
}
void ServerBase::set_callback_on_unsubscribed(std::function<void(Central, std::string, std::string)> f) {
    f ? callback_on_unsubscribed_.load(std::move(f)) : callback_on_unsubscribed_.unload();
}

void ServerBase::delegate_did_update_state() {
    changes_->bump();
}

void ServerBase::delegate_did_add_service(const cb::CBMutableServicePtr& service, const cb::NSError* error) {
    {
        MutexLock lock(mutex_);
        for (Service& s : services_) {
            if (s.object == service) {
                s.served = error == nullptr;
                if (error) {
                    s.refused = *error;
                }
            }
        }
    }
    changes_->bump();
}

void ServerBase::delegate_did_start_advertising(const cb::NSError* error) {
    {
        MutexLock lock(mutex_);
        ++advertising_answers_;
        advertising_ = error == nullptr;
        advertising_refused_ = error ? std::optional<cb::NSError>(*error) : std::nullopt;
    }
    changes_->bump();
}

void ServerBase::delegate_did_stop_advertising() {
    {
        MutexLock lock(mutex_);
        advertising_ = false;
    }
    changes_->bump();
}

void ServerBase::guard_request(const cb::CBATTRequestPtr& request) {
    const auto limit = request_limit();
    timers_->asyncAfter(limit, [manager = std::weak_ptr<cb::CBPeripheralManager>(manager_), request] {
        // A request answered already is left alone: a second answer does nothing.
        if (auto m = manager.lock()) {
            m->respondToRequest(request, CBATTError::UnlikelyError);
        }
    });
}

CBATTError ServerBase::run_callback(const std::function<void()>& callback) {
    try {
        zem::callback_scope scope;
        callback();
        return CBATTError::Success;
    } catch (const detail::ThreadEnd&) {
        throw;
    } catch (const AttError& e) {
        // Code 0 is success on the air: a refusal must not become one.
        return e.code() == 0 ? CBATTError::UnlikelyError : static_cast<CBATTError>(e.code());
    } catch (const std::exception& e) {
        TAVRIN_LOG(Logging::Level::Error, "Exception during callback: {}", e.what());
    } catch (...) {
        TAVRIN_LOG(Logging::Level::Error, "Unknown exception during callback");
    }
    return CBATTError::UnlikelyError;
}

void ServerBase::delegate_did_receive_read(cb::CBPeripheralManager& manager, const cb::CBATTRequestPtr& request) {
    auto x = served(request->characteristic());
    if (!x || request->descriptor()) {
        manager.respondToRequest(request, CBATTError::InvalidHandle);
        return;
    }
    const size_t offset = request->offset();
    std::string value;
    CBATTError result = CBATTError::Success;
    if (x->record->on_read) {
        guard_request(request);
        const Central central = central_of(request->central());
        result = run_callback([&] { value = x->record->on_read(central, static_cast<uint16_t>(offset)); });
        if (result == CBATTError::Success && value.size() + offset > kMaxValue) {
            TAVRIN_LOG(Logging::Level::Error, "A read callback answered {} bytes from offset {}; at most {} allowed",
                       value.size(), offset, kMaxValue);
            result = CBATTError::InvalidAttributeValueLength;
        }
    } else {
        MutexLock lock(mutex_);
        if (offset > x->value.size()) {
            result = CBATTError::InvalidOffset;
        } else {
            value = x->value.substr(offset);
        }
    }
    request->setValue(value);
    manager.respondToRequest(request, result);
}

void ServerBase::delegate_did_receive_writes(cb::CBPeripheralManager& manager,
                                             const std::vector<cb::CBATTRequestPtr>& requests) {
    if (requests.empty()) {
        return;
    }
    CBATTError result = CBATTError::Success;
    for (const auto& request : requests) {
        auto x = served(request->characteristic());
        if (!x || request->descriptor()) {
            result = CBATTError::InvalidHandle;
            break;
        }
        const std::string value = request->value().value_or(std::string{});
        const size_t offset = request->offset();
        if (offset + value.size() > kMaxValue) {
            result = CBATTError::InvalidAttributeValueLength;
            break;
        }
        if (x->record->on_write) {
            guard_request(requests.front());
            const Central central = central_of(request->central());
            result = run_callback([&] { x->record->on_write(central, value, static_cast<uint16_t>(offset)); });
        } else {
            MutexLock lock(mutex_);
            if (offset > x->value.size()) {
                result = CBATTError::InvalidOffset;
            } else {
                x->value = x->value.substr(0, offset) + value;
            }
        }
        if (result != CBATTError::Success) {
            break;
        }
    }
    manager.respondToRequest(requests.front(), result);
}

void ServerBase::delegate_did_subscribe(const cb::CBCentralPtr& central,
                                        const cb::CBMutableCharacteristicPtr& characteristic, bool subscribed) {
    auto x = served(characteristic);
    if (!x) {
        return;
    }
    const std::string c = uuidToTavrin(x->object->UUID());
    if (subscribed) {
        TAVRIN_GUARDED(callback_on_subscribed_)(central_of(central), x->service, c);
    } else {
        TAVRIN_GUARDED(callback_on_unsubscribed_)(central_of(central), x->service, c);
    }
}

void ServerBase::delegate_did_connect(const cb::CBCentralPtr& central, bool connected) {
    {
        MutexLock lock(mutex_);
        if (connected) {
            centrals_.push_back(central);
        } else {
            for (auto it = centrals_.begin(); it != centrals_.end(); ++it) {
                if (*it == central) {
                    centrals_.erase(it);
                    break;
                }
            }
        }
    }
    changes_->bump();
    if (connected) {
        TAVRIN_GUARDED(callback_on_connected_)(central_of(central));
    } else {
        TAVRIN_GUARDED(callback_on_disconnected_)(central_of(central));
    }
}

}  // namespace Tavrin
