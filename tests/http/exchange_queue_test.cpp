// The queue that runs the program's exchanges off the window's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "reporting/exchange_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(ExchangeQueue, RunsExchangesInOrderOnItsOwnThreadAndFinishesThemAllBeforeItGoes)
{
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    bool firstWasHeld = false;
    // Written by the queue's thread only, read once the queue has gone.
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    {
        CExchangeQueue queue;
        queue.Queue([&] {
            // Held until every exchange has been handed in: handing one in never waits for it.
            firstWasHeld = released.wait_for(10s) == std::future_status::ready;
            ran.push_back(0);
            threads.insert(std::this_thread::get_id());
        });
        for (int i = 1; i <= 4; ++i) {
            queue.Queue([&, i] {
                // The later ones are still waiting when the queue starts to go.
                if (i == 1)
                    std::this_thread::sleep_for(200ms);
                ran.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
        release.set_value();
    }
    EXPECT_TRUE(firstWasHeld);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(ExchangeQueue, ClosingWithALimitDropsWhatHasNotBegunByThen)
{
    std::vector<int> ran;
    std::promise<void> begun;
    const auto started = std::chrono::steady_clock::now();
    {
        CExchangeQueue queue;
        for (int i = 0; i < 4; ++i) {
            queue.Queue([&, i] {
                if (i == 0)
                    begun.set_value();
                std::this_thread::sleep_for(300ms);
                ran.push_back(i);
            });
        }
        // The first is under way and ends as it will; no other begins after the limit.
        begun.get_future().wait();
        queue.Close(100ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ran, (std::vector<int>{0}));
    // Short of the four exchanges' time, however busy the machine.
    EXPECT_LT(took, 1200ms);
}

TEST(ExchangeQueue, AnExchangeAheadPassesOnlyThoseThatMayYield)
{
    using Turn = CExchangeQueue::Turn;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<int> ran;
    {
        CExchangeQueue queue;
        // 0 holds the queue until all the others are handed in.
        queue.Queue([&] {
            released.wait_for(10s);
            ran.push_back(0);
        });
        const std::pair<int, Turn> handedIn[] = {
            {1, Turn::InOrder},  {2, Turn::MayYield}, {3, Turn::MayYield}, {4, Turn::Ahead},
            {5, Turn::MayYield}, {6, Turn::Ahead},    {7, Turn::InOrder},  {8, Turn::Ahead},
        };
        for (const auto& [i, turn] : handedIn)
            queue.Queue([&, i = i] { ran.push_back(i); }, turn);
        release.set_value();
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 4, 6, 2, 3, 5, 7, 8}));
}

}  // namespace
