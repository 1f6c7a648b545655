// The signature the SwitchBot Cloud API v1.1 asks of every request: an HMAC-SHA256 of token,
// time and nonce, keyed with the secret, sent in headers of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talviq {

// Authorization, sign, t, nonce, Content-Type: in this order.
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

// Signs afresh: the current time in milliseconds and a new random (version 4) UUID nonce.
// Throws SwitchBotError when libcrypto cannot be loaded or cannot sign.
SignedHeaders make_sign(std::string_view token, std::string_view secret);
// The same with a given time stamp and nonce, so that a signature can be checked by hand.
SignedHeaders make_sign(std::string_view token, std::string_view secret, std::string t,
                        std::string nonce);

}  // namespace talviq
