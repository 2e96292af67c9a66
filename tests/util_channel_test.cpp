/*
 * Tests channel<T>, a queue fed by any number of Sender copies and read by one Receiver, and
 * oneshot<T>, which carries a single reply. The channel ends only when every Sender copy is gone,
 * and queued values still arrive first. After the end recv gives nullopt and recv_until reports
 * Disconnected; otherwise recv_until reports Value or Timeout, and try_recv never waits. A send
 * fails once the receiver is gone. With oneshot, the first reply among sender copies wins, and a
 * receiver that gave up drops any late reply.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelTest, QueuedValuesArriveInOrderBeforeTheEnd) {
    auto [tx, rx] = channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    {
        auto gone = std::move(tx);  // the last sender ends here, with two values queued
    }
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), std::nullopt);
    // The end stays: later calls keep returning nullopt.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, EndsOnlyWhenEveryCopyOfTheSenderIsGone) {
    auto [tx, rx] = channel<int>();
    // There are three senders: a heap copy, a copy-assigned one and the original.
    auto copy = std::make_unique<Sender<int>>(tx);
    Sender<int> assigned;
    assigned = tx;
    { auto gone = std::move(tx); }
    { auto gone = std::move(assigned); }
    int out = 0;
    // Two senders are gone but the heap copy lives, so the receiver times out rather than
    // disconnects. A deadline of now means no wait.
    EXPECT_EQ(rx.recv_until(Clock::now(), out), RecvStatus::Timeout);
    EXPECT_TRUE(copy->send(9));
    copy.reset();
    EXPECT_EQ(rx.recv_until(Clock::now(), out), RecvStatus::Value);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(rx.recv_until(Clock::now(), out), RecvStatus::Disconnected);
}

TEST(ChannelTest, RecvWakesWhenTheLastSenderLeavesAnotherThread) {
    auto [tx, rx] = channel<int>();
    std::thread sender([tx = std::move(tx)]() mutable {
        tx.send(4);
        auto gone = std::move(tx);
    });
    // recv blocks until the thread sends 4, then wakes again when the moved sender is destroyed in
    // that thread.
    EXPECT_EQ(rx.recv(), 4);
    EXPECT_EQ(rx.recv(), std::nullopt);
    sender.join();
}

TEST(ChannelTest, RecvUntilDistinguishesValueTimeoutAndDisconnect) {
    auto [tx, rx] = channel<int>();
    int out = 0;
    // A deadline already passed: nothing queued yet, sender alive.
    EXPECT_EQ(rx.recv_until(Clock::now() - 1s, out), RecvStatus::Timeout);

    // The thread only borrows tx, and it is joined before tx is moved into the next thread.
    std::thread sender([&tx] { tx.send(3); });
    EXPECT_EQ(rx.recv_until(Clock::now() + 30s, out), RecvStatus::Value);
    EXPECT_EQ(out, 3);
    sender.join();

    std::thread leaver([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.recv_until(Clock::now() + 30s, out), RecvStatus::Disconnected);
    leaver.join();
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
    // A default-constructed Sender belongs to no channel and cannot send.
    EXPECT_FALSE(Sender<int>().send(1));
}

TEST(ChannelTest, ManyProducersLoseNothingAndKeepEachOnesOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each producer holds its own copy of tx, destroyed when its thread finishes. The loop
        // below therefore ends only after all 20000 pairs have arrived.
        producers.emplace_back([p, tx]() mutable {
            for (int i = 0; i < kEach; ++i) tx.send({p, i});
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (auto item = rx.recv()) {
        // Pairs from different producers may interleave, but each producer's own count must rise
        // by one. ASSERT stops the test at the first gap.
        ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
        ++next[item->first];
        ++received;
    }
    EXPECT_EQ(received, kProducers * kEach);
    // Joining after the drain is fine: the loop ended only when every producer's sender was gone.
    for (auto& producer : producers) producer.join();
}

TEST(ChannelTest, TryRecvNeverWaits) {
    auto [tx, rx] = channel<int>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    tx.send(8);
    EXPECT_EQ(rx.try_recv(), 8);
}

TEST(OneShotTest, ReplyCrossesThreads) {
    auto [reply_tx, reply_rx] = oneshot<std::string>();
    // A copy of reply_tx goes to the thread. The original stays in scope and never sends.
    std::thread worker([tx = reply_tx]() mutable { tx.send("done"); });
    EXPECT_EQ(reply_rx.recv(), "done");
    worker.join();
}

TEST(OneShotTest, SenderGoneWithoutReplyGivesNothing) {
    auto [reply_tx, reply_rx] = oneshot<int>();
    std::thread worker([tx = std::move(reply_tx)]() mutable { auto gone = std::move(tx); });
    // The 30-second deadline is not reached, because dropping the only sender ends the wait with
    // nothing.
    EXPECT_EQ(reply_rx.recv_until(Clock::now() + 30s), std::nullopt);
    worker.join();
}

TEST(OneShotTest, LateReplyAfterTheReceiverGaveUpIsDropped) {
    auto [reply_tx, reply_rx] = oneshot<std::shared_ptr<int>>();
    // A zero wait gives up the reply. The send after it fails, and the payload's use count shows
    // the channel kept no copy.
    EXPECT_EQ(reply_rx.recv_until(Clock::now()), std::nullopt);
    auto payload = std::make_shared<int>(1);
    EXPECT_FALSE(reply_tx.send(payload));
    EXPECT_EQ(payload.use_count(), 1) << "the late value must not be kept";
    // Giving up is final: recv returns nothing even though a sender is still alive.
    EXPECT_EQ(reply_rx.recv(), std::nullopt);
}

TEST(OneShotTest, FirstReplyWinsAmongCopies) {
    auto [reply_tx, reply_rx] = oneshot<int>();
    OneShotSender<int> copy = reply_tx;
    EXPECT_TRUE(copy.send(1));
    // Copies share one reply slot, so the second send fails and 1 is received.
    EXPECT_FALSE(reply_tx.send(2));
    EXPECT_EQ(reply_rx.recv(), 1);
}

TEST(OneShotTest, ReplyToADroppedReceiverFails) {
    auto [reply_tx, reply_rx] = oneshot<int>();
    { auto gone = std::move(reply_rx); }
    EXPECT_FALSE(reply_tx.send(1));
}

}  // namespace
}  // namespace corvane::util
