// The tablet's handwriting page in headless Chromium with touch, against the real program and
// the simulated office programs: a drawn stroke goes out as a PNG and the engine's LaTeX comes
// back, every announced action reaches its target, a resent write runs once, and failures are
// told in the page's words with the drawing kept; on a phone the messages and the list of
// recognised formulas come into sight; the photo flow's scan preview is the program's own, and
// a small box takes a finger.
// Run: node web/tests/tablet_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { SOURCE_DIR, BUILD_DIR, MAKER_SERVICE, WAIT_MS, startProgram, stopChild, launchBrowser, assertBuilt, makeHome, pairedSettings, startMaker, tabletDoor, tearDown, loseFirstReply, waitFor, statusShows, fingerStroke, fingerStrokeOn, fingerTap, zipNames, zipMember, fitsTheScreen } = require("./harness");
const { describe, it, before, after } = require("node:test");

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

const statusIs = (kind, pattern) => statusShows(page, "#status", kind, pattern);
// Fails unless every element of the selectors lies on the screen as it is now, unscrolled.
async function assertOnScreen(...selectors) {
  const { height, width } = page.viewportSize();
  for (const sel of selectors) {
    const b = await page.locator(sel).boundingBox();
    assert.ok(b && b.y >= 0 && b.x >= 0 && b.y + b.height <= height + 0.5 && b.x + b.width <= width + 0.5, sel + " lies outside the " + width + "x" + height + " screen: " + JSON.stringify(b));
  }
}

const drawStroke = (points) => fingerStrokeOn(page, "#pad", points);
const tap = (selector) => fingerTap(page, selector);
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
  assertBuilt(MAKER_SERVICE);
  home = makeHome("qbl-tablet-", pairedSettings(TOKEN));
  fs.mkdirSync(path.join(home, "officesim"));
  docx = path.join(home, "officesim", "讲义.docx");
  deck = path.join(home, "officesim", "课件.pptx");
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", docx], { input: "课堂练习\n" });
  fs.copyFileSync(path.join(SOURCE_DIR, "web", "template.pptx"), deck);
  ({ stub: maker, url: makerUrl } = await startMaker());
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  await openPage(SIZES.tablet);
});

after(() => tearDown({ browser, children: [program, maker], home }));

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

  it("draws with the pen width chosen", async () => {
    // rows of ink across the pad's column at 40 % of its width, in CSS pixels
    const thickness = () =>
      page.evaluate(() => {
        const c = document.getElementById("pad");
        const col = c.getContext("2d").getImageData(Math.round(c.width * 0.4), 0, 1, c.height).data;
        let n = 0;
        for (let i = 3; i < col.length; i += 4) if (col[i] > 128) n++;
        return n / (window.devicePixelRatio || 1);
      });
    const seen = {};
    for (const w of ["2", "7"]) {
      await tap('.widths [data-width="' + w + '"]');
      assert.equal(await page.getAttribute(".widths .on", "data-width"), w);
      await drawStroke([[0.2, 0.5], [0.3, 0.5], [0.5, 0.5], [0.6, 0.5]]);
      seen[w] = await thickness();
      await tap("#btn-clear");
    }
    await tap('.widths [data-width="4"]');
    assert.ok(seen[2] >= 1 && seen[2] <= 3 && seen[7] >= 6 && seen[7] <= 8, JSON.stringify(seen));
  });

  it("carries out each announced action on the field's LaTeX", async () => {
    const shown = await page.locator("#actions button:not([hidden])").evaluateAll((bs) => bs.map((b) => b.dataset.action));
    assert.deepEqual(shown, ["ppt", "word", "latex", "markdown"]);
    await page.fill("#latex", "x^{2}+1");
    await tap("[data-action=word]");
    await statusIs("ok", "已插入到文字「讲义.docx」");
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
    await statusIs("ok", "已插入到文字「讲义.docx」");
    assert.equal(await page.inputValue("#latex"), "y=kx");
    await waitFor("the second equation", () => equationsInDoc() === 2);
  });

  it("resends a write whose reply was lost with the same id, and it is inserted once", async () => {
    const lost = await loseFirstReply(page, "/api/text_action");
    await page.fill("#latex", "\\sqrt{2}");
    await tap("[data-action=word]");
    await lost.replayed;
    await statusIs("ok", "已插入到文字「讲义.docx」");
    const ids = await lost.done();
    assert.equal(ids.length, 2);
    assert.equal(ids[0], ids[1]);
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

  it("shows the messages of recognition and insertion on a phone's screen", async () => {
    await openPage(SIZES.phone);
    await engineAnswers(200, { ok: true, text: "m=\\rho V" });
    await zigzag();
    await tap("#btn-recognize");
    await statusIs("ok", "识别完成");
    await assertOnScreen("#status", "#preview");
    const before = equationsInDoc();
    await tap("[data-action=word]");
    await statusIs("ok", /^已插入到文字/);
    await assertOnScreen("#status");
    await page.screenshot({ path: path.join(BUILD_DIR, "tablet_page-phone-inserted.png") });
    await waitFor("the equation in the document", () => equationsInDoc() === before + 1);
  });

  for (const [name, size] of Object.entries(SIZES)) {
    it("fits a " + name + " screen: no sideways scrolling, finger-sized controls", async () => {
      await openPage(size);
      await page.fill("#latex", "\\int_0^1 x^{2}\\,dx=\\frac{1}{3}");
      await page.waitForSelector("#preview .katex", { timeout: WAIT_MS });
      await zigzag();
      await fitsTheScreen(page, "button:visible", "tablet_page-" + name + ".png");
    });
  }
});

// ---- the photo flow, from a tablet on the LAN ----

let lan, lanUrl, recognised;
// What the photo flow put on the slide as pictures, checked in the saved deck at the end.
const pictures = [];

// A page with three formula lines, photographed: uneven light, grain, a slight tilt; with small
// set, a fourth formula written small below them.
async function pagePhoto(small = false) {
  const dataUrl = await page.evaluate((small) => {
    const c = document.createElement("canvas");
    c.width = 1200;
    c.height = 1600;
    const g = c.getContext("2d");
    const light = g.createLinearGradient(0, 0, 1200, 1600);
    light.addColorStop(0, "#efebe2");
    light.addColorStop(1, "#c9c4b8");
    g.fillStyle = light;
    g.fillRect(0, 0, 1200, 1600);
    g.save();
    g.translate(600, 800);
    g.rotate((1.5 * Math.PI) / 180);
    g.translate(-600, -800);
    g.fillStyle = "#262a33";
    g.font = "italic 66px serif";
    g.fillText("E = mc²", 150, 300);
    g.fillText("a² + b² = c²", 360, 760);
    g.fillText("∫ x dx = x²/2", 220, 1250);
    if (small) {
      g.font = "italic 20px serif";
      g.fillText("x = 1", 500, 1450);
    }
    g.restore();
    const px = g.getImageData(0, 0, 1200, 1600);
    let seed = 7;
    for (let i = 0; i < px.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      const n = (seed % 17) - 8;
      for (let k = 0; k < 3; k++) px.data[i + k] = Math.max(0, Math.min(255, px.data[i + k] + n));
    }
    g.putImageData(px, 0, 0);
    return c.toDataURL("image/jpeg", 0.88);
  }, small);
  return { name: "page.jpg", mimeType: "image/jpeg", buffer: Buffer.from(dataUrl.split(",")[1], "base64") };
}

const photoStatusIs = (kind, pattern) => statusShows(page, "#photo-status", kind, pattern);

// A finger drag from one point to another in page pixels, through the touch screen.
const touchDrag = (from, to, steps = 8) =>
  fingerStroke(page, Array.from({ length: steps + 1 }, (_, i) => [from[0] + ((to[0] - from[0]) * i) / steps, from[1] + ((to[1] - from[1]) * i) / steps]), 3);
const centre = async (selector) => {
  const b = await page.locator(selector).boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
};
const boxCount = () => page.locator("#photo-boxes .box").count();
// The boxes of the next recognition as the page hands them to fetch (the request log keeps no
// multipart body that holds a file).
const boxesSent = () =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const send = window.fetch;
        window.fetch = (url, opts) => {
          if (String(url).endsWith("/api/photo/recognize")) {
            window.fetch = send;
            resolve(JSON.parse(opts.body.get("boxes")));
          }
          return send(url, opts);
        };
      })
  );

async function openTablet(size, token = TOKEN) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(lanUrl + "tablet?token=" + token, { waitUntil: "load" });
  await tap("[data-mode=photo]");
  await page.waitForSelector("#photo-view:not([hidden])", { timeout: WAIT_MS });
}

// The action text of the next mobile action the page sends.
const actionSent = () =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const send = window.fetch;
        window.fetch = (url, opts) => {
          if (String(url).endsWith("/api/mobile_action")) {
            window.fetch = send;
            resolve(opts.body.get("action"));
          }
          return send(url, opts);
        };
      })
  );

// Picks the photo and waits for the proposed regions.
async function pickPhoto() {
  await page.setInputFiles("#photo-pick", await pagePhoto());
  await photoStatusIs("info", /^找到 3 个公式区域/);
}

// A sheet with a formula lying on a dark desk, lit from one side, photographed from above.
async function deskPhoto() {
  const dataUrl = await page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 1200;
    c.height = 1600;
    const g = c.getContext("2d");
    g.fillStyle = "#2e2721";
    g.fillRect(0, 0, 1200, 1600);
    const light = g.createLinearGradient(0, 0, 1200, 0);
    light.addColorStop(0, "#f1ede4");
    light.addColorStop(1, "#8d877c");
    g.fillStyle = light;
    g.fillRect(140, 120, 960, 1360);
    g.fillStyle = "#30343c";
    g.font = "italic 80px serif";
    g.fillText("y = ax² + bx + c", 250, 800);
    return c.toDataURL("image/jpeg", 0.9);
  });
  return { name: "desk.jpg", mimeType: "image/jpeg", buffer: Buffer.from(dataUrl.split(",")[1], "base64") };
}

// The program's own scan preview of a photo, for a photo action's query.
async function programPreview(photo, query) {
  const form = new FormData();
  form.append("image", new Blob([photo.buffer], { type: photo.mimeType }), photo.name);
  form.append("action", "photo_scan_preview" + (query ? "?" + query : ""));
  const res = await fetch(lanUrl + "api/mobile_action", { method: "POST", headers: { "X-QBL-Token": TOKEN }, body: form });
  const reply = await res.json();
  assert.ok(reply.ok, JSON.stringify(reply));
  return reply.preview;
}

// How far the picture drawn in a canvas is from an image (a data URL) drawn at the canvas's
// size: the mean difference of their grey values, 0 to 255.
const canvasDiffers = (selector, image) =>
  page.locator(selector).evaluate(
    (canvas, src) =>
      new Promise((resolve) => {
        const im = new Image();
        im.onload = () => {
          const w = canvas.width, h = canvas.height;
          const ref = Object.assign(document.createElement("canvas"), { width: w, height: h });
          ref.getContext("2d").drawImage(im, 0, 0, w, h);
          const a = canvas.getContext("2d").getImageData(0, 0, w, h).data;
          const b = ref.getContext("2d").getImageData(0, 0, w, h).data;
          const grey = (d, i) => (d[i] + d[i + 1] + d[i + 2]) / 3;
          let sum = 0;
          for (let i = 0; i < a.length; i += 4) sum += Math.abs(grey(a, i) - grey(b, i));
          resolve(sum / (w * h));
        };
        im.onerror = () => resolve(255);
        im.src = src;
      }),
    image
  );

// Width and height of a PNG, and whether it is grey (colour type 0); of a JPEG, from its frame.
const pngInfo = (b) => ({ w: b.readUInt32BE(16), h: b.readUInt32BE(20), grey: b[25] === 0 });
function jpegSize(b) {
  for (let at = 2; at + 9 < b.length && b[at] === 0xff; at += 2 + b.readUInt16BE(at + 2))
    if (b[at + 1] >= 0xc0 && b[at + 1] <= 0xc3) return { w: b.readUInt16BE(at + 7), h: b.readUInt16BE(at + 5) };
  return null;
}

describe("tablet photo flow", () => {
  before(async () => {
    lan = await tabletDoor(baseUrl);
    lanUrl = lan.url;
    await engineAnswers(200, { ok: true, text: "\\text{W{w}H{h}}" });
    await openTablet(SIZES.tablet);
    await page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
  });
  after(() => lan && lan.close());

  let found;
  it("proposes the regions of a photographed page as boxes, and shows its scan", async () => {
    const detected = page.waitForResponse((r) => r.url().endsWith("/api/photo/detect"), { timeout: WAIT_MS });
    await pickPhoto();
    found = await (await detected).json();
    assert.equal(found.boxes.length, 3);
    assert.equal(await boxCount(), 3);
    // the boxes lie top to bottom over the three lines
    const tops = await page.locator("#photo-boxes .box").evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().top));
    assert.ok(tops[0] < tops[1] && tops[1] < tops[2], String(tops));
    await tap("#btn-scan");
    await waitFor("the scan", async () => (await page.getAttribute("#photo-img", "src")).startsWith("data:image/png;base64,"));
    await photoStatusIs("ok", "这是扫描效果");
    await tap("#btn-scan");
    await waitFor("the photo again", async () => (await page.getAttribute("#photo-img", "src")).startsWith("blob:"));
  });

  it("puts the photo itself on the slide, turned, cut to the selected box, as a scan or as taken", async () => {
    assert.ok(await page.locator("#photo-picture").isVisible());
    assert.ok(await page.locator("#btn-pic-crop").isDisabled(), "a crop offered with no box selected");
    await tap("#photo-boxes .box >> nth=1");
    await page.waitForSelector("#photo-boxes .box.selected", { timeout: WAIT_MS });
    await tap("#btn-pic-right");
    await tap("#btn-pic-crop");
    await tap("#btn-pic-scan");
    assert.equal(await page.locator("#pic-note").innerText(), "放上去的是：向右转 90°，只要第 2 个框里的部分，黑白扫描件");
    // turned a quarter, the box is as high on the slide as it is wide in the photo
    const [x0, y0, x1, y1] = found.boxes[1];
    const shown = await page.locator("#pic-preview").evaluate((c) => c.width / c.height);
    assert.ok(Math.abs(shown - ((y1 - y0) * 1600) / ((x1 - x0) * 1200)) < 0.03, "preview ratio " + shown);
    await page.locator("#photo-picture").screenshot({ path: path.join(BUILD_DIR, "tablet_photo-picture-turned.png") });
    // the reply of the picture put on the slide, not of a scan preview asked for meanwhile
    const pictureReply = () => page.waitForResponse(async (r) => r.url().endsWith("/api/mobile_action") && "target" in (await r.json()), { timeout: WAIT_MS });
    let sent = actionSent();
    let answered = pictureReply();
    await tap("#btn-pic-insert");
    const q = new URLSearchParams((await sent).replace(/^ppt_picture\?/, ""));
    assert.equal(q.get("rot"), "90");
    assert.equal(q.get("scan"), "1");
    const crop = q.get("crop").split(",").map(Number); // the box in the turned photo
    assert.deepEqual(crop, [1 - y1, x0, 1 - y0, x1].map((v) => Math.round(v * 10000) / 10000));
    let reply = await (await answered).json();
    assert.equal(reply.target.detail, "扫描件");
    await photoStatusIs("ok", "已把扫描件放到演示第 1 页");
    pictures.push({ w: Math.round(crop[2] * 1600) - Math.round(crop[0] * 1600), h: Math.round(crop[3] * 1200) - Math.round(crop[1] * 1200) });

    // back to the photo as taken: nothing asked, so the bytes go onto the slide as they are
    await tap("#btn-pic-left");
    await tap("#btn-pic-crop");
    await tap("#btn-pic-scan");
    assert.equal(await page.locator("#pic-note").innerText(), "放上去的是：照片原样");
    sent = actionSent();
    answered = pictureReply();
    await tap("#btn-pic-insert");
    assert.equal(await sent, "ppt_picture");
    reply = await (await answered).json();
    assert.equal(reply.target.detail, "照片");
    await photoStatusIs("ok", "已把照片放到演示第 1 页");
    pictures.push({ w: 1200, h: 1600 }); // neither turned nor cut
    await fitsTheScreen(page, "#photo-picture button:visible", "tablet_photo-picture.png");
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it("lets a finger widen a box by its corner, draw one more, add one and remove them", async () => {
    const before = await page.locator("#photo-boxes .box").first().boundingBox();
    await tap("#photo-boxes .box >> nth=0");
    await page.waitForSelector("#photo-boxes .box.selected .grip-se", { timeout: WAIT_MS });
    const grip = await centre("#photo-boxes .box.selected .grip-se");
    await touchDrag(grip, [grip[0] + 60, grip[1] + 20]);
    const after = await page.locator("#photo-boxes .box").first().boundingBox();
    assert.ok(after.width > before.width + 40 && after.height > before.height + 10, JSON.stringify([before, after]));
    assert.ok(Math.abs(after.x - before.x) < 2 && Math.abs(after.y - before.y) < 2, "the box moved instead of growing");
    // a new box drawn on an empty part of the page, then removed
    const frame = await page.locator("#photo-boxes").boundingBox();
    await touchDrag([frame.x + frame.width * 0.1, frame.y + frame.height * 0.55], [frame.x + frame.width * 0.5, frame.y + frame.height * 0.6]);
    assert.equal(await boxCount(), 4);
    await tap("#btn-box-remove");
    assert.equal(await boxCount(), 3);
    await tap("#btn-box-add");
    assert.equal(await boxCount(), 4);
    await tap("#btn-box-remove");
    assert.equal(await boxCount(), 3);
  });

  it("recognises every box as adjusted, each formula ticked with its preview", async () => {
    const sent = boxesSent();
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/photo/recognize"), { timeout: WAIT_MS });
    await tap("#btn-photo-recognize");
    const boxes = await sent;
    assert.equal(boxes.length, 3);
    assert.ok(boxes[0][2] > found.boxes[0][2] + 0.02, "the widened box was not sent: " + JSON.stringify([boxes[0], found.boxes[0]]));
    assert.deepEqual(boxes.slice(1), found.boxes.slice(1).map((b) => b.map((v) => Math.round(v * 10000) / 10000)));
    recognised = (await (await answered).json()).items;
    await photoStatusIs("ok", /^识别了 3 个公式/);
    assert.equal(await page.locator("#photo-items .item").count(), 3);
    assert.deepEqual(await page.locator("#photo-items input[type=checkbox]").evaluateAll((bs) => bs.map((b) => b.checked)), [true, true, true]);
    assert.deepEqual(await page.locator("#photo-items .item-latex").evaluateAll((fs) => fs.map((f) => f.value)), recognised.map((r) => r.latex));
    assert.equal(await page.locator("#photo-items .item-preview .katex").count(), 3);
  });

  let slideReply;
  it("inserts the ticked formulas onto the slide as they lay in the photo", async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/photo/insert"), { timeout: WAIT_MS });
    await tap("[data-photo-target=ppt]");
    const res = await answered;
    slideReply = await res.json();
    const sent = JSON.parse(res.request().postData());
    assert.equal(sent.target, "ppt");
    assert.equal(sent.layout, "photo");
    assert.equal(sent.items.length, 3);
    assert.ok(sent.items.every((it) => Array.isArray(it.box)));
    assert.ok(Math.abs(sent.photo_aspect - 0.75) < 1e-6, String(sent.photo_aspect));
    assert.ok(res.request().headers()["x-qbl-request-id"]);
    await photoStatusIs("ok", /^已插入 3 个公式到演示第 1 页/);
    assert.equal(slideReply.layout, "photo");
    const t = slideReply.shapes.map((s) => s.t);
    assert.ok(t[0] < t[1] && t[1] < t[2], "the slide does not keep the page's order: " + JSON.stringify(slideReply.shapes));
  });

  it("inserts into the writer once although the reply was lost and the tablet sent it again", async () => {
    await tap("#photo-items .item >> nth=1 >> input[type=checkbox]"); // the second one stays out
    const before = equationsInDoc();
    const lost = await loseFirstReply(page, "/api/photo/insert");
    await tap("[data-photo-target=word]");
    await lost.replayed;
    await photoStatusIs("ok", "已插入 2 个公式到文字「讲义.docx」，每个一行");
    const ids = await lost.done();
    assert.equal(ids.length, 2);
    assert.equal(ids[0], ids[1]);
    await waitFor("the two equations in the document", () => equationsInDoc() === before + 2);
    assert.equal(equationsInDoc(), before + 2, "the resent insertion ran twice");
  });

  it("tells a failed recognition in its words and takes a formula typed in by hand", async () => {
    await engineAnswers(500, { ok: false, error: "server down" });
    await tap("#btn-photo-recognize");
    await photoStatusIs("err", /^识别失败/);
    assert.equal(await page.locator("#photo-items .item.failed").count(), 3);
    assert.deepEqual(await page.locator("#photo-items input[type=checkbox]").evaluateAll((bs) => bs.map((b) => b.checked)), [false, false, false]);
    assert.match(await page.locator("#photo-items .item-note >> nth=0").innerText(), /^识别失败：/);
    await page.fill("#photo-items .item-latex >> nth=0", "y=2x");
    assert.ok(await page.locator("#photo-items input[type=checkbox] >> nth=0").isChecked(), "a typed formula was not ticked");
    await engineAnswers(200, { ok: true, text: "\\text{W{w}H{h}}" });
  });

  it("asks for boxes when there are none, and says when the mirror is off", async () => {
    for (let n = await boxCount(); n > 0; n--) {
      await tap("#photo-boxes .box >> nth=0");
      await tap("#btn-box-remove");
    }
    assert.ok(await page.locator("#btn-photo-recognize").isDisabled());
    assert.ok(await page.locator("#photo-results").isHidden(), "results of the removed boxes still offered");
    const off = await fetch(baseUrl + "api/mirror_enabled", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled: false }) });
    assert.equal(off.status, 200);
    try {
      await pickPhoto(); // detection is no mirror view: it still answers
      await tap("#btn-scan");
      await photoStatusIs("err", /^电脑上关闭了平板同屏/);
    } finally {
      await fetch(baseUrl + "api/mirror_enabled", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled: true }) });
    }
  });

  it("shows the lost connection, and carries on once it is back", async () => {
    await page.route("**/api/**", (route) => route.abort("connectionrefused"));
    await tap("#btn-photo-recognize");
    await photoStatusIs("err", /^连不上电脑端/);
    await page.waitForSelector("#conn[data-state=offline]", { timeout: WAIT_MS });
    await page.unroute("**/api/**");
    await page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
    await tap("#btn-photo-recognize");
    await photoStatusIs("ok", /^识别了 3 个公式/);
  });

  it("tells an unpaired tablet to scan the pairing code again", async () => {
    await openTablet(SIZES.tablet, "ef".repeat(32));
    await page.waitForSelector("#conn[data-state=unpaired]", { timeout: WAIT_MS });
    await page.setInputFiles("#photo-pick", await pagePhoto());
    await photoStatusIs("err", /^这台平板还没有和电脑配对/);
  });

  for (const name of ["tablet", "landscape", "phone"]) {
    it("fits the photo flow on a " + name + " screen", async () => {
      await openTablet(SIZES[name]);
      await pickPhoto();
      await tap("#btn-photo-recognize");
      await photoStatusIs("ok", /^识别了 3 个公式/);
      // the message and the list it asks to tick, where the finger is
      await assertOnScreen("#photo-status", "#photo-results");
      await tap("#photo-boxes .box >> nth=1");
      await page.waitForSelector("#photo-boxes .box.selected", { timeout: WAIT_MS });
      await fitsTheScreen(page, "#photo-view button:visible, #photo-view label.btn:visible, #photo-view .tick:visible, .modes button", "tablet_photo-" + name + ".png");
    });
  }

  it("shows the program's own scan as the 扫描件 the slide will get", async () => {
    await openTablet(SIZES.tablet);
    const photo = await deskPhoto();
    const looked = page.waitForResponse((r) => r.url().endsWith("/api/photo/detect"), { timeout: WAIT_MS });
    await page.setInputFiles("#photo-pick", photo);
    await looked;
    await page.waitForSelector("#btn-pic-scan:not([disabled])", { timeout: WAIT_MS });
    await tap("#btn-pic-scan");
    assert.equal(await page.locator("#pic-note").innerText(), "放上去的是：黑白扫描件");
    const program = await programPreview(photo, "");
    await waitFor("the program's scan in the preview", async () => (await canvasDiffers("#pic-preview", program)) < 6);
    await page.locator("#photo-picture").screenshot({ path: path.join(BUILD_DIR, "tablet_photo-picture-scan.png") });
  });

  it("lets a finger pick a small box by its number or beside it, and the count follows the list", async () => {
    await openTablet(SIZES.phone);
    await page.setInputFiles("#photo-pick", await pagePhoto(true));
    await photoStatusIs("info", /^找到 4 个公式区域/);
    const small = page.locator("#photo-boxes .box >> nth=3");
    const b = await small.boundingBox();
    assert.ok(b.width < 44 && b.height < 44, "the small formula's box is " + JSON.stringify(b));
    await small.scrollIntoViewIfNeeded();
    const selected = () => page.locator("#photo-boxes .box.selected").getAttribute("data-index");
    // its number badge, then a spot just below the box, within a finger's width
    await tap("#photo-boxes .box >> nth=3 >> .box-num");
    assert.equal(await selected(), "3", "the number did not pick its box");
    const frame = await page.locator("#photo-boxes").boundingBox();
    await fingerStroke(page, [[frame.x + frame.width * 0.05, frame.y + frame.height * 0.98]]); // a tap beside every box lets go
    assert.equal(await page.locator("#photo-boxes .box.selected").count(), 0);
    const at = await small.boundingBox();
    await fingerStroke(page, [[at.x + at.width / 2, at.y + at.height + 12]]);
    assert.equal(await selected(), "3", "a finger just below the small box missed it");
    await page.screenshot({ path: path.join(BUILD_DIR, "tablet_photo-small-box.png") });
    await tap("#btn-box-remove");
    assert.equal(await boxCount(), 3);
    await photoStatusIs("info", /^现在有 3 个框/);
    await tap("#btn-box-add");
    await photoStatusIs("info", /^现在有 4 个框/);
  });

  // The boxes on the photo as the screen shows them: each box's rectangle, its number badge's
  // and its grips', and which box a finger picks at the middle of the box, at the middle and the
  // corners of its badge, and whether a badge takes a tap at the middle of a grip; with the
  // photo's own rectangle.
  const boxesShown = () =>
    page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { l: r.left, t: r.top, r: r.right, b: r.bottom };
      };
      const picks = ([x, y]) => {
        const at = document.elementFromPoint(x, y);
        return at && at.closest(".box") ? Number(at.closest(".box").dataset.index) : -1;
      };
      return {
        photo: box(document.getElementById("photo-boxes")),
        boxes: [...document.querySelectorAll("#photo-boxes .box")].map((el) => {
          const b = box(el), n = box(el.querySelector(".box-num"));
          const grips = [...el.querySelectorAll(".grip")].map((g) => {
            const r = box(g);
            const at = document.elementFromPoint((r.l + r.r) / 2, (r.t + r.b) / 2);
            return { ...r, name: g.dataset.grip, toBadge: !!at && at.classList.contains("box-num") };
          });
          return {
            ...b,
            index: Number(el.dataset.index),
            selected: el.classList.contains("selected"),
            picked: picks([(b.l + b.r) / 2, (b.t + b.b) / 2]),
            badge: n,
            badgePicks: [[(n.l + n.r) / 2, (n.t + n.b) / 2], [n.l + 1, n.t + 1], [n.r - 1, n.t + 1], [n.l + 1, n.b - 1], [n.r - 1, n.b - 1]].map(picks),
            grips,
          };
        }),
      };
    });
  const meet = (a, c) => a.l < c.r - 0.5 && c.l < a.r - 0.5 && a.t < c.b - 0.5 && c.t < a.b - 0.5;

  for (const name of ["phone", "tablet"]) {
    it("gives each box's number a finger's target beside its box that takes no tap from another, on a " + name, async () => {
      await openTablet(SIZES[name]);
      await page.setInputFiles("#photo-pick", await pagePhoto(true));
      await photoStatusIs("info", /^找到 4 个公式区域/);
      await tap("#photo-boxes .box >> nth=3 >> .box-num");
      await page.waitForSelector('#photo-boxes .box.selected[data-index="3"]', { timeout: WAIT_MS });
      const { photo, boxes } = await boxesShown();
      const grips = boxes.flatMap((b) => b.grips);
      assert.ok(grips.length >= 4, "the selected box shows no grips");
      for (const b of boxes) {
        const n = b.badge;
        assert.ok(n.r - n.l >= 44 && n.b - n.t >= 44, "badge " + (b.index + 1) + " is " + (n.r - n.l) + "x" + (n.b - n.t) + " px");
        assert.deepEqual(b.badgePicks, [b.index, b.index, b.index, b.index, b.index], "a finger on badge " + (b.index + 1) + " picks other boxes");
        assert.equal(b.picked, b.index, "a finger on the middle of box " + (b.index + 1) + " picks another");
        assert.ok(n.l >= photo.l - 0.5 && n.t >= photo.t - 0.5 && n.r <= photo.r + 0.5 && n.b <= photo.b + 0.5, "badge " + (b.index + 1) + " lies off the photo");
        for (const o of boxes.filter((o) => o !== b)) {
          assert.ok(!meet(n, o), "badge " + (b.index + 1) + " lies over box " + (o.index + 1));
          assert.ok(!meet(n, o.badge), "badges " + (b.index + 1) + " and " + (o.index + 1) + " meet");
        }
        for (const g of grips) assert.ok(!meet(n, g), "badge " + (b.index + 1) + " lies over the " + g.name + " grip");
      }
      assert.deepEqual(grips.filter((g) => g.toBadge).map((g) => g.name), [], "grips whose tap a badge takes");
      await page.locator("#photo-boxes").scrollIntoViewIfNeeded();
      const file = path.join(BUILD_DIR, "tablet_photo-badges-" + name + ".png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      // each badge picks its box
      for (const i of [0, 1, 2]) {
        await tap("#photo-boxes .box >> nth=" + i + " >> .box-num");
        await page.waitForSelector('#photo-boxes .box.selected[data-index="' + i + '"]', { timeout: WAIT_MS });
      }
    });

    it("adds a box where no box is, its grips clear of every box, on a " + name, async () => {
      await openTablet(SIZES[name]);
      await pickPhoto();
      for (const n of [4, 5]) {
        await tap("#btn-box-add");
        await photoStatusIs("info", "现在有 " + n + " 个框：拖动框或框的角和边来调整，再点「识别框里的公式」");
        const { photo, boxes } = await boxesShown();
        const added = boxes.find((b) => b.selected);
        assert.equal(added && added.index, n - 1, "the added box is not the one selected");
        assert.ok(added.l >= photo.l && added.t >= photo.t && added.r <= photo.r && added.b <= photo.b, "the added box lies off the photo");
        for (const o of boxes.filter((o) => o !== added)) {
          assert.ok(!meet(added, o), "the added box lies over box " + (o.index + 1));
          for (const g of added.grips) assert.ok(!meet(g, o), "the added box's " + g.name + " grip lies over box " + (o.index + 1));
        }
      }
      await page.locator("#photo-boxes").scrollIntoViewIfNeeded();
      const file = path.join(BUILD_DIR, "tablet_photo-added-" + name + ".png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      if (name !== "phone") return;
      // on a phone's small photo the room runs out before the most boxes a photo takes: the
      // button says so and adds none over another
      let n = 5;
      for (; n < 40; n++) {
        await tap("#btn-box-add");
        if ((await boxCount()) === n) break;
      }
      assert.ok(n < 40, "room for every box a photo takes");
      await photoStatusIs("warn", "照片上没有空地方放新框了：先挪开或删掉一个框");
      const { boxes } = await boxesShown();
      for (const b of boxes) for (const o of boxes.filter((o) => o.index > b.index)) assert.ok(!meet(b, o), "boxes " + (b.index + 1) + " and " + (o.index + 1) + " meet");
    });
  }
});

// ---- the handwriting pad from a tablet on the LAN, where pairing and the mirror switch apply ----

describe("tablet handwriting page on the LAN", () => {
  let door, infoRefused;
  const setMirror = (enabled) =>
    fetch(baseUrl + "api/mirror_enabled", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled }) });
  async function openPad(token, size = SIZES.tablet, url = door.url) {
    if (context) await context.close();
    context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
    page = await context.newPage();
    page.on("pageerror", (e) => pageErrors.push(e.message));
    infoRefused = false;
    page.on("response", (r) => (infoRefused ||= r.url().includes("/api/info") && r.status() === 401));
    await page.goto(url + "tablet?token=" + token, { waitUntil: "load" });
  }
  before(async () => {
    door = await tabletDoor(baseUrl);
  });
  after(() => door && door.close());

  // The message of a page that cannot work stands where a phone shows it, without scrolling.
  async function statusInSight() {
    const box = await page.locator("#status").boundingBox();
    const height = page.viewportSize().height;
    assert.ok(box && box.y >= 0 && box.y + box.height <= height + 1, "the message lies outside the screen: " + JSON.stringify(box));
  }

  it("tells a tablet opened without the pairing in its address how to open it", async () => {
    const lanDoor = await tabletDoor(baseUrl, "127.0.0.3");
    try {
      await openPad("", SIZES.phone, lanDoor.url);
      await page.waitForSelector("#conn[data-state=unpaired]", { timeout: WAIT_MS });
      await statusIs("err", /^这个地址里没有配对信息/);
      // the first check of the connection, refused, leaves the note as it is
      await waitFor("the refused check", () => infoRefused);
      await statusIs("err", /^这个地址里没有配对信息/);
      await statusInSight();
    } finally {
      lanDoor.close();
    }
  });

  it("tells an unpaired tablet at once how to pair, and again at a tap", async () => {
    await openPad("ab".repeat(32), SIZES.phone);
    await page.waitForSelector("#conn[data-state=unpaired]", { timeout: WAIT_MS });
    await statusIs("err", /^这台平板还没有和电脑配对/);
    await statusInSight();
    await fitsTheScreen(page, "button:visible", "tablet_page-unpaired.png");
    await page.fill("#latex", "x");
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/text_action"), { timeout: WAIT_MS });
    await tap("[data-action=word]");
    assert.equal((await refused).status(), 401);
    await statusIs("err", /^这台平板还没有和电脑配对/);
  });

  it("says the mirror is off on the PC, keeps the drawing, and recognises once it is on", async () => {
    await openPad(TOKEN);
    await page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
    await engineAnswers(200, { ok: true, text: "z^3" });
    assert.equal((await setMirror(false)).status, 200);
    try {
      await zigzag();
      await tap("#btn-recognize");
      await statusIs("err", /^电脑上关闭了平板同屏/);
      assert.ok(await page.locator("#btn-undo").isEnabled(), "the drawing was lost");
    } finally {
      await setMirror(true);
    }
    await tap("#btn-recognize");
    await statusIs("ok", "识别完成");
    assert.equal(await page.inputValue("#latex"), "z^3");
  });
});

describe("after both flows", () => {
  it("raised no script error, and the presentation holds the equations once saved", async () => {
    assert.deepEqual(pageErrors, []);
    await stopChild(program); // the simulated presentation program saves as it closes
    program = null;
    // each formula of the photo once, beside those of the handwriting
    const slide = member(deck, "ppt/slides/slide1.xml");
    const texts = (slide.match(/<m:t>[^<]*<\/m:t>/g) || []).join(" ");
    console.log("slide texts: " + texts);
    for (const r of recognised) {
      const text = /W\d+H\d+/.exec(r.latex)[0];
      assert.equal(count(slide, new RegExp(">" + text + "<", "g")), 1, text + " in " + texts);
    }
    // the two pictures of the photo: the turned, cut scan as a grey PNG, the photo as sent
    assert.equal(count(slide, /<p:pic[ >]/g), 2, slide);
    const file = fs.readFileSync(deck);
    const media = zipNames(file).filter((n) => /^ppt\/media\/qbl_image\d+\.(png|jpeg)$/.test(n));
    const png = media.filter((n) => n.endsWith(".png")).map((n) => pngInfo(zipMember(file, n)));
    assert.equal(png.length, 1, String(media));
    assert.ok(png[0].grey, "the scan is not grey");
    assert.ok(Math.abs(png[0].w - pictures[0].w) <= 1 && Math.abs(png[0].h - pictures[0].h) <= 1, JSON.stringify([png[0], pictures[0]]));
    const jpg = media.filter((n) => n.endsWith(".jpeg")).map((n) => jpegSize(zipMember(file, n)));
    assert.deepEqual(jpg, [pictures[1]], String(media));
  });

  it("tells that no presentation is open when the program has none, in the photo flow and on the pad", async () => {
    fs.rmSync(deck);
    program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
    baseUrl = await program.ready;
    lan = await tabletDoor(baseUrl);
    lanUrl = lan.url;
    try {
      await openTablet(SIZES.tablet);
      await pickPhoto();
      await tap("#btn-photo-recognize");
      await photoStatusIs("ok", /^识别了 3 个公式/);
      await tap("[data-photo-target=ppt]");
      await photoStatusIs("err", /^电脑上没有打开演示文稿/).catch(async (e) => {
        throw new Error(e.message + ": " + (await page.locator("#photo-status").innerText()));
      });
      // the handwriting pad's insertion says the same
      await tap("[data-mode=pad]");
      await page.fill("#latex", "a+b");
      await tap("[data-action=ppt]");
      await statusIs("err", /^电脑上没有打开演示文稿/);
      assert.deepEqual(pageErrors, []);
    } finally {
      lan.close();
    }
  });
});
