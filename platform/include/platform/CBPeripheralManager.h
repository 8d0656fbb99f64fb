#pragma once
// Stand-in for CoreBluetooth's peripheral side, written over a radio's peripheral session
// (platform/RadioPeripheral.h): a peripheral manager serving the program's mutable services to the centrals that
// connect, its requests, and advertising.
//
// Threading: every delegate event of a peripheral manager runs on the manager's DispatchQueue, one at a time, in
// the order its radio made them. Requests (addService, respondToRequest, updateValue, ...) may be made from any
// thread, the queue's included; none waits for the radio. The mutable attribute objects may be read from any
// thread; a service's tree is fixed once it is added.
//
// Lifetimes: the delegate is held weakly; an event is delivered only if it is alive when the event starts, and is
// held for the call. Destroying the manager closes its radio session: no event of it runs afterwards, and requests
// still unanswered are given up (the central's stack answers them with an error).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CBError.h"
#include "platform/CBTypes.h"
#include "platform/Dispatch.h"
#include "platform/Foundation.h"
#include "platform/Radio.h"
#include "platform/RadioPeripheral.h"

namespace platform {

class CBPeripheralManager;
class CBMutableService;
class CBMutableCharacteristic;
class CBMutableDescriptor;
class CBCentral;
class CBATTRequest;
using CBPeripheralManagerPtr = std::shared_ptr<CBPeripheralManager>;
using CBMutableServicePtr = std::shared_ptr<CBMutableService>;
using CBMutableCharacteristicPtr = std::shared_ptr<CBMutableCharacteristic>;
using CBMutableDescriptorPtr = std::shared_ptr<CBMutableDescriptor>;
using CBCentralPtr = std::shared_ptr<CBCentral>;
using CBATTRequestPtr = std::shared_ptr<CBATTRequest>;

/// What a central may do with a local attribute (the framework's bits, then the radio's own).
using CBAttributePermissions = radio::AttributePermissions;
inline constexpr CBAttributePermissions CBAttributePermissionsReadable = radio::AttributePermissionReadable;
inline constexpr CBAttributePermissions CBAttributePermissionsWriteable = radio::AttributePermissionWriteable;
inline constexpr CBAttributePermissions CBAttributePermissionsReadEncryptionRequired =
    radio::AttributePermissionReadEncryptionRequired;
inline constexpr CBAttributePermissions CBAttributePermissionsWriteEncryptionRequired =
    radio::AttributePermissionWriteEncryptionRequired;
/// Not the framework's: an authenticated (protected against a man in the middle) encrypted link.
inline constexpr CBAttributePermissions CBAttributePermissionsReadAuthenticationRequired =
    radio::AttributePermissionReadAuthenticationRequired;
inline constexpr CBAttributePermissions CBAttributePermissionsWriteAuthenticationRequired =
    radio::AttributePermissionWriteAuthenticationRequired;
inline constexpr CBAttributePermissions CBAttributePermissionsNotifyEncryptionRequired =
    radio::AttributePermissionNotifyEncryptionRequired;
inline constexpr CBAttributePermissions CBAttributePermissionsNotifyAuthenticationRequired =
    radio::AttributePermissionNotifyAuthenticationRequired;

/// A central connected to the manager. One object per central per manager.
class CBCentral {
  public:
    NSUUID identifier() const;
    /// The longest value one notification or indication carries to this central: its ATT MTU less 3 (20 until the
    /// radio tells the MTU, with the central's first request).
    size_t maximumUpdateValueLength() const;
    /// Not the framework's: the central's Bluetooth address "AA:BB:CC:DD:EE:FF", empty for a central the radio
    /// does not name (see peripheralManagerCentralDidSubscribeToCharacteristic).
    std::string address() const;

    struct Impl;
    explicit CBCentral(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

/// A descriptor of the program's own. The client configuration (0x2902) is the radio's and refused here.
class CBMutableDescriptor {
  public:
    /// A fixed value, read-only. Throws NSException for 0x2902.
    static CBMutableDescriptorPtr initWithType(const CBUUID& uuid, const std::optional<std::string>& value);
    /// Not the framework's: with permissions; without a value, reads and writes come to the delegate as requests.
    static CBMutableDescriptorPtr initWithType(const CBUUID& uuid, const std::optional<std::string>& value,
                                               CBAttributePermissions permissions);
    CBUUID UUID() const;
    std::optional<std::string> value() const;
    CBAttributePermissions permissions() const;
    CBMutableCharacteristicPtr characteristic() const;

    struct Impl;
    explicit CBMutableDescriptor(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

class CBMutableCharacteristic : public std::enable_shared_from_this<CBMutableCharacteristic> {
  public:
    /// With a value, the value is fixed and the radio answers reads itself: the characteristic must then be
    /// read-only (NSException otherwise). Without one, reads and writes come to the delegate as requests.
    static CBMutableCharacteristicPtr initWithType(const CBUUID& uuid, CBCharacteristicProperties properties,
                                                   const std::optional<std::string>& value,
                                                   CBAttributePermissions permissions);
    CBUUID UUID() const;
    CBCharacteristicProperties properties() const;
    CBAttributePermissions permissions() const;
    std::optional<std::string> value() const;
    void setValue(const std::optional<std::string>& value);
    std::vector<CBMutableDescriptorPtr> descriptors() const;
    /// Before the service is added; later changes are not served.
    void setDescriptors(const std::vector<CBMutableDescriptorPtr>& descriptors);
    /// The centrals subscribed, as far as the radio tells them apart.
    std::vector<CBCentralPtr> subscribedCentrals() const;
    CBMutableServicePtr service() const;

    struct Impl;
    explicit CBMutableCharacteristic(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

class CBMutableService : public std::enable_shared_from_this<CBMutableService> {
  public:
    static CBMutableServicePtr initWithType(const CBUUID& uuid, bool primary);
    CBUUID UUID() const;
    bool isPrimary() const;
    std::vector<CBMutableCharacteristicPtr> characteristics() const;
    /// Before the service is added; later changes are not served.
    void setCharacteristics(const std::vector<CBMutableCharacteristicPtr>& characteristics);

    struct Impl;
    explicit CBMutableService(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

/// A central's read or write of a characteristic (or, not the framework's, of a descriptor without a fixed
/// value: then `characteristic()` is the descriptor's characteristic and `descriptor()` is set).
class CBATTRequest {
  public:
    CBCentralPtr central() const;
    CBMutableCharacteristicPtr characteristic() const;
    /// Not the framework's: the descriptor read or written, null for the characteristic's value.
    CBMutableDescriptorPtr descriptor() const;
    /// Where the value starts (a long read's or long write's later parts).
    size_t offset() const;
    /// A write's value; for a read, the program sets the value to answer, from `offset()` on.
    std::optional<std::string> value() const;
    void setValue(const std::optional<std::string>& value);

    struct Impl;
    explicit CBATTRequest(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

class CBPeripheralManagerDelegate {
  public:
    virtual ~CBPeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(CBPeripheralManager& peripheral) = 0;
    virtual void peripheralManagerDidAddService(CBPeripheralManager& peripheral, const CBMutableServicePtr& service,
                                                const NSError* error);
    virtual void peripheralManagerDidStartAdvertising(CBPeripheralManager& peripheral, const NSError* error);
    /// Answer with respondToRequest, once.
    virtual void peripheralManagerDidReceiveReadRequest(CBPeripheralManager& peripheral,
                                                        const CBATTRequestPtr& request);
    /// Answer the first request with respondToRequest, once, for all of them (writes without response need none).
    virtual void peripheralManagerDidReceiveWriteRequests(CBPeripheralManager& peripheral,
                                                          const std::vector<CBATTRequestPtr>& requests);
    /// The radio counts subscriptions across centrals: this comes for the first one and names the central when
    /// only one is connected, else a central without an address.
    virtual void peripheralManagerCentralDidSubscribeToCharacteristic(CBPeripheralManager& peripheral,
                                                                      const CBCentralPtr& central,
                                                                      const CBMutableCharacteristicPtr& characteristic);
    /// For the last subscription going (as above).
    virtual void peripheralManagerCentralDidUnsubscribeFromCharacteristic(
        CBPeripheralManager& peripheral, const CBCentralPtr& central, const CBMutableCharacteristicPtr& characteristic);
    /// After updateValue returned false for want of room, once there is room again (see updateValue).
    virtual void peripheralManagerIsReadyToUpdateSubscribers(CBPeripheralManager& peripheral);
    /// Not the framework's: a central's link came up / went down.
    virtual void peripheralManagerCentralDidConnect(CBPeripheralManager& peripheral, const CBCentralPtr& central);
    virtual void peripheralManagerCentralDidDisconnect(CBPeripheralManager& peripheral, const CBCentralPtr& central);
    /// Not the framework's: the radio stopped advertising by itself.
    virtual void peripheralManagerDidStopAdvertising(CBPeripheralManager& peripheral);
};

class CBPeripheralManager : public std::enable_shared_from_this<CBPeripheralManager> {
  public:
    /// The delegate is held weakly; all events arrive on `queue`. The state starts unknown. On a radio without
    /// the peripheral role the state becomes unsupported.
    static CBPeripheralManagerPtr initWithDelegate(std::weak_ptr<CBPeripheralManagerDelegate> delegate,
                                                   dispatch_queue_t queue);
    /// The same over a radio the caller names; the radio must outlive the manager.
    static CBPeripheralManagerPtr initWithDelegate(std::weak_ptr<CBPeripheralManagerDelegate> delegate,
                                                   dispatch_queue_t queue, radio::Radio& radio);
    ~CBPeripheralManager();
    CBPeripheralManager(const CBPeripheralManager&) = delete;
    CBPeripheralManager& operator=(const CBPeripheralManager&) = delete;

    CBManagerState state() const;
    const dispatch_queue_t& queue() const noexcept;

    /// Answered by peripheralManagerDidAddService. While not powered on: a console line, nothing else. A service
    /// added already is refused with NSException; a value over 512 bytes with an error in the answer.
    void addService(const CBMutableServicePtr& service);
    void removeService(const CBMutableServicePtr& service);
    void removeAllServices();

    /// Keys used: localName, serviceUUIDs, manufacturerData (or its entries), serviceData, isConnectable (absent:
    /// connectable) and txPowerLevel (present: the radio's power is included). Answered by
    /// peripheralManagerDidStartAdvertising.
    void startAdvertising(const std::optional<AdvertisementData>& advertisementData);
    void stopAdvertising();
    bool isAdvertising() const;

    /// Answers a request given to the delegate (for writes, the first of the array); a second answer does
    /// nothing. A read's value is the request's value; `result` other than Success answers with that ATT error.
    void respondToRequest(const CBATTRequestPtr& request, CBATTError result);
    /// Sends the value to the subscribed centrals (null: all of them; the radio sessions cannot single out centrals,
    /// so a list also sends to all). False, with nothing sent, while the manager is not powered on or the
    /// characteristic is not served. The radio sessions queue every value they are given and tell no room, so a
    /// full queue never refuses here and peripheralManagerIsReadyToUpdateSubscribers does not come (a bridge to a
    /// framework that refuses for room passes its answer and its event on). Throws NSException for a value over
    /// 512 bytes.
    bool updateValue(const std::string& value, const CBMutableCharacteristicPtr& characteristic,
                     const std::optional<std::vector<CBCentralPtr>>& centrals);

    /// Not the framework's: takes a central's link down from this side.
    void disconnectCentral(const CBCentralPtr& central);

    struct Impl;
    explicit CBPeripheralManager(std::shared_ptr<Impl> impl);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

std::string NSLogDescription(const CBCentralPtr& central);

}  // namespace platform
