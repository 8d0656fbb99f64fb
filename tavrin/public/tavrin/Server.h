#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Exceptions.h"

namespace Tavrin {

class Adapter;
class ServerBase;

/// A central connected to this program's server.
struct Central {
    /// Its Bluetooth address "AA:BB:CC:DD:EE:FF"; empty where the radio does not say which central it is.
    std::string address;
    /// The link's ATT MTU as last seen (23 until the central's first request); a notification carries at most
    /// `mtu - 3` bytes.
    uint16_t mtu = 23;
};

/// What a read or write callback throws to refuse a central's request: the central gets the ATT error `code`.
class AttError : public Exception::BaseException {
  public:
    static constexpr uint8_t ReadNotPermitted = 0x02;
    static constexpr uint8_t WriteNotPermitted = 0x03;
    static constexpr uint8_t InsufficientAuthentication = 0x05;
    static constexpr uint8_t RequestNotSupported = 0x06;
    static constexpr uint8_t InvalidOffset = 0x07;
    static constexpr uint8_t InsufficientAuthorization = 0x08;
    static constexpr uint8_t InvalidAttributeValueLength = 0x0D;
    static constexpr uint8_t UnlikelyError = 0x0E;
    static constexpr uint8_t InsufficientEncryption = 0x0F;
    /// A code of the application's own: 0x80 to 0x9F.
    explicit AttError(uint8_t code, const std::string& message = {});
    uint8_t code() const noexcept { return code_; }

  private:
    uint8_t code_;
};

/// What a central must have to use an attribute: nothing more than the link, an encrypted link, or an encrypted
/// link whose key was made with protection against a man in the middle.
enum class Security : int32_t {
    None = 0,
    Encrypted = 1,
    Authenticated = 2,
};

/// A descriptor of a local characteristic: a fixed value the central reads. The client configuration (0x2902) is
/// the library's own; giving it is refused.
struct LocalDescriptor {
    std::string uuid;
    std::string value;
};

/// A characteristic of a local service.
///
/// Values: held by the library (`value`, changed by a central's writes and by `Server::notify`), or answered by
/// `on_read` / taken by `on_write`. The callbacks run on the server's event queue and get the central and the
/// offset (a long read's or write's later parts: `on_read` answers the value from there). They may refuse with
/// `AttError`; anything else they throw answers the central with "unlikely error" (0x0E) and is logged at Error.
/// A callback that has not returned within `Server`'s request limit is answered with 0x0E too.
struct LocalCharacteristic {
    std::string uuid;
    bool can_read = false;
    bool can_write = false;
    bool can_write_without_response = false;
    bool can_notify = false;
    bool can_indicate = false;
    Security read_security = Security::None;
    Security write_security = Security::None;
    /// The value held by the library; at most 512 bytes.
    std::string value;
    std::function<std::string(const Central& central, uint16_t offset)> on_read;
    std::function<void(const Central& central, const std::string& value, uint16_t offset)> on_write;
    std::vector<LocalDescriptor> descriptors;
};

struct LocalService {
    std::string uuid;
    bool primary = true;
    std::vector<LocalCharacteristic> characteristics;
};

/// One advertisement. What does not fit the 31 bytes of one (the local name aside, which a radio may carry in
/// the scan response) is refused.
struct Advertisement {
    std::optional<std::string> local_name;
    std::vector<std::string> service_uuids;
    /// Company identifier -> the bytes that follow it; several companies allowed.
    std::map<uint16_t, std::string> manufacturer_data;
    /// Service UUID -> its data.
    std::map<std::string, std::string> service_data;
    /// Whether the radio's transmit power level goes with it.
    bool include_tx_power = false;
    /// False: a broadcaster nobody can connect to.
    bool connectable = true;
};

/// The peripheral role on one adapter: the program's GATT services served to the centrals that connect, and its
/// advertisement. One per adapter: every `Server` opened on one adapter drives the same backend. Handles are
/// values; copies share the backend. Every operation but `initialized()` throws `Exception::NotInitialized` on an
/// unbound handle.
///
/// Threads: the blocking calls wait on the caller's thread (at most `request_limit()`; not from inside this
/// server's callbacks, where they throw `Exception::OperationFailed`). Callbacks run on the server's event queue,
/// one at a time, with no library lock held, under the same rules as `Adapter`'s; a callback that throws is
/// logged at Error and the queue goes on.
class Server {
  public:
    Server();
    /// The adapter's server, opened on first use. Throws `Exception::NotInitialized` for an unbound adapter.
    explicit Server(const Adapter& adapter);
    virtual ~Server();

    bool initialized() const;
    /// Whether the adapter serves now (Bluetooth on); waits up to the limit for the radio to tell the first time.
    bool is_enabled();

    /// How long a blocking call waits, and how long a read or write callback may take; 1.0 s by default.
    std::chrono::milliseconds request_limit();
    /// Throws `std::invalid_argument` for a limit that is not positive.
    void set_request_limit(std::chrono::milliseconds limit);

    /// Serves the service, blocking until it is served. Throws `std::invalid_argument` for an invalid UUID, a
    /// value over 512 bytes or a 0x2902 descriptor (nothing is served); `Exception::OperationFailed`
    /// ("add_service: ...") when Bluetooth is off, the service is served already, or the radio refused it or
    /// did not answer within the limit.
    void add_service(const LocalService& service);
    /// Stops serving the service; a service not served is ignored.
    void remove_service(const std::string& service);
    /// The UUIDs of the services served, in the order added.
    std::vector<std::string> services();

    /// Starts advertising, blocking until the advertisement is on the air (a second call replaces it). Throws
    /// `std::invalid_argument` for an invalid UUID or an advertisement too long for one, naming its length;
    /// `Exception::OperationFailed` ("start_advertising: ...") when Bluetooth is off, no advertising slot is
    /// left, or the radio refused it or did not answer within the limit.
    void start_advertising(const Advertisement& advertisement);
    void stop_advertising();
    bool is_advertising();

    /// The library's value of a characteristic; throws `Exception::ServiceNotFound` /
    /// `Exception::CharacteristicNotFound`.
    std::string value(const std::string& service, const std::string& characteristic);
    /// Sets the library's value and sends it to the centrals subscribed (notification or indication, whichever
    /// the characteristic has). Throws as `value()`, and `std::invalid_argument` for a value over 512 bytes.
    void notify(const std::string& service, const std::string& characteristic, const std::string& value);

    /// The centrals connected now.
    std::vector<Central> centrals();

    void set_callback_on_central_connected(std::function<void(Central)> on_connected);
    void set_callback_on_central_disconnected(std::function<void(Central)> on_disconnected);
    /// A central subscribed to a characteristic / the last one subscribed let go: (central, service,
    /// characteristic).
    void set_callback_on_subscribed(std::function<void(Central, std::string, std::string)> on_subscribed);
    void set_callback_on_unsubscribed(std::function<void(Central, std::string, std::string)> on_unsubscribed);

  protected:
    std::shared_ptr<ServerBase> backend_;
};

}  // namespace Tavrin
