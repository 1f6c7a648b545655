/*
 * Builds the headers that authenticate one SwitchBot request. The two-argument make_sign supplies
 * the current time and a random nonce to the four-argument one, which joins token, time and nonce,
 * signs the text with HMAC-SHA256 and encodes the digest as Base64. The library functions are
 * reached through crypto(), so a failure to load surfaces as SwitchBotError, like the other
 * signing failures here.
 */
#include "switchbot/switchbot_sign.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include "core/text_util.hpp"
#include "switchbot/lazy_libraries.hpp"
#include "switchbot/switchbot_api.hpp"

namespace talviq {

namespace {

// The crypto library, or a signing failure that says why there is none.
const CryptoLibrary& crypto() {
  try {
    return crypto_library();
  } catch (const std::runtime_error& e) {
    throw SwitchBotError(std::string("SwitchBot request not signed: ") + e.what());
  }
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Every started group of 3 bytes becomes 4 characters: a 32-byte digest needs 4 * (34 / 3) = 44.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = crypto().encode_block(reinterpret_cast<unsigned char*>(out.data()), data,
                                            static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t size = 0;
  // An empty key still needs a valid pointer.
  static const char kNoKey = 0;
  // A null result means failure. On success size holds the digest's real length, 32 for SHA-256,
  // and only that part of the larger buffer is encoded.
  if (crypto().q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                     key.empty() ? &kNoKey : key.data(), key.size(),
                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     digest.data(), digest.size(), &size) == nullptr) {
    throw SwitchBotError("SwitchBot request not signed: HMAC-SHA256 is not available");
  }
  return base64(digest.data(), size);
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  if (crypto().rand_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw SwitchBotError("SwitchBot request not signed: no random numbers for the nonce");
  }
  // Fixed bits replace random ones: 0xFF becomes 0x4F here and 0xBF in byte 8, which leaves 122
  // random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens fill the 36
    // reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexLower[b[i] >> 4];
    out += kHexLower[b[i] & 0x0F];
  }
  return out;
}

std::string now_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

SignedHeaders make_sign(std::string_view token, std::string_view secret) {
  return make_sign(token, secret, now_millis(), uuid4());
}

SignedHeaders make_sign(std::string_view token, std::string_view secret, std::string t,
                        std::string nonce) {
  std::string message;
  message.reserve(token.size() + t.size() + nonce.size());
  // The order is part of the signature. t and nonce are read here, before the return statement
  // moves them into the headers.
  message.append(token).append(t).append(nonce);
  std::string sign = hmac_sha256_base64(secret, message);
  return {{"Authorization", std::string(token)},
          {"sign", std::move(sign)},
          {"t", std::move(t)},
          {"nonce", std::move(nonce)},
          {"Content-Type", "application/json; charset=utf8"}};
}

}  // namespace talviq
