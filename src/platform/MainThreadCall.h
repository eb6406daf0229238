#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/MainDispatcher.h"

namespace ov {

// Runs work on the main thread and waits for its result, giving up after
// limit or once stop is requested (the main thread may then no longer run
// posted tasks). The state is shared, so a task that runs after the caller
// gave up writes into memory that is still alive.
// Thread: any thread but the main thread, which would wait for itself.
template <typename Work>
auto callOnMainThread(MainDispatcher& main, Work work, std::chrono::milliseconds limit,
                      std::stop_token stop = {}) -> std::optional<decltype(work())> {
    using Result = decltype(work());
    struct Shared {
        std::mutex lock;
        std::condition_variable_any done;
        std::optional<Result> result;  // guarded by lock
    };
    auto shared = std::make_shared<Shared>();
    main.post([shared, work = std::move(work)] {
        Result result = work();
        std::lock_guard guard(shared->lock);
        shared->result = std::move(result);
        shared->done.notify_all();
    });
    std::unique_lock guard(shared->lock);
    shared->done.wait_for(guard, stop, limit, [&] { return shared->result.has_value(); });
    return shared->result;
}

}  // namespace ov
