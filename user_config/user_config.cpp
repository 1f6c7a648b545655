#include "user_config/user_config.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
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

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The settings folder, open, once it is known to be the user's own and writable by no one
// else: the credentials are written into it. Everything inside goes through its descriptor,
// so that a folder swapped for another after the check is never written to. A symbolic link
// to a folder counts as that folder.
class PrivateFolder {
 public:
  explicit PrivateFolder(const fs::path& dir) : path_(dir) {
    make_private_dirs(dir);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) fail("open folder", dir, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int error = errno;
      ::close(fd_);
      fail("examine folder", dir, error);
    }
    std::string problem;
    if (st.st_uid != ::geteuid()) {
      problem = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      problem = "can be written by other users (mode " + octal_mode(st.st_mode) +
                "; chmod 700 makes it private)";
    }
    if (!problem.empty()) {
      ::close(fd_);
      throw std::runtime_error("cannot save the settings: folder " + dir.string() + " " + problem +
                               ", so others could read or replace them");
    }
  }
  ~PrivateFolder() { ::close(fd_); }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  int fd() const { return fd_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // A new file readable by its owner only, under a name nobody can guess beforehand: none
  // that another user made ready (a link, a file open to others) is ever written through.
  int create_temporary(const std::string& prefix, std::string& name) const {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = prefix + ".";
      for (int k = 0; k < 8; ++k)
        name += kLetters[random() % (sizeof kLetters - 1)];
      const int fd =
          ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      if (errno != EEXIST) fail("write", path_ / name, errno);
    }
    fail("write", path_ / (prefix + ".*"), EEXIST);
  }

  void sync() const { ::fsync(fd_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

void write_private_file(const PrivateFolder& folder, const std::string& name, int fd,
                        std::string_view text) {
  const fs::path path = folder / name;
  // A half-written file goes at once: on a full disk it would hold what little room is left.
  const auto give_up = [&](const char* what, int error) {
    ::close(fd);
    ::unlinkat(folder.fd(), name.c_str(), 0);
    fail(what, path, error);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename: after a crash config.json is the old file or the new one,
  // never an empty or partial one. Some file systems report a full disk only here.
  if (::fsync(fd) != 0) give_up("write", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlinkat(folder.fd(), name.c_str(), 0);
    fail("write", path, error);
  }
}
#endif

// The file's bytes, or the system's reason why they cannot be had (ENOENT: there is none).
struct FileText {
  std::string text;
  int error = 0;
};

#ifdef _WIN32
FileText read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {{}, ENOENT};
  if (!fs::is_regular_file(path, ec)) return {{}, EISDIR};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return {{}, errno ? errno : EIO};
  return {std::move(text).str(), 0};
}
#else
FileText read_file(const fs::path& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, errno};
  FileText file;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    file.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  char chunk[8192];
  while (file.error == 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) file.error = errno;
    if (n <= 0) break;
    file.text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (file.error != 0) file.text.clear();
  return file;
}
#endif

// Where try_parse_json gave up, for a user who has to find a comma too many by hand: by line
// and column only. The parser's own message quotes the text it last read, and the file holds
// the credentials. The SAX parser builds nothing, so deep nesting costs it no stack.
class ParseErrorOnly : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::size_t> position;  // bytes read when it gave up

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t read, const std::string&,
                   const nlohmann::detail::exception&) override {
    position = read;
    return false;
  }
};

std::string why_not_json(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "it begins with a byte-order mark";
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "it is empty";
  ParseErrorOnly sax;
  if (Json::sax_parse(text, &sax) || !sax.position) return "it is nested too deeply";
  // The byte it stopped at, and its line and column, both counted from 1.
  const std::size_t at = *sax.position == 0 ? 0 : std::min(*sax.position - 1, text.size());
  const auto line =
      1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const std::size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  const std::size_t column = newline == std::string::npos ? at + 1 : at - newline;
  return "error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string kind_of(const Json& value) {
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a text";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  return "null";
}

// What the configuration file holds: nothing (no file), a record to use, or why it cannot
// be used.
struct StoredFile {
  bool exists = false;
  std::optional<Json> record;
  std::string problem;  // "is not valid JSON (...)", to follow the file's name
};

StoredFile examine(const fs::path& path) {
  FileText file = read_file(path);
  if (file.error == ENOENT || file.error == ENOTDIR) return {};
  StoredFile stored{true, std::nullopt, {}};
  if (file.error != 0) {
    stored.problem = "cannot be read (" + std::string(std::strerror(file.error)) + ")";
  } else if (auto parsed = try_parse_json(file.text); !parsed) {
    stored.problem = "is not valid JSON (" + why_not_json(file.text) + ")";
  } else if (!parsed->is_object()) {
    stored.problem = "holds " + kind_of(*parsed) + ", not a JSON object";
  } else {
    stored.record = std::move(*parsed);
  }
  return stored;
}

#ifdef _WIN32
// Gives the file a second name without ever replacing one that exists. False: `to` is taken.
bool keep_as(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return false;
  fs::rename(from, to, ec);
  if (ec) throw std::runtime_error("cannot keep " + from.string() + ": " + ec.message());
  return true;
}
#else
// A hard link, not a rename: config.json stays in place until the new one replaces it. False:
// the name is taken.
bool keep_as(const PrivateFolder& folder, const std::string& from, const std::string& to) {
  if (::linkat(folder.fd(), from.c_str(), folder.fd(), to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    fail("keep a copy of", folder / from, errno);
  }
  struct stat st {};
  if (::fstatat(folder.fd(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::fchmodat(folder.fd(), to.c_str(), 0600, 0);
  }
  return true;
}
#endif

// A file that cannot be used may still hold what the user cares about (remembered
// addresses, credentials, a hand edit with one comma too many). It is kept beside as
// config.json.bad, or config.json.bad.1, .2 ... when that name is taken; when it cannot be
// kept, the save fails instead of destroying it.
template <typename Keep>
void keep_if_unusable(const fs::path& path, const Keep& keep_as_name) {
  const StoredFile stored = examine(path);
  if (!stored.exists || stored.record) return;
  constexpr int kMostKept = 1000;
  for (int n = 0; n < kMostKept; ++n) {
    const std::string kept =
        path.filename().string() + (n == 0 ? std::string(".bad") : ".bad." + std::to_string(n));
    if (keep_as_name(kept)) {
      spdlog::warn("⚠️ settings file {} {}; kept it as {} before saving over it", path.string(),
                   stored.problem, (path.parent_path() / kept).string());
      return;
    }
  }
  throw std::runtime_error("cannot keep a copy of " + path.string() + ": " +
                           std::to_string(kMostKept) + " copies are there already");
}

Json load_unlocked() {
  Json record = defaults();
  const fs::path path = config_path();
  StoredFile stored = examine(path);
  if (stored.record) return deep_merge(std::move(record), *stored.record);
  if (stored.exists) {
    spdlog::warn(
        "⚠️ settings file {} {}; using the defaults, and the next save keeps a copy of it",
        path.string(), stored.problem);
  }
  return record;
}

fs::path save_unlocked(const Json& record) {
  const fs::path dir = config_dir();
  const fs::path path = dir / "config.json";
  const std::string text = to_config_text(record, kNewline);
#ifdef _WIN32
  const fs::path tmp = dir / "config.tmp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot create folder " + dir.string() + ": " + ec.message());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  keep_if_unusable(path, [&](const std::string& kept) { return keep_as(path, dir / kept); });
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot replace " + path.string() + ": " + ec.message());
#else
  const PrivateFolder folder(dir);
  std::string tmp;
  const int fd = folder.create_temporary("config.tmp", tmp);
  write_private_file(folder, tmp, fd, text);
  const auto discard = [&] { ::unlinkat(folder.fd(), tmp.c_str(), 0); };
  try {
    keep_if_unusable(path,
                     [&](const std::string& kept) { return keep_as(folder, "config.json", kept); });
  } catch (...) {
    discard();
    throw;
  }
  if (::renameat(folder.fd(), tmp.c_str(), folder.fd(), "config.json") != 0) {
    const int error = errno;
    discard();
    fail("replace", path, error);
  }
  folder.sync();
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
    // A null section reads as an empty one at start; so it is here. Another kind is refused.
    Json& switchbot = record["switchbot"];
    if (switchbot.is_null()) switchbot = Json::object();
    if (!switchbot.is_object()) {
      throw std::runtime_error("the stored \"switchbot\" settings are not an object");
    }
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
