// The pairing page in headless Chromium against the real program: the three codes load from the
// program and scan back, the tablet and mirror pages' addresses stand beside them as links and
// codes, the hint replaces the Wi-Fi code without a LAN address, and the relay code is offered
// only while a relay is set.
// Run: node web/tests/pair_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { BUILD_DIR, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, tearDown } = require("./harness");
const { describe, it, before, after } = require("node:test");

const SCREENSHOT = path.join(BUILD_DIR, "pair_page.png");
const TOKEN = "ab".repeat(32);
// A relay on loopback where nothing listens: the relay client's polls fail there and stay home.
const RELAY = "https://127.0.0.1:9/r/room_1234#pc=k3y_ABCDEFGHIJKLMNOP";
const DEAD = "http://127.0.0.1:9";

let home, program, baseUrl, browser, page;
const requests = [];
const pageErrors = [];

function writeSettings(extra) {
  const file = path.join(home, "config.json");
  fs.writeFileSync(file + ".test", JSON.stringify({ pair_token: TOKEN, ...extra }));
  fs.renameSync(file + ".test", file);
}

// The text of the QR code the page shows in img, read back by a scanner program.
async function scanned(img) {
  const file = path.join(home, "shown.png");
  await page.locator(img).screenshot({ path: file });
  return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
}

const loaded = (img) => page.locator(img).evaluate((el) => el.complete && el.naturalWidth > 0);
const codeRequests = (kind) => requests.filter((u) => u.includes("/pair_qr.png?kind=" + kind));

async function open() {
  requests.length = 0;
  await page.goto(baseUrl + "pair", { waitUntil: "load" });
}

before(async () => {
  assertBuilt();
  home = makeHome("qbl-pair-");
  writeSettings({});
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: DEAD + "/quorbel", QBL_UPDATE_URL: DEAD + "/u.json" });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 900, height: 700 }, locale: "zh-CN" });
  page.on("request", (r) => requests.push(r.url()));
  page.on("pageerror", (e) => pageErrors.push(e.message));
});

after(() => tearDown({ browser, children: [program], home }));

describe("pairing page", () => {
  it("shows the USB and Wi-Fi codes from the program, and they scan to their payloads", async () => {
    await open();
    const port = new URL(baseUrl).port;
    const lan = await page.locator("body").getAttribute("data-lan-ip");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    // under each app code the text it holds; the USB page for a browser beside it, as a link
    await page.waitForFunction(() => document.querySelector("#usb img").naturalWidth > 0, null, { timeout: WAIT_MS });
    assert.equal(await scanned("#usb img"), "qbl://pair?base=http://127.0.0.1:52700&v=2");
    assert.equal(await page.locator("#usb-text").innerText(), "qbl://pair?base=http://127.0.0.1:52700&v=2");
    assert.equal(await page.locator("#usb-link").getAttribute("href"), "http://127.0.0.1:52700/tablet");
    if (lan) {
      await page.waitForFunction(() => document.querySelector("#wifi img").naturalWidth > 0, null, { timeout: WAIT_MS });
      assert.equal(await scanned("#wifi img"), "qbl://pair?base=http://" + lan + ":" + port + "&token=" + TOKEN + "&v=2");
      assert.equal(await page.locator("#wifi-text").innerText(), await scanned("#wifi img"));
      assert.ok(!(await page.locator("#no-lan-hint").isVisible()));
      // beside the app's codes: the two pages' addresses with the token, as links and as codes
      // a camera app opens
      for (const name of ["tablet", "mirror"]) {
        const address = "http://" + lan + ":" + port + "/" + name + "?token=" + TOKEN;
        assert.equal(await page.locator("#" + name + "-link").getAttribute("href"), address);
        assert.equal(await page.locator("#" + name + "-link").innerText(), address);
        assert.equal(await scanned("#web-" + name + " img"), address);
      }
    } else {
      assert.ok(!(await page.locator("#web").isVisible()), "addresses offered without a LAN address");
      assert.ok(await page.locator("#no-lan-hint").isVisible());
      assert.deepEqual(codeRequests("wifi"), [], "a Wi-Fi code asked for without a LAN address");
    }
    const outside = requests.filter((u) => !u.startsWith(baseUrl) && !u.startsWith("data:"));
    assert.deepEqual(outside, [], "requests left the program");
    assert.doesNotMatch(await page.locator("body").innerText(), /\{\{|&amp;|&quot;/);
  });

  it("shows the hint in place of the Wi-Fi code when there is no LAN address", async () => {
    await page.evaluate(() => document.body.setAttribute("data-lan-ip", ""));
    assert.ok(await page.locator("#no-lan-hint").isVisible());
    assert.equal(
      await page.locator("#no-lan-hint").innerText(),
      "检查电脑是否连上了 WiFi 或网线；多网卡时可在 config.json 的 lan_ip 里指定"
    );
    assert.ok(!(await page.locator("#wifi img").isVisible()));
    assert.ok(!(await page.locator("#web").isVisible()));
    assert.ok(await page.locator("#usb img").isVisible());
  });

  it("offers the relay code only while a relay is set", async () => {
    assert.ok(!(await page.locator("#relay img").isVisible()));
    assert.ok(await page.locator("#relay .no-relay").isVisible());
    // the placeholder a tablet's scan answers is not shown as if it were an address
    assert.equal(await page.locator("#relay-text").textContent(), "quorbel://relay-not-configured");
    assert.ok(!(await page.locator("#relay-text").isVisible()), "the no-relay placeholder is shown");
    assert.deepEqual(codeRequests("relay"), [], "a relay code asked for without a relay");

    writeSettings({ relay_url: RELAY });
    await open();
    await page.waitForFunction(() => document.querySelector("#relay img").naturalWidth > 0, null, { timeout: WAIT_MS });
    assert.ok(!(await page.locator("#relay .no-relay").isVisible()));
    assert.ok(await page.locator("#relay-text").isVisible());
    assert.equal(await page.locator("#relay-text").innerText(), "https://127.0.0.1:9/r/room_1234");
    assert.equal(await scanned("#relay img"), "https://127.0.0.1:9/r/room_1234");
    assert.doesNotMatch(await page.content(), /k3y_ABCDEFGHIJKLMNOP/, "the PC key reached the page");
    assert.ok(await loaded("#usb img"));
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
    console.log("screenshot: " + SCREENSHOT);
    assert.deepEqual(pageErrors, []);
  });
});
