// Serves a custom service for a while: a counter centrals can read, subscribe to and reset.
//   example_serve [seconds]     (10 by default)
#include <tavrin/Tavrin.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string service = "8d1e0001-4c5a-4e3b-9a41-6b2f0c7d5e10",
                      counter = "8d1e0002-4c5a-4e3b-9a41-6b2f0c7d5e10";
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
    std::atomic<int> count{0};

    Tavrin::Server server(Tavrin::Adapter::get_adapters().front());
    Tavrin::LocalCharacteristic value;
    value.uuid = counter;
    value.can_read = value.can_write = value.can_notify = true;
    value.value = std::string(1, '\0');
    value.on_write = [&](const Tavrin::Central& central, const std::string& written, uint16_t) {  // on the event queue
        if (written != std::string(1, '\0'))
            throw Tavrin::AttError(0x80, "only 0 resets the counter");
        count = 0;
        std::cout << "reset by " << central.address << std::endl;
    };
    server.add_service({service, true, {value}});  // blocks until it is served
    server.set_callback_on_central_connected(
        [](Tavrin::Central c) { std::cout << "connected: " << c.address << std::endl; });

    Tavrin::Advertisement advertisement;
    advertisement.local_name = "Tavrin Counter";
    advertisement.service_uuids = {service};
    server.start_advertising(advertisement);

    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        server.notify(service, counter, std::string(1, static_cast<char>(++count)));  // to every subscribed central
    }
    server.stop_advertising();
}
