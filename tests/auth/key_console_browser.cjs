// Drives the key-admin console of a running `kesto-authz serve` in headless Chromium.
// Usage: node key_console_browser.cjs <kesto-authz> <screenshot.png>
// Environment: PUPPETEER_MODULES (folder holding puppeteer-core), CHROMIUM (the browser),
// ADMIN_KEY (an admin key the console's environment lists), and the grant-table variables.
"use strict";
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const puppeteer = require(path.join(process.env.PUPPETEER_MODULES, "puppeteer-core"));
const [authzBin, screenshot] = process.argv.slice(2);
const adminKey = process.env.ADMIN_KEY;

function startConsole() {
  const child = spawn(authzBin, ["serve", "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  return new Promise((resolve, reject) => {
    let err = "";
    child.stderr.on("data", (chunk) => {
      err += chunk;
      const m = err.match(/kesto key admin on (http:\/\/127\.0\.0\.1:\d+) {2}\(Ctrl-C to stop\)/);
      if (m) resolve({ child, url: m[1] });
    });
    child.on("exit", (code) => reject(new Error("kesto-authz serve ended with " + code + ": " + err)));
  });
}

async function statusOf(page) {
  return page.$eval("#status", (el) => ({ text: el.textContent, cls: el.className }));
}

async function waitStatus(page, pattern) {
  await page.waitForFunction((p) => new RegExp(p).test(document.getElementById("status").textContent), {}, pattern);
  return statusOf(page);
}

async function main() {
  const { child, url } = await startConsole();
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kesto-console-profile-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM, headless: true, args,
    userDataDir: profile, ignoreDefaultArgs: ["--enable-automation"] });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 700 });
    const dialogs = [];
    page.on("dialog", async (d) => { dialogs.push(d.message()); await d.accept(); });
    const elsewhere = [];
    page.on("request", (r) => { if (!r.url().startsWith(url)) elsewhere.push(r.url()); });

    await page.goto(url + "/", { waitUntil: "load" });
    assert.equal(await page.title(), "kesto — key admin (local)");
    assert.equal(await page.$eval("#key", (el) => el.type), "password");
    assert.equal(await page.$eval("#grants", (el) => getComputedStyle(el).display), "none");

    // A wrong key gets the failure answer and unlocks nothing.
    await page.type("#key", "kk_not_an_admin_key");
    await page.click("#unlock");
    assert.deepEqual(await waitStatus(page, "unauthorized"), { text: "unauthorized — check the admin key", cls: "fail" });
    assert.equal(await page.$eval("#grants", (el) => getComputedStyle(el).display), "none");

    await page.$eval("#key", (el) => { el.value = ""; });
    await page.type("#key", "  " + adminKey + " ");
    await page.click("#unlock");
    const unlocked = await waitStatus(page, "^unlocked");
    assert.equal(unlocked.cls, "ok");
    const before = Number(unlocked.text.match(/\((\d+) grants\)/)[1]);
    assert.equal(before, 3);

    // Table values are text, never markup.
    const cells = await page.$$eval("#rows tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
    const markupRow = cells.find((c) => c[0] === "group" && c[1].startsWith("<img"));
    assert.ok(markupRow, JSON.stringify(cells));
    assert.equal(markupRow[1], "<img src=x o…");
    assert.equal(markupRow[2], "<b>boom</b>, ledger");
    assert.equal(await page.$$eval("#rows img, #rows b", (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A new key, shown once.
    await page.$eval("#projects", (el) => { el.value = ""; });
    await page.type("#projects", "payments-api,ledger");
    await page.select("#scope", "admin");
    await page.type("#label", "<img src=x onerror=window.__pwned=2>");
    await page.click("#generate");
    await page.waitForSelector("#rawkey");
    const rawKey = await page.$eval("#rawkey", (el) => el.textContent);
    assert.match(rawKey, /^kk_[A-Za-z0-9_-]{43}$/);
    assert.equal(await page.$eval("#created", (el) => el.textContent), "Save now (shown once): " + rawKey);
    await waitStatus(page, "^unlocked \\(" + (before + 1) + " grants\\)");

    // The admin key is kept by the script only.
    const storage = await page.evaluate(() => ({ session: sessionStorage.length, local: localStorage.length }));
    assert.deepEqual(storage, { session: 0, local: 0 });

    // Delete one grant after the confirmation.
    const buttons = await page.$$("#rows tr");
    let deleted = false;
    for (const row of buttons) {
      const key = await row.$eval("td:nth-child(2)", (c) => c.textContent);
      if (key === "platform-eng") {
        await (await row.$("button.delete")).click();
        deleted = true;
        break;
      }
    }
    assert.ok(deleted);
    await waitStatus(page, "^unlocked \\(" + before + " grants\\)");
    assert.deepEqual(dialogs, ["Delete group platform-eng…?"]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const after = await page.evaluate(() => ({ session: sessionStorage.length, local: localStorage.length }));
    assert.deepEqual(after, { session: 0, local: 0 });
    assert.deepEqual(elsewhere, []);

    await page.screenshot({ path: screenshot, fullPage: true });
    console.log("new key hash source: " + rawKey);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  child.kill("SIGINT");
  const end = await exited;
  assert.deepEqual(end, { code: 0, signal: null });
  console.log("console stopped with 0");
}

main().catch((e) => { console.error(e && e.stack ? e.stack : e); process.exit(1); });
