/*
 * Exercises the settings store end to end: each test saves, loads or updates real files in a
 * temporary folder and checks the bytes, file modes, log text and exceptions that result. The
 * fixture points XDG_CONFIG_HOME at that folder, so config_dir() resolves inside it and the store
 * needs no test hook. Files are planted and read back directly, without the store, so a fault in
 * saving cannot hide behind a matching fault in loading. Some tests change process-wide state
 * (environment variables, owners, modes), and a few checks depend on whether the process runs as
 * root.
 */
#include "user_config/user_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace talviq::user_config {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// gtest builds a new fixture object for each test, so files left by one test are not seen by the
// next.
class ConfigStore : public testing::Test {
 protected:
  // Runs before each test and overwrites the variable, so a test may point it elsewhere or unset
  // it without restoring it.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }

  fs::path folder() const { return dir.path() / "talviq"; }

  void write_config(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(folder() / "config.json", std::ios::binary) << bytes;
  }

  // A missing file reads as an empty string, so an empty result alone does not prove that the file
  // exists.
  std::string read_config(const char* name = "config.json") const {
    std::ifstream in(folder() / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Follows symbolic links and keeps the nine permission bits. If stat fails, the zeroed struct
  // makes the result 0, which matches none of the modes expected here.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  test::TempDir dir;
};

TEST_F(ConfigStore, LocatesTheFileUnderXdgConfigHomeOrHome) {
  EXPECT_EQ(config_path(), dir.path() / "talviq" / "config.json");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(config_path(), fs::path("/home/someone/.config/talviq/config.json"));
  ::unsetenv("XDG_CONFIG_HOME");
  // Unset and empty must behave alike: env() turns both into an empty string, and config_dir()
  // then falls back to .config under HOME.
  EXPECT_EQ(config_dir(), fs::path("/home/someone/.config/talviq"));
  EXPECT_FALSE(fs::exists(folder()));  // locating creates nothing
}

TEST_F(ConfigStore, SavesTheDefaultsAsTwelveExactLines) {
  save(defaults());
  EXPECT_EQ(read_config(),
            "{\n"
            "  \"switchbot\": {\n"
            "    \"token\": \"\",\n"
            "    \"secret\": \"\",\n"
            "    \"device_id\": \"\",\n"
            "    \"enabled\": true,\n"
            "    \"poll_interval_sec\": 2.0\n"
            "  },\n"
            "  \"ble\": {\n"
            "    \"known_addresses\": []\n"
            "  }\n"
            "}");
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename(), "config.json");  // no temporary file left
}

TEST_F(ConfigStore, GivesOnlyTheOwnerAccessToFolderAndFile) {
  save(defaults());
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "config.json"), 0600u);

  // A leftover config.tmp open to everyone must not pass its rights on.
  std::ofstream(folder() / "config.tmp") << "old";
  ::chmod((folder() / "config.tmp").c_str(), 0666);
  // The new file is created as config.tmp plus a dot and eight random characters, with O_EXCL and
  // mode 0600. The leftover is therefore neither opened nor renamed, and its 0666 cannot reach
  // config.json.
  save(defaults());
  EXPECT_EQ(mode_of(folder() / "config.json"), 0600u);
}

// Three levels are missing here (a, b and talviq); make_private_dirs recurses to the nearest
// existing parent and creates them from the top down.
TEST_F(ConfigStore, CreatesMissingParentFolders) {
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "a" / "b").c_str(), 1);
  save(defaults());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "talviq" / "config.json"));
}

TEST_F(ConfigStore, LoadWithoutFileGivesFreshDefaults) {
  Json first = load();
  EXPECT_EQ(first, defaults());
  // Changing a loaded record must not affect a later load: load() builds its record anew and
  // writes nothing.
  first["switchbot"]["token"] = "changed";
  EXPECT_EQ(load()["switchbot"]["token"], "");
}

struct BadFile {
  const char* name;
  std::string bytes;
  const char* why;  // in the warning
  // Set for the row whose bytes are valid JSON and whose mode is the sole obstacle.
  bool unreadable = false;
  // gtest finds this by argument-dependent lookup and prints the short name instead of the
  // struct's raw contents.
  friend void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }
};

// ConfigStore already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ConfigBadFile : public ConfigStore, public testing::WithParamInterface<BadFile> {};

TEST_P(ConfigBadFile, IsNamedInAWarningAndKeptBesideAtTheNextSave) {
  const BadFile& c = GetParam();
  write_config(c.bytes);
  const fs::path path = folder() / "config.json";
  if (c.unreadable) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root, which chmod 000 does not stop";
    ::chmod(path.c_str(), 0);
  }
  {
    // The inner scope ends this capture before the next one starts, so the later checks see only
    // what the update logs.
    test::LogCapture log;
    EXPECT_EQ(load(), defaults());
    EXPECT_THAT(log.str(),
                HasSubstr("[WARNING] ⚠️ settings file " + path.string() + " " + c.why));
  }

  test::LogCapture log;
  // The update warns twice: once when loading falls back to the defaults, and again when saving
  // has kept the bad file. Only the second warning contains "kept it as".
  update_switchbot("tok", "sec", "dev", true);
  EXPECT_THAT(log.str(), HasSubstr("[WARNING] ⚠️ settings file " + path.string()));
  EXPECT_THAT(log.str(), HasSubstr("kept it as " + path.string() + ".bad"));
  EXPECT_EQ(load()["switchbot"]["token"], "tok");
  // The kept name is a hard link to the old file, which keep_as then sets to 0600. For the
  // unreadable row that also lifts mode 000, so the bytes can be compared below.
  EXPECT_EQ(mode_of(folder() / "config.json.bad"), 0600u);
  EXPECT_EQ(read_config("config.json.bad"), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigBadFile,
    testing::Values(BadFile{"list", R"([{"switchbot": {"device_id": "x"}}])",
                            "holds a list, not a JSON object"},
                    BadFile{"text", R"("hello")", "holds a text, not a JSON object"},
                    BadFile{"trailing_comma", "{\n  \"switchbot\": {\"device_id\": \"x\"},\n}",
                            "is not valid JSON (error at line 3, column 1)"},
                    BadFile{"invalid_json", R"({"switchbot": )", "is not valid JSON"},
                    BadFile{"invalid_utf8", "{\"switchbot\": {\"device_id\": \"\xff\xfe\"}}",
                            "is not valid JSON"},
                    BadFile{"byte_order_mark",
                            "\xEF\xBB\xBF{\"switchbot\": {\"device_id\": \"x\"}}",
                            "is not valid JSON (it begins with a byte-order mark)"},
                    BadFile{"empty", "", "is not valid JSON (it is empty)"},
                    BadFile{"unreadable", R"({"switchbot": {"device_id": "x"}})",
                            "cannot be read (Permission denied)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// With .bad and .bad.1 taken, linkat fails twice with EEXIST and the third try, .bad.2, succeeds.
// Earlier copies are not overwritten.
TEST_F(ConfigStore, KeepsAnUnusableFileUnderTheFirstFreeNumber) {
  write_config("{,}");
  std::ofstream(folder() / "config.json.bad") << "first";
  std::ofstream(folder() / "config.json.bad.1") << "second";
  test::LogCapture log;
  update_switchbot("t", "s", "d", true);
  EXPECT_EQ(read_config("config.json.bad"), "first");
  EXPECT_EQ(read_config("config.json.bad.1"), "second");
  EXPECT_EQ(read_config("config.json.bad.2"), "{,}");
  EXPECT_THAT(log.str(), HasSubstr("kept it as " + (folder() / "config.json.bad.2").string()));
}

TEST_F(ConfigStore, AMissingOrUsableFileIsReplacedWithoutWarningOrCopy) {
  test::LogCapture log;
  EXPECT_EQ(load(), defaults());
  update_switchbot("t", "s", "d", true);
  // The first update finds no file and this one finds a usable record; keep_if_unusable returns
  // early in both cases.
  update_switchbot("t2", "s", "d", true);
  EXPECT_EQ(load()["switchbot"]["token"], "t2");
  EXPECT_THAT(log.str(), Not(HasSubstr("WARNING")));
  EXPECT_FALSE(fs::exists(folder() / "config.json.bad"));
}

// A folder can be opened for reading, so it is the fstat check that turns it into an EISDIR
// problem instead of a read.
TEST_F(ConfigStore, AFolderInPlaceOfTheFileGivesDefaults) {
  fs::create_directories(folder() / "config.json");
  EXPECT_EQ(load(), defaults());
}

// Members known to the defaults keep their place and new ones are appended: "extra" comes first in
// the file but last in the result, and "note" follows poll_interval_sec. A null in the file still
// replaces the default list.
TEST_F(ConfigStore, MergesTheFileIntoTheDefaultsInMemberOrder) {
  write_config(R"({"extra": [1, 2], "switchbot": {"device_id": "ABC", "note": "x"},)"
               R"( "ble": {"known_addresses": null}})");
  const Json record = load();
  EXPECT_EQ(to_wire(record, TextMode::as_is),
            R"({"switchbot": {"token": "", "secret": "", "device_id": "ABC", "enabled": true, )"
            R"("poll_interval_sec": 2.0, "note": "x"}, "ble": {"known_addresses": null}, )"
            R"("extra": [1, 2]})");
  save(record);
  EXPECT_EQ(load(), record);  // further members survive a round trip
}

// deep_merge descends only when both sides are objects; otherwise the file's value wins whole,
// whatever its kind.
TEST_F(ConfigStore, AnyValueReplacesEvenAnObjectOfTheDefaults) {
  write_config(R"({"switchbot": [1], "ble": "x"})");
  const Json record = load();
  EXPECT_EQ(record["switchbot"], Json::array({1}));
  EXPECT_EQ(record["ble"], "x");
}

TEST_F(ConfigStore, UpdateSwitchbotTrimsAndKeepsOrRaisesTheInterval) {
  // The token ends in a UTF-8 ideographic space, so trimming has to go beyond ASCII blanks.
  Json saved = update_switchbot("  tok \xe3\x80\x80", "\tsec ", " dev ", false);
  EXPECT_EQ(saved["switchbot"]["token"], "tok");
  EXPECT_EQ(saved["switchbot"]["secret"], "sec");
  EXPECT_EQ(saved["switchbot"]["device_id"], "dev");
  EXPECT_EQ(saved["switchbot"]["enabled"], false);
  // No interval was passed, so the default stays. Comparing the text shows that it is still
  // written as a floating-point number.
  EXPECT_EQ(to_wire(saved["switchbot"]["poll_interval_sec"], TextMode::as_is), "2.0");
  EXPECT_EQ(load(), saved);

  // Values below 1.0 are raised to 1.0, so 0.5 is stored as 1.0. The 5 saved next is above the
  // limit and must survive an update that omits the interval.
  saved = update_switchbot("t", "s", "d", true, 0.5);
  EXPECT_EQ(saved["switchbot"]["poll_interval_sec"].get<double>(), 1.0);
  saved = update_switchbot("t", "s", "d", true, 5);
  saved = update_switchbot("t", "s", "d", true);
  EXPECT_EQ(saved["switchbot"]["poll_interval_sec"].get<double>(), 5.0);
}

TEST_F(ConfigStore, UpdateSwitchbotFillsANullSection) {
  write_config(R"({"switchbot": null, "ble": {"known_addresses": ["AA:BB"]}})");
  update_switchbot("t", "s", "d", false);
  const Json record = load();
  EXPECT_EQ(record["switchbot"]["token"], "t");
  EXPECT_EQ(record["switchbot"]["enabled"], false);
  // The update replaces the null with an empty object and, given no interval, writes none. The 2.0
  // comes from the defaults merged in by load().
  EXPECT_EQ(record["switchbot"]["poll_interval_sec"], 2.0);
  EXPECT_EQ(record["ble"]["known_addresses"], Json::array({"AA:BB"}));
}

TEST_F(ConfigStore, UpdateSwitchbotRefusesASectionOfAnotherKind) {
  for (const std::string stored : {R"({"switchbot": [1]})", R"({"switchbot": 5})"}) {
    write_config(stored);
    try {
      update_switchbot("t", "s", "d", true);
      // ADD_FAILURE records the failure and lets the loop go on to the next stored value, where
      // FAIL would leave the test.
      ADD_FAILURE() << "saved over " << stored;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the stored \"switchbot\" settings are not an object");
    }
    // The exception leaves the change callback before update() reaches the save, so the file must
    // be byte for byte the same.
    EXPECT_EQ(read_config(), stored);  // nothing written
  }
}

// XDG_CONFIG_HOME names a regular file. mkdir on it gives EEXIST, which is tolerated, and the
// error comes from creating talviq beneath it.
TEST_F(ConfigStore, SaveReportsAFolderThatCannotBeMade) {
  std::ofstream(dir.path() / "file") << "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "file").c_str(), 1);
  try {
    save(defaults());
    FAIL() << "save succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

// Another user of the machine, played by "nobody" when the tests run as root.
class OtherUser {
 public:
  OtherUser() {
    if (::geteuid() != 0) return;
    const passwd* pw = ::getpwnam("nobody");
    if (pw) uid_ = pw->pw_uid, gid_ = pw->pw_gid;
  }
  bool available() const { return uid_.has_value(); }

  // Runs `act` in a child process that is that user.
  void act(const std::function<void()>& act) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group must change first: once setuid has given up root, setgid would be refused.
      if (::setgid(*gid_) != 0 || ::setuid(*uid_) != 0) ::_exit(2);
      act();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A fatal assertion here returns from this helper only; the calling test carries on, marked as
    // failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
};

// The credentials never go where another user could read or swap them: a folder open to others,
// or one of theirs behind a symbolic link, is refused with a message that says why, and nothing
// is written.
TEST_F(ConfigStore, RefusesToSaveIntoAFolderOthersCanWriteOrOwn) {
  ::chmod(dir.path().c_str(), 0711);  // the other user may pass through to the open folder
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0777);
  const OtherUser other;
  if (other.available()) {
    // They lay a trap first: config.tmp leading to a file of theirs.
    other.act([&] {
      std::ofstream(folder() / "mine") << "";
      fs::create_symlink(folder() / "mine", folder() / "config.tmp");
    });
  }
  try {
    update_switchbot("tok", "s3cr3t", "dev", true);
    FAIL() << "saved into a folder others can write";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot save the settings: folder " + folder().string() +
                                    " can be written by other users (mode 0777"));
  }
  EXPECT_FALSE(fs::exists(folder() / "config.json"));
  if (other.available()) EXPECT_EQ(read_config("mine"), "");

  // The first half has already run by now, so its checks count even when the rest is skipped.
  if (!other.available()) GTEST_SKIP() << "not root: no other user to own a folder";
  const fs::path theirs = dir.path() / "theirs";
  // Mode 0700 passes the check on write permission, leaving the owner check as the one that must
  // refuse. fstat on the opened folder sees the link's target, not the link.
  fs::create_directories(theirs);
  ::chmod(theirs.c_str(), 0700);
  ::chown(theirs.c_str(), ::getpwnam("nobody")->pw_uid, ::getpwnam("nobody")->pw_gid);
  fs::remove_all(folder());
  fs::create_directory_symlink(theirs, folder());
  // The inner try checks the message and rethrows, so that EXPECT_THROW can still confirm the
  // type.
  EXPECT_THROW(
      try { save(defaults()); } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("belongs to another user"));
        throw;
      },
      std::runtime_error);
  EXPECT_FALSE(fs::exists(theirs / "config.json"));
}

// A link to a folder that is the user's own and private is used, and a config.tmp made ready
// beforehand is never written through.
TEST_F(ConfigStore, SavesThroughALinkToAPrivateFolderAndUnderAnUnforeseenName) {
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, folder());
  std::ofstream(dir.path() / "elsewhere") << "untouched";
  fs::create_symlink(dir.path() / "elsewhere", real / "config.tmp");
  update_switchbot("tok", "sec", "dev", true);
  EXPECT_EQ(load()["switchbot"]["token"], "tok");
  EXPECT_EQ(mode_of(real / "config.json"), 0600u);
  std::ifstream elsewhere(dir.path() / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "untouched");
  // The planted config.tmp link may remain, but the store's own temporary file, with its random
  // suffix, must be gone after the rename.
  for (const auto& entry : fs::directory_iterator(real)) {
    EXPECT_THAT(entry.path().filename().string(), testing::AnyOf("config.json", "config.tmp"));
  }
}

// A file cut inside the secret, or with a control character in the token, is reported by line
// and column only: the parser's message would quote the credentials.
TEST_F(ConfigStore, AParseErrorNamesLineAndColumnButNoTextOfTheFile) {
  // In the first case the fourth line has 28 characters, so column 29 is the end of the text. In
  // the second, 28 characters precede the control byte, which is itself column 29.
  const std::pair<std::string, const char*> cases[] = {
      {"{\n  \"switchbot\": {\n    \"token\": \"t0k\",\n    \"secret\": \"s3cr3t-abcdef",
       "error at line 4, column 29"},
      {"{\"switchbot\": {\"token\": \"t0k\x01-more\", \"secret\": \"s3cr3t\"}}",
       "error at line 1, column 29"},
  };
  for (const auto& [bytes, where] : cases) {
    SCOPED_TRACE(where);
    write_config(bytes);
    const test::LogCapture log;
    EXPECT_EQ(load(), defaults());
    EXPECT_THAT(log.str(), HasSubstr(std::string("is not valid JSON (") + where + ")"));
    EXPECT_THAT(log.str(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(log.str(), Not(HasSubstr("t0k")));
  }
}

// update() holds one lock across load, change and save. If the lock were released in between, two
// threads could read the same list and the later save would drop the other's entry; 4 threads with
// 25 updates each must leave 100.
TEST_F(ConfigStore, OverlappingUpdatesKeepEveryChange) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        update([&](Json& record) {
          record["ble"]["known_addresses"].push_back(std::to_string(t) + ":" + std::to_string(i));
          return true;
        });
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(load()["ble"]["known_addresses"].size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace talviq::user_config
