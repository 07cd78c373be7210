// The update script run for real by /bin/sh, with a scratch tree for the
// executable, the state and the run directory, and stand-ins first on PATH:
// systemctl records each call with the executable's content at that moment
// and, on a start of the new build, writes the healthy marker the test asks
// for; sleep returns at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "support/log_capture.h"
#include "update/self_update.h"
#include "update/version_compare.h"

namespace tarvok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// A stand-in build: a shell script that answers --version like the agent
// and names itself on its second line.
std::string build(const std::string& name, const std::string& version) {
  return "#!/bin/sh\n# " + name + "\n[ \"$1\" = --version ] && echo 'tarvok-agent " + version +
         " (linux/test)' && exit 0\nexit 1\n";
}

class UpdateScriptRun : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new scratch tree with the old build installed and the new one
  // (answering --version with `newVersion`) downloaded.
  void fresh(const std::string& newVersion = "1.3.0") {
    treeHolder_ = std::make_unique<testing::TempTree>();
    // A space in the executable's directory: every path is one shell word.
    exe_ = tree() / "opt/my agent/tarvok-agent";
    places_ = UpdatePlaces{.stateDir = tree() / "state", .runDir = tree() / "run"};
    tree().write("opt/my agent/tarvok-agent", build("old build", "1.2.0"));
    fs::permissions(exe_, fs::perms(0755));
    tree().write("state/update/tarvok-agent.new", build("new build", newVersion));
    fs::permissions(places_.downloadFile(), fs::perms(0755));
    fs::create_directories(places_.runDir);
    const std::string t = tree().path();
    // systemctl: start and stop are recorded with the build in place at that
    // moment; a start of the new build keeps what the pending record holds
    // (pending-seen) and writes the marker the test asks for
    // (new-writes). "show -P NRestarts" prints the count in "restarts" (0
    // without it), plus one more at each call when "restarting" exists (a
    // build that keeps being restarted); is-active fails when "inactive"
    // exists.
    tool("systemctl", "name=$(sed -n 's/^# //p' '" + exe_ +
                          "')\n"
                          "case $1 in\n"
                          "  start | stop) echo \"$1 $name\" >> '" +
                          t +
                          "/calls' ;;\n"
                          "  is-active) [ ! -e '" +
                          t +
                          "/inactive' ]; exit ;;\n"
                          "  show)\n"
                          "    n=$(cat '" +
                          t +
                          "/restarts' 2>/dev/null || echo 0)\n"
                          "    [ -e '" +
                          t + "/restarting' ] && echo $((n + 1)) > '" + t +
                          "/restarts'\n"
                          "    echo \"$n\"; exit 0 ;;\n"
                          "esac\n"
                          "if [ \"$1\" = start ] && [ \"$name\" = 'new build' ]; then\n"
                          "  cp '" +
                          places_.pendingFile() + "' '" + t +
                          "/pending-seen'\n"
                          "fi\n"
                          "if [ \"$1\" = start ] && [ \"$name\" = 'new build' ] && [ -f '" +
                          t +
                          "/new-writes' ]; then\n"
                          "  cp '" +
                          t + "/new-writes' '" + places_.healthyMarker() +
                          "'\n"
                          "fi\n");
    // sleep: returns at once.
    tool("sleep", "exit 0\n");
  }

  void tool(const std::string& name, const std::string& body) {
    tree().write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(tree() / ("bin/" + name), fs::perms(0755));
  }

  // Writes the script for a build giving `version` (announced as `offered`)
  // and runs it; its exit status.
  int run(const std::string& version, const std::string& offered = "") {
    const std::string script = places_.scriptFile();
    tree().write(
        "state/update/agent-update.sh",
        updateScriptText(
            {.exe = exe_, .places = places_, .version = version, .offered = offered, .watch = 3s}));
    const std::string cmd = "PATH='" + (tree() / "bin") + "':/usr/bin:/bin /bin/sh '" + script +
                            "' > '" + (tree() / "out") + "' 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const testing::TempTree& tree() const { return *treeHolder_; }
  std::string calls() const { return readFile(tree() / "calls"); }
  std::string out() const { return readFile(tree() / "out"); }

  std::unique_ptr<testing::TempTree> treeHolder_;
  std::string exe_;
  UpdatePlaces places_;
};

TEST_F(UpdateScriptRun, AHealthyNewBuildStaysAndThePreviousIsKept) {
  struct Case {
    std::string name, version, offered;
    bool keptAlready;  // an attempt that failed after keeping left the link
  };
  const std::vector<Case> cases{
      {"announced as its own version", "1.3.0", "v1.3", false},
      {"announced as another version: its own counts", "1.3.0", "9.9.9", false},
      {"nothing announced", "1.3.0", "", false},
      {".previous is already the current executable", "1.3.0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.keptAlready) fs::create_hard_link(exe_, exe_ + ".previous");
    tree().write("new-writes", "1.3.0\n");
    tree().write("state/rolled-back", "1.2.9\n");
    // Stale markers from the old build must not count.
    tree().write("run/healthy", "1.2.0\n");
    tree().write("state/healthy", "1.2.0\n");
    const ino_t oldInode = inodeOf(exe_);
    const int oldFd = ::open(exe_.c_str(), O_RDONLY | O_CLOEXEC);

    EXPECT_EQ(run(c.version, c.offered), 0) << out();
    EXPECT_EQ(readFile(exe_), build("new build", "1.3.0"));
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // Replaced by a rename, not written over: the old file is untouched and
    // is the one kept as .previous.
    char buf[32] = {};
    EXPECT_GT(::pread(oldFd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).substr(0, 21), "#!/bin/sh\n# old build");
    ::close(oldFd);
    EXPECT_EQ(inodeOf(exe_ + ".previous"), oldInode);
    EXPECT_EQ(calls(), "stop old build\nstart new build\n");
    // The update was on record while the new build was watched.
    EXPECT_EQ(readFile(tree() / "pending-seen"),
              "1.3.0\n" + exe_ + "\n" +
                  (c.offered.empty() ? "1.3.0" : canonicalVersion(c.offered)) + "\n");
    EXPECT_FALSE(exists(places_.pendingFile()));
    EXPECT_FALSE(exists(places_.healthyRecord()));  // the old build's went before the switch
    EXPECT_FALSE(exists(exe_ + ".updating"));
    EXPECT_FALSE(exists(places_.downloadFile()));
    EXPECT_FALSE(exists(places_.scriptFile()));
    EXPECT_FALSE(exists(places_.rolledBackFile()));  // a working update clears the record
  }
}

TEST_F(UpdateScriptRun, NothingStopsUnlessTheStagedBuildAnswersWithItsVersion) {
  struct Case {
    std::string name, download;
  };
  const std::vector<Case> cases{
      {"another version than the one checked", build("new build", "1.3.1")},
      {"no answer", "#!/bin/sh\nexit 1\n"},
      {"not runnable at all",
       "\x7f"
       "ELF garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    tree().write("state/update/tarvok-agent.new", c.download);
    fs::permissions(places_.downloadFile(), fs::perms(0755));
    EXPECT_EQ(run("1.3.0"), 1) << out();
    EXPECT_EQ(readFile(exe_), build("old build", "1.2.0"));
    EXPECT_EQ(calls(), "start old build\n");  // never stopped; a start of a running unit is nothing
    EXPECT_NE(out().find("a versão nova não respondeu a --version como 1.3.0"), std::string::npos)
        << out();
    EXPECT_FALSE(exists(places_.pendingFile()));
    EXPECT_FALSE(exists(places_.rolledBackFile()));
    EXPECT_FALSE(exists(places_.downloadFile()));
  }
}

TEST_F(UpdateScriptRun, AFailedCopyLeavesTheOldExecutableAndStartsIt) {
  // The disk fills up during the copy: part of the file is written.
  tool("cp",
       "head -c 3 \"$1\" > \"$2\"\necho \"cp: error writing '$2': No space left on device\" >&2\n"
       "exit 1\n");
  const ino_t oldInode = inodeOf(exe_);
  EXPECT_EQ(run("1.3.0"), 1);
  EXPECT_EQ(readFile(exe_), build("old build", "1.2.0"));
  EXPECT_EQ(inodeOf(exe_), oldInode);
  EXPECT_EQ(calls(), "stop old build\nstart old build\n");
  EXPECT_NE(out().find("No space left on device"), std::string::npos) << out();
  EXPECT_NE(out().find("cópia falhou; o executável anterior continua"), std::string::npos) << out();
  EXPECT_FALSE(exists(exe_ + ".updating"));
  EXPECT_FALSE(exists(exe_ + ".previous"));
  EXPECT_FALSE(exists(places_.downloadFile()));
  EXPECT_FALSE(exists(places_.pendingFile()));
  EXPECT_FALSE(exists(places_.rolledBackFile()));  // nothing was tried: no rollback on record
}

TEST_F(UpdateScriptRun, ANewBuildThatDoesNotReportHealthyIsRolledBack) {
  struct Case {
    std::string name, offered;
    const char* marker;  // written by the new build on start; nullptr: none
    const char* flag;    // a file that changes what systemctl says; nullptr: none
    std::string record;
  };
  const std::vector<Case> cases{
      {"no marker within the watch", "", nullptr, nullptr, "1.3.0\n"},
      {"no marker, announced as another version", "v9.9.9", nullptr, nullptr, "9.9.9\n"},
      {"a marker of another version", "", "1.2.9\n", nullptr, "1.3.0\n"},
      {"its marker, but restarted since", "", "1.3.0\n", "restarting", "1.3.0\n"},
      {"its marker, but no longer running", "", "1.3.0\n", "inactive", "1.3.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.marker != nullptr) tree().write("new-writes", c.marker);
    if (c.flag != nullptr) tree().write(c.flag, "");
    const ino_t oldInode = inodeOf(exe_);
    EXPECT_EQ(run("1.3.0", c.offered), 1) << out();
    EXPECT_EQ(readFile(exe_), build("old build", "1.2.0"));
    EXPECT_EQ(inodeOf(exe_), oldInode);
    EXPECT_EQ(calls(), "stop old build\nstart new build\nstop new build\nstart old build\n");
    EXPECT_EQ(readFile(places_.rolledBackFile()), c.record);
    EXPECT_NE(out().find("a versão 1.3.0 não ficou saudável em 3s"), std::string::npos) << out();
    EXPECT_FALSE(exists(places_.pendingFile()));
    EXPECT_FALSE(exists(places_.scriptFile()));
    EXPECT_FALSE(exists(places_.downloadFile()));
  }
}

// The service's start guard (packaging/update-guard), for an update whose
// script was cut short: run as systemd runs it, with the state directory
// in a scratch tree and a stand-in systemctl.
TEST(UpdateGuard, PutsThePreviousBuildBackOnlyWhenNobodyWatchesAndItWasNotHealthy) {
  struct Case {
    std::string name;
    bool pending, scriptRuns, previous;
    const char* healthy;  // the state directory's healthy record; nullptr: none
    std::string exe, record, says;
    bool pendingLeft;
  };
  const std::vector<Case> cases{
      {"no update pending", false, false, true, nullptr, "new build", "", "", false},
      {"the script still watches", true, true, true, nullptr, "new build", "", "", true},
      {"cut short, the new build was healthy", true, false, true, "1.3.0\n", "new build", "",
       "a versão 1.3.0 ficou saudável", false},
      {"cut short, another build's healthy record", true, false, true, "1.2.0\n", "old build",
       "9.9.9\n", "executável anterior de volta", false},
      {"cut short, not healthy", true, false, true, nullptr, "old build", "9.9.9\n",
       "a versão 1.3.0 não ficou saudável antes de a espera do update terminar", false},
      {"cut short, nothing to put back", true, false, false, nullptr, "new build", "9.9.9\n",
       "não há executável anterior", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree;
    const UpdatePlaces places{.stateDir = tree / "state", .runDir = tree / "run"};
    const std::string exe = tree / "usr/bin/tarvok-agent";
    tree.write("usr/bin/tarvok-agent", "new build");
    if (c.previous) tree.write("usr/bin/tarvok-agent.previous", "old build");
    fs::create_directories(places.stateDir);
    if (c.pending) tree.write("state/update-pending", "1.3.0\n" + exe + "\n9.9.9\n");
    if (c.healthy != nullptr) tree.write("state/healthy", c.healthy);
    tree.write("bin/systemctl", std::string("#!/bin/sh\n[ \"$1 $3\" = 'is-active "
                                            "tarvok-agent-update.service' ] && exit ") +
                                    (c.scriptRuns ? "0" : "3") + "\nexit 1\n");
    fs::permissions(tree / "bin/systemctl", fs::perms(0755));
    const std::string cmd = "STATE_DIRECTORY='" + places.stateDir + "' PATH='" + (tree / "bin") +
                            "':/usr/bin:/bin " TARVOK_UPDATE_GUARD " > '" + (tree / "out") +
                            "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string out = readFile(tree / "out");
    EXPECT_EQ(readFile(exe), c.exe) << out;
    EXPECT_EQ(exists(places.pendingFile()), c.pendingLeft) << out;
    EXPECT_EQ(exists(places.rolledBackFile()) ? readFile(places.rolledBackFile()) : "", c.record);
    if (c.says.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("tarvok-agent-update-guard: "), std::string::npos) << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
  }
}

// The agent's side: the marker holds its version, appears whole (written
// beside and renamed), and its directory is made when missing. A marker that
// cannot be written is logged and nothing more.
TEST(HealthyMarker, WrittenWholeAndAFailureIsOnlyLogged) {
  testing::TempTree tree;
  const UpdatePlaces places{.stateDir = tree / "state", .runDir = tree / "run"};
  writeHealthyMarker(places);
  EXPECT_EQ(readFile(places.healthyMarker()), "1.2.0\n");
  // No update pending: nothing for the start guard.
  EXPECT_FALSE(exists(places.healthyRecord()));
  tree.write("state/update-pending", "1.2.0\n/usr/bin/tarvok-agent\n1.2.0\n");
  writeHealthyMarker(places);
  EXPECT_EQ(readFile(places.healthyRecord()), "1.2.0\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(places.runDir).permissions() & fs::perms::all, fs::perms(0755 & ~mask));
  EXPECT_EQ(std::distance(fs::directory_iterator(places.runDir), fs::directory_iterator()), 1);

  tree.write("not-a-dir", "");
  testing::LogCapture log;
  writeHealthyMarker({.stateDir = tree / "state", .runDir = tree / "not-a-dir/run"});
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[Update] Falha ao gravar marca de saude: mkdir " +
                                     (tree / "not-a-dir/run") + ": Not a directory"});
}

}  // namespace
}  // namespace tarvok
