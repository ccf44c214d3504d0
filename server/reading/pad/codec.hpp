// Byte codecs of the pad module: SHA-256, hexadecimal, Base64, the base32
// of content identifiers, CRC-16, and the content identifier itself (CIDv1,
// raw codec, SHA-256 multihash, multibase "b"), which is the same text the
// paste server gives the same bytes.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

void sha256(Str data, u8 out[32]);
void append_hex(Buf& out, const u8* p, size_t n);
Buf sha256_hex(Str data);

void append_base64(Buf& out, Str data);
// Standard alphabet; padding optional, ASCII white space skipped. False on
// any other character or a bad length.
bool decode_base64(Str text, Buf& out);

// The content identifier of data.
Buf cid_of(Str data);

// CRC-16/CCITT-FALSE (polynomial 0x1021, start 0xFFFF).
u16 crc16(const u8* p, size_t n);

// Percent-decoding of a data URL's body ("%41" is "A"); false on a "%"
// not followed by two hexadecimal digits.
bool percent_decode(Str text, Buf& out);

}  // namespace vunst
