#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/CoreBluetooth.h>
#include <tavrin/Server.h>

#include "backends/macos/ChangeSignal.h"
#include "callback/safe_callback.h"
#include "foundation/ThreadSafety.h"

namespace Tavrin {

class ServerDelegate;

/// The backend object behind every `Server` handle of one adapter: the program's services as records (the
/// platform objects, the values the library holds, the caller's read and write callbacks), the answers the
/// blocking calls wait for, and the four event callbacks. Always held by shared_ptr (made by `create`).
///
/// Threads: the operations run on the caller's thread and wait there, on `changes_`, for the answer the event
/// queue records; the `delegate_...` entries run on the peripheral manager's queue, the caller's callbacks
/// inside them, with no lock held. A read or write callback that overruns the request limit is answered with an
/// error from `timers_`, a queue of its own, while the event queue is still held by the callback.
///
/// Lifetime: the delegate holds this object weakly and locks it for each event; this object owns the delegate,
/// and through it the peripheral manager and its queue, so no event reaches a destroyed server. Destroying the
/// manager closes its radio session: the services and the advertisement go with the last handle.
class ServerBase : public std::enable_shared_from_this<ServerBase> {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

  public:
    /// A server on `radio` (null: the process's), waiting up to the request limit for the radio's state.
    static std::shared_ptr<ServerBase> create(platform::radio::Radio* radio);
    explicit ServerBase(ConstructionKey);
    ~ServerBase();
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;

    bool is_enabled();
    std::chrono::milliseconds request_limit() const;
    void set_request_limit(std::chrono::milliseconds limit);
    void add_service(const LocalService& service);
    void remove_service(const std::string& service);
    std::vector<std::string> services();
    void start_advertising(const Advertisement& advertisement);
    void stop_advertising();
    bool is_advertising();
    std::string value(const std::string& service, const std::string& characteristic);
    void notify(const std::string& service, const std::string& characteristic, const std::string& value);
    std::vector<Central> centrals();

    void set_callback_on_central_connected(std::function<void(Central)> on_connected);
    void set_callback_on_central_disconnected(std::function<void(Central)> on_disconnected);
    void set_callback_on_subscribed(std::function<void(Central, std::string, std::string)> on_subscribed);
    void set_callback_on_unsubscribed(std::function<void(Central, std::string, std::string)> on_unsubscribed);

    // Entries for the delegate, on the event queue.
    void delegate_did_update_state();
    void delegate_did_add_service(const platform::CBMutableServicePtr& service, const platform::NSError* error);
    void delegate_did_start_advertising(const platform::NSError* error);
    void delegate_did_stop_advertising();
    void delegate_did_receive_read(platform::CBPeripheralManager& manager, const platform::CBATTRequestPtr& request);
    void delegate_did_receive_writes(platform::CBPeripheralManager& manager,
                                     const std::vector<platform::CBATTRequestPtr>& requests);
    void delegate_did_subscribe(const platform::CBCentralPtr& central,
                                const platform::CBMutableCharacteristicPtr& characteristic, bool subscribed);
    void delegate_did_connect(const platform::CBCentralPtr& central, bool connected);

  private:
    /// One characteristic served: its record as the caller gave it, and the value the library holds.
    struct Served {
        std::string service;                                // the service's UUID text, as the library writes it
        std::shared_ptr<const LocalCharacteristic> record;  // fixed: its callbacks are called outside any lock
        platform::CBMutableCharacteristicPtr object;        // fixed
        std::string value;                                  // guarded by mutex_
    };
    struct Service {
        std::string uuid;  // as the library writes it
        platform::CBMutableServicePtr object;
        std::vector<std::shared_ptr<Served>> characteristics;
        bool served = false;                       // the radio answered yes
        std::optional<platform::NSError> refused;  // the radio answered no
    };

    /// Waits on the caller's thread until `done()` holds (checked under mutex_) or the limit passes; false then.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) EXCLUDES(mutex_);
    /// Throws `Exception::OperationFailed` ("<operation>: ...") on the event queue, where a wait cannot end.
    void refuse_on_queue(const char* operation) const;
    std::shared_ptr<Served> served(const platform::CBMutableCharacteristicPtr& object) EXCLUDES(mutex_);
    std::shared_ptr<Served> served(const std::string& service, const std::string& characteristic) EXCLUDES(mutex_);
    /// Answers the request with an error once the limit passes, if nothing answered it before.
    void guard_request(const platform::CBATTRequestPtr& request);
    /// Runs a caller's read or write callback: what it throws becomes the ATT error answered.
    platform::CBATTError run_callback(const std::function<void()>& callback);

    // Set once by create(), before the object is handed out.
    std::shared_ptr<ServerDelegate> delegate_;
    platform::dispatch_queue_t queue_;
    platform::dispatch_queue_t timers_;
    platform::CBPeripheralManagerPtr manager_;

    std::atomic<int64_t> limit_ms_{1000};
    const std::shared_ptr<ChangeSignal> changes_ = std::make_shared<ChangeSignal>();

    mutable Mutex mutex_;  // guards the fields below, and each Served's value
    std::vector<Service> services_ GUARDED_BY(mutex_);
    bool advertising_ GUARDED_BY(mutex_) = false;
    uint64_t advertising_answers_ GUARDED_BY(mutex_) = 0;  // counts the answers to startAdvertising
    std::optional<platform::NSError> advertising_refused_ GUARDED_BY(mutex_);
    std::vector<platform::CBCentralPtr> centrals_ GUARDED_BY(mutex_);

    // Each holder guards itself.
    zem::safe_callback<void(Central)> callback_on_connected_;
    zem::safe_callback<void(Central)> callback_on_disconnected_;
    zem::safe_callback<void(Central, std::string, std::string)> callback_on_subscribed_;
    zem::safe_callback<void(Central, std::string, std::string)> callback_on_unsubscribed_;
};

}  // namespace Tavrin
