// The MCP conformance suite's server scenarios against the toy server over Streamable HTTP:
// initialize, ping, tools-list and DNS-rebinding protection. As a control, the rebinding
// scenario must fail against a server started with the protection off.

import { conformanceCli, runConformanceScenario, startHttpServer } from "./harness.mjs";

const cli = conformanceCli();
const runScenario = (url, scenario) => runConformanceScenario(cli, url, scenario);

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
