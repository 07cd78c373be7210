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

class UpdateScriptRun : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new scratch tree with the old build installed and the new one
  // downloaded.
  void fresh() {
    treeHolder_ = std::make_unique<testing::TempTree>();
    // A space in the executable's directory: every path is one shell word.
    exe_ = tree() / "opt/my agent/tarvok-agent";
    places_ = UpdatePlaces{.stateDir = tree() / "state", .runDir = tree() / "run"};
    tree().write("opt/my agent/tarvok-agent", "old build");
    fs::permissions(exe_, fs::perms(0755));
    tree().write("state/update/tarvok-agent.new", "new build");
    fs::create_directories(places_.runDir);
    tool("systemctl", "echo \"$1 $(cat '" + exe_ + "')\" >> '" + (tree() / "calls") +
                          "'\n"
                          "if [ \"$1\" = start ] && [ \"$(cat '" +
                          exe_ + "')\" = 'new build' ] && [ -f '" + (tree() / "new-writes") +
                          "' ]; then\n"
                          "  cp '" +
                          (tree() / "new-writes") + "' '" + places_.healthyMarker() +
                          "'\n"
                          "fi\n");
    tool("sleep", "exit 0\n");
  }

  void tool(const std::string& name, const std::string& body) {
    tree().write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(tree() / ("bin/" + name), fs::perms(0755));
  }

  // Writes the script for `version` and runs it; its exit status.
  int run(const std::string& version) {
    const std::string script = places_.scriptFile();
    tree().write(
        "state/update/agent-update.sh",
        updateScriptText({.exe = exe_, .places = places_, .version = version, .watch = 3s}));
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
    std::string name, version, marker;
    bool keptAlready;  // an attempt that failed after keeping left the link
  };
  const std::vector<Case> cases{
      {"marker of the announced version", "v1.3", "1.3.0\n", false},
      {"version not known: any fresh marker", "", "1.3.0\n", false},
      {".previous is already the current executable", "1.3.0", "1.3.0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.keptAlready) fs::create_hard_link(exe_, exe_ + ".previous");
    tree().write("new-writes", c.marker);
    tree().write("state/rolled-back", "1.2.9\n");
    // A stale marker from the old build must not count.
    tree().write("run/healthy", "1.2.0\n");
    const ino_t oldInode = inodeOf(exe_);
    const int oldFd = ::open(exe_.c_str(), O_RDONLY | O_CLOEXEC);

    EXPECT_EQ(run(c.version), 0) << out();
    EXPECT_EQ(readFile(exe_), "new build");
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
    // Replaced by a rename, not written over: the old file is untouched and
    // is the one kept as .previous.
    char buf[16] = {};
    EXPECT_EQ(::pread(oldFd, buf, sizeof buf, 0), 9);
    EXPECT_EQ(std::string(buf), "old build");
    ::close(oldFd);
    EXPECT_EQ(inodeOf(exe_ + ".previous"), oldInode);
    EXPECT_EQ(calls(), "stop old build\nstart new build\n");
    EXPECT_FALSE(exists(exe_ + ".updating"));
    EXPECT_FALSE(exists(places_.downloadFile()));
    EXPECT_FALSE(exists(places_.scriptFile()));
    EXPECT_FALSE(exists(places_.rolledBackFile()));  // a working update clears the record
  }
}

TEST_F(UpdateScriptRun, AFailedCopyLeavesTheOldExecutableAndStartsIt) {
  // The disk fills up during the copy: part of the file is written.
  tool("cp",
       "head -c 3 \"$1\" > \"$2\"\necho \"cp: error writing '$2': No space left on device\" >&2\n"
       "exit 1\n");
  const ino_t oldInode = inodeOf(exe_);
  EXPECT_EQ(run("1.3.0"), 1);
  EXPECT_EQ(readFile(exe_), "old build");
  EXPECT_EQ(inodeOf(exe_), oldInode);
  EXPECT_EQ(calls(), "stop old build\nstart old build\n");
  EXPECT_NE(out().find("No space left on device"), std::string::npos) << out();
  EXPECT_NE(out().find("cópia falhou; o executável anterior continua"), std::string::npos) << out();
  EXPECT_FALSE(exists(exe_ + ".updating"));
  EXPECT_FALSE(exists(exe_ + ".previous"));
  EXPECT_FALSE(exists(places_.downloadFile()));
  EXPECT_FALSE(exists(places_.rolledBackFile()));  // nothing was tried: no rollback on record
}

TEST_F(UpdateScriptRun, ANewBuildThatDoesNotReportHealthyIsRolledBack) {
  struct Case {
    std::string name, version;
    const char* marker;  // written by the new build on start; nullptr: none
    std::string record, says;
  };
  const std::vector<Case> cases{
      {"no marker within the watch", "1.3.0", nullptr, "1.3.0\n",
       "a versão 1.3.0 não ficou saudável em 3s"},
      {"marker of another version", "1.3.0", "1.2.9\n", "1.3.0\n",
       "a versão 1.2.9 respondeu no lugar de 1.3.0"},
      {"version not known, no marker", "", nullptr, "\n", "a versão nova não ficou saudável em 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.marker != nullptr) tree().write("new-writes", c.marker);
    const ino_t oldInode = inodeOf(exe_);
    EXPECT_EQ(run(c.version), 1) << out();
    EXPECT_EQ(readFile(exe_), "old build");
    EXPECT_EQ(inodeOf(exe_), oldInode);
    EXPECT_EQ(calls(), "stop old build\nstart new build\nstop new build\nstart old build\n");
    EXPECT_EQ(readFile(places_.rolledBackFile()), c.record);
    EXPECT_EQ(rolledBackVersion(places_), c.version);
    EXPECT_NE(out().find(c.says), std::string::npos) << out();
    EXPECT_FALSE(exists(places_.scriptFile()));
    EXPECT_FALSE(exists(places_.downloadFile()));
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
