// The desktop page through a restart of the program in headless Chromium: while the program is
// gone the status line says the page is reconnecting, and once the program is back on the same
// address the page picks up again by itself.
// Run: node web/tests/reconnect_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");

const { WAIT_MS, startProgram, stopChild, launchBrowser, assertBuilt, makeHome, quietPort, tearDown, waitFor } = require("./harness");
const { describe, it, before, after } = require("node:test");

// The page's poll comes each second and backs off to 4 s; a busy machine's page may be slower,
// so the waits count the page's own polls and leave it this long to make them.
const POLLS_MS = 60000;
const DEAD = "http://127.0.0.1:9";

let home, program, browser, page;
const pageErrors = [];
// Every outcome of the page's UI-state poll, in order: what it saw is what a failed wait tells.
const polls = [];

const start = () => startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: DEAD + "/quorbel", QBL_UPDATE_URL: DEAD + "/u.json" });
const status = () => page.locator("#status").innerText();
const pollLog = (from) =>
  polls
    .slice(from)
    .map((p) => (p.status ? p.status : p.failed))
    .join(", ");
// Waits until the page has made n polls since from that fit, then for the status line to follow
// them (the page updates it right after a poll); a failure tells the polls and the line.
async function afterPolls(what, from, n, fits, pattern) {
  const told = async (e) => new Error(e.message + " (polls since: " + pollLog(from) + "; status: " + (await status().catch((s) => s.message)) + "; page errors: " + pageErrors.join(" | ") + ")");
  try {
    await waitFor(n + " polls " + what, () => polls.slice(from).filter(fits).length >= n, POLLS_MS);
    await waitFor("the status line saying " + pattern, async () => pattern.test(await status()));
  } catch (e) {
    throw await told(e);
  }
}

before(async () => {
  assertBuilt();
  // the port the program keeps, out of the way of the ports the system hands out: a port it
  // chose would be free for any other socket while the program is away
  home = makeHome("qbl-reconnect-", { last_port: await quietPort() });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 900, height: 700 }, locale: "zh-CN" });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("crash", () => pageErrors.push("the page's renderer crashed"));
  page.on("response", (r) => r.url().endsWith("/api/ui_state") && polls.push({ status: r.status() }));
  page.on("requestfailed", (r) => r.url().endsWith("/api/ui_state") && polls.push({ failed: r.failure() ? r.failure().errorText : "failed" }));
});

after(() => tearDown({ browser, children: [program], home }));

describe("desktop page across a restart", () => {
  it("says it is reconnecting while the program is gone and recovers on the same address", async () => {
    program = start();
    const first = await program.ready;
    await page.goto(first, { waitUntil: "load", timeout: POLLS_MS });
    await waitFor("the page's first poll answered", () => polls.some((p) => p.status === 200), POLLS_MS);

    // gone: three polls in a row fail, and the line says so
    await stopChild(program);
    const gone = polls.length;
    await afterPolls("failed", gone, 3, (p) => p.failed, /正在重新连接/);

    // back on the same address: the next answered poll brings the page back
    program = start();
    assert.equal(await program.ready, first, "the restarted program took another port");
    const back = polls.length;
    await afterPolls("answered", back, 1, (p) => p.status === 200, /已重新连上电脑端/);
    assert.deepEqual(pageErrors, []);
  });
});
