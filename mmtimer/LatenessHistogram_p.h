// LatenessHistogram: how late a timer's calls started, in a fixed array, so that recording a call
// costs a few instructions and never allocates. Internal.
//
// Buckets are 1 us wide below 64 us; above, each doubling of the value is cut into 32 buckets,
// so a bucket is at most 1/32 of the values it holds wide. A percentile reads as the middle of
// its bucket, within half a bucket of the true value: 0.5 us below 64 us, about 1.6% above (the
// resolution, resolutionAt()). Values from about 71 minutes on share the last bucket, which
// reads as the largest value. Negative values (a call before its due time) count in the first.
// The largest value is kept exactly.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>

namespace mmtimer::detail {

class LatenessHistogram {
public:
    using nanoseconds = std::chrono::nanoseconds;

    static constexpr int kLinear = 64;    // 1 us buckets below this many us
    static constexpr int kPerOctave = 32; // buckets per doubling above
    static constexpr int kOctaves = 26;   // 64 us * 2^26: about 71.6 minutes
    static constexpr int kBuckets = kPerOctave * kOctaves + kLinear;

    // The bucket a value in whole microseconds falls in.
    static constexpr int bucketOf(std::uint64_t us)
    {
        const int width = static_cast<int>(std::bit_width(us));
        const int octave = width > 6 ? width - 6 : 0; // 64 = 2^6
        if (octave > kOctaves)
            return kBuckets - 1;
        return kPerOctave * octave + static_cast<int>(us >> octave);
    }
    // The smallest value, in microseconds, of a bucket, and its width.
    static constexpr std::uint64_t lowerOf(int bucket)
    {
        if (bucket < kLinear)
            return static_cast<std::uint64_t>(bucket);
        const int octave = bucket / kPerOctave - 1;
        return static_cast<std::uint64_t>(bucket - kPerOctave * octave) << octave;
    }
    static constexpr std::uint64_t widthOf(int bucket)
    {
        return bucket < kLinear ? 1 : std::uint64_t{1} << (bucket / kPerOctave - 1);
    }

    // Half the width of the bucket value falls in: how far a percentile read back may be from it.
    static constexpr nanoseconds resolutionAt(nanoseconds value)
    {
        const auto us = value.count() <= 0 ? 0 : static_cast<std::uint64_t>(value.count() / 1000);
        return nanoseconds(static_cast<std::int64_t>(widthOf(bucketOf(us)) * 1000 / 2));
    }

    void add(nanoseconds lateness)
    {
        const std::int64_t ns = lateness.count();
        if (m_count == 0 || ns > m_max)
            m_max = ns;
        ++m_count;
        const std::uint64_t us = ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000;
        ++m_buckets[static_cast<std::size_t>(bucketOf(us))];
    }
    void reset() { *this = LatenessHistogram(); }

    std::uint64_t count() const { return m_count; }
    // The largest value added, exact; 0 when none.
    nanoseconds max() const { return nanoseconds(m_max); }
    // The smallest value v such that at least a share p (0 < p <= 1) of the values are at most v,
    // read as the middle of its bucket and never above max(); 0 when none.
    nanoseconds percentile(double p) const;

private:
    std::array<std::uint64_t, kBuckets> m_buckets{};
    std::uint64_t m_count = 0;
    std::int64_t m_max = 0;
};

// Each bucket starts where the one before it ends, and is at most 1/32 of its values wide.
static_assert(LatenessHistogram::bucketOf(0) == 0);
static_assert(LatenessHistogram::bucketOf(63) == 63);
static_assert(LatenessHistogram::bucketOf(64) == 64 && LatenessHistogram::widthOf(64) == 2);
static_assert(LatenessHistogram::bucketOf(65) == 64 && LatenessHistogram::bucketOf(66) == 65);
static_assert(LatenessHistogram::bucketOf(127) == 95 && LatenessHistogram::bucketOf(128) == 96);
static_assert(LatenessHistogram::lowerOf(96) == 128 && LatenessHistogram::widthOf(96) == 4);
static_assert(LatenessHistogram::lowerOf(LatenessHistogram::kBuckets - 1) +
                  LatenessHistogram::widthOf(LatenessHistogram::kBuckets - 1) ==
              std::uint64_t{64} << LatenessHistogram::kOctaves);
static_assert(LatenessHistogram::bucketOf(std::numeric_limits<std::uint64_t>::max()) ==
              LatenessHistogram::kBuckets - 1);
static_assert(LatenessHistogram::resolutionAt(std::chrono::microseconds(10)) ==
              std::chrono::nanoseconds(500));
static_assert(LatenessHistogram::resolutionAt(std::chrono::milliseconds(1)) ==
              std::chrono::microseconds(8)); // 1000 us: buckets 16 us wide

} // namespace mmtimer::detail
