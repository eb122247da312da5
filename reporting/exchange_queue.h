#pragma once
// The program's network exchanges, off the window's thread: they run one at a time, in
// the order they were handed in, on a thread of the queue's own.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CExchangeQueue {
public:
    // Where an exchange takes its place among those still waiting.
    enum class Turn {
        // After every exchange handed in before it.
        InOrder,
        // The same, but an exchange handed in Ahead later may pass it while it waits.
        MayYield,
        // After every waiting exchange that may not yield, ahead of those that may.
        Ahead,
    };

    CExchangeQueue();
    // Closes the queue without a limit, unless Close did.
    ~CExchangeQueue();

    CExchangeQueue(const CExchangeQueue&) = delete;
    CExchangeQueue& operator=(const CExchangeQueue&) = delete;

    // Hands in an exchange and returns at once. The exchange must not throw: nobody
    // is there to handle it.
    void Queue(std::function<void()> exchange, Turn turn = Turn::InOrder);

    // Waits until every exchange handed in has run, for at most limit, then ends the
    // thread. Exchanges that have not begun by then are dropped, and the program's
    // internet exchanges under way are cut off (CutOffInternetExchangesAt). Once only.
    void Close(std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max());

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    struct Waiting {
        std::function<void()> exchange;
        bool mayYield;
    };
    std::deque<Waiting> m_waiting;
    bool m_closing = false;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::thread m_thread;  // last: it starts once everything it uses exists
};
