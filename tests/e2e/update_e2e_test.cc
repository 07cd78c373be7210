// The built agent takes an "update_agent" command from a local control
// plane, downloads the new executable, schedules the replacement through a
// stand-in systemd-run and ends with status 0.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/host_tree.h"
#include "support/run_binary.h"
#include "support/test_server.h"

namespace tarvok {
namespace {

using namespace std::chrono_literals;

TEST(AgentBinary, UpdateCommandReplacesTheAgentAndExits) {
  testing::TempTree tree;
  tree.write("bin/systemd-run", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tree / "args") + "\n");
  std::filesystem::permissions(tree / "bin/systemd-run", std::filesystem::perms(0755));

  // The download is a real build (this one), announced as a newer version.
  std::string executable;
  {
    std::ifstream in(TARVOK_AGENT_BINARY, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    executable = ss.str();
  }
  std::atomic<int> responses{0}, downloads{0};
  std::string download;  // set once the server has its port
  testing::TestServer plane;
  plane.server().Post("/cp/agent/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","command_id":"u-1","action":"update_agent",)"
                    R"("args":{"latest_version":"9.0.0","download_url":")" +
                        download + R"("}})",
                    "application/json");
  });
  plane.server().Post("/cp/agent/command/response",
                      [&](const httplib::Request&, httplib::Response&) { ++responses; });
  plane.server().Get("/soft/tarvok-agent", [&](const httplib::Request&, httplib::Response& res) {
    ++downloads;
    res.set_content(executable, "application/octet-stream");
  });
  plane.start();
  download = plane.baseURL() + "/soft/tarvok-agent";

  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY,
      {"CONTROL_PLANE_URL=" + plane.baseURL() + "/cp", "PATH=" + (tree / "bin") + ":/usr/bin:/bin",
       "STATE_DIRECTORY=" + (tree / "state"), "RUNTIME_DIRECTORY=" + (tree / "run"),
       "AGENT_PUBLIC_IP_URL=http://127.0.0.1:1/",
       "AGENT_GEO_URLS=http://127.0.0.1:1/a,http://127.0.0.1:1/b,http://127.0.0.1:1/c"});
  // The first heartbeat goes out after one 30-second period.
  const auto status = agent.waitExit(60s);
  ASSERT_TRUE(status.has_value()) << agent.output();
  ASSERT_TRUE(WIFEXITED(*status)) << agent.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.output();
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_EQ(responses.load(), 0);  // the process ended before answering

  std::ifstream args(tree / "args");
  std::stringstream ss;
  ss << args.rdbuf();
  EXPECT_EQ(ss.str(),
            "--unit=tarvok-agent-update\n--collect\n--description=Tarvok agent auto-update\n-q\n"
            "/bin/sh\n" +
                (tree / "state/update/agent-update.sh") + "\n");
  const std::string out = agent.output();
  EXPECT_NE(out.find("[Agent] Action: update_agent Target: \n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Update] Nova versão disponível. Baixando de " + download + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("[Update] Reiniciando para nova versão em ") +
                     TARVOK_AGENT_BINARY + "...\n"),
            std::string::npos)
      << out;
  // The command's audit line is the process's last words.
  const size_t audit =
      out.rfind("[Agent] Command u-1 done: action=update_agent target=\"\" outcome=ok duration=");
  ASSERT_NE(audit, std::string::npos) << out;
  EXPECT_GT(audit, out.find("[Update] Reiniciando para nova versão em ")) << out;
  EXPECT_TRUE(out.ends_with("ms download_url=" + download + " latest_version=9.0.0\n")) << out;
  std::ifstream script(tree / "state/update/agent-update.sh");
  std::stringstream text;
  text << script.rdbuf();
  EXPECT_NE(text.str().find(std::string("\nexe=") + TARVOK_AGENT_BINARY + "\n"), std::string::npos);
  // The script waits for the version the build gives, not the announced one.
  EXPECT_NE(text.str().find("\nwant=1.2.0\n"), std::string::npos);
  EXPECT_NE(text.str().find("\noffered=9.0.0\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nwatch=180\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tree / "state/update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// After a rollback the agent that was put back says so once at start, and it
// marks itself healthy (creating the directory outside systemd) after its
// first heartbeat exchange, whatever the control plane answered (here 204).
TEST(AgentBinary, SaysWhatWasRolledBackAndMarksItselfHealthy) {
  testing::TempTree tree;
  tree.write("state/rolled-back", "1.3.0\n");
  testing::TestServer plane;
  plane.server().Post("/cp/agent/heartbeat",
                      [&](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  plane.start();
  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY,
      {"CONTROL_PLANE_URL=" + plane.baseURL() + "/cp", "STATE_DIRECTORY=" + (tree / "state"),
       "RUNTIME_DIRECTORY=" + (tree / "run"), "AGENT_PUBLIC_IP_URL=http://127.0.0.1:1/",
       "AGENT_GEO_URLS=http://127.0.0.1:1/a,http://127.0.0.1:1/b,http://127.0.0.1:1/c"});
  const std::string marker = tree / "run/healthy";
  // The first heartbeat goes out after one 30-second period.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  struct stat st {};
  while (::stat(marker.c_str(), &st) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.output();
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream in(marker);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1.2.0\n");
  ASSERT_EQ(::stat((tree / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string out = agent.output();
  const std::string line =
      "[Update] A versao 1.3.0 foi revertida: nao ficou saudavel depois do update. Rodando 1.2.0\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line));

  // The status command shows the rollback on record, timed by the record.
  const testing::BinaryRun status =
      testing::runBinary(TARVOK_AGENT_BINARY, {"status"}, {"RUNTIME_DIRECTORY=" + (tree / "run")});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(std::regex_search(
      status.out, std::regex(R"(\nupdate       [^\n]+: 1\.3\.0 was rolled back: it did not report )"
                             R"(healthy\n)")))
      << status.out;
}

TEST(AgentBinary, AnActionTheOperatorDidNotAllowIsRefusedOnTheWire) {
  std::atomic<int> downloads{0};
  std::mutex mu;
  std::string response;  // the first command response's body
  testing::TestServer plane;
  plane.server().Post("/cp/agent/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok","command_id":"u-2","action":"update_agent",)"
                    R"("args":{"latest_version":"9.0.0","download_url":"http://127.0.0.1:1/x"}})",
                    "application/json");
  });
  plane.server().Post("/cp/agent/command/response",
                      [&](const httplib::Request& req, httplib::Response&) {
                        std::lock_guard lock(mu);
                        if (response.empty()) response = req.body;
                      });
  plane.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++downloads; });
  plane.start();

  testing::AgentProcess agent(
      TARVOK_AGENT_BINARY,
      {"CONTROL_PLANE_URL=" + plane.baseURL() + "/cp", "AGENT_ALLOWED_ACTIONS=logs, restart",
       "AGENT_PUBLIC_IP_URL=http://127.0.0.1:1/",
       "AGENT_GEO_URLS=http://127.0.0.1:1/a,http://127.0.0.1:1/b,http://127.0.0.1:1/c"});
  // The first heartbeat goes out after one 30-second period.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!response.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent.output();
    std::this_thread::sleep_for(100ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(response, R"({"command_id":"u-2","success":false,"output":"",)"
                      R"("error":"Ação 'update_agent' não permitida neste host"})");
  EXPECT_EQ(downloads.load(), 0);
  EXPECT_NE(agent.output().find("[Agent] Action: update_agent Target: \n"), std::string::npos)
      << agent.output();
}

}  // namespace
}  // namespace tarvok
