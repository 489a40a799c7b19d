#include "session.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>

namespace quillmere {

namespace asio = boost::asio;

asio::awaitable<void> endService(bridge& b) {
    {
        auto held = co_await b.mu.lock();
        (void)b.apply(unityGain);  // nobody is left to tell of a failure
    }
    if (b.quit) b.quit();
}

void endServiceAndWait(asio::io_context& io, bridge& b, std::chrono::milliseconds wait) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    asio::co_spawn(io, endService(b),
                   [finished = std::move(finished)](std::exception_ptr) mutable { finished.set_value(); });
    if (done.wait_for(wait) != std::future_status::ready && b.quit) b.quit();
}

}  // namespace quillmere
