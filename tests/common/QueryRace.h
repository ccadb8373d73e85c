// Test helper: status queries of a handle racing its stops. Header-only.
//
//   const QueryRace r = RaceQueriesWithStops(300, 12, [] { return StartOne(); },
//                                            [](int h) { return Stop(h) == 0; },
//                                            [](int h) { return AnswerIsSound(h); });
//   EXPECT_EQ(r.unsound, 0); EXPECT_EQ(r.started, 300);
#pragma once

#include <atomic>
#include <thread>
#include <vector>

struct QueryRace {
    int started = 0; // starts that gave a handle
    int unsound = 0; // queries whose answer was neither a whole session's nor a bad handle's
    int failedStops = 0;
};

// pollers threads query the latest handle without pause (query returns whether its answer was
// sound) while this thread starts a handle and stops it again, rounds times, with no order
// between the queries and the stops.
template <class Start, class Stop, class Query>
QueryRace RaceQueriesWithStops(int rounds, int pollers, Start start, Stop stop, Query query)
{
    QueryRace result;
    std::atomic<int> handle{-1};
    std::atomic<bool> done{false};
    std::atomic<int> unsound{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < pollers; ++t)
        threads.emplace_back([&] {
            while (!done.load()) {
                if (!query(handle.load()))
                    unsound.fetch_add(1);
            }
        });
    for (int round = 0; round < rounds; ++round) {
        const int h = start();
        if (h < 0)
            continue;
        ++result.started;
        handle.store(h);
        std::this_thread::yield();
        if (!stop(h))
            ++result.failedStops;
    }
    done.store(true);
    for (std::thread& t : threads)
        t.join();
    result.unsound = unsound.load();
    return result;
}
