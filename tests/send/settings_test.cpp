// SPDX-License-Identifier: Apache-2.0
#include "send/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Tests write a settings text into a fresh temporary folder, load it with LoadSettings and check
// the returned TSettings, the warnings or the exception. Load goes through Write, so one path is
// rewritten for each text, and it empties warnings_ first, so the vector then holds that load's
// messages alone. A test that calls LoadSettings directly clears warnings_ itself or passes its
// own vector. The last test loads no file: it changes the process environment and puts it back.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-settings-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the writable buffer and dir_ is taken
    // only afterwards. It makes the folder with mode 0700, which keeps folder warnings out of
    // tests that expect none.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / "tarvik-sms.conf").string();
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the mode changes and the file is loaded. Binary mode keeps the line endings as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set explicitly because creation is subject to the umask, and truncating an
    // existing file keeps the mode of the previous row.
    chmod(path.c_str(), mode);
    return path;
  }

  TSettings Load(const std::string& text, mode_t mode = 0600) {
    warnings_.clear();
    return LoadSettings(Write(text, mode), true, &warnings_);
  }

  fs::path dir_;
  std::vector<std::string> warnings_;
};

TEST_F(SettingsFile, ReadsEveryKey) {
  const TSettings s = Load(
      "\xEF\xBB\xBF; written by hand\r\n"
      "[gateway]\r\n"
      "address = sms.example.com:8081   ; host or host:port\r\n"
      "codepage=GBK\n"
      "\n"
      "  # the demo account\n"
      "[Start]\n"
      "User = 演示\n"
      "password = \" pa;ss \\\"w\\\\rd \"  ; quoted keeps the spaces\n"
      "tel = 13800000000,13900000000\n");
  EXPECT_EQ(s.GatewayAddress, "sms.example.com:8081");
  EXPECT_EQ(s.CodePage, "GBK");
  EXPECT_EQ(s.UserName, "演示");
  // Quotes keep the outer spaces and the semicolon, and \" becomes a plain quote. The file holds
  // two backslashes before "rd", which become one, so this is a backslash and the letter r, not a
  // carriage return.
  EXPECT_EQ(s.Password, " pa;ss \"w\\rd ");
  EXPECT_TRUE(s.HasPassword);
  EXPECT_EQ(s.Tel, "13800000000,13900000000");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(SettingsFile, ReadsTheExchangeLimitsAndTheSuccessReply) {
  const TSettings unset = Load("[gateway]\naddress = h\n");
  EXPECT_EQ(unset.ConnectTimeout, 0);
  EXPECT_EQ(unset.MaxTime, 0);
  // Unset is distinct from any text: the reply "0" below is a set value.
  EXPECT_FALSE(unset.SuccessReply);
  // 1u << 20 is 1048576 bytes, the limit when the key is absent.
  EXPECT_EQ(unset.MaxReplyBytes, 1u << 20);
  EXPECT_EQ(unset.CaFile, "");
  EXPECT_EQ(unset.ClientCert, "");
  EXPECT_EQ(unset.ClientKey, "");

  const TSettings s = Load(
      "[gateway]\nconnect_timeout = 2.5\nmax_time = 30\nsuccess_reply = 0\n"
      "max_reply_bytes = 8388608\ncafile = /etc/ssl/private-ca.pem\n"
      "client_cert = /etc/tarvik-sms/client.pem\nclient_key = /etc/tarvik-sms/client.key\n");
  EXPECT_DOUBLE_EQ(s.ConnectTimeout, 2.5);
  EXPECT_DOUBLE_EQ(s.MaxTime, 30);
  EXPECT_EQ(s.SuccessReply, "0");
  EXPECT_EQ(s.MaxReplyBytes, 8388608u);
  EXPECT_EQ(s.CaFile, "/etc/ssl/private-ca.pem");
  EXPECT_EQ(s.ClientCert, "/etc/tarvik-sms/client.pem");
  EXPECT_EQ(s.ClientKey, "/etc/tarvik-sms/client.key");
  EXPECT_TRUE(warnings_.empty());

  EXPECT_FALSE(Load("[gateway]\nsuccess_reply =\n").SuccessReply);  // empty: unset

  // Each value is loaded alone, so one bad value is enough to refuse the file. Fractions such as
  // 2.5 pass, but a sign, an exponent, a unit, a lone point, a second point, a zero reply size and
  // an oversized time do not.
  for (const char* bad : {"connect_timeout = -1", "connect_timeout = 1e3", "max_time = 10s",
                          "max_time = .", "max_time = 1.2.3", "max_reply_bytes = 0",
                          "max_reply_bytes = 1MB", "max_time = 99999999999"}) {
    EXPECT_THROW(Load(std::string("[gateway]\n") + bad + "\n"), std::runtime_error) << bad;
  }
}

TEST_F(SettingsFile, ReadsTheNetworkKeys) {
  const TSettings unset = Load("[gateway]\naddress = h\n");
  EXPECT_EQ(unset.IpFamily, TIpFamily::Any);
  EXPECT_FALSE(unset.Proxy);
  EXPECT_FALSE(unset.NoProxy);
  EXPECT_EQ(unset.Retry, TRetryPolicy{});

  const TSettings s = Load(
      "[gateway]\nip_family = 6\nproxy = http://u:p@proxy:3128\nnoproxy = .lan, 10.0.0.0/8\n"
      "retry = 3\nretry_delay = 2.5\nretry_max_time = 60\n");
  EXPECT_EQ(s.IpFamily, TIpFamily::V6);
  EXPECT_EQ(s.Proxy, "http://u:p@proxy:3128");
  EXPECT_EQ(s.NoProxy, ".lan, 10.0.0.0/8");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.Retry, (TRetryPolicy{3, 2.5, 60}));
  EXPECT_TRUE(warnings_.empty());
  // An empty proxy is a choice: none, whatever the environment says.
  EXPECT_EQ(Load("[gateway]\nproxy = \"\"\n").Proxy, "");
  EXPECT_EQ(Load("[gateway]\nip_family = ANY\n").IpFamily, TIpFamily::Any);
  EXPECT_EQ(Load("[gateway]\nip_family = 4\n").IpFamily, TIpFamily::V4);

  // The retry count must be a whole number and 10001 is already too many, while the delay may have
  // a fraction. An empty ip_family is an error, unlike an empty success_reply, which counts as
  // unset.
  for (const char* bad : {"ip_family = ipv6", "ip_family = 5", "ip_family =", "retry = -1", "retry = 10001",
                          "retry = 2.5", "retry_delay = 1s", "retry_max_time = -3"}) {
    EXPECT_THROW(Load(std::string("[gateway]\n") + bad + "\n"), std::runtime_error) << bad;
  }
}

TEST_F(SettingsFile, UnquotedValuesKeepInnerCommentCharacters) {
  const TSettings s = Load("[start]\npassword = a;b#c ;comment\nuser=\n");
  // The semicolon and # inside the word stay. The semicolon after a space starts a comment, and
  // that space is dropped too.
  EXPECT_EQ(s.Password, "a;b#c");
  EXPECT_EQ(s.UserName, "");
}

TEST_F(SettingsFile, MissingDefaultFileGivesDefaults) {
  std::vector<std::string> warnings;
  // False marks the file as optional: even with its folder missing, the defaults come back without
  // a warning.
  const TSettings s = LoadSettings((dir_ / "none" / "tarvik-sms.conf").string(), false, &warnings);
  EXPECT_EQ(s.GatewayAddress, "127.0.0.1:8080");
  EXPECT_EQ(s.CodePage, "");
  EXPECT_EQ(s.UserName, "");
  EXPECT_FALSE(s.HasPassword);
  EXPECT_TRUE(warnings.empty());

  // The same absence is an error once the second argument is true.
  EXPECT_THROW(LoadSettings((dir_ / "none.conf").string(), true, &warnings), std::runtime_error);
  EXPECT_THROW(LoadSettings(dir_.string(), false, &warnings), std::runtime_error);  // a folder
}

TEST_F(SettingsFile, EmptyAddressMeansTheDefault) {
  EXPECT_EQ(Load("[gateway]\naddress =\n").GatewayAddress, "127.0.0.1:8080");
}

TEST_F(SettingsFile, MalformedLinesAreRefusedWithTheirLineNumber) {
  struct {
    const char* name;
    const char* text;
  } rows[] = {
      {"no equals sign", "[start]\nuser demo\n"},
      {"open section", "[start\n"},
      {"unterminated quote", "[start]\n\npassword = \"abc\n"},
      {"text after quote", "[start]\npassword = \"a\" b\n"},
      {"bad escape", "[start]\npassword = \"a\\n\"\n"},
      {"empty key", "[start]\n = x\n"},
  };
  for (const auto& row : rows) {
    try {
      Load(row.text);
      // Reached only when Load did not throw. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("tarvik-sms.conf:"), std::string::npos)
          << row.name << ": " << e.what();
    }
  }
}

TEST_F(SettingsFile, UnknownKeysAreIgnoredWithAWarning) {
  const TSettings s = Load("top = 1\n[start]\npasword = x\n[other]\nk = v\n");
  EXPECT_FALSE(s.HasPassword);
  // Three warnings in file order: the key before any section, the misspelled key, then one for
  // [other] and its key together. The assertion stops the test before the indexing below could run
  // past the end.
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_NE(warnings_[0].find(":1: "), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[1].find("pasword"), std::string::npos) << warnings_[1];
  EXPECT_NE(warnings_[2].find("[other]"), std::string::npos) << warnings_[2];
}

TEST_F(SettingsFile, WarnsWhenOthersMayReadAPassword) {
  // A warning needs both a non-empty password and read permission for the group or others; either
  // alone is quiet.
  struct {
    const char* name;
    const char* text;
    mode_t mode;
    bool warns;
  } rows[] = {
      {"private", "[start]\npassword = s\n", 0600, false},
      {"world-readable", "[start]\npassword = s\n", 0644, true},
      {"group-readable", "[start]\npassword = s\n", 0640, true},
      {"readable but no password", "[start]\nuser = u\n", 0644, false},
      {"readable, empty password", "[start]\npassword =\n", 0644, false},
  };
  for (const auto& row : rows) {
    Load(row.text, row.mode);
    if (!row.warns) {
      EXPECT_TRUE(warnings_.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(warnings_.size(), 1u) << row.name;
    EXPECT_NE(warnings_[0].find("holds a password"), std::string::npos) << warnings_[0];
    EXPECT_NE(warnings_[0].find("chmod 600"), std::string::npos) << warnings_[0];
  }
}

// Whoever can change the file or replace it can send the digest elsewhere.
TEST_F(SettingsFile, WarnsWhenOthersCanChangeTheFileOrItsFolder) {
  const std::string path = (dir_ / "tarvik-sms.conf").string();
  const std::string folder = dir_.string();
  // Each row lists its complete warnings, so wording and count are both compared. Mode 01777 is
  // quiet because the sticky bit stops users from replacing files they do not own.
  struct {
    const char* name;
    mode_t file, folder;
    std::vector<std::string> warnings;
  } rows[] = {
      {"private", 0600, 0700, {}},
      {"writable by others", 0602, 0700,
       {path + " can be changed by other users (mode 602), who could point the gateway address at "
               "their own host; chmod go-w it"}},
      {"writable by the group", 0620, 0700,
       {path + " can be changed by other users (mode 620), who could point the gateway address at "
               "their own host; chmod go-w it"}},
      {"folder writable by all", 0600, 0777,
       {"the folder " + folder + " of " + path + " can be changed by other users (mode 777), who "
        "could replace the file; chmod go-w " + folder}},
      {"folder writable by the group", 0600, 0770,
       {"the folder " + folder + " of " + path + " can be changed by other users (mode 770), who "
        "could replace the file; chmod go-w " + folder}},
      {"sticky folder as /tmp", 0600, 01777, {}},
      {"readable folder", 0600, 0755, {}},
  };
  for (const auto& row : rows) {
    Write("[start]\nuser = u\n", row.file);
    chmod(folder.c_str(), row.folder);
    warnings_.clear();
    // Called directly because Load would write the file again with its own text and mode.
    LoadSettings(path, true, &warnings_);
    EXPECT_EQ(warnings_, row.warnings) << row.name;
  }
  // Back to private, so the link's own folder adds no warning to the count below.
  chmod(folder.c_str(), 0700);

  // A symbolic link counts with the folder of the file it names as well.
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  // create_directory's mode is cut by the umask, so the open mode is set separately.
  chmod(open.c_str(), 0777);
  std::ofstream(open / "real.conf") << "[start]\n";
  chmod((open / "real.conf").c_str(), 0600);
  fs::create_symlink(open / "real.conf", dir_ / "link.conf");
  warnings_.clear();
  LoadSettings((dir_ / "link.conf").string(), true, &warnings_);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].find("the folder " + open.string() + " of "), 0u) << warnings_[0];

  // /dev/null, writable by all, keeps nothing of what is written to it.
  warnings_.clear();
  LoadSettings("/dev/null", true, &warnings_);
  EXPECT_EQ(warnings_, std::vector<std::string>{});

  // Root may own the file; any other user who does can change it.
  if (geteuid() == 0) {
    Write("[start]\n", 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    warnings_.clear();
    LoadSettings(path, true, &warnings_);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0].find(path + " belongs to "), 0u) << warnings_[0];
    EXPECT_NE(warnings_[0].find("use a settings file of your own"), std::string::npos) << warnings_[0];
  }
}

TEST_F(SettingsFile, DefaultPathFollowsXdgConfigHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied now, since setenv may invalidate the pointers from getenv. Later the pointers are only
  // tested for null, which tells an unset variable from an empty one.
  const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";

  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/x/cfg/tarvik-sms/tarvik-sms.conf");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as is an empty one
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/home/u/.config/tarvik-sms/tarvik-sms.conf");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultSettingsPath(), "/home/u/.config/tarvik-sms/tarvik-sms.conf");

  // EXPECT checks do not end the test, so this restoring runs even after a mismatch.
  if (xdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  if (home) setenv("HOME", savedHome.c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
}  // namespace tarvik
