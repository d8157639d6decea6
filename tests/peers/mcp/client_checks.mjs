// Checks that one connected MCP SDK client makes against the toy server, whatever the
// transport.

import assert from "node:assert/strict";

export const TOY_INSTRUCTIONS = "A toy server.\n\nIt echoes, adds, fails and sleeps.";

export function clientChecks(client) {
  return [
    ["initialize gives the server identity", async () => {
      assert.deepEqual(client.getServerVersion(), { name: "toy", version: "1.0.0" });
      assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    }],
    ["initialize gives the instructions", async () => {
      assert.equal(client.getInstructions(), TOY_INSTRUCTIONS);
    }],
    ["ping answers an empty result", async () => {
      assert.deepEqual(await client.ping(), {});
    }],
    ["tools/list gives the tools in order with their schemas", async () => {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ["echo", "add", "fail", "slow"]);
      const echo = tools[0];
      assert.equal(echo.description, "Echo the arguments back as a map.");
      assert.deepEqual(echo.inputSchema, {
        type: "object",
        properties: {
          text: { type: "string", title: "Text", description: "Text to echo." },
          times: { type: "integer", default: 1, title: "Times" },
          shout: { type: "boolean", default: false, title: "Shout" },
          extra: { anyOf: [{ type: "object", additionalProperties: true }, { type: "null" }], default: null, title: "Extra" },
        },
        required: ["text"],
      });
      assert.deepEqual(tools[1].inputSchema.required, ["a", "b"]);
      assert.deepEqual(tools[2].inputSchema, { type: "object", properties: { message: { type: "string", default: "boom", title: "Message" } } });
    }],
    ["tools/call returns the map as structured and text content", async () => {
      const result = await client.callTool({ name: "echo", arguments: { text: "hé", times: 2, extra: { a: [1] } } });
      assert.equal(result.isError, false);
      assert.equal(result.structuredContent.text, "héhé");
      assert.deepEqual(result.structuredContent.extra, { a: [1] });
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, "text");
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    }],
    ["tools/call with defaults only", async () => {
      const result = await client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
      assert.deepEqual(result.structuredContent, { sum: 42 });
    }],
    ["bad arguments are a tool error", async () => {
      // A string that is exactly an integer literal is taken for the integer; "2.5" is not one.
      const result = await client.callTool({ name: "add", arguments: { a: "2.5", b: 1 } });
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /parameter 'a' must be an integer/);
    }],
    ["a failing tool is a tool error with its message", async () => {
      const result = await client.callTool({ name: "fail", arguments: { message: "no luck" } });
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text, "no luck");
    }],
    ["an unknown tool is a JSON-RPC invalid-params error", async () => {
      await assert.rejects(client.callTool({ name: "missing", arguments: {} }), (error) => error.code === -32602);
    }],
    ["a long-running tool answers", async () => {
      const result = await client.callTool({ name: "slow", arguments: { ms: 1200 } });
      assert.equal(result.structuredContent.slept_ms, 1200);
    }],
  ];
}
