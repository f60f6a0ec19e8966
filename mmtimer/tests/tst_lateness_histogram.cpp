// The lateness histogram: its percentiles against an exact record of the same values, within the
// resolution it states, over spreads of values that cross its buckets' changes of width.
#include <mmtimer/LatenessHistogram_p.h>

#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using mmtimer::detail::LatenessHistogram;
using std::chrono::nanoseconds;

class TestLatenessHistogram : public QObject {
    Q_OBJECT

private slots:
    void percentilesWithinTheResolution_data();
    void percentilesWithinTheResolution();
    void emptyAndReset();
    void beyondTheLastBucket();
};

void TestLatenessHistogram::percentilesWithinTheResolution_data()
{
    QTest::addColumn<qint64>("lowNs");
    QTest::addColumn<qint64>("highNs");
    QTest::newRow("below 64 us, 1 us buckets") << qint64(0) << qint64(63'999);
    QTest::newRow("across 64 us, where buckets widen") << qint64(40'000) << qint64(200'000);
    QTest::newRow("tens of milliseconds") << qint64(1'000'000) << qint64(50'000'000);
    QTest::newRow("a stall of minutes") << qint64(1'000'000) << qint64(600'000'000'000);
    QTest::newRow("early and late") << qint64(-20'000) << qint64(20'000);
}

void TestLatenessHistogram::percentilesWithinTheResolution()
{
    QFETCH(qint64, lowNs);
    QFETCH(qint64, highNs);
    // Spread in log scale over the range, so every width of bucket in it holds values.
    std::mt19937_64 random(42);
    std::vector<std::int64_t> values;
    LatenessHistogram histogram;
    for (int i = 0; i < 5000; ++i) {
        const double share = std::uniform_real_distribution<double>(0, 1)(random);
        const double span = double(highNs - lowNs);
        const auto value = lowNs + std::int64_t(span * share * share * share);
        values.push_back(value);
        histogram.add(nanoseconds(value));
    }
    std::sort(values.begin(), values.end());
    QCOMPARE(histogram.count(), quint64(values.size()));
    QCOMPARE(histogram.max(), nanoseconds(values.back()));
    for (const double p : {0.01, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const auto rank = std::size_t(std::ceil(p * double(values.size())));
        // Negative values count as 0 in the percentiles.
        const nanoseconds exact(std::max<std::int64_t>(values[rank - 1], 0));
        const nanoseconds read = histogram.percentile(p);
        QVERIFY2(std::chrono::abs(read - exact) <= LatenessHistogram::resolutionAt(exact),
                 qPrintable(QStringLiteral("p%1: %2 ns read, %3 ns exact")
                                .arg(p * 100)
                                .arg(read.count())
                                .arg(exact.count())));
        // The resolution promised: 0.5 us, or 1/64 of the value.
        QVERIFY(LatenessHistogram::resolutionAt(exact) <= std::max(nanoseconds(500), exact / 64));
    }
}

void TestLatenessHistogram::emptyAndReset()
{
    LatenessHistogram histogram;
    QCOMPARE(histogram.percentile(0.5), nanoseconds(0));
    QCOMPARE(histogram.max(), nanoseconds(0));
    histogram.add(nanoseconds(-5'000)); // the only value, early: the max stays exact
    QCOMPARE(histogram.max(), nanoseconds(-5'000));
    QCOMPARE(histogram.percentile(0.5), nanoseconds(-5'000));
    histogram.add(nanoseconds(7'300));
    QCOMPARE(histogram.max(), nanoseconds(7'300));
    histogram.reset();
    QCOMPARE(histogram.count(), quint64(0));
    QCOMPARE(histogram.percentile(0.99), nanoseconds(0));
}

// Past about 71 minutes every value shares the last bucket, which reads as the largest value:
// a stall of a day reads as a day, not as the bucket's 71 minutes.
void TestLatenessHistogram::beyondTheLastBucket()
{
    LatenessHistogram histogram;
    const nanoseconds day = std::chrono::hours(24);
    histogram.add(std::chrono::microseconds(10));
    histogram.add(day);
    QCOMPARE(histogram.max(), day);
    QCOMPARE(histogram.percentile(1.0), day);
    QCOMPARE(histogram.percentile(0.5), nanoseconds(10'500)); // the middle of its 1 us bucket
}

QTEST_GUILESS_MAIN(TestLatenessHistogram)
#include "tst_lateness_histogram.moc"
