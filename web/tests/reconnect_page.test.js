// The desktop page through a restart of the program in headless Chromium: while the program is
// gone the status line says the page is reconnecting, and once the program is back on the same
// address the page picks up again by itself.
// Run: node web/tests/reconnect_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");

const { startProgram, stopChild, launchBrowser, assertBuilt, makeHome, tearDown } = require("./harness");
const { describe, it, before, after } = require("node:test");

// Room for the poll's back-off and a loaded machine.
const RECOVER_MS = 30000;
const DEAD = "http://127.0.0.1:9";

let home, program, browser, page;
const pageErrors = [];

const start = () => startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: DEAD + "/quorbel", QBL_UPDATE_URL: DEAD + "/u.json" });
const statusIs = (pattern) =>
  page.waitForFunction((p) => new RegExp(p).test(document.querySelector("#status").textContent), pattern.source, { timeout: RECOVER_MS });

before(async () => {
  assertBuilt();
  home = makeHome("qbl-reconnect-");
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 900, height: 700 }, locale: "zh-CN" });
  page.on("pageerror", (e) => pageErrors.push(e.message));
});

after(() => tearDown({ browser, children: [program], home }));

describe("desktop page across a restart", () => {
  it("says it is reconnecting while the program is gone and recovers on the same address", async () => {
    program = start();
    const first = await program.ready;
    const polled = () => page.waitForResponse((r) => r.url().endsWith("/api/ui_state") && r.status() === 200, { timeout: RECOVER_MS });
    const seen = polled();
    await page.goto(first, { waitUntil: "load" });
    await seen;

    await stopChild(program);
    await statusIs(/正在重新连接/);

    program = start();
    assert.equal(await program.ready, first, "the restarted program took another port");
    const back = polled();
    await statusIs(/已重新连上电脑端/);
    await back;
    assert.deepEqual(pageErrors, []);
  });
});
