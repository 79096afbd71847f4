#pragma once
// 128-bit signed integers for the clock arithmetic (nanoseconds times 32768 Hz
// overflows 64 bits after 3.3 days). GCC has __int128 on 64-bit targets only;
// 32-bit ARM (Raspberry Pi OS armhf) gets PortableInt128, the same operations
// on two 64-bit halves in two's complement, truncating division as in C.
#include <cstdint>

namespace pcf8563sim {

class PortableInt128 {
public:
    constexpr PortableInt128() = default;
    constexpr PortableInt128(std::int64_t v)  // NOLINT: converts as the built-in type does
        : hi_(v < 0 ? ~std::uint64_t{0} : 0), lo_(static_cast<std::uint64_t>(v)) {}

    constexpr explicit operator std::int64_t() const { return static_cast<std::int64_t>(lo_); }
    constexpr std::uint64_t high_half() const { return hi_; }
    constexpr std::uint64_t low_half() const { return lo_; }

    friend constexpr PortableInt128 operator+(PortableInt128 a, PortableInt128 b) {
        const std::uint64_t lo = a.lo_ + b.lo_;
        return {a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo};
    }
    friend constexpr PortableInt128 operator-(PortableInt128 a) { return PortableInt128{~a.hi_, ~a.lo_} + 1; }
    friend constexpr PortableInt128 operator-(PortableInt128 a, PortableInt128 b) { return a + -b; }
    friend constexpr PortableInt128 operator*(PortableInt128 a, PortableInt128 b) {
        PortableInt128 p = mul64(a.lo_, b.lo_);
        p.hi_ += a.hi_ * b.lo_ + a.lo_ * b.hi_;
        return p;
    }
    friend constexpr PortableInt128 operator/(PortableInt128 a, PortableInt128 b) {
        PortableInt128 remainder;
        return divide(a, b, remainder);
    }
    friend constexpr PortableInt128 operator%(PortableInt128 a, PortableInt128 b) {
        PortableInt128 remainder;
        divide(a, b, remainder);
        return remainder;
    }

    friend constexpr bool operator==(PortableInt128 a, PortableInt128 b) { return a.hi_ == b.hi_ && a.lo_ == b.lo_; }
    friend constexpr bool operator<(PortableInt128 a, PortableInt128 b) {
        const auto ah = static_cast<std::int64_t>(a.hi_), bh = static_cast<std::int64_t>(b.hi_);
        return ah != bh ? ah < bh : a.lo_ < b.lo_;
    }
    friend constexpr bool operator>(PortableInt128 a, PortableInt128 b) { return b < a; }
    friend constexpr bool operator<=(PortableInt128 a, PortableInt128 b) { return !(b < a); }
    friend constexpr bool operator>=(PortableInt128 a, PortableInt128 b) { return !(a < b); }

private:
    constexpr PortableInt128(std::uint64_t hi, std::uint64_t lo) : hi_(hi), lo_(lo) {}

    constexpr bool negative() const { return static_cast<std::int64_t>(hi_) < 0; }

    static constexpr PortableInt128 mul64(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
    }

    // Shift-and-subtract on the magnitudes; the quotient's sign from both
    // operands, the remainder's from the dividend (as C's / and %).
    static constexpr PortableInt128 divide(PortableInt128 a, PortableInt128 b, PortableInt128& remainder) {
        const bool neg_a = a.negative(), neg_b = b.negative();
        const PortableInt128 n = neg_a ? -a : a, d = neg_b ? -b : b;
        PortableInt128 q, r;
        for (int bit = 127; bit >= 0; --bit) {
            r = PortableInt128{(r.hi_ << 1) | (r.lo_ >> 63), r.lo_ << 1};
            const std::uint64_t word = bit >= 64 ? n.hi_ : n.lo_;
            r.lo_ |= (word >> (bit % 64)) & 1;
            if (!unsigned_less(r, d)) {
                r = r - d;
                if (bit >= 64)
                    q.hi_ |= std::uint64_t{1} << (bit - 64);
                else
                    q.lo_ |= std::uint64_t{1} << bit;
            }
        }
        remainder = neg_a ? -r : r;
        return neg_a != neg_b ? -q : q;
    }
    static constexpr bool unsigned_less(PortableInt128 a, PortableInt128 b) {
        return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_;
    }

    std::uint64_t hi_ = 0;
    std::uint64_t lo_ = 0;
};

#ifdef __SIZEOF_INT128__
using Int128 = __int128;
#else
using Int128 = PortableInt128;
#endif

}  // namespace pcf8563sim
