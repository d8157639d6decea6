// The MCP conformance suite's server scenarios against the toy server over Streamable HTTP:
// initialize, ping, tools-list and DNS-rebinding protection. As a control, the rebinding
// scenario must fail against a server started with the protection off.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { SKIP, peersDir, startHttpServer } from "./harness.mjs";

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
      resolve({ passed, code, output });
    });
  });
}

let failed = 0;
const server = await startHttpServer();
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
}

const open = await startHttpServer(["--no-rebinding-protection"]);
try {
  const result = await runScenario(open.url, "dns-rebinding-protection");
  console.log(`${result.passed ? "FAIL" : "ok  "} dns-rebinding-protection fails without the protection`);
  if (result.passed) failed += 1;
} finally {
  await open.stop();
}
process.exit(failed ? 1 : 0);
