// Byte codecs shared by the inventory, the SSH key reader and the proxy
// client: standard Base64 (RFC 4648, "+/" alphabet), SHA-256 and lower-case
// hex. One copy each, so that a fingerprint and a digest read the same
// wherever they are made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// Strict standard Base64 with padding; none for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes, bool pad);

// The 32 bytes of the SHA-256 digest of bytes.
std::string Sha256(std::string_view bytes);

// Two lower-case hex digits for each byte.
std::string LowerHex(std::string_view bytes);

}  // namespace agent
