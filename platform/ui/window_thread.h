#pragma once
// Work handed back to the window thread from other threads. What a sender posts runs on
// the thread that made the mailbox, from its event loop, in the order posted. Work that
// has not run when the mailbox goes never runs, and neither does work posted afterwards,
// so a sender need not know whether its receiver still exists.

#include <functional>
#include <memory>

class QObject;

class CWindowThreadMailbox {
public:
    // On the window thread.
    CWindowThreadMailbox();
    ~CWindowThreadMailbox();

    CWindowThreadMailbox(const CWindowThreadMailbox&) = delete;
    CWindowThreadMailbox& operator=(const CWindowThreadMailbox&) = delete;

    struct Shared;

    // A handle that any thread may keep, copy and post through, also after the mailbox has gone.
    class Sender {
    public:
        void Post(std::function<void()> work) const;

    private:
        friend class CWindowThreadMailbox;
        explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
        std::shared_ptr<Shared> m_shared;
    };

    Sender GetSender() const;

private:
    std::unique_ptr<QObject> m_receiver;  // its posted work goes with it
    std::shared_ptr<Shared> m_shared;
};
