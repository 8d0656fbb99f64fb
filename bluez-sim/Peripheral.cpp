// The adapter's peripheral role, as bluetoothd serves it: GattManager1 takes a program's GATT application and
// LEAdvertisingManager1 its advertisements, both served by the radio's peripheral session, so that the world's
// other centrals (the other adapters among them) find the program and use its services. A central's requests
// become the application's ReadValue, WriteValue, StartNotify and StopNotify calls, with bluetoothd's options;
// the application's PropertiesChanged of a characteristic's Value is notified.

#include <cstdlib>
#include <list>

#include "SimulatorInternal.h"
#include "platform/RadioPeripheral.h"
#include "platform/sim/World.h"

namespace bluezsim {

namespace radio = platform::radio;
using platform::CBATTError;
using Impl = BluezSimulator::Impl;

namespace {

const std::string kGattManager = "org.bluez.GattManager1";
const std::string kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
const std::string kAdvertisement = "org.bluez.LEAdvertisement1";
const std::string kProperties = "org.freedesktop.DBus.Properties";
// A controller's advertising sets, as the kernel keeps them for one without extended advertising.
constexpr uint8_t kMaxAdvertisements = 5;
// libdbus's default limit, which bluetoothd's calls to applications keep.
constexpr auto kCallLimit = std::chrono::seconds(25);

// The adapter that serves each program's peripheral, by its device's radio key: an adapter does not hear its own
// advertisements, and hears another adapter's whatever its range. Loop thread only.
std::map<std::string, const void*>& hosts() {
    static std::map<std::string, const void*> by_key;
    return by_key;
}

sdbus::Error alreadyExists() {
    return bluezError("AlreadyExists", "Already Exists");
}
sdbus::Error doesNotExist() {
    return bluezError("DoesNotExist", "Does Not Exist");
}

template <typename T>
std::optional<T> property(const Options& properties, const std::string& name) {
    auto it = properties.find(name);
    if (it == properties.end() || it->second.peekValueType() != sdbus::signature_of<T>::str()) {
        return std::nullopt;
    }
    return it->second.get<T>();
}

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::optional<CBUUID> uuidOf(const std::string& text) {
    try {
        return CBUUID::UUIDWithString(text);
    } catch (const platform::NSException&) {
        return std::nullopt;
    }
}

// What the central receives for an application's error, as bluetoothd turns names into ATT codes.
CBATTError attCodeOf(const sdbus::Error& error, CBATTError not_permitted) {
    const std::string name = error.getName();
    if (name == "org.bluez.Error.Failed") {
        const std::string message = error.getMessage();
        char* end = nullptr;
        const long code = std::strtol(message.c_str(), &end, 0);
        if (end == nullptr || *end != '\0') {
            return static_cast<CBATTError>(0x80);  // no code in the message
        }
        return code < 0x80 || code > 0x9F ? CBATTError::UnlikelyError : static_cast<CBATTError>(code);
    }
    if (name == "org.bluez.Error.NotSupported") {
        return CBATTError::RequestNotSupported;
    }
    if (name == "org.bluez.Error.NotAuthorized") {
        return CBATTError::InsufficientAuthorization;
    }
    if (name == "org.bluez.Error.InvalidValueLength") {
        return CBATTError::InvalidAttributeValueLength;
    }
    if (name == "org.bluez.Error.InvalidOffset") {
        return CBATTError::InvalidOffset;
    }
    if (name == "org.bluez.Error.InProgress") {
        return static_cast<CBATTError>(0xFE);
    }
    if (name == "org.bluez.Error.NotPermitted") {
        return not_permitted;
    }
    return CBATTError::UnlikelyError;
}

// A characteristic's or descriptor's flags as the session's properties and permissions.
void applyFlags(const std::vector<std::string>& flags, platform::CBCharacteristicProperties& properties,
                radio::AttributePermissions& permissions) {
    permissions = 0;
    for (const auto& flag : flags) {
        if (flag == "read" || flag == "encrypt-read" || flag == "encrypt-authenticated-read" || flag == "secure-read") {
            properties |= platform::CBCharacteristicPropertyRead;
            permissions |= radio::AttributePermissionReadable;
        }
        if (flag == "write" || flag == "encrypt-write" || flag == "encrypt-authenticated-write" ||
            flag == "secure-write" || flag == "reliable-write") {
            properties |= platform::CBCharacteristicPropertyWrite;
            permissions |= radio::AttributePermissionWriteable;
        }
        if (flag == "write-without-response") {
            properties |= platform::CBCharacteristicPropertyWriteWithoutResponse;
            permissions |= radio::AttributePermissionWriteable;
        }
        if (flag == "notify") {
            properties |= platform::CBCharacteristicPropertyNotify;
        }
        if (flag == "indicate") {
            properties |= platform::CBCharacteristicPropertyIndicate;
        }
        if (flag == "broadcast") {
            properties |= platform::CBCharacteristicPropertyBroadcast;
        }
        if (flag == "encrypt-read") {
            permissions |= radio::AttributePermissionReadEncryptionRequired;
        }
        if (flag == "encrypt-write") {
            permissions |= radio::AttributePermissionWriteEncryptionRequired;
        }
        if (flag == "encrypt-authenticated-read" || flag == "secure-read") {
            permissions |= radio::AttributePermissionReadAuthenticationRequired;
        }
        if (flag == "encrypt-authenticated-write" || flag == "secure-write") {
            permissions |= radio::AttributePermissionWriteAuthenticationRequired;
        }
    }
}

}  // namespace

struct Impl::PeripheralRole {
    // One of an application's characteristics or descriptors, with its way to the application's object.
    struct Attribute {
        std::string owner;
        std::string path;
        std::unique_ptr<sdbus::IProxy> proxy;
        bool characteristic = true;
        // A write with response to a characteristic that also takes writes without response is answered at once.
        bool answered_at_once = false;
    };
    struct Application {
        std::string owner;
        std::string path;
        std::vector<radio::LocalAttributeId> services;
        std::map<std::string, radio::LocalAttributeId> characteristics;  // by object path
        std::unique_ptr<sdbus::IProxy> lister;                           // asks for its objects
        sdbus::Slot signals;                                             // its PropertiesChanged
        std::optional<sdbus::MethodCall> registration;                   // answered once its services are served
        size_t outstanding = 0;
        bool refused = false;
        uint64_t serial = 0;  // names it in late answers: a list node's address may be taken by a later one
    };
    struct Advert {
        std::string owner;
        std::string path;
        radio::AdvertisementId id = 0;
        std::unique_ptr<sdbus::IProxy> proxy;
        std::optional<sdbus::MethodCall> registration;
    };

    class Listener;

    std::shared_ptr<radio::RadioPeripheralEvents> listener;
    std::shared_ptr<radio::RadioPeripheral> session;
    std::list<Application> applications;
    std::list<Advert> adverts;
    std::map<radio::LocalAttributeId, Attribute> attributes;
    radio::LocalAttributeId next_attribute = 1;
    radio::AdvertisementId next_advert = 1;
    uint64_t generation = 0;  // numbers the applications and advertisements, so late answers find theirs gone
};

// The session's events, handed to the loop like the central session's.
class Impl::PeripheralRole::Listener : public radio::RadioPeripheralEvents {
  public:
    Listener(EventLoop& loop, Impl* impl) : loop_(loop), impl_(impl) {}
    void peripheralStateChanged(CBManagerState) override {}
    void peripheralRead(const radio::ReadRequest& request, radio::ReadReply reply) override {
        loop_.post([impl = impl_, request, reply] { impl->peripheralRead(request, reply); });
    }
    void peripheralWrite(const radio::WriteRequest& request, radio::WriteReply reply) override {
        loop_.post([impl = impl_, request, reply] { impl->peripheralWrite(request, reply); });
    }
    void peripheralSubscribed(radio::LocalAttributeId characteristic) override {
        loop_.post([impl = impl_, characteristic] { impl->peripheralNotify(characteristic, true); });
    }
    void peripheralUnsubscribed(radio::LocalAttributeId characteristic) override {
        loop_.post([impl = impl_, characteristic] { impl->peripheralNotify(characteristic, false); });
    }

  private:
    EventLoop& loop_;
    Impl* impl_;
};

Impl::PeripheralRole& Impl::role() {
    if (!peripheral) {
        peripheral = std::make_shared<PeripheralRole>();
        peripheral->listener = std::make_shared<PeripheralRole::Listener>(loop, this);
        peripheral->session = radio.openPeripheral(peripheral->listener);
        if (peripheral->session) {
            const std::string key = platform::sim::World::peripheralDevice(*peripheral->session);
            if (!key.empty()) {
                hosts()[key] = this;
            }
        }
    }
    return *peripheral;
}

bool Impl::hostedHere(const std::string& key) const {
    auto it = hosts().find(key);
    return it != hosts().end() && it->second == this;
}

std::optional<std::string> Impl::hostAddress(const std::string& key) const {
    auto it = hosts().find(key);
    if (it == hosts().end()) {
        return std::nullopt;
    }
    return static_cast<const Impl*>(it->second)->setup.adapter_address;
}

bool Impl::hostedElsewhere(const std::string& key) const {
    auto it = hosts().find(key);
    return it != hosts().end() && it->second != this;
}

void Impl::exportPeripheralManagers(ObjectNode& a) {
    // An object of their own, registered before the adapter's: the bus lists an object's interfaces last
    // registered first, and bluetoothctl, which must see Adapter1 before LEAdvertisingManager1 (it crashes on
    // the other order), gets the order bluetoothd gives.
    peripheral_managers = sdbus::createObject(tree.connection(), a.path());
    auto& o = *peripheral_managers;
    const auto guarded = [this](void (Impl::*body)(sdbus::MethodCall&)) {
        return [this, body](sdbus::MethodCall call) {
            try {
                tree.checkAllowed();
            } catch (const sdbus::Error& refused) {
                return replyError(call, refused);
            }
            (this->*body)(call);
        };
    };
    o.registerMethod(kGattManager, "RegisterApplication", "oa{sv}", "", guarded(&Impl::registerApplication));
    o.registerMethod(kGattManager, "UnregisterApplication", "o", "", guarded(&Impl::unregisterApplication));
    o.registerMethod(kAdvertisingManager, "RegisterAdvertisement", "oa{sv}", "", guarded(&Impl::registerAdvertisement));
    o.registerMethod(kAdvertisingManager, "UnregisterAdvertisement", "o", "", guarded(&Impl::unregisterAdvertisement));
    const auto active = [this] { return static_cast<uint8_t>(peripheral ? peripheral->adverts.size() : 0); };
    o.registerProperty(kAdvertisingManager, "ActiveInstances", "y",
                       [active](sdbus::PropertyGetReply& r) { r << active(); });
    o.registerProperty(kAdvertisingManager, "SupportedInstances", "y", [active](sdbus::PropertyGetReply& r) {
        r << static_cast<uint8_t>(kMaxAdvertisements - active());
    });
    o.registerProperty(kAdvertisingManager, "SupportedIncludes", "as", [](sdbus::PropertyGetReply& r) {
        r << std::vector<std::string>{"tx-power", "appearance", "local-name"};
    });
    // A controller without extended advertising has no secondary channel, and bluetoothd then serves no
    // SupportedSecondaryChannels at all.
    o.finishRegistration();
}

void Impl::advertisementsChanged() {
    if (peripheral_managers) {
        tree.flush();
        peripheral_managers->emitPropertiesChangedSignal(kAdvertisingManager,
                                                         {"ActiveInstances", "SupportedInstances"});
    }
}

void Impl::registerApplication(sdbus::MethodCall& call) {
    sdbus::ObjectPath path;
    Options options;
    try {
        call >> path >> options;
    } catch (const sdbus::Error&) {
        return replyError(call, invalidArguments());
    }
    PeripheralRole& r = role();
    const std::string owner = call.getSender();
    for (const auto& app : r.applications) {
        if (app.owner == owner && app.path == path) {
            return replyError(call, alreadyExists());
        }
    }
    if (!r.session) {
        return replyError(call, failed("Failed to register application"));
    }
    auto& app = r.applications.emplace_back();
    app.owner = owner;
    app.path = path;
    app.registration = call;
    app.lister = sdbus::createProxy(tree.connection(), owner, path);
    app.serial = ++r.generation;
    const uint64_t which = app.serial;
    app.lister->callMethodAsync("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .withTimeout(kCallLimit)
        .uponReplyInvoke([weak = weak_from_this(), which](const sdbus::Error* error, const ManagedObjects& objects) {
            if (auto self = weak.lock()) {
                self->applicationListed(which, error ? ManagedObjects{} : objects);
            }
        });
}

void Impl::applicationListed(uint64_t which, const ManagedObjects& objects) {
    PeripheralRole& r = role();
    auto it = std::find_if(r.applications.begin(), r.applications.end(),
                           [which](const auto& a) { return a.serial == which; });
    if (it == r.applications.end()) {
        return;
    }
    PeripheralRole::Application& app = *it;
    const auto refuse = [&](const std::string& message) {
        replyError(*app.registration, failed(message));
        r.applications.erase(it);
    };
    if (objects.empty()) {
        return refuse("No object received");
    }
    // ManagedObjects of the application only: those under its path.
    const auto under = [&](const std::string& path) {
        return path == app.path || path.rfind(app.path == "/" ? "/" : app.path + "/", 0) == 0;
    };
    std::vector<radio::LocalService> services;
    for (const auto& [service_path, interfaces] : objects) {
        auto s = interfaces.find(kService);
        if (!under(service_path) || s == interfaces.end()) {
            continue;
        }
        const auto uuid = uuidOf(property<std::string>(s->second, "UUID").value_or(""));
        if (!uuid) {
            continue;
        }
        radio::LocalService service;
        service.id = r.next_attribute++;
        service.uuid = *uuid;
        service.primary = property<bool>(s->second, "Primary").value_or(true);
        for (const auto& [char_path, char_interfaces] : objects) {
            auto c = char_interfaces.find(kCharacteristic);
            if (c == char_interfaces.end() ||
                property<sdbus::ObjectPath>(c->second, "Service").value_or(sdbus::ObjectPath()) != service_path) {
                continue;
            }
            const auto char_uuid = uuidOf(property<std::string>(c->second, "UUID").value_or(""));
            if (!char_uuid) {
                continue;
            }
            radio::LocalCharacteristic characteristic;
            characteristic.id = r.next_attribute++;
            characteristic.uuid = *char_uuid;
            applyFlags(property<std::vector<std::string>>(c->second, "Flags").value_or(std::vector<std::string>{}),
                       characteristic.properties, characteristic.permissions);
            auto& attribute = r.attributes[characteristic.id];
            attribute.owner = app.owner;
            attribute.path = char_path;
            attribute.answered_at_once =
                (characteristic.properties & platform::CBCharacteristicPropertyWrite) &&
                (characteristic.properties & platform::CBCharacteristicPropertyWriteWithoutResponse);
            app.characteristics[char_path] = characteristic.id;
            for (const auto& [desc_path, desc_interfaces] : objects) {
                auto d = desc_interfaces.find(kDescriptor);
                if (d == desc_interfaces.end() ||
                    property<sdbus::ObjectPath>(d->second, "Characteristic").value_or(sdbus::ObjectPath()) !=
                        char_path) {
                    continue;
                }
                const auto desc_uuid = uuidOf(property<std::string>(d->second, "UUID").value_or(""));
                if (!desc_uuid || *desc_uuid == CBUUID::UUIDWithString("2902")) {
                    continue;  // the client configuration is the adapter's own
                }
                radio::LocalDescriptor descriptor;
                descriptor.id = r.next_attribute++;
                descriptor.uuid = *desc_uuid;
                platform::CBCharacteristicProperties unused = 0;
                applyFlags(property<std::vector<std::string>>(d->second, "Flags").value_or(std::vector<std::string>{}),
                           unused, descriptor.permissions);
                auto& desc_attribute = r.attributes[descriptor.id];
                desc_attribute.owner = app.owner;
                desc_attribute.path = desc_path;
                desc_attribute.characteristic = false;
                characteristic.descriptors.push_back(std::move(descriptor));
            }
            service.characteristics.push_back(std::move(characteristic));
        }
        services.push_back(std::move(service));
    }
    if (services.empty()) {
        return refuse("No valid service object found");
    }
    for (auto& [id, attribute] : r.attributes) {
        if (!attribute.proxy && attribute.owner == app.owner) {
            attribute.proxy = sdbus::createProxy(tree.connection(), attribute.owner, attribute.path);
        }
    }
    app.signals = tree.connection().addMatch("type='signal',sender='" + app.owner + "',interface='" + kProperties +
                                                 "',member='PropertiesChanged',path_namespace='" + app.path + "'",
                                             [weak = weak_from_this(), which](sdbus::Message& message) {
                                                 auto self = weak.lock();
                                                 if (self) {
                                                     self->applicationChanged(which, message);
                                                 }
                                             });
    app.outstanding = services.size();
    for (auto& service : services) {
        app.services.push_back(service.id);
        r.session->addService(std::move(service), [weak = weak_from_this(), which, &loop = loop](const NSError* error) {
            loop.post([weak, which, refused = error != nullptr] {
                if (auto self = weak.lock()) {
                    self->applicationServed(which, refused);
                }
            });
        });
    }
}

void Impl::applicationServed(uint64_t which, bool refused) {
    PeripheralRole& r = role();
    auto it = std::find_if(r.applications.begin(), r.applications.end(),
                           [which](const auto& a) { return a.serial == which; });
    if (it == r.applications.end() || !it->registration) {
        return;
    }
    it->refused = it->refused || refused;
    if (--it->outstanding > 0) {
        return;
    }
    if (it->refused) {
        replyError(*it->registration, failed("Failed to create entry in database"));
        it->registration.reset();
        dropApplication(which);
        return;
    }
    replyOk(*it->registration);
    it->registration.reset();
}

void Impl::applicationChanged(uint64_t which, sdbus::Message& message) {
    PeripheralRole& r = role();
    auto it = std::find_if(r.applications.begin(), r.applications.end(),
                           [which](const auto& a) { return a.serial == which; });
    if (it == r.applications.end() || message.getSender() != it->owner) {
        return;
    }
    auto c = it->characteristics.find(message.getPath());
    if (c == it->characteristics.end()) {
        return;
    }
    std::string iface;
    Options changed;
    try {
        message >> iface >> changed;
    } catch (const sdbus::Error&) {
        return;
    }
    if (iface != kCharacteristic) {
        return;
    }
    if (auto value = property<Bytes>(changed, "Value")) {
        r.session->updateValue(c->second, textOf(*value));
    }
}

void Impl::dropApplication(uint64_t which) {
    PeripheralRole& r = role();
    auto it = std::find_if(r.applications.begin(), r.applications.end(),
                           [which](const auto& a) { return a.serial == which; });
    if (it == r.applications.end()) {
        return;
    }
    for (const auto service : it->services) {
        r.session->removeService(service);
    }
    for (auto a = r.attributes.begin(); a != r.attributes.end();) {
        const auto& path = a->second.path;
        const bool under = path == it->path || path.rfind(it->path == "/" ? "/" : it->path + "/", 0) == 0;
        const bool mine = a->second.owner == it->owner && under;
        a = mine ? r.attributes.erase(a) : std::next(a);
    }
    r.applications.erase(it);
}

void Impl::unregisterApplication(sdbus::MethodCall& call) {
    sdbus::ObjectPath path;
    try {
        call >> path;
    } catch (const sdbus::Error&) {
        return replyError(call, invalidArguments());
    }
    PeripheralRole& r = role();
    auto it = std::find_if(r.applications.begin(), r.applications.end(),
                           [&](const auto& a) { return a.owner == call.getSender() && a.path == path; });
    if (it == r.applications.end()) {
        return replyError(call, doesNotExist());
    }
    if (it->registration) {
        replyError(*it->registration, failed("Failed to complete registration"));
    }
    dropApplication(it->serial);
    replyOk(call);
}

namespace {
// bluetoothd's options for a request to an application's attribute.
Options requestOptions(const std::string& device, uint16_t offset, uint16_t mtu) {
    Options options;
    options["device"] = sdbus::Variant(sdbus::ObjectPath(device));
    if (offset) {
        options["offset"] = sdbus::Variant(offset);
    }
    options["link"] = sdbus::Variant(std::string("LE"));
    options["mtu"] = sdbus::Variant(mtu);
    return options;
}
}  // namespace

void Impl::peripheralRead(const radio::ReadRequest& request, const radio::ReadReply& reply) {
    PeripheralRole& r = role();
    auto it = r.attributes.find(request.attribute);
    if (it == r.attributes.end() || !it->second.proxy) {
        return reply(CBATTError::UnlikelyError, std::string());
    }
    it->second.proxy->callMethodAsync("ReadValue")
        .onInterface(it->second.characteristic ? kCharacteristic : kDescriptor)
        .withTimeout(kCallLimit)
        .withArguments(requestOptions(devicePath(request.central, setup.adapter), request.offset, request.mtu))
        .uponReplyInvoke([reply](const sdbus::Error* error, const Bytes& value) {
            if (error) {
                reply(attCodeOf(*error, CBATTError::ReadNotPermitted), std::string());
            } else {
                reply(CBATTError::Success, textOf(value));
            }
        });
}

void Impl::peripheralWrite(const radio::WriteRequest& request, const radio::WriteReply& reply) {
    PeripheralRole& r = role();
    auto it = r.attributes.find(request.attribute);
    if (it == r.attributes.end() || !it->second.proxy) {
        return reply(CBATTError::UnlikelyError);
    }
    const bool at_once = !request.withResponse || (it->second.characteristic && it->second.answered_at_once);
    if (at_once) {
        reply(CBATTError::Success);
    }
    it->second.proxy->callMethodAsync("WriteValue")
        .onInterface(it->second.characteristic ? kCharacteristic : kDescriptor)
        .withTimeout(kCallLimit)
        .withArguments(bytesOf(request.value),
                       requestOptions(devicePath(request.central, setup.adapter), request.offset, request.mtu))
        .uponReplyInvoke([reply, at_once](const sdbus::Error* error) {
            if (!at_once) {
                reply(error ? attCodeOf(*error, CBATTError::WriteNotPermitted) : CBATTError::Success);
            }
        });
}

void Impl::peripheralNotify(radio::LocalAttributeId characteristic, bool on) {
    PeripheralRole& r = role();
    auto it = r.attributes.find(characteristic);
    if (it == r.attributes.end() || !it->second.proxy) {
        return;
    }
    it->second.proxy->callMethodAsync(on ? "StartNotify" : "StopNotify")
        .onInterface(kCharacteristic)
        .withTimeout(kCallLimit)
        .uponReplyInvoke([](const sdbus::Error*) {});
}

void Impl::registerAdvertisement(sdbus::MethodCall& call) {
    sdbus::ObjectPath path;
    Options options;
    try {
        call >> path >> options;
    } catch (const sdbus::Error&) {
        return replyError(call, invalidArguments());
    }
    PeripheralRole& r = role();
    const std::string owner = call.getSender();
    for (const auto& advert : r.adverts) {
        if (advert.owner == owner && advert.path == path) {
            return replyError(call, alreadyExists());
        }
    }
    if (!r.session) {
        return replyError(call, failed("Failed to register advertisement"));
    }
    if (r.adverts.size() >= kMaxAdvertisements) {
        return replyError(call, bluezError("NotPermitted", "Maximum advertisements reached"));
    }
    auto& advert = r.adverts.emplace_back();
    advert.owner = owner;
    advert.path = path;
    advert.id = r.next_advert++;
    advert.registration = call;
    advert.proxy = sdbus::createProxy(tree.connection(), owner, path);
    advertisementsChanged();
    const radio::AdvertisementId id = advert.id;
    advert.proxy->callMethodAsync("GetAll")
        .onInterface(kProperties)
        .withTimeout(kCallLimit)
        .withArguments(kAdvertisement)
        .uponReplyInvoke([weak = weak_from_this(), id](const sdbus::Error* error, const Options& properties) {
            if (auto self = weak.lock()) {
                self->advertisementListed(id, error != nullptr, properties);
            }
        });
}

void Impl::advertisementListed(radio::AdvertisementId id, bool unreadable, const Options& properties) {
    PeripheralRole& r = role();
    auto it = std::find_if(r.adverts.begin(), r.adverts.end(), [id](const auto& a) { return a.id == id; });
    if (it == r.adverts.end() || !it->registration) {
        return;
    }
    radio::LocalAdvertisement data;
    bool parsed = !unreadable;
    const auto type = property<std::string>(properties, "Type");
    if (!type || (*type != "peripheral" && *type != "broadcast")) {
        parsed = false;
    } else {
        data.connectable = *type == "peripheral";
    }
    data.discoverable = property<bool>(properties, "Discoverable").value_or(data.connectable);
    data.localName = property<std::string>(properties, "LocalName");
    for (const auto& text :
         property<std::vector<std::string>>(properties, "ServiceUUIDs").value_or(std::vector<std::string>{})) {
        const auto uuid = uuidOf(text);
        parsed = parsed && uuid;
        if (uuid) {
            data.serviceUUIDs.push_back(*uuid);
        }
    }
    if (auto manufacturer = property<std::map<uint16_t, sdbus::Variant>>(properties, "ManufacturerData")) {
        for (const auto& [company, value] : *manufacturer) {
            if (value.peekValueType() != "ay") {
                parsed = false;
                continue;
            }
            std::string entry{static_cast<char>(company & 0xFF), static_cast<char>(company >> 8)};
            data.manufacturerData.push_back(entry + textOf(value.get<Bytes>()));
        }
    }
    if (auto service = property<std::map<std::string, sdbus::Variant>>(properties, "ServiceData")) {
        for (const auto& [text, value] : *service) {
            const auto uuid = uuidOf(text);
            if (!uuid || value.peekValueType() != "ay") {
                parsed = false;
                continue;
            }
            data.serviceData.emplace_back(*uuid, textOf(value.get<Bytes>()));
        }
    }
    for (const auto& include :
         property<std::vector<std::string>>(properties, "Includes").value_or(std::vector<std::string>{})) {
        if (include == "tx-power") {
            data.includeTxPower = true;
        } else if (include == "local-name" && !data.localName) {
            data.localName = adapter_alias;
        }
    }
    data.turnSeconds = property<uint16_t>(properties, "Duration");
    if (!parsed) {
        replyError(*it->registration, failed("Failed to parse advertisement."));
        r.adverts.erase(it);
        return advertisementsChanged();
    }
    r.session->startAdvertising(id, std::move(data), [weak = weak_from_this(), id, &loop = loop](const NSError* e) {
        loop.post([weak, id, refused = e != nullptr] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            PeripheralRole& role = self->role();
            auto at =
                std::find_if(role.adverts.begin(), role.adverts.end(), [id](const auto& a) { return a.id == id; });
            if (at == role.adverts.end() || !at->registration) {
                return;
            }
            if (refused) {
                self->replyError(*at->registration, failed("Failed to register advertisement"));
                role.adverts.erase(at);
                self->advertisementsChanged();
                return;
            }
            self->replyOk(*at->registration);
            at->registration.reset();
        });
    });
}

void Impl::unregisterAdvertisement(sdbus::MethodCall& call) {
    sdbus::ObjectPath path;
    try {
        call >> path;
    } catch (const sdbus::Error&) {
        return replyError(call, invalidArguments());
    }
    PeripheralRole& r = role();
    auto it = std::find_if(r.adverts.begin(), r.adverts.end(),
                           [&](const auto& a) { return a.owner == call.getSender() && a.path == path; });
    if (it == r.adverts.end()) {
        return replyError(call, doesNotExist());
    }
    // Not released: bluetoothd calls Release only on an advertisement it drops by itself.
    if (it->registration) {
        replyError(*it->registration, failed("Failed to complete registration"));
    }
    r.session->stopAdvertising(it->id);
    r.adverts.erase(it);
    advertisementsChanged();
    replyOk(call);
}

void Impl::peripheralClientGone(const std::string& client) {
    if (!peripheral) {
        return;
    }
    PeripheralRole& r = *peripheral;
    for (auto it = r.applications.begin(); it != r.applications.end();) {
        auto next = std::next(it);
        if (it->owner == client) {
            dropApplication(it->serial);
        }
        it = next;
    }
    bool changed = false;
    for (auto it = r.adverts.begin(); it != r.adverts.end();) {
        if (it->owner == client) {
            r.session->stopAdvertising(it->id);
            it = r.adverts.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        advertisementsChanged();
    }
}

void Impl::closePeripheral() {
    if (!peripheral) {
        return;
    }
    if (peripheral->session) {
        hosts().erase(platform::sim::World::peripheralDevice(*peripheral->session));
        peripheral->session->close();
    }
    peripheral.reset();
}

}  // namespace bluezsim
