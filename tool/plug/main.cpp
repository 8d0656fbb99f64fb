// tavrin-plug: the smart plug of tavrin-switch, as a program. It advertises as "Tavrin Plug" and serves the
// plug's service on the adapter (TAVRIN_BLUEZ_ADAPTER names it, as for every Tavrin program) until SIGINT or
// SIGTERM:
//   - command (write): a tab and a JSON object, {"switch": 0|1, "mode": n, "timer": seconds}; anything else is
//     refused with the ATT error 0x80, which the central sees. No write without response: bluetoothd answers a
//     write request itself on a characteristic that has both, so a refusal would never reach the central.
//   - status (read, notify): the switch, then the seconds left as 16 bits little-endian; notified on every
//     change, each second of the countdown included.
//
//   tavrin-plug
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include <tavrin/Tavrin.h>

#include "PlugModel.h"

namespace {

const std::string kPlugService = "fb1e4001-54ae-4a28-9f74-dfccb248601d";
const std::string kCommand = "fb1e4002-54ae-4a28-9f74-dfccb248601d";
const std::string kStatus = "fb1e4003-54ae-4a28-9f74-dfccb248601d";
const std::string kUserDescription = "2901";
constexpr uint8_t kRefused = 0x80;

Tavrin::LocalService plugService(Plug::Model& model) {
    Tavrin::LocalCharacteristic command;
    command.uuid = kCommand;
    command.can_write = true;
    command.on_write = [&model](const Tavrin::Central&, const std::string& value, uint16_t offset) {
        const auto parsed = offset == 0 ? Plug::parseCommand(value) : std::nullopt;
        if (!parsed) {
            throw Tavrin::AttError(kRefused, "not a command");
        }
        model.apply(*parsed);
    };
    command.descriptors.push_back({kUserDescription, "Command"});

    Tavrin::LocalCharacteristic status;
    status.uuid = kStatus;
    status.can_read = true;
    status.can_notify = true;
    status.value = model.status();
    status.descriptors.push_back({kUserDescription, "Status"});

    Tavrin::LocalService service;
    service.uuid = kPlugService;
    service.characteristics = {command, status};
    return service;
}

Tavrin::LocalService deviceInformation() {
    Tavrin::LocalCharacteristic maker;
    maker.uuid = "2A29";
    maker.can_read = true;
    maker.value = "Tavrin Labs";
    Tavrin::LocalCharacteristic modelNumber;
    modelNumber.uuid = "2A24";
    modelNumber.can_read = true;
    modelNumber.value = "TP-1";
    Tavrin::LocalService service;
    service.uuid = "180A";
    service.characteristics = {maker, modelNumber};
    return service;
}

}  // namespace

int main() {
    // The signals are taken by sigwait below; every thread the library starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        auto adapters = Tavrin::Adapter::get_adapters();
        if (adapters.empty()) {
            std::cerr << "No adapter was found." << std::endl;
            return 1;
        }
        Tavrin::Server server(adapters.front());
        if (!server.is_enabled()) {
            std::cout << "Bluetooth is not enabled!" << std::endl;
            return 1;
        }
        Plug::Model model;
        server.add_service(plugService(model));
        server.add_service(deviceInformation());

        Tavrin::Advertisement advertisement;
        advertisement.local_name = "Tavrin Plug";
        advertisement.service_uuids = {kPlugService};
        advertisement.include_tx_power = true;
        server.start_advertising(advertisement);
        std::cout << "Serving Tavrin Plug on " << adapters.front().identifier() << " [" << adapters.front().address()
                  << "]" << std::endl;

        // Every status change goes out from this one thread, in order, outside the server's callbacks.
        std::thread publisher([&server, &model] {
            while (auto status = model.next()) {
                try {
                    server.notify(kPlugService, kStatus, *status);
                } catch (const std::exception& e) {
                    std::cerr << "Status not sent: " << e.what() << std::endl;
                }
            }
        });
        int received = 0;
        sigwait(&stopSignals, &received);
        model.stop();
        publisher.join();
        server.stop_advertising();
        std::cout << "Stopped." << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tavrin-plug: " << e.what() << std::endl;
        return 1;
    }
}
