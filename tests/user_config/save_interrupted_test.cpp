// A save killed at any moment, and a save that runs out of room: config.json stays whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "user_config/user_config.hpp"

namespace talviq::user_config {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A record large enough that its text takes more than one write to some file systems.
Json record_with(const std::string& token) {
  Json record = defaults();
  record["switchbot"]["token"] = token;
  for (int i = 0; i < 200; ++i)
    record["ble"]["known_addresses"].push_back("AA:BB:CC:DD:" + std::to_string(i));
  return record;
}

enum class Outcome { killed, finished, no_ptrace };

// Runs save(record) in a child process that is stopped at each of its system calls, and kills
// it with SIGKILL on entry to call number `at` (0: the first). The file system changes only
// inside system calls, so stepping `at` through every call visits every state that a crash
// can leave behind.
Outcome save_killed_at(int at, const Json& record) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    try {
      save(record);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);  // no exit handlers: they would make system calls of their own
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return Outcome::no_ptrace;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int calls = 0;
  int deliver = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    deliver = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed on its own";
      return Outcome::finished;
    }
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
      return Outcome::finished;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // a signal of its own: passed on
      continue;
    }
    // The first stop is the way out of raise(): entries and exits do not simply alternate.
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Outcome::no_ptrace;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY && calls++ == at) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Outcome::killed;
    }
  }
}

struct KillCase {
  const char* name;
  std::optional<std::string> before;  // config.json before the save; none: no file
  bool before_is_usable;
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class SaveKilled : public testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }

  fs::path folder() const { return dir.path() / "talviq"; }

  test::TempDir dir;
  const test::LogCapture quiet;  // an unusable file is warned about at every save
};

TEST_P(SaveKilled, LeavesTheOldOrTheNewFileWhole) {
  const KillCase& c = GetParam();
  const Json record = record_with("new-token");
  // What a save that runs to its end writes.
  save(record);
  const std::string after = *read_text(folder() / "config.json");

  int at = 0;
  for (;; ++at) {
    ASSERT_LT(at, 10000) << "the save never ended";
    fs::remove_all(folder());
    if (c.before) {
      write_text(folder() / "config.json", *c.before);
      ::chmod(folder().c_str(), 0700);
    }
    const Outcome outcome = save_killed_at(at, record);
    if (outcome == Outcome::no_ptrace) GTEST_SKIP() << "ptrace is not allowed here";
    SCOPED_TRACE("killed at system call " + std::to_string(at));

    const auto found = read_text(folder() / "config.json");
    if (!found) {
      EXPECT_FALSE(c.before) << "config.json is gone";
    } else if (*found == after) {
      struct stat st {};
      ::stat((folder() / "config.json").c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The unusable file it replaced was kept beside before it went.
      if (c.before && !c.before_is_usable) {
        EXPECT_EQ(read_text(folder() / "config.json.bad"), c.before);
      }
    } else {
      EXPECT_EQ(found, c.before) << "config.json is neither the old nor the new file";
    }
    std::string token;  // what a daemon started now reads
    if (found == after) {
      token = "new-token";
    } else if (found && c.before_is_usable) {
      token = "old";
    }
    EXPECT_EQ(load()["switchbot"]["token"], token);

    // Whatever the crash left behind, the next save goes through.
    save(record);
    EXPECT_EQ(read_text(folder() / "config.json"), after);
    if (outcome == Outcome::finished) break;
  }
  EXPECT_GT(at, 5) << "too few system calls for a save: was it traced?";
}

INSTANTIATE_TEST_SUITE_P(Files, SaveKilled,
                         testing::Values(KillCase{"first_save", std::nullopt, true},
                                         KillCase{"over_a_usable_file",
                                                  R"({"switchbot": {"token": "old"}})", true},
                                         KillCase{"over_an_unusable_file",
                                                  R"({"switchbot": {"token": "old"},})", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file-size limit makes the kernel refuse writes past it as a full disk does, part of
// the way through the text; no privileges and no special file system are needed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal's death
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(SaveOutOfRoom, FailsNamingTheFileAndTheCauseAndKeepsTheOldFile) {
  test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const fs::path folder = dir.path() / "talviq";
  save(record_with("old"));
  const std::string before = *read_text(folder / "config.json");

  std::string failure;
  {
    const FileSizeLimit limit(before.size() / 2);
    try {
      save(record_with("new"));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  EXPECT_THAT(failure, HasSubstr("cannot write " + (folder / "config.tmp.").string()));
  EXPECT_THAT(failure, HasSubstr("File too large"));
  EXPECT_EQ(read_text(folder / "config.json"), before);
  // The half-written text is not left to hold what room there is.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "config.json");
  EXPECT_EQ(load()["switchbot"]["token"], "old");

  save(record_with("new"));  // room again: the save goes through
  EXPECT_EQ(load()["switchbot"]["token"], "new");
}

}  // namespace
}  // namespace talviq::user_config
