// The MCP conformance suite's server scenarios against kesto-server over Streamable HTTP:
// initialize, ping, tools-list and DNS-rebinding protection (on by default for a loopback bind).

import { conformanceCli, runConformanceScenario } from "../mcp/harness.mjs";
import { isolatedEnv, startHttp } from "./kesto_server.mjs";

const cli = conformanceCli();
const runScenario = (url, scenario) => runConformanceScenario(cli, url, scenario);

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
