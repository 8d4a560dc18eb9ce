// The tablet's handwriting page in headless Chromium with touch, against the real program and
// the simulated office programs: a drawn stroke goes out as a PNG and the engine's LaTeX comes
// back, every announced action reaches its target, a resent write runs once, and failures are
// told in the page's words with the drawing kept.
// Run: node web/tests/tablet_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { SOURCE_DIR, BUILD_DIR, PROGRAM, CHROMIUM, WAIT_MS, startChild, stopChild, startProgram, launchBrowser, waitFor, zipMember } = require("./harness");
const { describe, it, before, after } = require("node:test");

const MAKER_SERVICE = path.join(BUILD_DIR, "bin", "maker_service");
const TOKEN = "cd".repeat(32);
const CF_UNICODETEXT = "13";
const SIZES = { tablet: { width: 800, height: 1280 }, landscape: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

let home, program, maker, makerUrl, baseUrl, browser, context, page, docx, deck;
const requests = [];
const pageErrors = [];

const member = (file, name) => (zipMember(fs.readFileSync(file), name) || "").toString("utf8");
const count = (text, re) => (text.match(re) || []).length;
const equationsInDoc = () => count(member(docx, "word/document.xml"), /<m:oMath[ >]/g);
const equationsInDeck = () => count(member(deck, "ppt/slides/slide1.xml"), /<a14:m[ >]/g);
const clipboardText = () => {
  const formats = JSON.parse(fs.readFileSync(path.join(home, "run", "clipboard.json"), "utf8"));
  return Buffer.from(formats[CF_UNICODETEXT] || "", "base64").toString("utf8");
};

async function engineAnswers(status, body) {
  const res = await fetch(makerUrl + "/_control/reply", { method: "POST", body: JSON.stringify({ status, body: JSON.stringify(body) }) });
  assert.equal(res.status, 200);
}

const statusIs = (kind, pattern) =>
  waitFor("status " + kind + " " + pattern, async () => {
    const el = page.locator("#status");
    const [k, t] = [await el.getAttribute("data-kind"), await el.innerText()];
    return k === kind && (pattern instanceof RegExp ? pattern.test(t) : t === pattern) ? t : false;
  });

// One finger stroke across the pad, as the touch screen sends it: 30 ms between samples, and
// the finger rests before it lifts, so the stroke ends without a fling.
async function drawStroke(points) {
  const box = await page.locator("#pad").boundingBox();
  const at = ([fx, fy]) => [{ x: box.x + fx * box.width, y: box.y + fy * box.height, id: 1 }];
  const cdp = await context.newCDPSession(page);
  let t = Date.now() / 1000;
  const touch = (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints, timestamp: (t += 0.03) });
  await touch("touchStart", at(points[0]));
  for (const p of points.slice(1)) await touch("touchMove", at(p));
  t += 0.3;
  await touch("touchMove", at(points[points.length - 1]));
  await touch("touchEnd", []);
  await cdp.detach();
}

// A finger tap on an element, through the same touch screen as the strokes.
async function tap(selector) {
  const box = await page.locator(selector).boundingBox();
  const point = [{ x: box.x + box.width / 2, y: box.y + box.height / 2, id: 2 }];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}
const zigzag = () => drawStroke([[0.2, 0.3], [0.3, 0.7], [0.4, 0.3], [0.5, 0.7], [0.6, 0.3], [0.7, 0.7]]);

async function openPage(size) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("request", (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postDataBuffer() }));
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(baseUrl + "tablet?token=" + TOKEN, { waitUntil: "load" });
  await page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
}

before(async () => {
  assert.ok(fs.existsSync(PROGRAM), "program not built: " + PROGRAM);
  assert.ok(fs.existsSync(MAKER_SERVICE), "recognition stub not built: " + MAKER_SERVICE);
  assert.ok(fs.existsSync(CHROMIUM), "Chromium not found at " + CHROMIUM);
  home = fs.mkdtempSync(path.join(os.tmpdir(), "qbl-tablet-"));
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ pair_token: TOKEN, online_consent: true, mirror_enabled: true }));
  fs.mkdirSync(path.join(home, "officesim"));
  docx = path.join(home, "officesim", "讲义.docx");
  deck = path.join(home, "officesim", "课件.pptx");
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", docx], { input: "课堂练习\n" });
  fs.copyFileSync(path.join(SOURCE_DIR, "web", "template.pptx"), deck);
  maker = startChild(MAKER_SERVICE, {}, /PORT (\d+)/, "the recognition stub");
  makerUrl = "http://127.0.0.1:" + (await maker.ready);
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  await openPage(SIZES.tablet);
});

after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    await stopChild(program);
    await stopChild(maker);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  }
});

describe("tablet handwriting page", () => {
  it("sends a drawn stroke as a PNG and shows the engine's LaTeX with its preview", async () => {
    await engineAnswers(200, { ok: true, text: "\\frac{a}{b}" });
    assert.ok(await page.locator("#btn-recognize").isDisabled(), "recognise offered on an empty pad");
    await zigzag();
    await page.waitForSelector("#btn-recognize:not([disabled])", { timeout: WAIT_MS });
    // what the form carries (the browser keeps a blob body from the request log)
    await page.evaluate(() => {
      const send = window.fetch;
      window.fetch = async (url, opts) => {
        if (opts && opts.body instanceof FormData) {
          const image = opts.body.get("image");
          window.__sent = { type: image.type, head: Array.from(new Uint8Array(await image.slice(0, 8).arrayBuffer())), action: opts.body.get("action") };
        }
        return send(url, opts);
      };
    });
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/mobile_action"), { timeout: WAIT_MS });
    await tap("#btn-recognize");
    const req = await sent;
    const form = await page.evaluate(() => window.__sent);
    assert.deepEqual(form, { type: "image/png", head: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], action: "recognize" });
    assert.equal(req.headers()["x-qbl-token"], TOKEN);
    assert.ok(req.headers()["x-qbl-request-id"]);
    await waitFor("the LaTeX", async () => (await page.inputValue("#latex")) === "\\frac{a}{b}");
    await page.waitForSelector("#preview .katex .mfrac", { timeout: WAIT_MS });
    await statusIs("ok", "识别完成");
  });

  it("undoes the last stroke and clears the pad", async () => {
    await zigzag();
    assert.ok(await page.locator("#btn-undo").isEnabled());
    await tap("#btn-undo");
    await tap("#btn-undo");
    await page.waitForSelector("#btn-recognize[disabled]", { timeout: WAIT_MS });
    assert.ok(await page.locator("#pad-hint").isVisible());
    await zigzag();
    await tap("#btn-clear");
    await page.waitForSelector("#btn-clear[disabled]", { timeout: WAIT_MS });
  });

  it("carries out each announced action on the field's LaTeX", async () => {
    const shown = await page.locator("#actions button:not([hidden])").evaluateAll((bs) => bs.map((b) => b.dataset.action));
    assert.deepEqual(shown, ["ppt", "word", "latex", "markdown"]);
    await page.fill("#latex", "x^{2}+1");
    await tap("[data-action=word]");
    await statusIs("ok", "已插入到文字");
    await waitFor("the equation in the document", () => equationsInDoc() === 1);
    await tap("[data-action=ppt]");
    await statusIs("ok", "已插入到演示");
    await tap("[data-action=latex]");
    await statusIs("ok", "已复制 LaTeX 到电脑的剪贴板");
    assert.equal(clipboardText(), "x^{2}+1");
    await tap("[data-action=markdown]");
    await statusIs("ok", "已复制 Markdown 到电脑的剪贴板");
    assert.match(clipboardText(), /^\$\$\s*x\^\{2\}\+1\s*\$\$$/);
    const actions = requests.filter((r) => r.url.endsWith("/api/text_action"));
    assert.equal(actions.length, 4);
    assert.equal(new Set(actions.map((r) => r.headers["x-qbl-request-id"])).size, 4, "a request id was used twice");
  });

  it("inserts a fresh drawing straight into the document in one step", async () => {
    await engineAnswers(200, { ok: true, text: "y=kx" });
    await zigzag();
    await tap("[data-action=word]");
    await statusIs("ok", "已插入到文字");
    assert.equal(await page.inputValue("#latex"), "y=kx");
    await waitFor("the second equation", () => equationsInDoc() === 2);
  });

  it("resends a write whose reply was lost with the same id, and it is inserted once", async () => {
    let lost = 0;
    await page.route("**/api/text_action", async (route) => {
      if (lost++ === 0) {
        await route.fetch(); // the program runs it; the tablet never hears back
        await route.abort("connectionreset");
      } else await route.continue();
    });
    const before = requests.length;
    const replayed = page.waitForResponse((r) => r.url().endsWith("/api/text_action") && r.headers()["x-qbl-replayed"] === "1", { timeout: WAIT_MS });
    await page.fill("#latex", "\\sqrt{2}");
    await tap("[data-action=word]");
    await replayed;
    await statusIs("ok", "已插入到文字");
    await page.unroute("**/api/text_action");
    const sent = requests.slice(before).filter((r) => r.url.endsWith("/api/text_action"));
    assert.equal(sent.length, 2);
    assert.equal(sent[0].headers["x-qbl-request-id"], sent[1].headers["x-qbl-request-id"]);
    await waitFor("the document saved", () => member(docx, "word/document.xml").includes("√") || equationsInDoc() === 3);
    assert.equal(equationsInDoc(), 3, "the resent insertion ran twice");
  });

  it("tells a failed recognition in its words and keeps the drawing and the field", async () => {
    await engineAnswers(500, { ok: false, error: "server down" });
    await page.fill("#latex", "keep");
    await zigzag();
    await tap("#btn-recognize");
    await statusIs("err", /^识别失败/);
    assert.equal(await page.inputValue("#latex"), "keep");
    assert.ok(await page.locator("#btn-undo").isEnabled(), "the drawing was lost");
    await tap("#btn-clear");
  });

  it("shows an empty field as an error before sending anything", async () => {
    await page.fill("#latex", "  ");
    const before = requests.length;
    await tap("[data-action=ppt]");
    await statusIs("err", /^还没有公式/);
    assert.equal(requests.slice(before).filter((r) => r.method === "POST").length, 0);
  });

  for (const [name, size] of Object.entries(SIZES)) {
    it("fits a " + name + " screen: no sideways scrolling, finger-sized controls", async () => {
      await openPage(size);
      await page.fill("#latex", "\\int_0^1 x^{2}\\,dx=\\frac{1}{3}");
      await page.waitForSelector("#preview .katex", { timeout: WAIT_MS });
      await zigzag();
      await page.evaluate(() => document.fonts.ready);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(wide <= 0, "scrolls sideways by " + wide + " px");
      const small = await page.locator("button:visible").evaluateAll((bs) =>
        bs.map((b) => [b.textContent, b.getBoundingClientRect()]).filter(([, r]) => r.width < 44 || r.height < 44).map(([t]) => t)
      );
      assert.deepEqual(small, []);
      const file = path.join(BUILD_DIR, "tablet_page-" + name + ".png");
      await page.screenshot({ path: file, fullPage: true });
      console.log("screenshot: " + file);
    });
  }

  it("raised no script error, and the presentation holds the equation once saved", async () => {
    assert.deepEqual(pageErrors, []);
    await stopChild(program); // the simulated presentation program saves as it closes
    program = null;
    assert.ok(equationsInDeck() > 0, "no equation in the saved presentation");
  });
});
