// One honest client of the official MCP SDK beside hostile ones, against kesto-server --http on
// 127.0.0.1 in a throw-away home (the fixture embedding model, so nothing is fetched):
//   idle      the honest client alone;
//   batches   40 clients each sending, back to back, a JSON-RPC batch of tools/list requests
//             (about 40 kB) in a session of protocol version 2025-03-26, which allows batches,
//             and reading every answer;
//   refused   the same batches in sessions of 2025-11-25, which do not allow them;
//   unread    1,000 clients that each send one such batch and never read the answer, measured
//             after 20 s, when the unread answers have piled up to the server's bound;
//   abandoned waves of 200 POSTs of query_specs with a 3.9 MB question, each socket closed as soon
//             as its request is sent;
//   flood     one caller (its own key) keeping 1,000 get_spec calls of a large spec in flight,
//             beside the honest caller and its key;
//   unread-spec 1,000 clients, each with a key of its own, that send one get_spec call of a
//             spec whose answer is about 1.3 MB and never read it.
// The honest client times ping and query_specs calls. The server's peak memory is reset at the
// start of every phase (clear_refs), so each phase reports its own peak.
// The hostile clients run in a child process of their own, so the honest client's timings are
// not theirs. Everything is bounded: a fixed number of honest calls per phase, a fixed number of
// hostile clients, every phase ended by the parent.
// Usage: node hostile_clients.mjs <bin dir> [honest calls per phase]
// Prints the honest client's p50/p99 per phase, the batch clients' answer sizes, and the
// server's resident memory at the end of each phase and its peak (VmRSS and VmHWM from /proc).

import { fork, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const sdk = join(root, "tests", "peers", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");

const BATCH_CLIENTS = 40;
const UNREAD_CLIENTS = 1000;
const ABANDONED_WAVE = 200;
const FLOOD_CALLS = 1000;
const HONEST_KEY = "kk_honest_7f3a91";
const HOSTILE_KEY = "kk_hostile_c0ffee";
// The keys of the non-readers of the large answer: one each.
const reader_key = (n) => `kk_reader_${String(n).padStart(4, "0")}`;
const BIG_SPEC = "US-4711";
// A question far over the server's cap on search texts: 3.9 MB.
const HUGE_QUESTION = "Lagerbestand ".repeat(300000);
const TOOLS_LIST = (id) => ({ jsonrpc: "2.0", id, method: "tools/list" });
// About 40 kB of requests.
const BATCH = JSON.stringify(Array.from({ length: 850 }, (_, n) => TOOLS_LIST(n)));

async function openSession(base, version, key = HOSTILE_KEY) {
  const response = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      Authorization: `Bearer ${key}`,
    },
    body: JSON.stringify({
      jsonrpc: "2.0", id: 0, method: "initialize",
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "hostile", version: "1" } },
    }),
  });
  await response.text();
  if (response.status !== 200) throw new Error(`initialize answered ${response.status}`);
  return response.headers.get("mcp-session-id");
}

function rawPost(port, session, body, key = HOSTILE_KEY) {
  return `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Accept: application/json, text/event-stream\r\nMcp-Session-Id: ${session}\r\n` +
    `Authorization: Bearer ${key}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

function rawBatch(port, session) {
  return rawPost(port, session, BATCH);
}

const toolCall = (id, name, args) =>
  JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });

// -- the hostile child ---------------------------------------------------------------------

if (process.argv[2] === "--hostile") {
  const [, , , mode, port] = process.argv;
  const base = `http://127.0.0.1:${port}`;
  let running = true;
  process.on("message", (m) => {
    if (m === "stop") {
      running = false;
      setTimeout(() => process.exit(0), 200);
    }
  });
  // UNREAD_CLIENTS sockets that each send requestOf(n) and never read: paused, so the kernel's
  // buffers fill and the rest of each answer waits in the server.
  const neverReading = async (requestOf) => {
    const sockets = [];
    for (let n = 0; n < UNREAD_CLIENTS; ++n) {
      const socket = net.connect(Number(port), "127.0.0.1");
      socket.on("error", () => {});
      const request = requestOf(n);
      socket.on("connect", () => {
        socket.write(request);
        socket.pause();
      });
      sockets.push(socket);
      if (n % 100 === 99) await new Promise((r) => setTimeout(r, 20));
    }
    process.send({ ready: true });
    setInterval(() => process.send({ stats: { sockets: sockets.length } }), 250);
  };
  // `clients` loops, each posting `body` back to back in a session of its own and reading every
  // answer.
  const postInLoops = async (clients, version, body) => {
    const stats = { answers: 0, bytes: 0, largest: 0, statuses: {} };
    // Opened one after another: a caller's burst of initialize requests would pass its cap.
    const sessions = [];
    for (let n = 0; n < clients; ++n) sessions.push(await openSession(base, version));
    const loop = async (session) => {
      while (running) {
        try {
          const response = await fetch(`${base}/mcp`, {
            method: "POST",
            headers: {
              "Content-Type": "application/json",
              Accept: "application/json",
              "Mcp-Session-Id": session,
              Authorization: `Bearer ${HOSTILE_KEY}`,
            },
            body,
          });
          const answer = await response.arrayBuffer();
          stats.answers += 1;
          stats.bytes += answer.byteLength;
          stats.largest = Math.max(stats.largest, answer.byteLength);
          stats.statuses[response.status] = (stats.statuses[response.status] ?? 0) + 1;
        } catch {
          stats.statuses.failed = (stats.statuses.failed ?? 0) + 1;
        }
      }
    };
    const loops = sessions.map(loop);
    process.send({ ready: true });
    setInterval(() => process.send({ stats }), 250);
    await Promise.all(loops);
  };
  if (mode === "batches" || mode === "refused") {
    await postInLoops(BATCH_CLIENTS, mode === "batches" ? "2025-03-26" : "2025-11-25", BATCH);
  } else if (mode === "abandoned") {
    // Waves of large requests whose sockets close as soon as the request is written.
    const session = await openSession(base, "2025-06-18");
    const request = rawPost(port, session, toolCall(1, "query_specs", { question: HUGE_QUESTION }));
    const stats = { sent: 0, waves: 0 };
    process.send({ ready: true });
    setInterval(() => process.send({ stats }), 250);
    while (running) {
      await Promise.all(Array.from({ length: ABANDONED_WAVE }, () => new Promise((resolve) => {
        const socket = net.connect(Number(port), "127.0.0.1");
        socket.on("error", resolve);
        socket.on("close", resolve);
        socket.on("connect", () => socket.write(request, () => {
          stats.sent += 1;
          socket.destroy();
        }));
      })));
      stats.waves += 1;
    }
  } else if (mode === "flood") {
    // One caller keeping FLOOD_CALLS large get_spec calls in flight, each sent again at once.
    await postInLoops(FLOOD_CALLS, "2025-06-18", toolCall(1, "get_spec", { spec_id: BIG_SPEC }));
  } else if (mode === "unread-spec") {
    // Clients, each with its own key and session, that ask for the large spec and never read.
    const sessions = [];
    for (let n = 0; n < UNREAD_CLIENTS; ++n) sessions.push(await openSession(base, "2025-06-18", reader_key(n)));
    await neverReading((n) => rawPost(port, sessions[n], toolCall(1, "get_spec", { spec_id: BIG_SPEC }), reader_key(n)));
  } else {
    // Sockets that send one batch each and never read.
    const request = rawBatch(port, await openSession(base, "2025-03-26"));
    await neverReading(() => request);
  }
} else {
  await main();
}

// -- the parent: server, honest client, phases ----------------------------------------------

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The server's CPU time so far, in clock ticks.
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// Waits until the server has finished the work the last phase left queued (batches whose
// clients are gone), so that each phase starts from a quiet server; at most a minute.
async function settle(pid) {
  for (let n = 0; n < 120; ++n) {
    const before = cpuTicks(pid);
    await new Promise((r) => setTimeout(r, 500));
    if (cpuTicks(pid) - before < 5) return;
  }
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0) / 1024;
  return { rss_mb: field("VmRSS"), peak_mb: field("VmHWM") };
}

async function main() {
  const [bin, callsArg] = process.argv.slice(2);
  if (!bin) {
    console.error("usage: node hostile_clients.mjs <bin dir> [honest calls per phase]");
    process.exit(2);
  }
  process.env.KESTO_BIN_DIR = bin;
  const CALLS = Number(callsArg ?? 400);
  const { isolatedEnv, startHttp } = await import(join(root, "tests", "peers", "server", "kesto_server.mjs"));
  const { Client } = await import(join(sdk, "index.js"));
  const { StreamableHTTPClientTransport } = await import(join(sdk, "streamableHttp.js"));

  // All hostile clients come from 127.0.0.1: let each of them connect, as clients from as many
  // addresses would. Every client has a key: the honest one, the hostile one, one per non-reader.
  const keys = [HONEST_KEY, HOSTILE_KEY, ...Array.from({ length: UNREAD_CLIENTS }, (_, n) => reader_key(n))];
  const home = isolatedEnv({
    KESTO_HTTP_MAX_CONNECTIONS_PER_ADDRESS: String(UNREAD_CLIENTS + 1200),
    KESTO_AUTH_MODE: "api-key",
    KESTO_API_KEYS: keys.join(","),
  });
  // A spec corpus with one large spec (its get_spec answer is about 1.3 MB) and a few small ones.
  const corpus = join(home.root, "corpus");
  mkdirSync(corpus, { recursive: true });
  const paragraph = "Die Zählung des Lagerbestands erfolgt monatlich; Abweichungen über zwei Prozent " +
    "werden dem Filialleiter gemeldet und binnen drei Werktagen geklärt.\n\n";
  writeFileSync(join(corpus, `${BIG_SPEC}.md`),
    `---\nid: ${BIG_SPEC}\ntitle: Inventur und Lagerbestand\nstatus: approved\n---\n# Inventur\n\n` +
    paragraph.repeat(Math.ceil(620000 / paragraph.length)));
  for (let n = 1; n <= 5; ++n) {
    writeFileSync(join(corpus, `US-10${n}.md`),
      `---\nid: US-10${n}\ntitle: Filiale ${n}\n---\n# Filiale ${n}\n\n${paragraph}`);
  }
  const ingest = spawnSync(join(bin, "kesto-ingest"), ["specs", "--path", corpus, "--yes"],
    { env: home.env, cwd: home.root, encoding: "utf8" });
  if (ingest.status !== 0) throw new Error(`kesto-ingest failed (${ingest.status}):\n${ingest.stderr}`);
  const server = await startHttp(home.env, home.root);
  const pid = Number(readFileSync(`/proc/self/task/${process.pid}/children`, "utf8").trim().split(/\s+/)[0]);
  const base = `http://127.0.0.1:${server.port}`;
  const honest = new Client({ name: "honest", version: "1.0.0" });
  await honest.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`),
    { requestInit: { headers: { Authorization: `Bearer ${HONEST_KEY}` } } }));
  const results = [];

  // The honest client's calls: pings and small searches in turn, timed apart.
  const measure = async () => {
    const times = { ping: [], query: [] };
    let failures = 0;
    for (let n = 0; n < CALLS; ++n) {
      const kind = n % 2 === 0 ? "ping" : "query";
      const started = process.hrtime.bigint();
      try {
        if (kind === "ping") {
          await honest.ping();
        } else {
          const result = await honest.callTool({ name: "query_specs", arguments: { question: "Lagerbestand", k: 3 } });
          if (result.isError) throw new Error("query_specs failed");
        }
        times[kind].push(Number(process.hrtime.bigint() - started) / 1e6);
      } catch {
        failures += 1;
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    const summary = { failures };
    for (const [kind, list] of Object.entries(times)) {
      list.sort((a, b) => a - b);
      summary[`${kind}_p50_ms`] = percentile(list, 50);
      summary[`${kind}_p99_ms`] = percentile(list, 99);
    }
    return summary;
  };

  const phase = async (name, mode, warmupMs = 1500) => {
    let child = null;
    let stats = null;
    // Each phase reports its own peak.
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    if (mode) {
      child = fork(fileURLToPath(import.meta.url), ["--hostile", mode, String(server.port)], { stdio: "inherit" });
      await new Promise((resolve) => child.on("message", (m) => (m.ready ? resolve() : (stats = m.stats))));
      await new Promise((r) => setTimeout(r, warmupMs));
    }
    const timing = await measure();
    const mem = memory(pid);
    if (child) {
      child.send("stop");
      await new Promise((resolve) => child.once("exit", resolve));
    }
    const row = { phase: name, ...timing, ...mem, hostile: stats };
    results.push(row);
    console.log(
      `${name.padEnd(11)} honest ping p50 ${timing.ping_p50_ms.toFixed(2)} p99 ${timing.ping_p99_ms.toFixed(2)} ms` +
        `  query_specs p50 ${timing.query_p50_ms.toFixed(2)} p99 ${timing.query_p99_ms.toFixed(2)} ms` +
        `  failures ${timing.failures}  server rss ${mem.rss_mb.toFixed(0)} MB  phase peak ${mem.peak_mb.toFixed(0)} MB` +
        (stats ? `  hostile ${JSON.stringify(stats)}` : ""),
    );
    await settle(pid);
  };

  try {
    await phase("idle", null);
    await phase("batches", "batches");
    await phase("refused", "refused");
    // Batches are answered a few at a time, so the unread answers take a while to pile up.
    await phase("unread", "unread", 20000);
    await phase("abandoned", "abandoned", 3000);
    await phase("flood", "flood", 3000);
    // The answers are built and piled up a few at a time.
    await phase("unread-spec", "unread-spec", 20000);
    await phase("after", null);
    const idle = results[0];
    for (const row of results.slice(1, -1)) {
      console.log(`${row.phase}: honest p99 ping ${(row.ping_p99_ms / idle.ping_p99_ms).toFixed(2)}x idle, ` +
        `query_specs ${(row.query_p99_ms / idle.query_p99_ms).toFixed(2)}x idle; phase peak ${row.peak_mb.toFixed(0)} MB`);
    }
  } finally {
    await honest.close().catch(() => {});
    await server.stop();
    home.remove();
  }
}
