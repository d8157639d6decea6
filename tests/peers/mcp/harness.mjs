// Shared helpers of the MCP end-to-end tests: finding and starting the toy server, loading
// the npm peers (a missing install skips the test with exit code 77), and reporting.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

export const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
export const peersDir = dirname(here);

export function toyServerPath() {
  const bin = process.env.KESTO_BIN_DIR;
  const path = bin ? join(bin, "mcp-toy-server") : "";
  if (!path || !existsSync(path)) {
    console.error(`mcp-toy-server not found (KESTO_BIN_DIR=${bin ?? ""})`);
    process.exit(1);
  }
  return path;
}

// Imports a module of the npm peers, or skips the test when the peers are not installed.
export async function loadPeer(specifier) {
  if (!existsSync(join(peersDir, "node_modules"))) {
    console.log(`SKIP: ${join(peersDir, "node_modules")} is missing (run scripts/install-deps.sh)`);
    process.exit(SKIP);
  }
  return import(specifier);
}

// Starts the toy server over HTTP on 127.0.0.1 and a free port; resolves to
// {url, port, child, stop()} once it listens.
export function startHttpServer(extraArgs = []) {
  const child = spawn(toyServerPath(), ["--http", "--host", "127.0.0.1", "--port", "0", ...extraArgs], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    // A generous deadline: the event is the line it prints once it listens.
    const timer = setTimeout(() => reject(new Error("toy server did not start within 120 s")), 120000);
    child.once("exit", (code) => reject(new Error(`toy server exited with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      const port = Number(line.replace("listening on ", ""));
      resolve({
        port,
        url: `http://127.0.0.1:${port}/mcp`,
        child,
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done(child.exitCode);
            child.removeAllListeners("exit");
            child.once("exit", (code) => done(code));
            child.kill("SIGTERM");
          }),
      });
    });
  });
}

// Runs named async checks in order; prints each outcome and exits 1 when any failed.
export async function runChecks(checks) {
  let failed = 0;
  for (const [name, check] of checks) {
    try {
      await check();
      console.log(`ok   ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    }
  }
  return failed;
}

// The MCP conformance suite's command-line program; ends the test as skipped when the npm peers
// are not installed.
export function conformanceCli() {
  const cli = join(peersDir, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
  if (!existsSync(cli)) {
    console.log(`SKIP: ${cli} is missing (run scripts/install-deps.sh)`);
    process.exit(SKIP);
  }
  return cli;
}

// Runs one server scenario of the conformance suite against `url`; resolves to whether it
// passed, its exit code and its output.
export function runConformanceScenario(cli, url, scenario) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [cli, "server", "--url", url, "--scenario", scenario], {
      cwd: peersDir,
      env: { ...process.env, NO_COLOR: "1", FORCE_COLOR: "0" },
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      const passed = code === 0 && / 0 failed/.test(output) && !/FAILURE/.test(output);
      resolve({ passed, code, output });
    });
  });
}
