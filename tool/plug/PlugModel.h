#pragma once
// The plug's own state: switched on or off, and the seconds left on its timer. Thread-safe: a central's command
// arrives on the server's event queue, the countdown runs on the plug's own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Plug {

struct Command {
    bool on = false;
    unsigned timer = 0;  // seconds; 0: no timer
};

/// A command is a tab and a JSON object: "switch" 0 or 1 (required), "mode" any integer (ignored), "timer"
/// whole seconds from 0 to 65535 (optional). No value for anything else.
std::optional<Command> parseCommand(const std::string& data);

/// The status characteristic's value: the switch (0 or 1), then the seconds left as 16 bits, little-endian.
std::string statusBytes(bool on, unsigned remaining);

class Model {
  public:
    /// Applies a command: switching on with a timer starts the countdown, switching off clears it.
    void apply(const Command& command);
    /// The status now.
    std::string status() const;

    /// Waits until the status changes, the next countdown second passes, or `stop()`; then returns the status
    /// if it changed (a second passing changes it), or no value once stopped.
    std::optional<std::string> next();
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;              // guarded by mutex_
    unsigned remaining_ = 0;       // guarded by mutex_
    Clock::time_point next_tick_;  // guarded by mutex_; meaningful while remaining_ > 0
    uint64_t version_ = 0;         // guarded by mutex_; moves on every change
    uint64_t published_ = 0;       // guarded by mutex_; the version next() last returned
    bool stopped_ = false;         // guarded by mutex_
};

}  // namespace Plug
