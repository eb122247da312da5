#pragma once
// The program's network exchanges, off the window's thread: they run one at a time, in
// the order they were handed in, on a thread of the queue's own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CExchangeQueue {
public:
    CExchangeQueue();
    // Waits until every exchange handed in has run, then ends the thread.
    ~CExchangeQueue();

    CExchangeQueue(const CExchangeQueue&) = delete;
    CExchangeQueue& operator=(const CExchangeQueue&) = delete;

    // Hands in an exchange and returns at once. The exchange must not throw: nobody
    // is there to handle it.
    void Queue(std::function<void()> exchange);

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_waiting;
    bool m_closing = false;
    std::thread m_thread;  // last: it starts once everything it uses exists
};
