// The 128-bit type 32-bit ARM builds of the chip model use, against the
// compiler's __int128 on the PC: the operations the clock arithmetic makes,
// on values around the 64-bit limits and beyond them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "wide_int.hpp"

namespace {

using pcf8563sim::PortableInt128;
using Native = __int128;
using Bits = unsigned __int128;

// Sums, differences and products that leave 128 bits wrap as the bits do.
Native wrapped(Bits b) { return static_cast<Native>(b); }

::testing::AssertionResult same(PortableInt128 p, Native n) {
    const auto hi = static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) >> 64);
    const auto lo = static_cast<std::uint64_t>(n);
    if (p.high_half() == hi && p.low_half() == lo) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "portable " << p.high_half() << ':' << p.low_half()
                                         << ", native " << hi << ':' << lo;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const std::vector<std::int64_t> kValues = {0,
                                           1,
                                           -1,
                                           2,
                                           -7,
                                           32768,
                                           1'000'000'000,
                                           -1'000'000'000,
                                           999'999'999,
                                           4'294'967'296,
                                           -4'294'967'297,
                                           kMax,
                                           kMin,
                                           kMax - 1,
                                           kMin + 1,
                                           9'223'372'036'854'775LL,
                                           -86'400'000'000'000LL};

// Operands: the values themselves and products that need more than 64 bits.
std::vector<std::pair<PortableInt128, Native>> operands() {
    std::vector<std::pair<PortableInt128, Native>> out;
    for (auto a : kValues) {
        out.emplace_back(PortableInt128(a), Native(a));
        out.emplace_back(PortableInt128(a) * 32768, Native(a) * 32768);
        out.emplace_back(PortableInt128(a) * 1'000'000'000, Native(a) * 1'000'000'000);
    }
    return out;
}

TEST(Pcf8563ModelWideInt, ArithmeticAndOrderAsTheNativeType) {
    const auto values = operands();
    for (const auto& [pa, na] : values) {
        EXPECT_TRUE(same(-pa, wrapped(-Bits(na))));
        for (const auto& [pb, nb] : values) {
            SCOPED_TRACE(::testing::Message()
                         << static_cast<std::int64_t>(na) << " op " << static_cast<std::int64_t>(nb));
            EXPECT_TRUE(same(pa + pb, wrapped(Bits(na) + Bits(nb))));
            EXPECT_TRUE(same(pa - pb, wrapped(Bits(na) - Bits(nb))));
            EXPECT_TRUE(same(pa * pb, wrapped(Bits(na) * Bits(nb))));
            EXPECT_EQ(pa < pb, na < nb);
            EXPECT_EQ(pa == pb, na == nb);
            EXPECT_EQ(pa >= pb, na >= nb);
            if (nb != 0) {
                EXPECT_TRUE(same(pa / pb, na / nb));
                EXPECT_TRUE(same(pa % pb, na % nb));
            }
        }
    }
}

TEST(Pcf8563ModelWideInt, NarrowingKeepsTheLow64Bits) {
    for (auto a : kValues) EXPECT_EQ(static_cast<std::int64_t>(PortableInt128(a)), a);
    EXPECT_EQ(static_cast<std::int64_t>(PortableInt128(kMax) * 4 + 3), static_cast<std::int64_t>(Native(kMax) * 4 + 3));
}

}  // namespace
