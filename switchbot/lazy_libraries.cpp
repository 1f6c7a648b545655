#include "switchbot/lazy_libraries.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace talviq {
namespace {

// Opens a library for good: workers may still use it while the process exits.
void* open_library(const char* name, std::string& failure) {
  // RTLD_NOW makes unresolved references fail here rather than in the middle of a request;
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    failure = std::string("cannot load ") + name + ": " + (reason ? reason : "unknown reason");
  }
  return handle;
}

template <typename Function>
void bind(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
}

}  // namespace

const CurlLibrary& curl_library() {
  // OpenSSL is started our way before libcurl starts it: the first start decides whether
  // OpenSSL cleans up at exit (see crypto_library).
  crypto_library();
  static CurlLibrary library{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = open_library("libcurl.so.4", failure);
    if (handle == nullptr) return;
    std::string missing;
    bind(handle, "curl_global_init", library.global_init, missing);
    bind(handle, "curl_easy_init", library.easy_init, missing);
    bind(handle, "curl_easy_setopt", library.easy_setopt, missing);
    bind(handle, "curl_easy_perform", library.easy_perform, missing);
    bind(handle, "curl_easy_getinfo", library.easy_getinfo, missing);
    bind(handle, "curl_easy_reset", library.easy_reset, missing);
    bind(handle, "curl_easy_cleanup", library.easy_cleanup, missing);
    bind(handle, "curl_easy_strerror", library.easy_strerror, missing);
    bind(handle, "curl_slist_append", library.slist_append, missing);
    bind(handle, "curl_slist_free_all", library.slist_free_all, missing);
    if (!missing.empty()) {
      failure = "libcurl lacks " + missing;
    } else if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "libcurl could not start";
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return library;
}

const CryptoLibrary& crypto_library() {
  static CryptoLibrary library{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = open_library("libcrypto.so.3", failure);
    if (handle == nullptr) return;
    std::string missing;
    // Needed only for the set-up below, so it stays a local and out of the table.
    decltype(&OPENSSL_init_crypto) init = nullptr;
    bind(handle, "OPENSSL_init_crypto", init, missing);
    bind(handle, "EVP_Q_mac", library.q_mac, missing);
    bind(handle, "EVP_EncodeBlock", library.encode_block, missing);
    bind(handle, "RAND_bytes", library.rand_bytes, missing);
    if (!missing.empty()) {
      failure = "libcrypto lacks " + missing;
      return;
    }
    // A worker may still be inside an exchange when the process exits; OpenSSL's own
    // clean-up at exit would pull its state away under that thread.
    if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) failure = "libcrypto could not start";
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return library;
}

}  // namespace talviq
