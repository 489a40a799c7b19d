// The sound check off the service's thread. The service has one thread, which serves and ends
// (the end's reset to 0 dB among all): what may wait (the registry, COM, a slow or hostile
// config folder) runs here instead, on a thread of its own, and every result comes back as a
// task posted to the service's io_context, as the icon's menu picks do. Nothing here takes `mu`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "sound_check.h"

namespace quillmere {

// How long a caller waits for a fresh check before it goes without one: less than a request's
// write time-out (10 s), far more than a check takes (milliseconds).
inline constexpr std::chrono::milliseconds soundCheckPatience{8000};

class SoundWorker {
public:
    using Check = std::function<SoundCheck()>;
    using Checked = std::function<void(const SoundCheck&)>;

    // check runs on the worker's thread; checked, when given, on executor with every result
    // (the icon's tooltip and balloon follow it).
    SoundWorker(boost::asio::any_io_executor executor, Check check, Checked checked = {});
    // On the executor's thread (or once it has stopped): ends the thread, or when a check is in
    // flight lets it go without waiting (it ends once that returns); nothing comes back to the
    // executor afterwards.
    ~SoundWorker();
    SoundWorker(const SoundWorker&) = delete;
    SoundWorker& operator=(const SoundWorker&) = delete;

    // Starts the thread: it hears the system's device changes (platform::OutputDeviceWatch,
    // made there, as it may call COM), and checks once, then whenever asked.
    void start();
    // From any thread: a check soon. Requests that come while one waits are one check.
    void request();
    // On the executor: the result of a check begun after this call, once it is done, waited for
    // without blocking the thread; nothing when none came within patience.
    boost::asio::awaitable<std::optional<SoundCheck>> fresh(std::chrono::milliseconds patience = soundCheckPatience);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace quillmere
