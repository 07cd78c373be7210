// The control plane's replies: the heartbeat reply and the latest-version
// reply, read from one body each run.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "controlplane/records.h"
#include "fuzz_check.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  HeartbeatResponse hb;
  decodeHeartbeatResponse(body, hb);
  // Every text read from a reply is UTF-8, whatever the body held.
  for (const std::string* s :
       {&hb.Status, &hb.LatestVersion, &hb.DownloadURL, &hb.CommandID, &hb.Action, &hb.Target}) {
    FUZZ_CHECK(fuzz::isValidUtf8(*s));
  }
  if (hb.Args) {
    for (const auto& [k, v] : *hb.Args) FUZZ_CHECK(fuzz::isValidUtf8(k) && fuzz::isValidUtf8(v));
  }

  // The command's texts go back out in the response; what the writer makes
  // of them reads back to the same texts.
  const CommandRequest cmd = commandFromHeartbeat(hb);
  CommandResponse resp;
  resp.CommandID = cmd.CommandID;
  resp.Output = cmd.Target;
  resp.Error = cmd.Action;
  std::string commandID, output, error;
  const auto written = parseFirstJsonValue(toJson(resp));
  FUZZ_CHECK(written.ok());
  FUZZ_CHECK(JsonObjectBinder()
                 .text("command_id", &commandID)
                 .text("output", &output)
                 .text("error", &error)
                 .read(*written));
  FUZZ_CHECK(commandID == resp.CommandID && output == resp.Output && error == resp.Error);

  LatestVersionInfo latest;
  decodeLatestVersion(body, latest);
  FUZZ_CHECK(fuzz::isValidUtf8(latest.LatestVersion) && fuzz::isValidUtf8(latest.DownloadURL) &&
             fuzz::isValidUtf8(latest.Sha256));
  return 0;
}
