#include "reporting/exchange_queue.h"

#include <utility>

CExchangeQueue::CExchangeQueue() : m_thread([this] { Run(); }) {}

CExchangeQueue::~CExchangeQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void CExchangeQueue::Queue(std::function<void()> exchange)
{
    {
        std::lock_guard lock(m_mutex);
        m_waiting.push_back(std::move(exchange));
    }
    m_changed.notify_one();
}

void CExchangeQueue::Run()
{
    for (;;) {
        std::function<void()> exchange;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_closing || !m_waiting.empty(); });
            if (m_waiting.empty())
                return;
            exchange = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
        exchange();
    }
}
