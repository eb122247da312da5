#include "platform/ui/window_thread.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>

struct CWindowThreadMailbox::Shared {
    std::mutex mutex;
    QObject* receiver = nullptr;  // null once the mailbox is going
};

CWindowThreadMailbox::CWindowThreadMailbox()
    : m_receiver(std::make_unique<QObject>()), m_shared(std::make_shared<Shared>())
{
    m_shared->receiver = m_receiver.get();
}

CWindowThreadMailbox::~CWindowThreadMailbox()
{
    // No post is under way once the lock is had, and none can start: the receiver then
    // goes with whatever is still waiting for it.
    std::lock_guard lock(m_shared->mutex);
    m_shared->receiver = nullptr;
}

CWindowThreadMailbox::Sender CWindowThreadMailbox::GetSender() const
{
    return Sender(m_shared);
}

void CWindowThreadMailbox::Sender::Post(std::function<void()> work) const
{
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->receiver)
        QMetaObject::invokeMethod(m_shared->receiver, std::move(work), Qt::QueuedConnection);
}
