// libcurl and libcrypto, loaded when the first cloud request needs them. Linked at start they
// would bring about forty shared libraries (TLS stacks, Kerberos, LDAP …) into every daemon,
// with a motion sensor or without: several megabytes of memory and milliseconds of start-up.
#pragma once

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace talviq {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_reset)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

struct CryptoLibrary {
  decltype(&EVP_Q_mac) q_mac;
  decltype(&EVP_EncodeBlock) encode_block;
  decltype(&RAND_bytes) rand_bytes;
};

// Each loads its library once (thread-safe) and runs its global set-up. They throw
// std::runtime_error with the loader's reason when the library is not there.
const CurlLibrary& curl_library();
const CryptoLibrary& crypto_library();

}  // namespace talviq
