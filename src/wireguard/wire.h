// Fields of WireGuard messages (little-endian) and of the IPv4 and TCP headers inside them
// (network order).
#pragma once

#include <cstdint>

namespace nelvar {

// Built byte by byte, so p needs no alignment and the host's order does not matter; the casts keep
// the top byte's shift out of signed int. The caller makes sure of four bytes.
inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t getLE64(const uint8_t* p) {
    // The upper half is widened first, because shifting 32 bits by 32 is undefined.
    return uint64_t(getLE32(p)) | uint64_t(getLE32(p + 4)) << 32;
}
inline void putLE64(uint8_t* p, uint64_t v) {
    putLE32(p, static_cast<uint32_t>(v));
    putLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Bytes 0x01 0xbb give 256 + 187 = 443.
inline uint16_t getBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t getBE32(const uint8_t* p) { return uint32_t(getBE16(p)) << 16 | getBE16(p + 2); }
inline void putBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBE32(uint8_t* p, uint32_t v) {
    putBE16(p, static_cast<uint16_t>(v >> 16));
    putBE16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace nelvar
