// Hidden windows and posted messages: delivery thread, order, destruction, the queue bound,
// posts from several threads, and posts that write their window's record.
#include <mmtimer/Application.h>
#include <platform/Messaging_p.h>
#include <platform/testing/Wait.h>
#include <platform/testing/Worker.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using namespace platform;
using platform::testing::deliverPosted;
using platform::testing::kWaitMs;

namespace {

struct Received {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// A window on the calling thread that records what it receives; destroyed with the recorder.
class Recorder {
public:
    Recorder()
        : handle(AllocateHWnd([this](TMessage &m) {
            received.push_back({m.Msg, m.WParam, m.LParam});
        }))
    {
    }
    ~Recorder() { DeallocateHWnd(handle); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::vector<Received> received;
    HWND handle;
};

// A window's record for PostMessageWriting, with plain fields: the window's lock is all that
// keeps its writers apart, and the sanitizer builds check that it does.
struct Written {
    int writes = 0;
    int last = 0; // the latest write's value
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
};

void writeValue(void *record, const void *value)
{
    auto *written = static_cast<Written *>(record);
    if (written->inside.exchange(true))
        written->overlaps.fetch_add(1);
    ++written->writes;
    written->last = *static_cast<const int *>(value);
    written->inside.store(false);
}

bool postValue(HWND handle, int value)
{
    return PostMessageWriting(handle, 1, WPARAM(value), 0, &writeValue, &value);
}

} // namespace

class TestMessaging : public QObject {
    Q_OBJECT

private slots:
    void deliveredOnTheWindowsThread();
    void postAfterDestroyFailsAndDeliversNothing();
    void queuedMessagesDiscardedOnDestroy();
    void destroyFromInsideItsOwnMethod();
    void orderKeptAcrossWindowsOfOneThread();
    void postsFromSeveralThreadsAtOnce();
    void queueIsBoundedPerThread();
    void postRacingWithDestroyIsSafe();
    void destroyFromAnotherThreadStopsDelivery();
    void destroyFromAnotherThreadRacingDelivery();
    void handlerExceptionIsReported();
    void windowFollowsItsObjectWithItsQueue();
    void windowGoesWithTheObjectItFollows();
    void writingPostReachesTheRecord_data();
    void writingPostReachesTheRecord();
    void writesToOneWindowNeverOverlap();
    void writeAndPostAreOneStepAgainstDestroy();
    void writeTravelsWithAMovedWindow();
};

void TestMessaging::deliveredOnTheWindowsThread()
{
    std::atomic<HWND> handle{0};
    std::atomic<bool> onOwner{false};
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        QEventLoop loop;
        const std::thread::id self = std::this_thread::get_id();
        const HWND h = AllocateHWnd([&](TMessage &) {
            onOwner = std::this_thread::get_id() == self;
            ++calls;
        });
        handle = h;
        while (!done)
            loop.processEvents(QEventLoop::AllEvents, 5);
        DeallocateHWnd(h);
    });
    while (handle == 0)
        std::this_thread::yield();

    QVERIFY(PostMessageA(handle, 7, 0, 0)); // from the main thread
    QCOMPARE(platform::testing::waitForValue([&] { return calls.load(); }, 1), 1);
    QVERIFY(onOwner);
    done = true;
    owner.join();
    QVERIFY(!PostMessageA(handle, 7, 0, 0));
}

void TestMessaging::postAfterDestroyFailsAndDeliversNothing()
{
    int calls = 0;
    const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; });
    DeallocateHWnd(handle);
    QVERIFY(!PostMessageA(handle, 1, 0, 0));
    QVERIFY(!postValue(handle, 1));
    QVERIFY(!PostMessageA(0, 1, 0, 0));
    QCOMPARE(PostedMessageCount(), 0);
    DeallocateHWnd(handle); // a second destroy is harmless

    // The handle stays invalid for good: no later window gets it.
    std::vector<HWND> later;
    for (int i = 0; i < 1000; ++i)
        later.push_back(AllocateHWnd([&](TMessage &) { ++calls; }));
    for (HWND h : later) {
        QVERIFY(h != handle && h != 0);
        DeallocateHWnd(h);
    }
    QVERIFY(!PostMessageA(handle, 1, 0, 0));
    QTest::qWait(10);
    QCOMPARE(calls, 0);
}

void TestMessaging::queuedMessagesDiscardedOnDestroy()
{
    Recorder other;
    int calls = 0;
    const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; });
    for (WPARAM i = 0; i < 3; ++i)
        QVERIFY(PostMessageA(handle, 1, i, 0));
    QVERIFY(PostMessageA(other.handle, 2, 0, 0));
    QCOMPARE(PostedMessageCount(), 4);

    DeallocateHWnd(handle);
    QCOMPARE(PostedMessageCount(), 1);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    QCOMPARE(other.received.size(), std::size_t(1)); // the other window's message survives
}

void TestMessaging::destroyFromInsideItsOwnMethod()
{
    int calls = 0;
    HWND handle = 0;
    handle = AllocateHWnd([&](TMessage &) {
        ++calls;
        DeallocateHWnd(handle);
        QVERIFY(!PostMessageA(handle, 1, 0, 0));
    });
    QVERIFY(PostMessageA(handle, 1, 0, 0));
    QVERIFY(PostMessageA(handle, 1, 0, 0));
    QVERIFY(deliverPosted());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(calls, 1);
    QCOMPARE(PostedMessageCount(), 0);
}

void TestMessaging::orderKeptAcrossWindowsOfOneThread()
{
    std::vector<std::pair<int, WPARAM>> log;
    const HWND a = AllocateHWnd([&](TMessage &m) { log.emplace_back(0, m.WParam); });
    const HWND b = AllocateHWnd([&](TMessage &m) { log.emplace_back(1, m.WParam); });
    for (WPARAM i = 0; i < 1000; ++i)
        QVERIFY(PostMessageA(i % 3 ? a : b, 5, i, LPARAM(i)));
    QVERIFY(deliverPosted());
    QCOMPARE(log.size(), std::size_t(1000));
    for (WPARAM i = 0; i < 1000; ++i)
        QCOMPARE(log[i], std::make_pair(i % 3 ? 0 : 1, i));
    DeallocateHWnd(a);
    DeallocateHWnd(b);
}

void TestMessaging::postsFromSeveralThreadsAtOnce()
{
    Recorder window;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000; // all fit in the queue while this thread is not delivering
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                failed += PostMessageA(window.handle, 9, WPARAM(t), LPARAM(i)) ? 0 : 1;
        });
    go = true;
    for (auto &poster : posters)
        poster.join();
    QCOMPARE(failed.load(), 0);
    QCOMPARE(PostedMessageCount(), kThreads * kEach);

    QVERIFY(deliverPosted());
    QCOMPARE(window.received.size(), std::size_t(kThreads * kEach));
    std::vector<LPARAM> next(kThreads, 0);
    for (const Received &r : window.received) {
        QCOMPARE(r.lParam, next[r.wParam]); // each poster's messages keep their order
        ++next[r.wParam];
    }
}

void TestMessaging::queueIsBoundedPerThread()
{
    Recorder first;
    Recorder second;
    for (int i = 0; i < kPostedQueueLimit; ++i)
        QVERIFY(PostMessageA(first.handle, 1, 0, i));
    QCOMPARE(PostedMessageCount(), kPostedQueueLimit);
    // The bound belongs to the thread: its other windows are full too, from any thread.
    QVERIFY(!PostMessageA(first.handle, 1, 0, -1));
    QVERIFY(!PostMessageA(second.handle, 1, 0, -1));
    bool fromOtherThread = true;
    std::thread([&] { fromOtherThread = PostMessageA(second.handle, 1, 0, -1); }).join();
    QVERIFY(!fromOtherThread);
    QCOMPARE(PostedMessageCount(), kPostedQueueLimit);

    // A window on another thread has a queue of its own.
    std::atomic<bool> otherThreadQueue = false;
    std::thread([&] {
        const HWND elsewhere = AllocateHWnd([](TMessage &) {});
        otherThreadQueue = PostMessageA(elsewhere, 1, 0, 0);
        DeallocateHWnd(elsewhere);
    }).join();
    QVERIFY(otherThreadQueue);

    QVERIFY(deliverPosted());
    QCOMPARE(first.received.size(), std::size_t(kPostedQueueLimit));
    QVERIFY(second.received.empty());
    QVERIFY(PostMessageA(second.handle, 1, 0, 0));
    QVERIFY(deliverPosted());
    QCOMPARE(second.received.size(), std::size_t(1));
}

void TestMessaging::postRacingWithDestroyIsSafe()
{
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> calls{0};
        const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; });
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop)
                PostMessageA(handle, 1, 0, 0);
        });
        for (int i = 0; i < round % 5; ++i)
            QCoreApplication::processEvents();
        DeallocateHWnd(handle);
        const int atDestroy = calls.load();
        stop = true;
        poster.join();
        QVERIFY(deliverPosted());
        QCOMPARE(calls.load(), atDestroy);
        QCOMPARE(PostedMessageCount(), 0);
    }
}

// Misuse, but reported and survived: DeallocateHWnd on another thread while the window's own
// thread is inside a delivery, with messages queued behind it. It returns without waiting for
// that delivery, which runs on; none of the queued messages starts its delivery after the
// return, and the window itself goes later, on its own thread. The delivery under way holds on
// until it has seen the return, so every delivery after it starts after the return, however
// the two threads are scheduled.
void TestMessaging::destroyFromAnotherThreadStopsDelivery()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("foreign thread")));
    constexpr int kQueued = 5;
    std::atomic<bool> returned{false};
    bool returnSeenInside = false;
    int calls = 0;
    std::thread destroyer;
    const auto joined = qScopeGuard([&] {
        if (destroyer.joinable())
            destroyer.join();
    });
    HWND handle = 0;
    handle = AllocateHWnd([&](TMessage &) {
        if (++calls > 1)
            return; // a delivery that started after the return
        destroyer = std::thread([&] {
            DeallocateHWnd(handle);
            returned = true;
        });
        const QDeadlineTimer bound(kWaitMs);
        while (!returned && !bound.hasExpired())
            std::this_thread::yield();
        returnSeenInside = returned;
    });
    for (int i = 0; i < kQueued; ++i)
        QVERIFY(PostMessageA(handle, 1, WPARAM(i), 0));
    QVERIFY(deliverPosted());
    QVERIFY(destroyer.joinable());
    destroyer.join();
    QVERIFY2(returnSeenInside, "DeallocateHWnd waited for the delivery under way");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(calls, 1);
    QCOMPARE(PostedMessageCount(), 0);
}

// The same misuse at an unplanned moment, while this thread posts and delivers as fast as it
// can: posts and deliveries race with the destruction, which the sanitizer builds check.
// A delivery this thread starts once it has seen DeallocateHWnd return is certainly late; one
// under way when the other thread set the flag may have started before the return, and counts
// for nothing either way.
void TestMessaging::destroyFromAnotherThreadRacingDelivery()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("foreign thread")));
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; });
    std::thread destroyer([&] {
        while (calls < 100)
            std::this_thread::yield();
        DeallocateHWnd(handle);
        destroyed = true;
    });
    while (!destroyed) {
        PostMessageA(handle, 1, 0, 0);
        QCoreApplication::processEvents();
    }
    const int seen = calls.load();
    destroyer.join();
    QVERIFY(!PostMessageA(handle, 1, 0, 0));
    QVERIFY(deliverPosted());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(calls.load(), seen);
    QCOMPARE(PostedMessageCount(), 0);
}

void TestMessaging::handlerExceptionIsReported()
{
    QStringList reports;
    const ScopedExceptionReporter scope(
        [&](const std::exception &e, QObject *) { reports << e.what(); });
    const HWND handle = AllocateHWnd([](TMessage &) { throw std::runtime_error("escaped"); });
    QVERIFY(PostMessageA(handle, 1, 0, 0));
    QVERIFY(PostMessageA(handle, 1, 0, 0));
    QVERIFY(deliverPosted());
    DeallocateHWnd(handle);
    QCOMPARE(reports, (QStringList{"escaped", "escaped"}));
}

// Messages queued before the object moves are delivered by the new thread, in order and once;
// the window's later posts count against the new thread's queue.
void TestMessaging::windowFollowsItsObjectWithItsQueue()
{
    platform::testing::Worker worker;
    QObject followed;
    std::vector<std::pair<QThread *, WPARAM>> log;
    std::atomic<int> calls{0};
    const HWND handle = AllocateHWnd(
        [&](TMessage &m) {
            log.emplace_back(QThread::currentThread(), m.WParam);
            ++calls;
        },
        &followed);
    for (WPARAM i = 0; i < 3; ++i)
        QVERIFY(PostMessageA(handle, 1, i, 0));
    followed.moveToThread(worker.thread());
    QVERIFY(platform::testing::waitFor([&] { return calls >= 3; }));
    QVERIFY(PostMessageA(handle, 1, 3, 0));
    QVERIFY(platform::testing::waitFor([&] { return calls >= 4; }));
    QCOMPARE(PostedMessageCount(), 0);
    QCOMPARE(PostedMessageCount(handle), 0);

    worker.run([&] { DeallocateHWnd(handle); });
    worker.stop();
    QCOMPARE(log.size(), std::size_t(4));
    for (WPARAM i = 0; i < 4; ++i)
        QCOMPARE(log[i], std::make_pair(worker.thread(), i));
}

// An object destroyed without releasing its window takes the window along: the handle is dead.
void TestMessaging::windowGoesWithTheObjectItFollows()
{
    int calls = 0;
    auto *followed = new QObject;
    const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; }, followed);
    QVERIFY(PostMessageA(handle, 1, 0, 0));
    delete followed;
    QVERIFY(!PostMessageA(handle, 1, 0, 0));
    QCOMPARE(PostedMessageCount(handle), -1);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    DeallocateHWnd(handle); // a dead handle is ignored
}

// PostMessageWriting hands the writer the record its window was made with, and the message's
// delivery sees the write; on a dead window nothing is written; on a full queue the write
// stays although the message is refused, as the next message will find it.
void TestMessaging::writingPostReachesTheRecord_data()
{
    QTest::addColumn<bool>("withRecord");
    QTest::addColumn<bool>("destroyed");
    QTest::addColumn<bool>("queueFull");
    QTest::addColumn<bool>("posted");
    QTest::addColumn<int>("writes");
    QTest::newRow("live window") << true << false << false << true << 1;
    QTest::newRow("destroyed window") << true << true << false << false << 0;
    QTest::newRow("full queue") << true << false << true << false << 1;
    QTest::newRow("no record") << false << false << false << true << 0;
}

void TestMessaging::writingPostReachesTheRecord()
{
    QFETCH(bool, withRecord);
    QFETCH(bool, destroyed);
    QFETCH(bool, queueFull);
    QFETCH(bool, posted);
    QFETCH(int, writes);
    Written record;
    std::vector<std::pair<WPARAM, int>> seen; // the message's value, the record's at delivery
    HWND handle = AllocateHWnd(
        [&](TMessage &m) {
            if (m.Msg == 1)
                seen.emplace_back(m.WParam, record.last);
        },
        nullptr, withRecord ? &record : nullptr);
    const auto destroy = qScopeGuard([&] { DeallocateHWnd(handle); });
    if (destroyed)
        DeallocateHWnd(handle);
    Recorder filler;
    if (queueFull)
        while (PostMessageA(filler.handle, 2, 0, 0)) {
        }

    // The writer notes which record it was given, and writes the value there if any.
    struct Post {
        int value;
        void *given;
    };
    Post post{7, &post};
    const bool result = PostMessageWriting(
        handle, 1, WPARAM(post.value), 0,
        [](void *r, const void *data) {
            auto *p = static_cast<Post *>(const_cast<void *>(data));
            p->given = r;
            if (r)
                writeValue(r, &p->value);
        },
        &post);
    QCOMPARE(post.given, destroyed ? static_cast<void *>(&post)
                                   : withRecord ? static_cast<void *>(&record) : nullptr);
    QCOMPARE(result, posted);
    QCOMPARE(record.writes, writes);
    QVERIFY(deliverPosted());
    const std::vector<std::pair<WPARAM, int>> expected{{WPARAM(7), withRecord ? 7 : 0}};
    if (posted)
        QCOMPARE(seen, expected);
    else
        QVERIFY(seen.empty());
}

// Writes from several threads to one window's record run one at a time, each once.
void TestMessaging::writesToOneWindowNeverOverlap()
{
    constexpr int kThreads = 4;
    constexpr int kEach = 2000; // all fit in the queue while this thread is not delivering
    Written record;
    const HWND handle = AllocateHWnd([](TMessage &) {}, nullptr, &record);
    const auto destroy = qScopeGuard([&] { DeallocateHWnd(handle); });
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                failed += postValue(handle, i) ? 0 : 1;
        });
    go = true;
    for (auto &poster : posters)
        poster.join();
    QCOMPARE(failed.load(), 0);
    QCOMPARE(record.overlaps.load(), 0);
    QCOMPARE(record.writes, kThreads * kEach);
    QVERIFY(deliverPosted());
}

// A write under way holds the window: DeallocateHWnd, called meanwhile on the window's own
// thread, returns only after the write and its post, and then discards the message. The write
// waits a while for a return it must not see; a scheduler that starts the destroy late makes the
// check weaker, never wrong.
void TestMessaging::writeAndPostAreOneStepAgainstDestroy()
{
    struct Record {
        std::atomic<bool> writing{false};
        std::atomic<bool> returned{false};
        bool returnSeenInside = true;
    } record;
    int calls = 0;
    const HWND handle = AllocateHWnd([&](TMessage &) { ++calls; }, nullptr, &record);
    bool posted = false;
    std::thread poster([&] {
        posted = PostMessageWriting(
            handle, 1, 0, 0,
            [](void *r, const void *) {
                auto *rec = static_cast<Record *>(r);
                rec->writing = true;
                const QDeadlineTimer bound(50);
                while (!rec->returned && !bound.hasExpired())
                    std::this_thread::yield();
                rec->returnSeenInside = rec->returned;
            },
            nullptr);
    });
    const QDeadlineTimer bound(kWaitMs);
    while (!record.writing && !bound.hasExpired())
        std::this_thread::yield();
    QVERIFY(record.writing);
    DeallocateHWnd(handle);
    record.returned = true;
    poster.join();
    QVERIFY2(!record.returnSeenInside, "DeallocateHWnd returned while a write to its record ran");
    QVERIFY(posted);
    QVERIFY(!postValue(handle, 1));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    QCOMPARE(PostedMessageCount(), 0);
}

// A window that moved with its object is written and delivered on the new thread: a message
// queued before the move and one posted after from a third thread each find their write.
void TestMessaging::writeTravelsWithAMovedWindow()
{
    platform::testing::Worker worker;
    QObject followed;
    Written record;
    std::vector<std::tuple<QThread *, WPARAM, int>> log; // the worker's, read once it is done
    std::atomic<int> calls{0};
    const HWND handle = AllocateHWnd(
        [&](TMessage &m) {
            log.emplace_back(QThread::currentThread(), m.WParam, record.last);
            ++calls;
        },
        &followed, &record);
    QVERIFY(postValue(handle, 1));
    followed.moveToThread(worker.thread());
    QVERIFY(platform::testing::waitFor([&] { return calls >= 1; }));
    bool posted = false;
    std::thread([&] { posted = postValue(handle, 2); }).join();
    QVERIFY(posted);
    QVERIFY(platform::testing::waitFor([&] { return calls >= 2; }));

    worker.run([&] { DeallocateHWnd(handle); });
    worker.stop();
    QCOMPARE(record.writes, 2);
    QCOMPARE(record.overlaps.load(), 0);
    using Entry = std::tuple<QThread *, WPARAM, int>;
    QCOMPARE(log, (std::vector<Entry>{{worker.thread(), 1, 1}, {worker.thread(), 2, 2}}));
}

QTEST_GUILESS_MAIN(TestMessaging)
#include "tst_messaging.moc"
