/*
 * Implements strict Base64 decoding and encoding by hand, working in 24-bit groups of four digits
 * or three bytes. SHA-256 is handed to OpenSSL's one-shot EVP_Digest, and hex encoding uses a
 * 16-character table.
 */
#include "codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace agent {
namespace {

// Returns -1 for anything outside the standard alphabet, including '=', '-', '_' and whitespace.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Only whole four-digit groups pass, so unpadded input is refused, and empty text decodes to
  // empty bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may be short. Padding inside an earlier group, as in "Zg==Zg==", reaches
    // base64Value as '=' and is refused.
    std::size_t digits = i + 4 == text.size() ? 4 - padding : 4;
    uint32_t group = 0;
    for (std::size_t j = 0; j < 4; j++) {
      int value = 0;
      if (j < digits) {
        value = base64Value(text[i + j]);
        if (value < 0) return std::nullopt;
      }
      // Missing digits shift in as zero bits, which keeps the group 24 bits wide. For "Zh==", the
      // low bits of 'h' fall into the low 16 bits, so it is refused while "Zg==" decodes to "f".
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    // Bits that no output byte carries must be zero, so that every byte
    // sequence has exactly one encoding.
    if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (digits >= 3) out += static_cast<char>((group >> 8) & 0xFF);
    if (digits == 4) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is 1 to 3, and n bytes need n+1 digits while padding adds 3-n '=' signs. So 32 bytes
    // encoded without padding give 10*4+3=43 digits.
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t j = 0; j < 3; j++) {
      group <<= 8;
      if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    for (std::size_t j = 0; j < n + 1; j++) out += kAlphabet[(group >> (18 - 6 * j)) & 0x3F];
    if (pad) out.append(3 - n, '=');
  }
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Cast to unsigned so that high bytes index the table correctly.
    const auto b = static_cast<unsigned char>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace agent
