#include "user_config/user_config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/text_util.hpp"
#include "talviq_deployment.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talviq::user_config {
namespace fs = std::filesystem;
namespace {

std::mutex g_lock;

#ifdef _WIN32
constexpr std::string_view kNewline = "\r\n";
#else
constexpr std::string_view kNewline = "\n";
#endif

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
#ifdef _WIN32
  std::string home = env("USERPROFILE");
  if (home.empty()) home = env("HOMEDRIVE") + env("HOMEPATH");
  return fs::path(home);
#else
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return fs::path(home);
#endif
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

#ifndef _WIN32
// Creates the folder and its missing parents, each readable by its owner only.
void make_private_dirs(const fs::path& dir) {
  if (dir.empty() || fs::is_directory(dir)) return;
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("create folder", dir, errno);
}

void write_private_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("write", path, errno);
  // An existing config.tmp keeps its old rights through O_CREAT; the file must not.
  if (::fchmod(fd, 0600) != 0) {
    const int error = errno;
    ::close(fd);
    fail("protect", path, error);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail("write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename: after a crash config.json is the old file or the new one,
  // never an empty or partial one.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail("write", path, error);
  }
  if (::close(fd) != 0) fail("write", path, errno);
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

Json load_unlocked() {
  Json record = defaults();
  const fs::path path = config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return record;
  const auto text = read_file(path);
  if (!text) return record;
  auto parsed = try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return record;
  return deep_merge(std::move(record), *parsed);
}

fs::path save_unlocked(const Json& record) {
  const fs::path dir = config_dir();
  const fs::path path = dir / "config.json";
  const fs::path tmp = dir / "config.tmp";
  const std::string text = to_config_text(record, kNewline);
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create folder " + dir.string() + ": " + ec.message());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot replace " + path.string() + ": " + ec.message());
#else
  make_private_dirs(dir);
  write_private_file(tmp, text);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("replace", path, errno);
  sync_dir(dir);
#endif
  return path;
}

}  // namespace

fs::path config_dir() {
#if defined(_WIN32)
  const std::string appdata = env("APPDATA");
  const fs::path base = appdata.empty() ? home_dir() / "AppData" / "Roaming" : fs::path(appdata);
  return base / "Talviq";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / "Talviq";
#else
  const std::string xdg = env("XDG_CONFIG_HOME");
  const fs::path base = xdg.empty() ? home_dir() / ".config" : fs::path(xdg);
  return base / "talviq";
#endif
}

fs::path config_path() {
  return config_dir() / "config.json";
}

Json defaults() {
  Json switchbot = Json::object();
  switchbot["token"] = std::string(deployment::kDefaultSwitchbotToken);
  switchbot["secret"] = std::string(deployment::kDefaultSwitchbotSecret);
  switchbot["device_id"] = "";
  switchbot["enabled"] = true;
  switchbot["poll_interval_sec"] = 2.0;
  Json ble = Json::object();
  ble["known_addresses"] = Json::array();
  Json record = Json::object();
  record["switchbot"] = std::move(switchbot);
  record["ble"] = std::move(ble);
  return record;
}

Json deep_merge(Json base, const Json& overlay) {
  for (const auto& [key, value] : overlay.items()) {
    auto existing = base.find(key);
    if (value.is_object() && existing != base.end() && existing->is_object()) {
      *existing = deep_merge(std::move(*existing), value);
    } else {
      base[key] = value;
    }
  }
  return base;
}

Json load() {
  std::lock_guard lock(g_lock);
  return load_unlocked();
}

fs::path save(const Json& record) {
  std::lock_guard lock(g_lock);
  return save_unlocked(record);
}

Json update(const std::function<bool(Json&)>& change) {
  std::lock_guard lock(g_lock);
  Json record = load_unlocked();
  if (change(record)) save_unlocked(record);
  return record;
}

Json update_switchbot(std::string_view token, std::string_view secret, std::string_view device_id,
                      bool enabled, std::optional<double> poll_interval_sec) {
  return update([&](Json& record) {
    auto section = record.find("switchbot");
    if (section == record.end() || !section->is_object()) {
      throw std::runtime_error("the stored \"switchbot\" settings are not an object");
    }
    Json& switchbot = *section;
    switchbot["token"] = trim_space(token);
    switchbot["secret"] = trim_space(secret);
    switchbot["device_id"] = trim_space(device_id);
    switchbot["enabled"] = enabled;
    if (poll_interval_sec) {
      const double interval = *poll_interval_sec;
      switchbot["poll_interval_sec"] = std::isnan(interval) || interval < 1.0 ? 1.0 : interval;
    }
    return true;
  });
}

}  // namespace talviq::user_config
