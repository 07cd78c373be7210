// devplane's page in a real browser: the built agent reports to devplane
// (its public IP and location from a small local echo server), and a
// container of the test engine is the target of commands queued from the
// page.
//
//   node dashboard_test.mjs --devplane BIN --agent BIN --modules NODE_MODULES
//        --browser CHROMIUM [--screenshot FILE.png]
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
    screenshot: { type: "string" },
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

async function openPage(base) {
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  await page.goto(base + "/");
  return page;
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

test("the agent's reports and commands from the console", { timeout: 200_000 }, async () => {
  const name = `dashboard-web-${process.pid}`;
  const created = await engine("POST", `/containers/create?name=${name}`, {
    Image: "tarvok-test:latest",
    // Prints a line of HTML, then idles; ends at once on SIGTERM.
    Cmd: ["sh", "-c", "trap 'exit 0' TERM; echo '<b>served</b>'; while true; do sleep 1; done"],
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

  // Two commands from the console: one goes out with each heartbeat.
  const queue = async (action, count) => {
    await page.selectOption("#cmd-action", action);
    await page.fill("#cmd-target", name);
    await page.click("#cmd-queue");
    await page.waitForFunction((n) => document.querySelectorAll("#commands li").length === n,
      count);
  };
  await queue("logs", 1);
  await queue("restart", 2);
  assert.equal(await page.locator("#commands li", { hasText: "queued: waiting" }).count(), 2);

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

  // The logs command's answer, its HTML as text.
  const logs = page.locator("#commands li", { hasText: "logs" });
  await logs.locator(".badge", { hasText: "success" }).waitFor({ timeout: 30_000 });
  assert.match(await logs.locator("pre.output").textContent(), /<b>served<\/b>/);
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

  if (opt.screenshot) {
    await sleep(3500);  // one more poll, so the charts hold the latest sample
    await page.screenshot({ path: opt.screenshot, fullPage: true });
  }
  await page.close();
});
