#include <tavrin/Server.h>

#include <tavrin/Adapter.h>

#include <fmt/format.h>

#include "backends/macos/AdapterBase.h"
#include "backends/macos/ServerBase.h"

namespace Tavrin {

namespace {

// Each operation holds its own share of the backend, so a callback that drops the last handle cannot pull it
// from under the call.
std::shared_ptr<ServerBase> bound(const std::shared_ptr<ServerBase>& backend) {
    if (!backend) {
        throw Exception::NotInitialized();
    }
    return backend;
}

std::string att_message(uint8_t code, const std::string& message) {
    return message.empty() ? fmt::format("ATT error 0x{:02X}", code) : message;
}

}  // namespace

AttError::AttError(uint8_t code, const std::string& message)
    : Exception::BaseException(att_message(code, message)), code_(code) {}

Server::Server() = default;

Server::Server(const Adapter& adapter) {
    if (!adapter.backend_) {
        throw Exception::NotInitialized();
    }
    backend_ = adapter.backend_->server();
}

Server::~Server() = default;

bool Server::initialized() const {
    return backend_ != nullptr;
}
bool Server::is_enabled() {
    return bound(backend_)->is_enabled();
}
std::chrono::milliseconds Server::request_limit() {
    return bound(backend_)->request_limit();
}
void Server::set_request_limit(std::chrono::milliseconds limit) {
    bound(backend_)->set_request_limit(limit);
}
void Server::add_service(const LocalService& service) {
    bound(backend_)->add_service(service);
}
void Server::remove_service(const std::string& service) {
    bound(backend_)->remove_service(service);
}
std::vector<std::string> Server::services() {
    return bound(backend_)->services();
}
void Server::start_advertising(const Advertisement& advertisement) {
    bound(backend_)->start_advertising(advertisement);
}
void Server::stop_advertising() {
    bound(backend_)->stop_advertising();
}
bool Server::is_advertising() {
    return bound(backend_)->is_advertising();
}
std::string Server::value(const std::string& service, const std::string& characteristic) {
    return bound(backend_)->value(service, characteristic);
}
void Server::notify(const std::string& service, const std::string& characteristic, const std::string& value) {
    bound(backend_)->notify(service, characteristic, value);
}
std::vector<Central> Server::centrals() {
    return bound(backend_)->centrals();
}
void Server::set_callback_on_central_connected(std::function<void(Central)> on_connected) {
    bound(backend_)->set_callback_on_central_connected(std::move(on_connected));
}
void Server::set_callback_on_central_disconnected(std::function<void(Central)> on_disconnected) {
    bound(backend_)->set_callback_on_central_disconnected(std::move(on_disconnected));
}
void Server::set_callback_on_subscribed(std::function<void(Central, std::string, std::string)> on_subscribed) {
    bound(backend_)->set_callback_on_subscribed(std::move(on_subscribed));
}
void Server::set_callback_on_unsubscribed(std::function<void(Central, std::string, std::string)> on_unsubscribed) {
    bound(backend_)->set_callback_on_unsubscribed(std::move(on_unsubscribed));
}

}  // namespace Tavrin
