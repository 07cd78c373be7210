// devplane's page in a real browser, at a desktop's and a phone's width:
// the built agent reports to devplane (its public IP and location from a
// small local echo server), and a container of the test engine is the
// target of commands queued from the page.
//
//   node dashboard_test.mjs --devplane BIN --agent BIN --modules NODE_MODULES
//        --browser CHROMIUM [--screenshots DIR]
//
// --screenshots writes DIR/dashboard.png (1400 px wide) and
// DIR/dashboard-390.png (390 px) of the page with the agent's reports.
//
// DOCKER_HOST must name the test engine's socket (unix://...).

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    devplane: { type: "string" },
    agent: { type: "string" },
    modules: { type: "string" },
    browser: { type: "string" },
    screenshots: { type: "string" },
  },
});
for (const k of ["devplane", "agent", "modules", "browser"]) {
  if (!opt[k]) throw new Error(`--${k} is required`);
}
const engineSocket = (process.env.DOCKER_HOST || "").replace(/^unix:\/\//, "");
if (!engineSocket) throw new Error("DOCKER_HOST (unix://...) is required");

const driver = path.resolve(opt.modules, "playwright-core", "index.mjs");
const { chromium } = await import(pathToFileURL(driver).href);

const HTML_NAME = '<img src=x onerror="window.__pwned=1">';
const children = [];
let context;
let userDataDir;

// ---- processes and servers ----

function startProcess(file, args, env) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  for (const s of [child.stdout, child.stderr]) s.on("data", (d) => (child.output += d));
  children.push(child);
  return child;
}

// devplane on a free loopback port; its base URL.
async function startDevplane(args = []) {
  const plane = startProcess(opt.devplane, ["--port", "0", ...args]);
  for (let i = 0; i < 100; i++) {
    const m = plane.output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
    if (m) return m[1];
    await sleep(100);
  }
  throw new Error(`devplane did not start: ${plane.output}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The public-IP and geolocation services the agent asks, on loopback.
async function startEchoServer() {
  const server = http.createServer((req, res) => {
    if (req.url === "/ip") return res.end("198.51.100.7");
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({
      ip: "198.51.100.7", success: true, country: "Switzerland", country_code: "ch",
      region: "Zürich", city: "Winterthur", latitude: 47.4988, longitude: 8.7237,
    }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  after(() => server.close());
  return `http://127.0.0.1:${server.address().port}`;
}

function engine(method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      socketPath: engineSocket, path: urlPath, method,
      headers: body ? { "Content-Type": "application/json" } : {},
    }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => {
        if (res.statusCode >= 300) return reject(new Error(`${method} ${urlPath}: ${res.statusCode} ${data}`));
        resolve(data ? JSON.parse(data) : null);
      });
    });
    req.on("error", reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

async function post(url, body, headers = {}) {
  const res = await fetch(url, { method: "POST", body: JSON.stringify(body), headers });
  assert.ok(res.ok, `${url}: HTTP ${res.status}`);
}

const DESKTOP = { width: 1400, height: 1000 };
const PHONE = { width: 390, height: 844 };

async function openPage(base, viewport = DESKTOP) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  await page.setViewportSize(viewport);
  await page.goto(base + "/");
  return page;
}

// What scrolls sideways: the page itself, or any element inside it.
function sidewaysScrolling(page) {
  return page.evaluate(() => {
    const found = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > innerWidth) found.push(`the page: ${root.scrollWidth} > ${innerWidth}`);
    for (const e of document.querySelectorAll("body *")) {
      const overflow = getComputedStyle(e).overflowX;
      if ((overflow === "auto" || overflow === "scroll") && e.scrollWidth > e.clientWidth + 1) {
        found.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className}: ${e.scrollWidth} > ${e.clientWidth}`);
      }
    }
    return found;
  });
}

// An engine log frame as the agent's JSON carries it: a stream byte, three
// zeros, the big-endian length; a byte of 0x80 or more is not UTF-8 on its
// own and arrives as U+FFFD.
function frame(stream, text) {
  const n = Buffer.byteLength(text);
  const lengthBytes = [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const header = [stream, 0, 0, 0, ...lengthBytes]
    .map((b) => (b < 0x80 ? String.fromCharCode(b) : "\ufffd")).join("");
  return header + text;
}

before(async () => {
  userDataDir = await mkdtemp(path.join(os.tmpdir(), "dashboard-browser-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: opt.browser,
    headless: true,
    viewport: { width: 1400, height: 1000 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  for (const c of children) c.kill("SIGKILL");
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
});

// ---- the cases ----

test("what the page shows from outside stays text", async () => {
  const base = await startDevplane();
  await post(`${base}/agent/heartbeat`, {
    agent_id: HTML_NAME, hostname: HTML_NAME, public_ip: "203.0.113.9", os_name: "<b>os</b>",
    cpu_cores: 2, capabilities: ["<i>cap</i>"], version: "1.2.0",
  });
  await post(`${base}/agent/monitor-alert`, {
    container: HTML_NAME, hostname: HTML_NAME, incident_type: "down",
    message: "<script>window.__pwned=2</script>", recovered: "false", timestamp: "now",
  });
  const page = await openPage(base);
  const host = page.locator("#hosts td.host");
  await host.waitFor();
  assert.equal(await host.textContent(), HTML_NAME);
  assert.equal(await page.locator("#hosts tbody td").nth(4).textContent(), "<b>os</b>");
  const alert = page.locator("#alerts li").first();
  assert.equal(await alert.locator(".container").textContent(), HTML_NAME);
  assert.equal(await alert.locator(".message").textContent(), "<script>window.__pwned=2</script>");
  assert.equal(await page.locator("main img, main b, main i, main script").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test("a required token: refused without it, shown for the host with it", async () => {
  const base = await startDevplane(["--token", "t0k-dash"]);
  const hb = { agent_id: "token-host", hostname: "token-host", version: "1.2.0" };
  for (const auth of [undefined, "Bearer wrong"]) {
    const res = await fetch(`${base}/agent/heartbeat`, {
      method: "POST", body: JSON.stringify(hb), headers: auth ? { Authorization: auth } : {},
    });
    assert.equal(res.status, 401);
  }
  await post(`${base}/agent/heartbeat`, { ...hb, agent_id: "open-host", hostname: "open-host" },
    { Authorization: "Bearer t0k-dash" });
  const page = await openPage(base);
  const row = page.locator("#hosts tbody tr", { hasText: "open-host" });
  await row.waitFor();
  assert.equal(await row.locator("td.identity").textContent(), "token");
  assert.equal(await page.locator("#hosts tbody tr", { hasText: "token-host" }).count(), 0);
  await page.close();
});

test("a phone's width: the fleet summary, the queue, a decoded log, an engine error", async () => {
  const base = await startDevplane();
  const heartbeat = (name, version) => post(`${base}/agent/heartbeat`, {
    agent_id: name, hostname: name, public_ip: "203.0.113.9",
    os_name: "Debian GNU/Linux 12 (bookworm)", cpu_cores: 8,
    cpu_model: "A processor model name long enough to wrap on a phone @ 2.20GHz",
    total_ram_gb: 15.5, total_disk_gb: 77.3, status: "ONLINE", region: "EU-CENTRAL",
    city: "Winterthur", state: "Zürich", country: "Switzerland", country_code: "ch",
    version, timezone: "Europe/Zurich",
    capabilities: ["docker", "caddy", "a-capability-with-a-rather-long-name"],
  });
  await heartbeat("alpha.fleet.example", "1.2.0");
  await heartbeat("beta.fleet.example", "1.2.0");
  await heartbeat("gamma.fleet.example", "1.1.0");
  await post(`${base}/agent/metrics`, {
    agent_id: "alpha.fleet.example", cpu_usage: 12.5, ram_usage: 40, ram_total_gb: 15.5,
    ram_free_gb: 9.3, ram_used_gb: 6.2, swap_total_gb: 2, swap_free_gb: 1.5, disk_usage: 50,
    disk_total_gb: 77.3, disk_free_gb: 38.7, disk_used_gb: 38.6, load_1m: 0.5, load_5m: 0.4,
    load_15m: 0.3, network_rx: 1000, network_tx: 2000, active_tcp_conns: 17,
    running_processes: 143, uptime: 266460, kernel_version: "6.1.0-18-amd64", docker_active: 3,
  });

  // Two answered (their commands queued and taken by a heartbeat), two
  // still queued behind each other.
  const queue = (cmd) => post(`${base}/dev/commands`, cmd);
  await queue({ action: "logs", target: "web", command_id: "log-1" });
  await queue({ action: "restart", target: "gone", command_id: "restart-1" });
  await heartbeat("alpha.fleet.example", "1.2.0");
  await heartbeat("alpha.fleet.example", "1.2.0");
  const long = "x".repeat(200);  // its length byte is lost on the way
  await post(`${base}/agent/command/response`, {
    command_id: "log-1", success: true,
    output: frame(1, "listening on :8080\n") + frame(2, "warning: <b>slow</b> disk\n") +
      frame(1, `${long}\n`) + frame(2, "the-last-error-line-which-is-long-and-has-no-break-" +
      "anywhere-at-all-so-it-must-wrap-on-a-phone\n"),
  });
  await post(`${base}/agent/command/response`, {
    command_id: "restart-1", success: true, output: '{"message":"No such container: gone"}\n',
  });
  await queue({ action: "stop", target: "web", command_id: "stop-1" });
  await queue({ action: "start", target: "web", host: "beta.fleet.example", command_id: "start-1" });

  const page = await openPage(base, PHONE);
  await page.locator("#commands li").nth(3).waitFor();
  await page.locator("#host-facts .fact").first().waitFor();

  assert.equal(await page.locator("#fleet-summary").textContent(),
    "3 hosts: 3 online, 0 stale · versions 1.2.0 ×2, 1.1.0 ×1");

  const command = (id) => page.locator(`#commands li[data-command-id="${id}"]`);
  assert.equal(await command("stop-1").locator(".queue-position").textContent(), "#1");
  // Kept for beta, it waits only for the commands for any host before it.
  assert.equal(await command("start-1").locator(".queue-position").textContent(), "#2");

  const log = command("log-1").locator("pre.log");
  assert.deepEqual(await log.locator(".stdout").allTextContents(),
    ["listening on :8080\n", `${long}\n`]);
  assert.deepEqual(await log.locator(".stderr").allTextContents(), [
    "warning: <b>slow</b> disk\n",
    "the-last-error-line-which-is-long-and-has-no-break-anywhere-at-all-so-it-must-wrap-on-a-phone\n",
  ]);
  assert.equal(await command("log-1").locator(".badge").textContent(), "success");
  assert.equal(await page.locator("#commands b").count(), 0);

  const refused = command("restart-1");
  assert.equal(await refused.locator(".badge").textContent(), "engine error");
  assert.match(await refused.locator(".engine-error").textContent(), /No such container: gone/);

  const facts = Object.fromEntries(await page.locator("#host-facts .fact").evaluateAll((fs) =>
    fs.map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent])));
  assert.deepEqual(facts, {
    "RAM used": "6.2 GiB of 15.5 GiB", "Swap used": "0.5 GiB of 2.0 GiB",
    "Disk used": "38.6 GiB of 77.3 GiB", "TCP connections": "17", Processes: "143",
    Uptime: "3 d 2 h", Kernel: "6.1.0-18-amd64",
  });
  const alpha = page.locator("#hosts tbody tr", { hasText: "alpha.fleet.example" });
  assert.deepEqual(await alpha.locator("td").evaluateAll((tds) =>
    tds.slice(6, 8).map((td) => `${td.dataset.label}: ${td.textContent}`)),
  ["RAM: 15.5 GiB", "Disk: 77.3 GiB"]);

  assert.deepEqual(await sidewaysScrolling(page), []);
  await page.setViewportSize(DESKTOP);
  assert.deepEqual(await sidewaysScrolling(page), []);
  await page.close();
});

test("the agent's reports and commands from the console", { timeout: 240_000 }, async () => {
  const name = `dashboard-web-${process.pid}`;
  const created = await engine("POST", `/containers/create?name=${name}`, {
    Image: "tarvok-test:latest",
    // Prints a line of HTML and one on stderr, then idles; ends at once on
    // SIGTERM.
    Cmd: ["sh", "-c", "trap 'exit 0' TERM; echo '<b>served</b>'; echo 'warn: on stderr' >&2; " +
      "while true; do sleep 1; done"],
    HostConfig: { NetworkMode: "none" },
  });
  after(() => engine("DELETE", `/containers/${created.Id}?force=true`).catch(() => {}));
  await engine("POST", `/containers/${created.Id}/start`);
  const startedAt = (await engine("GET", `/containers/${created.Id}/json`)).State.StartedAt;

  const base = await startDevplane();
  const echo = await startEchoServer();
  const agent = startProcess(opt.agent, [], {
    CONTROL_PLANE_URL: base,
    AGENT_PUBLIC_IP_URL: `${echo}/ip`,
    AGENT_REGION: "auto",
    AGENT_GEO_URLS: `${echo}/geo,${echo}/geo,${echo}/geo`,
    // The agent's healthy marker and update files stay out of the host's
    // /run and /var/lib.
    STATE_DIRECTORY: path.join(userDataDir, "agent-state"),
    RUNTIME_DIRECTORY: path.join(userDataDir, "agent-run"),
  });
  const page = await openPage(base);

  // Three commands from the console: one goes out with each heartbeat.
  const queue = async (action, target, count) => {
    await page.selectOption("#cmd-action", action);
    await page.fill("#cmd-target", target);
    await page.click("#cmd-queue");
    await page.waitForFunction((n) => document.querySelectorAll("#commands li").length === n,
      count);
  };
  await queue("logs", name, 1);
  await queue("restart", name, 2);
  await queue("stop", `${name}-missing`, 3);
  assert.deepEqual(await page.locator("#commands .queue-position").allTextContents(),
    ["#3", "#2", "#1"]);

  // The first heartbeat comes one period (30 s) after the start.
  const row = page.locator("#hosts tbody tr", { hasText: os.hostname() });
  await row.waitFor({ timeout: 60_000 }).catch((e) => {
    throw new Error(`${e.message}\nagent said:\n${agent.output}`);
  });
  const cells = await row.locator("td").allTextContents();
  assert.equal(cells[0], os.hostname());
  assert.equal(cells[1], "online");
  assert.equal(cells[3], "198.51.100.7");
  assert.match(cells[8], /Winterthur, Zürich, Switzerland \(ch\)/);
  assert.equal(cells[10], "1.2.0");

  // The logs command's answer: the engine's frames decoded, the streams
  // told apart, its HTML as text.
  const logs = page.locator("#commands li", { hasText: "logs" });
  await logs.locator(".badge", { hasText: "success" }).waitFor({ timeout: 30_000 });
  assert.deepEqual(await logs.locator("pre.log .stdout").allTextContents(), ["<b>served</b>\n"]);
  assert.deepEqual(await logs.locator("pre.log .stderr").allTextContents(), ["warn: on stderr\n"]);
  assert.equal(await page.locator("#commands b").count(), 0);

  // The second period: a second metrics sample on the charts, and the
  // restart done.
  await page.waitForFunction(() => window.dashboard.charts.usage.data[0].length >= 2,
    null, { timeout: 60_000 });
  const restart = page.locator("#commands li", { hasText: "restart" });
  await restart.locator(".badge", { hasText: "success" }).waitFor({ timeout: 30_000 });
  const restarted = (await engine("GET", `/containers/${created.Id}/json`)).State;
  assert.equal(restarted.Running, true);
  assert.notEqual(restarted.StartedAt, startedAt);

  // The third period: the engine's refusal marked as such, though the
  // agent reports success.
  const refused = page.locator("#commands li", { hasText: "stop" });
  await refused.locator(".badge", { hasText: "engine error" }).waitFor({ timeout: 60_000 });
  assert.match(await refused.locator(".engine-error").textContent(), /No such container/);

  assert.deepEqual(await sidewaysScrolling(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  if (opt.screenshots) {
    await page.screenshot({ path: path.join(opt.screenshots, "dashboard.png"), fullPage: true });
  }
  await page.setViewportSize(PHONE);
  await page.waitForFunction(() => document.getElementById("chart-usage").clientWidth < 390);
  await sleep(3500);  // one poll at the new width
  assert.deepEqual(await sidewaysScrolling(page), []);
  await page.evaluate(() => window.scrollTo(0, 0));
  if (opt.screenshots) {
    await page.screenshot({ path: path.join(opt.screenshots, "dashboard-390.png") });
  }
  await page.close();
});
