// Work handed back to the window thread from other threads.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/ui/window_thread.h"

namespace {

TEST(WindowThreadMailbox, WorkPostedFromAnotherThreadRunsOnTheWindowThreadInOrder)
{
    CWindowThreadMailbox mailbox;
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    std::thread other([&, sender = mailbox.GetSender()] {
        for (int i = 0; i < 5; ++i) {
            sender.Post([&, i] {
                ran.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        }
    });
    other.join();
    EXPECT_TRUE(ran.empty()) << "work runs from the window thread's event loop only";

    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(WindowThreadMailbox, WorkWaitingOrPostedWhenTheMailboxHasGoneNeverRuns)
{
    std::optional<CWindowThreadMailbox> mailbox(std::in_place);
    const CWindowThreadMailbox::Sender sender = mailbox->GetSender();
    std::vector<const char*> ran;
    sender.Post([&] { ran.push_back("waiting"); });
    mailbox.reset();
    std::thread([&] { sender.Post([&] { ran.push_back("posted afterwards"); }); }).join();

    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ran, std::vector<const char*>{});
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
