// Standard base64 with lookup tables: two 12-bit tables to write, four shifted tables to read.
#include "common/base64.hpp"

#include <cstring>

namespace sw::b64 {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01000000;

struct Tables {
    uint16_t pair[4096];  // 12 bits -> two characters, in memory order
    uint32_t dec[4][256]; // character at position i of a quad -> its bits in the 3 bytes (memory order), or kBad
    Tables() {
        for (int i = 0; i < 4096; ++i) {
            unsigned char two[2] = {(unsigned char)kAlphabet[i >> 6], (unsigned char)kAlphabet[i & 63]};
            std::memcpy(&pair[i], two, 2);
        }
        for (int p = 0; p < 4; ++p)
            for (int c = 0; c < 256; ++c) dec[p][c] = kBad;
        for (uint32_t v = 0; v < 64; ++v) {
            unsigned char c = (unsigned char)kAlphabet[v];
            // The 24-bit group b0 b1 b2 is laid out little-endian in a uint32 as bytes 0..2.
            uint32_t g0 = v << 18, g1 = v << 12, g2 = v << 6, g3 = v;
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

}  // namespace

void encode(const uint8_t* in, size_t n, char* out) {
    const Tables& t = tables();
    size_t i = 0;
    char* o = out;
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
    if (n >= 2 && pads && text[n - 2] == '=') ++pads;
    return (long long)(n / 4 * 3 - pads);
}

bool decode(const char* in, size_t n, uint8_t* out, bool final) {
    if (n % 4) return false;
    const Tables& t = tables();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
    size_t quads = n / 4;
    size_t full = quads;
    if (final && quads && s[n - 1] == '=') --full;  // the last quad is decoded on its own below
    size_t q = 0;
    uint8_t* o = out;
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
        o[0] = uint8_t(a);
        o[1] = uint8_t(a >> 8);
        o[2] = uint8_t(a >> 16);
    }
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
