// Standard base64 (RFC 4648 alphabet, '=' padding), written and read natively.
//
// The decoder accepts only the canonical text the encoder writes: a multiple of four
// characters from the alphabet, with one or two '=' only at the very end. Anything else
// is reported (false), so that a caller can hand the text to the lenient library
// decoder, whose results and errors then stay its own. On canonical text the two agree.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sw::b64 {

constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

// Writes encoded_size(n) characters (no terminator).
void encode(const uint8_t* in, size_t n, char* out);

// The byte count canonical text of the `n` characters at `text` decodes to, from n and the
// padding at its end; -1 when n is not a multiple of four.
long long decoded_size(size_t n, const char* text);

// Decodes `n` characters (a multiple of four) into decoded_size bytes at `out`. `final`
// allows padding in the last quad; elsewhere '=' is refused. False: not canonical
// (part of `out` may have been written).
bool decode(const char* in, size_t n, uint8_t* out, bool final);

}  // namespace sw::b64
