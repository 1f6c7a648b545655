/*
 * Loads libcurl at run time on the first call and hands out one process-wide table of its
 * functions. The first caller opens the library, has bind look up each symbol and runs the global
 * set-up, while callers arriving meanwhile wait on the once flag. The outcome is kept: later calls
 * get the same table or the same exception text.
 */
#include "switchbot/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace talviq {
namespace {

template <typename Function>
void bind(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  // Collects absent names instead of stopping at the first, so two of them read "curl_easy_init,
  // curl_easy_perform".
  if (function == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
}

}  // namespace

const CurlLibrary& curl_library() {
  static CurlLibrary library{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      failure = std::string("cannot load libcurl: ") + (reason ? reason : "unknown reason");
      return;
    }
    std::string missing;
    bind(handle, "curl_global_init", library.global_init, missing);
    bind(handle, "curl_easy_init", library.easy_init, missing);
    bind(handle, "curl_easy_setopt", library.easy_setopt, missing);
    bind(handle, "curl_easy_perform", library.easy_perform, missing);
    bind(handle, "curl_easy_getinfo", library.easy_getinfo, missing);
    bind(handle, "curl_easy_cleanup", library.easy_cleanup, missing);
    bind(handle, "curl_easy_strerror", library.easy_strerror, missing);
    bind(handle, "curl_slist_append", library.slist_append, missing);
    bind(handle, "curl_slist_free_all", library.slist_free_all, missing);
    if (!missing.empty()) {
      failure = "libcurl lacks " + missing;
      return;
    }
    if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "libcurl could not start";
    }
    // The library stays loaded for the life of the process: workers may use it at exit.
  });
  // Thrown outside call_once: an exception leaving the lambda would keep the flag unset and make
  // the next call load again.
  if (!failure.empty()) throw std::runtime_error(failure);
  return library;
}

}  // namespace talviq
