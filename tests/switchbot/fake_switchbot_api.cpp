#include "tests/switchbot/fake_switchbot_api.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "switchbot/lazy_libraries.hpp"

namespace talviq::test {

namespace {

std::string cert_dir() {
  // If the script fails, the exception leaves the flag unset, so the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Under CTest a fixture has made them already; this covers running the binary by hand.
    if (!std::filesystem::exists(std::filesystem::path(TALVIQ_TEST_CERT_DIR) / "ca.pem")) {
      const std::string command =
          std::string("sh '") + TALVIQ_MAKE_TEST_CERTS + "' '" + TALVIQ_TEST_CERT_DIR + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make test certs");
    }
  });
  return TALVIQ_TEST_CERT_DIR;
}

// The port line, or an empty text when the fake does not come up in time.
std::string read_first_line(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    // The 20 s limit starts anew for each byte. A time-out or an end of file also discards a
    // partly read line.
    if (::poll(&p, 1, 20000) <= 0) return {};
    if (::read(fd, &c, 1) != 1) return {};
    line += c;
  }
  return line;
}

// curl takes any return value other than the number of bytes offered as a write error and aborts
// the transfer.
std::size_t append_to(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

FakeSwitchBotApi::FakeSwitchBotApi(std::string token, std::string secret, std::string cert)
    : host_(cert == "other-host" ? "other-host.invalid" : "localhost") {
  // OpenSSL started as the program starts it, before this file's curl does: a worker of the
  // client under test may still be inside an exchange that the test gave up on when the test
  // program exits, and OpenSSL's clean-up at exit would crash it.
  crypto_library();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string dir = cert_dir();
  std::vector<std::string> args = {
      TALVIQ_PYTHON, TALVIQ_FAKE_SWITCHBOT_API, "--cert",  dir + "/" + cert + ".pem",
      "--key",       dir + "/" + cert + ".key", "--token", std::move(token),
      "--secret",    std::move(secret)};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The fake goes with the test, also when the test dies.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string line = read_first_line(out[0]);
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the fake SwitchBot API did not start");
  }
}

FakeSwitchBotApi::~FakeSwitchBotApi() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeSwitchBotApi::api_base() const {
  // Always the numeric address, so a client that checks names refuses the "other-host" certificate
  // here.
  return "https://127.0.0.1:" + std::to_string(port_) + "/v1.1";
}

std::string FakeSwitchBotApi::ca_file() {
  return cert_dir() + "/ca.pem";
}

std::string FakeSwitchBotApi::call(const std::string& path, const std::string* post_body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  // Reached under the name its certificate holds, so that the test CA vouches for it.
  const std::string url = "https://" + host_ + ":" + std::to_string(port_) + path;
  const std::string resolve = host_ + ":" + std::to_string(port_) + ":127.0.0.1";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(
      curl_slist_append(nullptr, resolve.c_str()), &curl_slist_free_all);
  const std::string ca = ca_file();
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  if (post_body) {
    // curl keeps only the pointer, so the body must outlive the transfer; without a body the
    // request stays a GET.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  const CURLcode result = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status != 200) {
    throw std::runtime_error("fake SwitchBot API " + path + ": " +
                             (result != CURLE_OK ? curl_easy_strerror(result) : reply));
  }
  return reply;
}

void FakeSwitchBotApi::control(const Json& command) const {
  const std::string body = command.dump();
  call("/_control", &body);
}

Json FakeSwitchBotApi::requests() const {
  return Json::parse(call("/_requests", nullptr));
}

}  // namespace talviq::test
