// The devplane page: polls /dev/state and /dev/metrics and draws what the
// agents reported. Everything received is shown as text (textContent and
// createElement only), never parsed as HTML.
"use strict";

(() => {
  const POLL_MS = 3000;

  // The arguments each action reads, offered as empty rows when it is chosen.
  const ACTION_ARGS = {
    logs: [],
    start: [],
    stop: [],
    restart: [],
    update_resources: ["cpus", "ram_limit", "workers"],
    caddy_api_request: ["method", "path", "body"],
    update_agent: ["latest_version", "download_url", "sha256"],
  };

  const $ = (id) => document.getElementById(id);

  // el("td", {className: "x"}, "text", otherNode): children given as strings
  // become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) Object.assign(node, props);
    for (const c of children) {
      if (c === null || c === undefined) continue;
      node.append(c instanceof Node ? c : String(c));
    }
    return node;
  }

  // Control characters (in an output that is not a framed log) would show
  // as boxes; line breaks and tabs stay.
  const printable = (s) => String(s).replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, "");

  function ago(seconds) {
    if (seconds < 1) return "just now";
    if (seconds < 120) return `${Math.round(seconds)} s ago`;
    if (seconds < 7200) return `${Math.round(seconds / 60)} min ago`;
    return `${Math.round(seconds / 3600)} h ago`;
  }
  const clock = (t) => new Date(t * 1000).toLocaleTimeString();
  // The agent reports sizes in GiB (units of 1024³ bytes).
  const gib = (v) => (typeof v === "number" ? `${v.toFixed(1)} GiB` : "");
  const usedOf = (used, total) =>
    typeof used === "number" && typeof total === "number" ? `${gib(used)} of ${gib(total)}` : "";

  function uptime(seconds) {
    if (typeof seconds !== "number") return "";
    const s = Math.floor(seconds);
    const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    if (d) return `${d} d ${h} h`;
    if (h) return `${h} h ${m} min`;
    return `${m} min`;
  }

  function bytesPerSecond(v) {
    if (v === null || v === undefined) return "";
    const units = ["B/s", "kB/s", "MB/s", "GB/s"];
    let i = 0;
    while (Math.abs(v) >= 1000 && i < units.length - 1) {
      v /= 1000;
      i++;
    }
    return `${v.toFixed(v < 10 && i > 0 ? 1 : 0)} ${units[i]}`;
  }

  async function getJSON(url) {
    const res = await fetch(url, { cache: "no-store" });
    if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
    return res.json();
  }

  // ---- hosts ----

  function location(hb) {
    const place = [hb.city, hb.state, hb.country].filter((p) => p).join(", ");
    const code = hb.country_code ? ` (${hb.country_code})` : "";
    return [hb.region, place + code].filter((p) => p && p.trim()).join(" · ");
  }

  // What the host's last heartbeat proved itself with: a bearer token, a
  // client certificate (its subject), both or neither.
  function identity(h) {
    const parts = [];
    if (h.token) parts.push(el("span", { className: "tag" }, "token"));
    if (h.certificate) {
      parts.push(el("span", { className: "tag", title: h.certificate }, `cert ${h.certificate}`));
    }
    return parts.length ? parts : [el("span", { className: "muted" }, "none")];
  }

  // "3 hosts: 2 online, 1 stale · versions 1.2.0 ×2, 1.1.0 ×1"
  function renderSummary(summary) {
    const n = summary.hosts;
    const versions = Object.entries(summary.versions)
      .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? 1 : -1))
      .map(([v, count]) => `${v || "unknown"} ×${count}`);
    $("fleet-summary").textContent = n === 0 ? "" :
      `${n} host${n === 1 ? "" : "s"}: ${summary.online} online, ${summary.stale} stale` +
      ` · version${versions.length === 1 ? "" : "s"} ${versions.join(", ")}`;
  }

  const HOST_COLUMNS = [...document.querySelectorAll("#hosts thead th")].map((th) => th.textContent);

  function renderHosts(state) {
    renderSummary(state.summary);
    const body = $("hosts").querySelector("tbody");
    body.replaceChildren();
    for (const h of state.hosts) {
      const hb = h.heartbeat || {};
      const caps = Array.isArray(hb.capabilities) ? hb.capabilities : [];
      const status = el("span", { className: h.online ? "badge ok" : "badge stale" },
        h.online ? "online" : "stale");
      const row = el("tr", { className: h.id === selectedHost ? "selected" : "" },
        el("td", { className: "host" }, hb.hostname || h.id),
        el("td", null, status),
        el("td", { title: new Date(h.last_seen * 1000).toLocaleString() },
          ago(state.now - h.last_seen)),
        el("td", null, hb.public_ip),
        el("td", { className: "wrap" }, hb.os_name),
        el("td", { className: "wrap" }, `${hb.cpu_cores ?? ""} × ${hb.cpu_model ?? ""}`),
        el("td", null, gib(hb.total_ram_gb)),
        el("td", null, gib(hb.total_disk_gb)),
        el("td", { className: "wrap" }, location(hb)),
        el("td", { className: "wrap" }, ...caps.map((c) => el("span", { className: "tag" }, c))),
        el("td", null, hb.version),
        el("td", { className: "wrap identity" }, ...identity(h)));
      // The column names, for the narrow layout where each row stands alone.
      [...row.children].forEach((td, i) => (td.dataset.label = HOST_COLUMNS[i]));
      row.dataset.host = h.id;
      row.title = "Show this host's metrics";
      row.addEventListener("click", () => selectHost(h.id));
      body.append(row);
    }
    $("hosts").hidden = state.hosts.length === 0;
    $("hosts-empty").hidden = state.hosts.length !== 0;
  }

  // ---- charts ----

  let selectedHost = "";
  const charts = {};

  const chartLayouts = {
    usage: {
      series: [
        { label: "CPU", stroke: "#2563eb", key: "cpu" },
        { label: "RAM", stroke: "#16a34a", key: "ram" },
        { label: "Disk", stroke: "#d97706", key: "disk" },
      ],
      unit: (v) => (v === null || v === undefined ? "" : `${v.toFixed(1)} %`),
      range: [0, 100],
    },
    load: {
      series: [
        { label: "1 min", stroke: "#7c3aed", key: "load1" },
        { label: "5 min", stroke: "#db2777", key: "load5" },
        { label: "15 min", stroke: "#0891b2", key: "load15" },
      ],
      unit: (v) => (v === null || v === undefined ? "" : v.toFixed(2)),
    },
    net: {
      series: [
        { label: "received", stroke: "#0d9488", key: "rx_rate" },
        { label: "sent", stroke: "#ea580c", key: "tx_rate" },
      ],
      unit: bytesPerSecond,
    },
    containers: {
      series: [{ label: "running", stroke: "#4b5563", key: "containers" }],
      unit: (v) => (v === null || v === undefined ? "" : String(v)),
    },
  };

  function chartWidth(name) {
    return Math.max(200, $(`chart-${name}`).clientWidth);
  }

  function makeCharts() {
    if (typeof uPlot === "undefined") {
      $("samples").textContent = "chart library missing";
      return;
    }
    for (const [name, layout] of Object.entries(chartLayouts)) {
      const opts = {
        width: chartWidth(name),
        height: 200,
        series: [
          {},
          ...layout.series.map((s) => ({
            label: s.label, stroke: s.stroke, width: 2, value: (u, v) => layout.unit(v),
            points: { show: true, size: 5 }, spanGaps: false,
          })),
        ],
        axes: [{}, { values: (u, ticks) => ticks.map(layout.unit), size: 70 }],
        scales: layout.range ? { y: { range: layout.range } } : {},
      };
      const empty = [[], ...layout.series.map(() => [])];
      charts[name] = new uPlot(opts, empty, $(`chart-${name}`));
    }
    window.addEventListener("resize", () => {
      for (const [name, chart] of Object.entries(charts)) {
        chart.setSize({ width: chartWidth(name), height: 200 });
      }
    });
  }

  function drawMetrics(m) {
    for (const [name, layout] of Object.entries(chartLayouts)) {
      if (!charts[name]) continue;
      const chart = charts[name];
      chart.setData([m.t, ...layout.series.map((s) => m[s.key])]);
      // The legend shows the latest values unless the pointer is on the chart.
      if (m.t.length && !(chart.cursor.left >= 0)) chart.setLegend({ idx: m.t.length - 1 });
    }
    renderFacts(m.latest);
    const n = m.t.length;
    $("samples").textContent = n === 0 ? "no metrics yet" :
      `${n} sample${n === 1 ? "" : "s"}, last at ${clock(m.t[n - 1])}`;
  }

  // The host's latest sample, beside the charts.
  function renderFacts(latest) {
    const m = latest || {};
    const facts = [
      ["RAM used", usedOf(m.ram_used_gb, m.ram_total_gb)],
      ["Swap used", m.swap_total_gb === 0 ? "no swap" :
        typeof m.swap_total_gb === "number" && typeof m.swap_free_gb === "number"
          ? usedOf(m.swap_total_gb - m.swap_free_gb, m.swap_total_gb) : ""],
      ["Disk used", usedOf(m.disk_used_gb, m.disk_total_gb)],
      ["TCP connections", m.active_tcp_conns],
      ["Processes", m.running_processes],
      ["Uptime", uptime(m.uptime)],
      ["Kernel", m.kernel_version],
    ];
    $("host-facts").replaceChildren(...facts.map(([name, value]) =>
      el("div", { className: "fact" }, el("dt", null, name), el("dd", null, value ?? ""))));
    $("host-facts").hidden = !latest;
  }

  function updateChartHosts(state) {
    const names = [...new Set([...state.hosts.map((h) => h.id), ...state.metric_hosts])].sort();
    if (!selectedHost && names.length) selectedHost = names[0];
    const select = $("chart-host");
    const current = [...select.options].map((o) => o.value);
    if (JSON.stringify(current) !== JSON.stringify(names)) {
      select.replaceChildren(...names.map((n) => el("option", { value: n }, n)));
    }
    select.value = selectedHost;
  }

  function selectHost(id) {
    selectedHost = id;
    $("chart-host").value = id;
    refresh();
  }

  // ---- alerts ----

  let alertsShown = "";

  function renderAlerts(alerts) {
    const key = JSON.stringify(alerts);
    if (key === alertsShown) return;
    alertsShown = key;
    const list = $("alerts");
    list.replaceChildren(...alerts.map((a) => {
      const recovered = a.recovered === "true" || a.recovered === true;
      return el("li", { className: recovered ? "alert recovered" : "alert" },
        el("div", { className: "entry-head" },
          el("span", { className: recovered ? "badge ok" : "badge bad" },
            recovered ? "recovered" : a.incident_type || "alert"),
          el("strong", { className: "container" }, a.container),
          el("span", { className: "muted" }, ` on ${a.hostname ?? ""}`),
          el("span", { className: "muted right", title: a.timestamp ?? "" },
            clock(a.received_at))),
        el("div", { className: "message" }, a.message));
    }));
    $("alerts-empty").hidden = alerts.length !== 0;
  }

  // ---- commands ----

  let commandsShown = "";

  function argsText(args) {
    if (!args || typeof args !== "object") return "";
    return Object.entries(args).map(([k, v]) => `${k}=${v}`).join(" ");
  }

  // A container's log with its streams told apart: stderr marked, stdout
  // plain.
  function logView(pieces) {
    return el("pre", { className: "output log" }, ...pieces.map((p) =>
      el("span", { className: p.stream === "stderr" ? "stderr" : "stdout", title: p.stream },
        printable(p.text))));
  }

  function renderCommands(commands) {
    const key = JSON.stringify(commands);
    if (key === commandsShown) return;
    commandsShown = key;
    $("commands").replaceChildren(...commands.map((c) => {
      let badge;
      if (c.status === "answered") {
        // The agent reports success when the engine answered at all; an
        // engine that refused is marked apart.
        if (!c.response.success) badge = el("span", { className: "badge bad" }, "failed");
        else if (c.engine_error) badge = el("span", { className: "badge warn" }, "engine error");
        else badge = el("span", { className: "badge ok" }, "success");
      } else if (c.status === "delivered") {
        badge = el("span", { className: "badge pending" }, "pending: running on the agent");
      } else {
        badge = el("span", { className: "badge pending" },
          "queued: ", el("span", { className: "queue-position" }, `#${c.queue_position ?? "?"}`),
          c.queue_position === 1 ? ", next heartbeat" : " in line");
      }
      const where = c.delivered_to || c.host;
      const item = el("li", { className: "command" },
        el("div", { className: "entry-head" },
          badge,
          el("strong", null, c.action),
          el("span", null, c.target ? ` ${c.target}` : ""),
          el("span", { className: "muted" }, argsText(c.args) ? ` ${argsText(c.args)}` : ""),
          el("span", { className: "muted right" },
            `${c.command_id}${where ? ` · ${where}` : ""} · ${clock(c.queued_at)}`)));
      item.dataset.commandId = c.command_id;
      if (c.response) {
        if (c.response.error) item.append(el("div", { className: "error" }, c.response.error));
        if (c.engine_error) {
          item.append(el("div", { className: "engine-error" }, `The engine refused: ${c.engine_error}`));
        }
        if (Array.isArray(c.log)) item.append(logView(c.log));
        else if (c.response.output) item.append(el("pre", { className: "output" }, printable(c.response.output)));
        if (!c.response.error && !c.response.output) {
          item.append(el("div", { className: "muted" }, "(no output)"));
        }
      }
      return item;
    }));
    $("commands-empty").hidden = commands.length !== 0;
  }

  function updateCommandHosts(state) {
    const select = $("cmd-host");
    const names = state.hosts.map((h) => h.id);
    const current = [...select.options].slice(1).map((o) => o.value);
    if (JSON.stringify(current) === JSON.stringify(names)) return;
    const chosen = select.value;
    select.replaceChildren(select.options[0],
      ...names.map((n) => el("option", { value: n }, `only ${n}`)));
    select.value = names.includes(chosen) ? chosen : "";
  }

  function addArgRow(key = "", value = "") {
    const row = el("div", { className: "arg" },
      el("input", { className: "arg-key", placeholder: "key", value: key }),
      el("input", { className: "arg-value", placeholder: "value", value: value }),
      el("button", { type: "button", className: "remove", title: "Remove" }, "×"));
    row.querySelector(".remove").addEventListener("click", () => row.remove());
    $("cmd-args").append(row);
  }

  function offerArgs() {
    // Replaces the rows only while none holds a value.
    const rows = [...$("cmd-args").querySelectorAll(".arg")];
    if (rows.some((r) => r.querySelector(".arg-value").value)) return;
    $("cmd-args").replaceChildren();
    for (const k of ACTION_ARGS[$("cmd-action").value] || []) addArgRow(k);
  }

  async function queueCommand(event) {
    event.preventDefault();
    const cmd = { action: $("cmd-action").value, target: $("cmd-target").value.trim() };
    const args = {};
    for (const row of $("cmd-args").querySelectorAll(".arg")) {
      const k = row.querySelector(".arg-key").value.trim();
      if (k) args[k] = row.querySelector(".arg-value").value;
    }
    if (Object.keys(args).length) cmd.args = args;
    if ($("cmd-host").value) cmd.host = $("cmd-host").value;
    const feedback = $("cmd-feedback");
    try {
      const res = await fetch("/dev/commands", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(cmd),
      });
      const reply = await res.json();
      if (!res.ok) throw new Error(reply.error || `HTTP ${res.status}`);
      feedback.textContent = `Queued as ${reply.command_id}; it goes out with the next heartbeat.`;
    } catch (e) {
      feedback.textContent = `Not queued: ${e.message}`;
    }
    refresh();
  }

  // ---- polling ----

  let timer = null;
  let busy = false;
  let again = false;

  // One poll at a time; a refresh asked for during one runs right after it.
  async function refresh() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    clearTimeout(timer);
    try {
      const state = await getJSON("/dev/state");
      updateChartHosts(state);
      renderHosts(state);
      updateCommandHosts(state);
      renderCommands(state.commands);
      renderAlerts(state.alerts);
      if (selectedHost) {
        drawMetrics(await getJSON(`/dev/metrics?host=${encodeURIComponent(selectedHost)}`));
      }
      $("status").textContent = `updated ${clock(state.now)}`;
      $("status").className = "muted";
    } catch (e) {
      $("status").textContent = `devplane unreachable (${e.message})`;
      $("status").className = "error";
    }
    busy = false;
    timer = setTimeout(refresh, again ? 0 : POLL_MS);
    again = false;
  }

  $("chart-host").addEventListener("change", (e) => selectHost(e.target.value));
  $("cmd-action").addEventListener("change", offerArgs);
  $("cmd-add-arg").addEventListener("click", () => addArgRow());
  $("command-form").addEventListener("submit", queueCommand);

  makeCharts();
  offerArgs();
  refresh();
  // For a look from the browser's console (and the page's test).
  window.dashboard = { charts, refresh };
})();
