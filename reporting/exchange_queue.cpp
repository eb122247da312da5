#include "reporting/exchange_queue.h"

#include <iterator>
#include <utility>

#include "platform/internet/internet_session.h"

CExchangeQueue::CExchangeQueue() : m_thread([this] { Run(); }) {}

CExchangeQueue::~CExchangeQueue()
{
    Close();
}

void CExchangeQueue::Close(std::chrono::steady_clock::duration limit)
{
    if (!m_thread.joinable())
        return;
    const auto now = std::chrono::steady_clock::now();
    const bool limited = limit < std::chrono::steady_clock::time_point::max() - now;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        if (limited)
            m_deadline = now + limit;
    }
    if (limited)
        CutOffInternetExchangesAt(now + limit);
    m_changed.notify_one();
    m_thread.join();
}

void CExchangeQueue::Queue(std::function<void()> exchange, Turn turn)
{
    {
        std::lock_guard lock(m_mutex);
        auto place = m_waiting.end();
        if (turn == Turn::Ahead)
            while (place != m_waiting.begin() && std::prev(place)->mayYield)
                --place;
        m_waiting.insert(place, {std::move(exchange), turn == Turn::MayYield});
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
            if (m_waiting.empty() || (m_closing && std::chrono::steady_clock::now() >= m_deadline))
                return;
            exchange = std::move(m_waiting.front().exchange);
            m_waiting.pop_front();
        }
        exchange();
    }
}
