// Pairing as a tablet on the Wi-Fi meets it, in headless Chromium with touch at tablet and phone
// sizes, against the real program: a page opened once with the token is paired when opened again
// without it, the tablet page and the mirror page link to each other with the pairing, a token
// the PC renewed is given up, so the page says it is not paired (in the view the user is in),
// and the desktop page's 连接平板 then lists addresses with the new token that pair it again.
// Run: node web/tests/tablet_pairing.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { BUILD_DIR, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, pairedSettings, tabletDoor, tearDown, statusShows, fingerTap, fitsTheScreen } = require("./harness");
const { describe, it, before, after } = require("node:test");

const TOKEN = "9e".repeat(32);
const SIZES = { tablet: { width: 800, height: 1280 }, phone: { width: 390, height: 844 } };
const DEAD = "http://127.0.0.1:9";

let home, program, baseUrl, door, browser, context, page;
const pageErrors = [];
const tokensSent = [];

async function newTablet(size) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("request", (r) => {
    if (r.url().endsWith("/api/info")) tokensSent.push(r.headers()["x-qbl-token"] || "");
  });
}

const tap = (selector) => fingerTap(page, selector);
const online = () => page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
const kept = () => page.evaluate(() => localStorage.getItem("qbl.pair_token"));
const pathOf = () => new URL(page.url()).pathname;

before(async () => {
  assertBuilt();
  home = makeHome("qbl-pairing-", pairedSettings(TOKEN));
  fs.mkdirSync(path.join(home, "officesim"));
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", path.join(home, "officesim", "讲义.docx")], { input: "课堂练习\n" });
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: DEAD + "/quorbel", QBL_UPDATE_URL: DEAD + "/u.json" });
  baseUrl = await program.ready;
  // a door on an address the page cannot tell from a LAN one
  door = await tabletDoor(baseUrl, "127.0.0.3");
  browser = await launchBrowser();
});

after(() => tearDown({ browser, children: [program], doors: [door], home }));

describe("pairing kept by a tablet", () => {
  for (const [name, size] of Object.entries(SIZES)) {
    it("stays paired without the token in the address, and the pages link to each other, on a " + name, async () => {
      await newTablet(size);
      await page.goto(door.url + "tablet?token=" + TOKEN, { waitUntil: "load" });
      await online();
      assert.equal(await kept(), TOKEN);

      // the address the program prints, without a token, some time later
      tokensSent.length = 0;
      await page.goto(door.url + "tablet", { waitUntil: "load" });
      await online();
      assert.ok(await page.locator("#status").isHidden(), "a pairing note on a paired tablet: " + (await page.locator("#status").innerText()));
      assert.ok(tokensSent.length > 0 && tokensSent.every((t) => t === TOKEN), JSON.stringify(tokensSent));

      // tablet page -> mirror page -> tablet page, paired all the way
      assert.equal(await page.locator("a.page-link").innerText(), "同屏");
      await tap("a.page-link");
      await page.waitForURL((u) => u.pathname === "/mirror", { timeout: WAIT_MS });
      await online();
      await page.waitForSelector("#doc-view:not([hidden])", { timeout: WAIT_MS });
      await fitsTheScreen(page, "button:visible, a.page-link", "tablet_pairing-mirror-" + name + ".png");
      assert.equal(await page.locator("a.page-link").innerText(), "手写拍照");
      await tap("a.page-link");
      await page.waitForURL((u) => u.pathname === "/tablet", { timeout: WAIT_MS });
      await online();
      await fitsTheScreen(page, "button:visible, a.page-link", "tablet_pairing-tablet-" + name + ".png");

      // the mirror page opened on its own, without the token, is paired too
      await page.goto(door.url + "mirror", { waitUntil: "load" });
      await online();
      assert.equal(pathOf(), "/mirror");
    });
  }

  it("gives up a token the PC renewed and says the tablet is not paired", async () => {
    await newTablet(SIZES.phone);
    await page.goto(door.url + "tablet?token=" + TOKEN, { waitUntil: "load" });
    await online();
    const renewed = await fetch(baseUrl + "api/pair_token/regenerate", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    assert.equal(renewed.status, 200);
    const fresh = JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).pair_token;
    assert.notEqual(fresh, TOKEN);

    await page.goto(door.url + "tablet", { waitUntil: "load" });
    await page.waitForSelector("#conn[data-state=unpaired]", { timeout: WAIT_MS });
    await statusShows(page, "#status", "err", /^这台平板还没有和电脑配对：在电脑的 Quorbel 窗口里点「连接平板」/);
    assert.equal(await kept(), null);
    // opened again, it knows it has no pairing at all
    await page.goto(door.url + "tablet", { waitUntil: "load" });
    await statusShows(page, "#status", "err", /^这个地址里没有配对信息/);
    await fitsTheScreen(page, "button:visible, a.page-link", "tablet_pairing-renewed.png");

    // scanned again: paired, and kept again
    await page.goto(door.url + "tablet?token=" + fresh, { waitUntil: "load" });
    await online();
    assert.equal(await kept(), fresh);
    assert.deepEqual(pageErrors, []);
  });

  it("after a renewal on the PC tells the tablet in the view it is in, and 连接平板 lists addresses that pair it again", async () => {
    // a phone in the photo flow, paired with the token of now
    const before = JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).pair_token;
    await newTablet(SIZES.phone);
    const phone = page;
    await phone.goto(door.url + "tablet?token=" + before, { waitUntil: "load" });
    await online();
    await tap("[data-mode=photo]");
    await phone.waitForSelector("#photo-view:not([hidden])", { timeout: WAIT_MS });

    // the teacher renews the pairing on the desktop page
    const desk = await browser.newPage({ viewport: { width: 1190, height: 669 }, locale: "zh-CN" });
    desk.on("pageerror", (e) => pageErrors.push(e.message));
    await desk.goto(baseUrl, { waitUntil: "load" });
    const dialogAddresses = async (shot) => {
      await desk.click("#btn-connect");
      await desk.waitForSelector("#connect-dialog:not([hidden])", { timeout: WAIT_MS });
      const shown = { tablet: await desk.locator("#lan-url").innerText(), mirror: await desk.locator("#mirror-url").innerText() };
      if (shot) await desk.screenshot({ path: path.join(BUILD_DIR, shot) });
      await desk.click("#connect-close");
      return shown;
    };
    await dialogAddresses(); // opened once before the renewal, as a user would have
    await desk.click("#btn-settings");
    await desk.click("#btn-token-regenerate");
    await desk.click("#confirm-yes");
    await statusShows(desk, "#settings-status", "ok", "配对码已更新，平板需要重新扫码");
    await desk.keyboard.press("Escape");
    const fresh = JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).pair_token;
    assert.notEqual(fresh, before);

    // the phone says so where it is: in the photo flow, on its screen
    await statusShows(phone, "#photo-status", "err", /^这台平板还没有和电脑配对/);
    const box = await phone.locator("#photo-status").boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= SIZES.phone.height, "the message lies outside the screen: " + JSON.stringify(box));
    await phone.screenshot({ path: path.join(BUILD_DIR, "tablet_pairing-renewed-photo.png") });

    // the dialog, opened again without a reload, carries the new token
    const shown = await dialogAddresses("tablet_pairing-renewed-dialog.png");
    await desk.close();
    if (shown.tablet === "—") {
      console.log("no LAN address on this machine: the dialog offers no Wi-Fi address to open");
      assert.equal(shown.mirror, "—");
      return;
    }
    for (const address of Object.values(shown)) assert.equal(new URL(address).searchParams.get("token"), fresh, address);
    // and each of its addresses opens its page paired, on a tablet and on a phone
    for (const size of Object.values(SIZES)) {
      for (const [name, address] of Object.entries(shown)) {
        await newTablet(size);
        const { pathname, search } = new URL(address);
        await page.goto(door.url + pathname.slice(1) + search, { waitUntil: "load" });
        await online();
        assert.equal(await kept(), fresh, name + " at " + size.width + "x" + size.height);
      }
    }
    assert.deepEqual(pageErrors, []);
  });
});
