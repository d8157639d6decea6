// A load of query_specs calls over Streamable HTTP from client processes, one process per
// client, each with its own MCP session on one of the given servers (client i on server i mod
// n, as a round-robin load balancer spreads them). A client speaks the protocol itself
// (initialize, the initialized notification, tools/call on a kept-alive connection), so that a
// client costs the load's cores as little as possible and the servers are what is measured.
//
// A client sends the key in QUERY_LOAD_KEY, when set, as its bearer credential.
//
// As a program, for scripts:
//   node query_load.mjs <seconds> <clients> <questions> <base URL>...
// prints one JSON line: the calls, requests per second, p50/p99 in ms, the digest of every
// server's answers to the first <questions> questions with whether they are all the same, and
// whether every server refused a document to ingest (`read_only`). Exits 1 when a call fails
// or a client process dies.

import { fork } from "node:child_process";
import { createHash } from "node:crypto";
import http from "node:http";
import { fileURLToPath } from "node:url";

import { pick } from "./story_corpus.mjs";

const PROTOCOL_VERSION = "2025-06-18";

// Question number `n`: words of the corpus' vocabulary and a number, so that questions differ.
export const question = (n) => `${pick(n, 8)} ${pick(n, 9)} ${pick(n, 10)} ${n}`;

// One MCP session on one server, over one kept-alive connection; a call at a time.
class McpSession {
  constructor(base) {
    this.url = new URL("/mcp", base);
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.session = null;
    this.nextId = 1;
  }

  // The answer to one JSON-RPC message (null for a notification), whether the server sends it
  // as JSON or as an event stream.
  post(message) {
    const body = JSON.stringify(message);
    const headers = {
      "content-type": "application/json",
      accept: "application/json, text/event-stream",
      "content-length": Buffer.byteLength(body),
    };
    if (process.env.QUERY_LOAD_KEY) headers.authorization = `Bearer ${process.env.QUERY_LOAD_KEY}`;
    if (this.session) {
      headers["mcp-session-id"] = this.session;
      headers["mcp-protocol-version"] = PROTOCOL_VERSION;
    }
    return new Promise((resolve, reject) => {
      const request = http.request(this.url, { method: "POST", agent: this.agent, headers }, (response) => {
        const parts = [];
        response.on("data", (part) => parts.push(part));
        response.on("error", reject);
        response.on("end", () => {
          const text = Buffer.concat(parts).toString("utf8");
          if (response.statusCode >= 400) return reject(new Error(`HTTP ${response.statusCode}: ${text.slice(0, 300)}`));
          if (response.headers["mcp-session-id"]) this.session = response.headers["mcp-session-id"];
          if (message.id === undefined || text === "") return resolve(null);
          try {
            if (!String(response.headers["content-type"]).startsWith("text/event-stream")) return resolve(JSON.parse(text));
            const answer = text.split("\n").filter((line) => line.startsWith("data:"))
              .map((line) => JSON.parse(line.slice(5))).find((m) => m.id === message.id);
            return answer ? resolve(answer) : reject(new Error("the event stream held no answer"));
          } catch (e) {
            return reject(new Error(`an answer that is not JSON: ${e.message}`));
          }
        });
      });
      request.on("error", reject);
      request.end(body);
    });
  }

  async open(name) {
    const answer = await this.post({
      jsonrpc: "2.0", id: this.nextId++, method: "initialize",
      params: { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: { name, version: "1.0.0" } },
    });
    if (!answer?.result) throw new Error(`initialize failed: ${JSON.stringify(answer?.error ?? answer)}`);
    await this.post({ jsonrpc: "2.0", method: "notifications/initialized" });
    return this;
  }

  // The text of tool `name`'s answer to `args`; throws on an error answer.
  async call(name, args) {
    const answer = await this.post({ jsonrpc: "2.0", id: this.nextId++, method: "tools/call", params: { name, arguments: args } });
    if (!answer?.result || answer.result.isError) {
      throw new Error(`${name} failed: ${JSON.stringify(answer?.error ?? answer?.result?.content ?? answer).slice(0, 300)}`);
    }
    return answer.result.content.map((part) => part.text ?? "").join("\n");
  }

  // The text of query_specs' answer to question number `n`.
  ask(n) {
    return this.call("query_specs", { question: question(n), k: 5 });
  }

  close() {
    this.agent.destroy();
  }
}

// The next message of a client process, or a failure when it ends without one.
const nextMessage = (child) => new Promise((resolve, reject) => {
  const onExit = (code) => reject(new Error(`a client process ended with status ${code}`));
  child.once("exit", onExit);
  child.once("message", (m) => {
    child.off("exit", onExit);
    resolve(m);
  });
});

const running = new Set();
const stopClients = () => {
  for (const child of running) child.kill("SIGTERM");
};

// Starts `clients` client processes over `bases`, waits until each is connected and warmed up
// (its first call opens the collection), lets them call for `seconds` and gives the calls,
// the measured time in seconds, requests per second and p50/p99 latency in ms. Throws when a
// call fails or a client process dies; the client processes are gone when it returns.
export async function runQueryLoad({ bases, clients, seconds }) {
  const children = [];
  try {
    const ready = [];
    for (let c = 0; c < clients; ++c) {
      const child = fork(fileURLToPath(import.meta.url), ["--client", bases[c % bases.length], String(c), String(clients)],
        { stdio: ["ignore", "ignore", "inherit", "ipc"] });
      children.push(child);
      running.add(child);
      child.once("exit", () => running.delete(child));
      ready.push(nextMessage(child));
    }
    await Promise.all(ready);
    const results = children.map(nextMessage);
    const stopAt = Date.now() + seconds * 1000;
    const t0 = process.hrtime.bigint();
    for (const child of children) child.send({ stopAt });
    const times = (await Promise.all(results)).flatMap((m) => m.times);
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    times.sort((a, b) => a - b);
    const percentile = (p) => times[Math.min(times.length - 1, Math.floor((p / 100) * times.length))] ?? 0;
    return {
      calls: times.length, seconds: elapsed, requests_per_second: times.length / elapsed,
      p50_ms: percentile(50), p99_ms: percentile(99),
    };
  } finally {
    for (const child of children) child.kill("SIGTERM");
  }
}

// The digest of each server's answers to questions 0 to `questions` - 1, asked one after the
// other on a session of its own.
export async function answerDigests(bases, questions) {
  const answers = {};
  for (const base of bases) {
    const session = await new McpSession(base).open("kesto-answers");
    const digest = createHash("sha256");
    try {
      for (let q = 0; q < questions; ++q) digest.update(`${q}\n${await session.ask(q)}\n`);
    } finally {
      session.close();
    }
    answers[base] = digest.digest("hex");
  }
  return answers;
}

// Whether each server refuses to ingest a document for this load's credential.
export async function refusesWrites(bases) {
  const refused = {};
  for (const base of bases) {
    const session = await new McpSession(base).open("kesto-write-probe");
    try {
      const text = await session.call("ingest_document",
        { axis: "specs", doc_id: "US-99999", text: "## User Story\nAs a courier I want this write refused." });
      refused[base] = JSON.parse(text).error?.includes("requires write access") === true;
    } finally {
      session.close();
    }
  }
  return refused;
}

const main = process.argv[1] === fileURLToPath(import.meta.url);
if (main && process.argv[2] === "--client") {
  // A client process: connect and warm up, say ready, call until the moment the parent names,
  // and answer with every call's latency.
  const [, , , base, indexArg, totalArg] = process.argv;
  const index = Number(indexArg);
  const total = Number(totalArg);
  const session = await new McpSession(base).open(`kesto-load-${index}`);
  await session.ask(index);
  process.send({ ready: true });
  const stopAt = await new Promise((resolve) => process.once("message", (m) => resolve(m.stopAt)));
  const times = [];
  for (let i = 0; Date.now() < stopAt; ++i) {
    const start = process.hrtime.bigint();
    await session.ask(i * total + index);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  session.close();
  process.send({ times }, () => process.exit(0));
} else if (main) {
  const [secondsArg, clientsArg, questionsArg, ...bases] = process.argv.slice(2);
  const seconds = Number(secondsArg);
  const clients = Number(clientsArg);
  const questions = Number(questionsArg);
  if (!(seconds > 0) || !Number.isInteger(clients) || clients < 1 || !Number.isInteger(questions) || questions < 1 ||
      bases.length === 0) {
    console.error("usage: query_load.mjs <seconds> <clients> <questions> <base URL>...");
    process.exit(2);
  }
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.on(signal, () => {
      stopClients();
      process.exit(signal === "SIGINT" ? 130 : 143);
    });
  }
  try {
    const load = await runQueryLoad({ bases, clients, seconds });
    const answers = await answerDigests(bases, questions);
    const refused = await refusesWrites(bases);
    console.log(JSON.stringify({
      servers: bases.length, clients, ...load, answers, identical: new Set(Object.values(answers)).size === 1,
      read_only: Object.values(refused).every(Boolean),
    }));
  } catch (e) {
    console.error(`query load: ${e.message}`);
    process.exit(1);
  }
}
