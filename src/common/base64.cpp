// Standard base64 with lookup tables: two 12-bit tables to write, four shifted tables to read.
#include "common/base64.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Selects the vector code at build time. With neither macro defined, both test as 0 in the #if
// lines below and the table loops do all the work.
#define SW_B64_SSSE3 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define SW_B64_NEON 1
#endif

namespace sw::b64 {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Bit 24 lies above the 24 data bits of a group, so it survives OR-ing several lookups together:
// one test afterwards covers every character involved.
constexpr uint32_t kBad = 0x01000000;

// Filled once by the constructor and only read afterwards.
struct Tables {
    uint16_t pair[4096];  // 12 bits -> two characters, in memory order
    uint32_t dec[4][256]; // character at position i of a quad -> its bits in the 3 bytes (memory order), or kBad
    Tables() {
        for (int i = 0; i < 4096; ++i) {
            // For "Man" (0x4D616E) the upper 12 bits are 0x4D6 = 1238: 1238 >> 6 is 19 ('T') and
            // 1238 & 63 is 22 ('W').
            unsigned char two[2] = {(unsigned char)kAlphabet[i >> 6], (unsigned char)kAlphabet[i & 63]};
            std::memcpy(&pair[i], two, 2);
        }
        // Everything starts as bad and only the alphabet is then filled in. '=' therefore stays
        // bad in all four tables, which is how padding is refused outside the final quad.
        for (int p = 0; p < 4; ++p)
            for (int c = 0; c < 256; ++c) dec[p][c] = kBad;
        for (uint32_t v = 0; v < 64; ++v) {
            unsigned char c = (unsigned char)kAlphabet[v];
            // The 24-bit group b0 b1 b2 is laid out little-endian in a uint32 as bytes 0..2.
            uint32_t g0 = v << 18, g1 = v << 12, g2 = v << 6, g3 = v;
            // Swaps the first and third byte of the group, so that a little-endian store puts b0
            // first. 'T' in position 0 gives 0x4C and 'W' in position 1 gives 0x6001; their OR has
            // 0x4D, 'M', in its low byte.
            auto lay = [](uint32_t g) {
                return ((g >> 16) & 0xff) | (((g >> 8) & 0xff) << 8) | ((g & 0xff) << 16);
            };
            dec[0][c] = lay(g0);
            dec[1][c] = lay(g1);
            dec[2][c] = lay(g2);
            dec[3][c] = lay(g3);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

inline uint32_t load_quad(const Tables& t, const unsigned char* s) {
    return t.dec[0][s[0]] | t.dec[1][s[1]] | t.dec[2][s[2]] | t.dec[3][s[3]];
}


#if SW_B64_SSSE3
// 12 bytes -> 16 characters per step (the load reads 16), after W. Mula's method.
__attribute__((target("ssse3"))) size_t encode_simd(const uint8_t* in, size_t n, char* out) {
    // Arguments run from the highest byte down: each group b0 b1 b2 becomes b1 b0 b2 b1, that is,
    // the 16-bit words b0:b1 and b1:b2, each holding two whole 6-bit fields.
    const __m128i shuf = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    const __m128i shift_lut = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                            '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    // Only 12 of the 16 bytes loaded are used, so the loop stops while at least 4 input bytes
    // remain; encode() finishes those.
    for (; i + 16 <= n; i += 12, out += 16) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), shuf);
        __m128i t0 = _mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00));
        // The multiplications stand in for per-word shifts: here right by 10 and by 6 (indices 0
        // and 2), below left by 4 and by 8 (indices 1 and 3), leaving one index in each byte.
        __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
        __m128i t2 = _mm_and_si128(v, _mm_set1_epi32(0x003f03f0));
        __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
        __m128i idx = _mm_or_si128(t1, t3);
        // Reduces an index to a slot of shift_lut: 0..51 give 0, 52..61 give 1..10, 62 gives 11
        // and 63 gives 12. Indices below 26 are then moved to slot 13, so 19 picks 'A' and becomes
        // 'T'.
        __m128i r = _mm_subs_epu8(idx, _mm_set1_epi8(51));
        __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
        r = _mm_or_si128(r, _mm_and_si128(less, _mm_set1_epi8(13)));
        r = _mm_add_epi8(_mm_shuffle_epi8(shift_lut, r), idx);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
    }
    return i;
}

// 16 characters -> 12 bytes per step (the store writes 16), with validation; returns the
// characters consumed, or SIZE_MAX on a character outside the alphabet.
__attribute__((target("ssse3"))) size_t decode_simd(const char* in, size_t n, uint8_t* out, size_t out_room) {
    // A character is valid when its entries by low and by high nibble share no bit. 'A' (0x41)
    // gives 0x11 & 0x04 = 0; '=' (0x3D) gives 0x1B & 0x02, which is not 0, and is refused.
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10);
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0, o = 0;
    // Each store writes 12 bytes of data and 4 zeros, so the output needs room for 16 even though
    // o advances by 12.
    for (; i + 16 <= n && o + 16 <= out_room; i += 16, o += 12) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i hi_n = _mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi8(0x0f));
        __m128i lo_n = _mm_and_si128(v, _mm_set1_epi8(0x0f));
        __m128i lo = _mm_shuffle_epi8(lut_lo, lo_n);
        __m128i hi = _mm_shuffle_epi8(lut_hi, hi_n);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xffff) return SIZE_MAX;
        __m128i eq_2f = _mm_cmpeq_epi8(v, mask_2f);
        // The high nibble picks the offset from character to value. '/' shares its nibble with
        // '+', so the comparison's -1 moves it to slot 1: 47 + 16 = 63, while '+' gives 43 + 19 =
        // 62.
        __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_n));
        __m128i vals = _mm_add_epi8(v, roll);
        // Joins values in pairs, then pairs into 24 bits: for "TWFu", 19 * 64 + 22 = 1238 and 5 *
        // 64 + 46 = 366, then 1238 * 4096 + 366 = 0x4D616E. The pack shuffle puts the high byte
        // first.
        __m128i ab = _mm_maddubs_epi16(vals, _mm_set1_epi32(0x01400140));
        __m128i abc = _mm_madd_epi16(ab, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_shuffle_epi8(abc, pack));
    }
    return i;
}
#elif SW_B64_NEON
// 48 bytes -> 64 characters per step.
size_t encode_simd(const uint8_t* in, size_t n, char* out) {
    const uint8x16x4_t tbl = vld1q_u8_x4(reinterpret_cast<const uint8_t*>(kAlphabet));
    const uint8x16_t m3 = vdupq_n_u8(3), mf = vdupq_n_u8(0x0f), m3f = vdupq_n_u8(0x3f);
    size_t i = 0;
    for (; i + 48 <= n; i += 48, out += 64) {
        // Deinterleaves the input, so each register holds the same byte position of 16 groups;
        // vst4q_u8 interleaves the four characters again.
        uint8x16x3_t v = vld3q_u8(in + i);
        uint8x16x4_t idx, r;
        idx.val[0] = vshrq_n_u8(v.val[0], 2);
        idx.val[1] = vorrq_u8(vshlq_n_u8(vandq_u8(v.val[0], m3), 4), vshrq_n_u8(v.val[1], 4));
        idx.val[2] = vorrq_u8(vshlq_n_u8(vandq_u8(v.val[1], mf), 2), vshrq_n_u8(v.val[2], 6));
        idx.val[3] = vandq_u8(v.val[2], m3f);
        for (int k = 0; k < 4; ++k) r.val[k] = vqtbl4q_u8(tbl, idx.val[k]);
        vst4q_u8(reinterpret_cast<uint8_t*>(out), r);
    }
    return i;
}

// 64 characters -> 48 bytes per step, with validation.
size_t decode_simd(const char* in, size_t n, uint8_t* out, size_t out_room) {
    static const uint8_t* lut = [] {
        static uint8_t t[128];
        std::memset(t, 0xff, sizeof t);
        for (int v = 0; v < 64; ++v) t[(unsigned char)kAlphabet[v]] = uint8_t(v);
        return t;
    }();
    const uint8x16x4_t t0 = vld1q_u8_x4(lut), t1 = vld1q_u8_x4(lut + 64);
    const uint8x16_t k64 = vdupq_n_u8(64);
    size_t i = 0, o = 0;
    for (; i + 64 <= n && o + 48 <= out_room; i += 64, o += 48) {
        uint8x16x4_t c = vld4q_u8(reinterpret_cast<const uint8_t*>(in + i));
        uint8x16_t d[4];
        uint8x16_t bad = vdupq_n_u8(0);
        for (int k = 0; k < 4; ++k) {
            // A table lookup gives 0 for an index of 64 or more, so just one half answers for an
            // ASCII character. From 0x80 up both give 0, which would pass for 'A'; the next line
            // carries the top bit into `bad` to catch that.
            d[k] = vorrq_u8(vqtbl4q_u8(t0, c.val[k]), vqtbl4q_u8(t1, vsubq_u8(c.val[k], k64)));
            bad = vorrq_u8(bad, vorrq_u8(d[k], vandq_u8(c.val[k], vdupq_n_u8(0x80))));
        }
        // Valid values are at most 63, whereas an unknown character leaves 0xff and a non-ASCII
        // one at least 0x80.
        if (vmaxvq_u8(bad) >= 0x40) return SIZE_MAX;
        uint8x16x3_t r;
        r.val[0] = vorrq_u8(vshlq_n_u8(d[0], 2), vshrq_n_u8(d[1], 4));
        r.val[1] = vorrq_u8(vshlq_n_u8(d[1], 4), vshrq_n_u8(d[2], 2));
        r.val[2] = vorrq_u8(vshlq_n_u8(d[2], 6), d[3]);
        vst3q_u8(out + o, r);
    }
    return i;
}
#endif

#if SW_B64_SSSE3
// CPUID itself: __builtin_cpu_supports depends on the compiler runtime having filled in its
// CPU model, which zig's static runtime does not do inside a shared object (it reports no
// SSSE3 on any machine).
bool have_simd() {
    static const bool ok = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
    }();
    return ok;
}
#elif SW_B64_NEON
// Advanced SIMD is part of the AArch64 baseline, so there is nothing to probe.
bool have_simd() { return true; }
#endif

}  // namespace

void encode(const uint8_t* in, size_t n, char* out) {
    const Tables& t = tables();
    size_t i = 0;
    char* o = out;
#if SW_B64_SSSE3 || SW_B64_NEON
    if (have_simd()) {
        i = encode_simd(in, n, out);
        // The vector step consumes whole 3-byte groups, so the output position follows exactly
        // from i and no padding arises before the tail.
        o = out + i / 3 * 4;
    }
#endif
    for (; i + 6 <= n; i += 6, o += 8) {
        uint32_t a = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        uint32_t b = (uint32_t(in[i + 3]) << 16) | (uint32_t(in[i + 4]) << 8) | in[i + 5];
        uint16_t w[4] = {t.pair[a >> 12], t.pair[a & 0xfff], t.pair[b >> 12], t.pair[b & 0xfff]};
        std::memcpy(o, w, 8);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        uint32_t a = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        uint16_t w[2] = {t.pair[a >> 12], t.pair[a & 0xfff]};
        std::memcpy(o, w, 4);
    }
    // One or two bytes are left here, or none. "M" alone is 0x4D0000, giving indices 19 and 16:
    // "TQ==".
    size_t rest = n - i;
    if (rest) {
        uint32_t a = uint32_t(in[i]) << 16;
        if (rest == 2) a |= uint32_t(in[i + 1]) << 8;
        o[0] = kAlphabet[a >> 18];
        o[1] = kAlphabet[(a >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(a >> 6) & 63] : '=';
        o[3] = '=';
    }
}

long long decoded_size(size_t n, const char* text) {
    if (n % 4) return -1;
    size_t pads = 0;
    if (n >= 1 && text[n - 1] == '=') ++pads;
    // Counted only when the last character is '=' too. "TQ==" gives 3 - 2 = 1; the characters
    // themselves are not validated here.
    if (n >= 2 && pads && text[n - 2] == '=') ++pads;
    return (long long)(n / 4 * 3 - pads);
}

bool decode(const char* in, size_t n, uint8_t* out, bool final) {
    if (n % 4) return false;
    const Tables& t = tables();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
    size_t quads = n / 4;
    size_t full = quads;
    // Without `final`, or without a trailing '=', every quad counts as full and any '=' in it
    // fails the lookup.
    if (final && quads && s[n - 1] == '=') --full;  // the last quad is decoded on its own below
    size_t q = 0;
    uint8_t* o = out;
#if SW_B64_SSSE3 || SW_B64_NEON
    if (have_simd() && full) {
        // The room passed covers the full quads only, so the wide stores stay within the bytes
        // those quads decode to.
        size_t done = decode_simd(in, full * 4, out, full * 3);
        if (done == SIZE_MAX) return false;
        q = done / 4;
        o = out + q * 3;
        s += done;
    }
#endif
    // Two quads at a time, each stored as four bytes (the fourth overwritten by the next).
    for (; q + 2 <= full && q + 3 <= quads; q += 2, o += 6, s += 8) {
        uint32_t a = load_quad(t, s), b = load_quad(t, s + 4);
        if ((a | b) & kBad) return false;
        std::memcpy(o, &a, 4);
        std::memcpy(o + 3, &b, 4);
    }
    for (; q < full; ++q, o += 3, s += 4) {
        uint32_t a = load_quad(t, s);
        if (a & kBad) return false;
        // Written bytewise, as a four-byte store could run past the end of the output after the
        // last quad.
        o[0] = uint8_t(a);
        o[1] = uint8_t(a >> 8);
        o[2] = uint8_t(a >> 16);
    }
    // s[3] is already known to be '='. A '=' in either of the first two places still fails through
    // kBad.
    if (full < quads) {  // final quad with padding: "xx==" or "xxx="
        uint32_t a = t.dec[0][s[0]] | t.dec[1][s[1]];
        if (s[2] == '=') {
            if (a & kBad) return false;
            o[0] = uint8_t(a);
        } else {
            a |= t.dec[2][s[2]];
            if (a & kBad) return false;
            o[0] = uint8_t(a);
            o[1] = uint8_t(a >> 8);
        }
    }
    return true;
}

}  // namespace sw::b64
