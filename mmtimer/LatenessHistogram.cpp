#include <mmtimer/LatenessHistogram_p.h>

#include <algorithm>
#include <cmath>

namespace mmtimer::detail {

std::chrono::nanoseconds LatenessHistogram::percentile(double p) const
{
    if (m_count == 0)
        return nanoseconds::zero();
    // The rank of the value asked for, 1-based: the nearest rank.
    const double wanted = std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(m_count));
    const std::uint64_t rank =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, m_count);
    std::uint64_t seen = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        seen += m_buckets[static_cast<std::size_t>(bucket)];
        if (seen >= rank) {
            // The last bucket has no upper end: the largest value stands for it.
            if (bucket == kBuckets - 1)
                return nanoseconds(m_max);
            const std::int64_t middle =
                static_cast<std::int64_t>(lowerOf(bucket) * 1000 + widthOf(bucket) * 1000 / 2);
            return nanoseconds(std::min(middle, m_max));
        }
    }
    return nanoseconds(m_max);
}

} // namespace mmtimer::detail
