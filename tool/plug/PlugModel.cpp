#include "PlugModel.h"

#include <nlohmann/json.hpp>

namespace Plug {

namespace {
constexpr int64_t kMaxTimerSeconds = 0xFFFF;  // what the status's 16 bits can count down from
}

std::optional<Command> parseCommand(const std::string& data) {
    if (data.empty() || data[0] != '\t') {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(data.begin() + 1, data.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto sw = json.find("switch");
    if (sw == json.end() || !sw->is_number_integer() || (sw->get<int64_t>() != 0 && sw->get<int64_t>() != 1)) {
        return std::nullopt;
    }
    const auto mode = json.find("mode");
    if (mode != json.end() && !mode->is_number_integer()) {
        return std::nullopt;
    }
    Command command;
    command.on = sw->get<int64_t>() == 1;
    const auto timer = json.find("timer");
    if (timer != json.end()) {
        if (!timer->is_number_integer() || timer->get<int64_t>() < 0 || timer->get<int64_t>() > kMaxTimerSeconds) {
            return std::nullopt;
        }
        command.timer = static_cast<unsigned>(timer->get<int64_t>());
    }
    return command;
}

std::string statusBytes(bool on, unsigned remaining) {
    std::string bytes(3, '\0');
    bytes[0] = static_cast<char>(on ? 1 : 0);
    bytes[1] = static_cast<char>(remaining & 0xFF);
    bytes[2] = static_cast<char>((remaining >> 8) & 0xFF);
    return bytes;
}

void Model::apply(const Command& command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was_on = on_;
        const unsigned was_remaining = remaining_;
        on_ = command.on;
        remaining_ = command.on ? command.timer : 0;
        next_tick_ = Clock::now() + std::chrono::seconds(1);
        if (on_ == was_on && remaining_ == was_remaining) {
            return;
        }
        ++version_;
    }
    changed_.notify_all();
}

std::string Model::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusBytes(on_, remaining_);
}

std::optional<std::string> Model::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_) {
            return std::nullopt;
        }
        if (version_ != published_) {
            published_ = version_;
            return statusBytes(on_, remaining_);
        }
        if (remaining_ == 0) {
            changed_.wait(lock);
            continue;
        }
        if (changed_.wait_until(lock, next_tick_) == std::cv_status::timeout && remaining_ > 0 &&
            Clock::now() >= next_tick_) {
            if (--remaining_ == 0) {
                on_ = false;
            }
            next_tick_ += std::chrono::seconds(1);
            ++version_;
        }
    }
}

void Model::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

}  // namespace Plug
