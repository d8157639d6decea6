// The MCP conformance suite's server scenarios against kesto-server over Streamable HTTP:
// initialize, ping, tools-list and DNS-rebinding protection (on by default for a loopback bind).

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { SKIP, peersDir } from "../mcp/harness.mjs";
import { isolatedEnv, startHttp } from "./kesto_server.mjs";

const cli = join(peersDir, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
if (!existsSync(cli)) {
  console.log(`SKIP: ${cli} is missing (run scripts/install-deps.sh)`);
  process.exit(SKIP);
}

function runScenario(url, scenario) {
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
      resolve({ passed, output });
    });
  });
}

let failed = 0;
const sandbox = isolatedEnv();
const server = await startHttp(sandbox.env, sandbox.root);
try {
  for (const scenario of ["server-initialize", "ping", "tools-list", "dns-rebinding-protection"]) {
    const result = await runScenario(server.url, scenario);
    console.log(`${result.passed ? "ok  " : "FAIL"} ${scenario}`);
    if (!result.passed) {
      failed += 1;
      console.log(result.output);
    }
  }
} finally {
  await server.stop();
  sandbox.remove();
}
process.exit(failed ? 1 : 0);
