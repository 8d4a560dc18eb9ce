// The mirror page's slide view in headless Chromium with touch, against the real program and the
// simulated presentation program: the page follows the program in front, shows the slide, puts
// formulas at a tapped blank spot and into a text box (the saved .pptx holds them), runs a
// resent insertion once, resizes and takes back the last formula, moves and deletes lassoed
// shapes, turns pages, and tells each failure in the page's words.
// Run: node web/tests/mirror_slide.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { SOURCE_DIR, BUILD_DIR, MAKER_SERVICE, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, pairedSettings, startMaker, tabletDoor, tearDown, loseFirstReply, waitFor, statusShows, fingerStroke, fitsTheScreen, controlsUnder, hiddenByMessage, fadesAway, zipMember } = require("./harness");
const { describe, it, before, after } = require("node:test");

const TOKEN = "ef".repeat(32);
const SIZES = { tablet: { width: 800, height: 1280 }, landscape: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

let home, docs, program, maker, makerUrl, baseUrl, browser, context, page, deck;
const requests = [];
const pageErrors = [];

const slideXml = (n = 1) => (zipMember(fs.readFileSync(deck), "ppt/slides/slide" + n + ".xml") || "").toString("utf8");
const equations = (xml) => (xml.match(/<a14:m[ >]/g) || []).length;
// The <p:sp> elements of a slide's XML.
const shapesOf = (xml) => xml.match(/<p:sp>[\s\S]*?<\/p:sp>/g) || [];

async function api(method, p, body) {
  const res = await fetch(baseUrl + p.replace(/^\//, ""), {
    method,
    headers: { "X-QBL-Token": TOKEN, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

async function engineAnswers(status, body) {
  const res = await fetch(makerUrl + "/_control/reply", { method: "POST", body: JSON.stringify({ status, body: JSON.stringify(body) }) });
  assert.equal(res.status, 200);
}

const statusIs = (kind, pattern) => statusShows(page, "#status", kind, pattern);

// Touch strokes through the touch screen: 30 ms between samples, resting before the lift.
const touchPath = (points, id = 1) => fingerStroke(page, points, id);
async function tapAt(x, y) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y, id: 2 }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}
async function tap(selector) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const box = await page.locator(selector).boundingBox();
  await tapAt(box.x + box.width / 2, box.y + box.height / 2);
}
// A tap on a button of the view, once it is offered.
async function act(name) {
  const sel = '#slide-view [data-act="' + name + '"]';
  await page.waitForSelector(sel + ":not([disabled])", { timeout: WAIT_MS });
  await tap(sel);
}

// A point of the slide in points, where it shows on the screen.
async function onSlide(l, t) {
  await page.locator('#slide-view [data-role="img"]').scrollIntoViewIfNeeded();
  const box = await page.locator('#slide-view [data-role="img"]').boundingBox();
  const s = await api("GET", "/api/ppt/shapes");
  return [box.x + (l / s.w) * box.width, box.y + (t / s.h) * box.height];
}

async function zigzag() {
  await page.locator('#slide-view [data-role="pad"]').scrollIntoViewIfNeeded();
  const box = await page.locator('#slide-view [data-role="pad"]').boundingBox();
  const pts = [[0.2, 0.3], [0.3, 0.7], [0.4, 0.3], [0.5, 0.7], [0.6, 0.3], [0.7, 0.7]];
  await touchPath(pts.map(([fx, fy]) => [box.x + fx * box.width, box.y + fy * box.height]));
}

const shownRevision = () => page.locator("#slide-view").getAttribute("data-revision");
// Waits until the slide picture shows a revision other than the one given.
const newPicture = (old) => waitFor("a new slide picture", async () => {
  const r = await shownRevision();
  return r && r !== old ? r : false;
});

async function openPage(size, url = baseUrl) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("request", (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on("pageerror", (e) => pageErrors.push(e.message));
  if (process.env.QBL_PAGE_LOG) page.on("console", (m) => console.error("page: " + m.text()));
  await page.goto(url + "mirror?token=" + TOKEN, { waitUntil: "load" });
  await page.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
}

// Opens the page at a size and inserts typed LaTeX at a blank spot of the slide (in points).
async function insertAtBlank(size, l, t, latex) {
  await openPage(size);
  await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
  const [x, y] = await onSlide(l, t);
  await tapAt(x, y);
  await waitFor("the blank target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "blank");
  await page.fill('#slide-view [data-role="latex"]', latex);
  await act("insert");
  await statusIs("ok", "已插入到幻灯片");
}

// The names of a ZIP archive's members.
function zipNames(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const names = [];
  for (let i = 0, off = buf.readUInt32LE(eocd + 16); i < buf.readUInt16LE(eocd + 10); i++) {
    const nameLen = buf.readUInt16LE(off + 28);
    names.push(buf.toString("utf8", off + 46, off + 46 + nameLen));
    off += 46 + nameLen + buf.readUInt16LE(off + 30) + buf.readUInt16LE(off + 32);
  }
  return names;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of the given members, stored.
function zipOf(members) {
  const locals = [], centrals = [];
  let off = 0;
  for (const [name, data] of members) {
    const n = Buffer.from(name, "utf8"), crc = crc32(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(0x0800, 6);
    head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(n.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0);
    cen.writeUInt16LE(20, 4);
    cen.writeUInt16LE(20, 6);
    cen.writeUInt16LE(0x0800, 8);
    cen.writeUInt32LE(crc, 16);
    cen.writeUInt32LE(data.length, 20);
    cen.writeUInt32LE(data.length, 24);
    cen.writeUInt16LE(n.length, 28);
    cen.writeUInt32LE(off, 42);
    locals.push(head, n, data);
    centrals.push(cen, n);
    off += 30 + n.length + data.length;
  }
  const size = centrals.reduce((a, b) => a + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(size, 12);
  end.writeUInt32LE(off, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// A presentation of two slides, a title and a text box each, placed where a layout puts them
// (written into the slides, as a presentation program does once a box was touched).
const EMU = 12700;
const xfrm = (l, t, w, h) => `<p:spPr><a:xfrm><a:off x="${l * EMU}" y="${t * EMU}"/><a:ext cx="${w * EMU}" cy="${h * EMU}"/></a:xfrm></p:spPr>`;
function makeDeck(file, first) {
  const made = execFileSync("pandoc", ["-f", "markdown", "-t", "pptx", "-o", "-"], { input: "# " + first + "\n\nIn a right triangle the legs a and b\n\n# Practice\n\nSolve for x\n" });
  const members = zipNames(made).map((name) => {
    let data = zipMember(made, name);
    if (/^ppt\/slides\/slide\d+\.xml$/.test(name)) {
      let i = 0;
      const boxes = [xfrm(40, 20, 640, 60), xfrm(40, 100, 640, 80)];
      data = Buffer.from(data.toString("utf8").replace(/<p:spPr\s*\/>/g, () => boxes[i++] || "<p:spPr/>"), "utf8");
    }
    return [name, data];
  });
  fs.writeFileSync(file, zipOf(members));
}

before(async () => {
  assertBuilt(MAKER_SERVICE);
  home = makeHome("qbl-mirror-slide-", pairedSettings(TOKEN));
  docs = path.join(home, "officesim");
  fs.mkdirSync(docs);
  ({ stub: maker, url: makerUrl } = await startMaker());
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  await openPage(SIZES.tablet);
});

after(() => tearDown({ browser, children: [program, maker], home }));

describe("slide mirror", () => {
  it("follows a presentation opened on the PC to the front and shows its slide", async () => {
    assert.ok(await page.locator("#doc-view").isVisible(), "the document is not shown before any program was in front");
    deck = path.join(docs, "课件.pptx");
    const tmp = path.join(home, "deck.tmp");
    makeDeck(tmp, "Pythagoras");
    fs.renameSync(tmp, deck); // dropped whole, as a copy from elsewhere lands
    await page.waitForSelector("#slide-view:not([hidden])", { timeout: WAIT_MS });
    assert.ok(await page.locator("#doc-view").isHidden());
    await newPicture(null);
    const img = page.locator('#slide-view [data-role="img"]');
    assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0), "the slide picture did not load");
    assert.equal(await page.locator('#slide-view [data-role="page"]').innerText(), "第 1 / 2 页");
    assert.equal(await page.locator("#mirror-kind").innerText(), "演示");
    const image = requests.find((r) => r.url.includes("/api/ppt/image"));
    assert.ok(new URL(image.url).searchParams.get("token") === TOKEN, "the picture went without the token");
    const state = requests.find((r) => r.url.includes("/api/ppt/state"));
    assert.equal(state.headers["x-qbl-token"], TOKEN);
  });

  let blankShape = null;
  it("puts typed LaTeX at a tapped blank spot of the slide", async () => {
    const old = await shownRevision();
    const [x, y] = await onSlide(560, 360);
    await tapAt(x, y);
    await waitFor("the blank target", async () => (await page.locator('#slide-view [data-role="target"]').innerText()) === "插到空白处");
    await page.fill('#slide-view [data-role="latex"]', "x^{2}+y^{2}=r^{2}");
    await page.waitForSelector("#slide-view .preview .katex", { timeout: WAIT_MS });
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/ppt/insert"), { timeout: WAIT_MS });
    await act("insert");
    const req = await sent;
    const body = JSON.parse(req.postData());
    assert.equal(body.latex, "x^{2}+y^{2}=r^{2}");
    assert.equal(body.target.kind, "blank");
    assert.ok(req.headers()["x-qbl-request-id"]);
    await statusIs("ok", "已插入到幻灯片");
    await newPicture(old);
    const xml = slideXml();
    assert.equal(equations(xml), 1, "the saved presentation lacks the formula");
    const shapes = (await api("GET", "/api/ppt/shapes")).shapes;
    blankShape = shapes.find((s) => !["Title 1", "Content Placeholder 2"].includes(s.name) && Math.abs(s.l - 560) < 2 && Math.abs(s.t - 360) < 2);
    assert.ok(blankShape, "no formula shape at the tapped spot: " + JSON.stringify(shapes));
  });

  it("makes the last formula larger and smaller, and takes it back", async () => {
    await act("larger");
    await statusIs("ok", /^公式字号改成了 \d+/);
    const bigger = Number((await page.locator("#status").innerText()).match(/\d+(\.\d+)?/)[0]);
    await waitFor("the new size saved", () => slideXml().includes('sz="' + Math.round(bigger * 100) + '"'));
    await act("smaller");
    await statusIs("ok", "公式字号改成了 " + (bigger - 4) + " 磅");
    await act("undo");
    await statusIs("ok", "已撤销刚插入的公式");
    await waitFor("the formula gone from the file", () => equations(slideXml()) === 0);
    assert.ok(await page.locator('#slide-view [data-act="undo"]').isDisabled(), "undo still offered with nothing to undo");
  });

  // The PC holds the last insertion, whichever page made it: a freshly opened mirror offers to
  // take it back, the photo the photo page put on the slide among them, and nothing else.
  for (const name of ["phone", "tablet"]) {
    it("offers 撤销公式 exactly when there is something to undo, on a " + name, async () => {
      await openPage(SIZES[name]);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      assert.ok(await page.locator('#slide-view [data-act="undo"]').isDisabled(), "undo offered on a fresh mirror with nothing to undo");
      // 放到当前幻灯片 on the photo page
      const old = await shownRevision();
      const form = new FormData();
      form.append("image", new Blob([fs.readFileSync(path.join(SOURCE_DIR, "docmirror/tests/fixtures/red.png"))], { type: "image/png" }), "photo.png");
      form.append("action", "ppt_picture");
      const res = await fetch(baseUrl + "api/mobile_action", { method: "POST", headers: { "X-QBL-Token": TOKEN, "X-QBL-Request-Id": "photo-undo-" + name }, body: form });
      assert.equal(res.status, 200, await res.text());
      await newPicture(old);
      await page.waitForSelector('#slide-view [data-act="undo"]:not([disabled])', { timeout: WAIT_MS });
      // a picture is not resized from the tablet
      assert.ok(await page.locator('#slide-view [data-act="larger"]').isDisabled());
      await openPage(SIZES[name]);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      assert.ok(await page.locator('#slide-view [data-act="undo"]').isEnabled(), "undo not offered on a fresh mirror after a photo went in");
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/ppt/undo"), { timeout: WAIT_MS });
      await act("undo");
      assert.deepEqual(await (await answered).json(), { ok: true, deleted: "picture" });
      await statusIs("ok", "已撤销刚放上去的照片");
      assert.ok(await page.locator('#slide-view [data-act="undo"]').isDisabled(), "undo still offered with nothing to undo");
      await openPage(SIZES[name]);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      assert.ok(await page.locator('#slide-view [data-act="undo"]').isDisabled(), "undo offered on a fresh mirror after the undo");
    });
  }

  it("recognises a written formula and inserts it into the tapped text box", async () => {
    const body = (await api("GET", "/api/ppt/shapes")).shapes.find((s) => s.has_text && s.text.startsWith("In a right"));
    assert.ok(body, "the fixture's text box is missing");
    const [x, y] = await onSlide(body.l + 30, body.t + 12);
    await tapAt(x, y);
    await waitFor("the text target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "text");
    await engineAnswers(200, { ok: true, text: "\\alpha+\\beta" });
    await zigzag();
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/ppt/insert"), { timeout: WAIT_MS });
    await act("insert");
    const req = await sent;
    assert.match(req.headers()["content-type"], /^multipart\/form-data/);
    await statusIs("ok", "已插入到幻灯片");
    assert.equal(await page.inputValue('#slide-view [data-role="latex"]'), "\\alpha+\\beta");
    await waitFor("the formula inside the text box", () => {
      const box = shapesOf(slideXml()).find((s) => s.includes('name="Content Placeholder 2"'));
      return box && equations(box) === 1;
    });
    await act("clear");
  });

  it("resends an insertion whose reply was lost under the same id, and inserts it once", async () => {
    const before = equations(slideXml());
    const lost = await loseFirstReply(page, "/api/ppt/insert");
    await page.fill('#slide-view [data-role="latex"]', "\\sqrt{2}");
    await act("insert");
    await lost.replayed;
    await statusIs("ok", "已插入到幻灯片");
    const ids = await lost.done();
    assert.equal(ids.length, 2);
    assert.equal(ids[0], ids[1]);
    await waitFor("the saved formula", () => equations(slideXml()) > before);
    assert.equal(equations(slideXml()), before + 1, "the resent insertion ran twice");
  });

  it("moves lassoed shapes by dragging them and deletes them", async () => {
    const target = (await api("GET", "/api/ppt/shapes")).shapes.find((s) => !["Title 1", "Content Placeholder 2"].includes(s.name));
    assert.ok(target, "no formula shape to lasso");
    await tap('#slide-view [data-mode="lasso"]');
    // a loop around the shape, well clear of the others
    const [x0, y0] = await onSlide(target.l - 6, target.t - 6);
    const [x1, y1] = await onSlide(target.l + target.w + 6, target.t + target.h + 6);
    await touchPath([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0 + 2]]);
    await waitFor("the selection", async () => (await page.locator('#slide-view [data-role="select-text"]').innerText()).startsWith("圈中了 1 个图形"));
    const shown = await shownRevision();
    const moved = page.waitForRequest((r) => r.url().endsWith("/api/ppt/move"), { timeout: WAIT_MS });
    const [cx, cy] = [(x0 + x1) / 2, (y0 + y1) / 2];
    await touchPath([[cx, cy], [cx - 20, cy], [cx - 40, cy], [cx - 60, cy]]);
    const sent = JSON.parse((await moved).postData());
    assert.deepEqual(sent.ids, [target.id]);
    assert.ok(sent.dx < -20 && Math.abs(sent.dy) < 2, "moved by " + sent.dx + ", " + sent.dy);
    assert.equal(sent.slide, 1);
    assert.equal(sent.revision, shown, "the move was not tied to the picture shown");
    await statusIs("ok", "已移动 1 个图形");
    await newPicture(shown); // the user sees the shape where it went, then deletes it
    const after = (await api("GET", "/api/ppt/shapes")).shapes.find((s) => s.id === target.id);
    assert.ok(Math.abs(after.l - (target.l + sent.dx)) < 0.5, "the shape is at " + after.l);
    await act("delete");
    await statusIs("ok", "已删除 1 个图形");
    assert.ok(!(await api("GET", "/api/ppt/shapes")).shapes.some((s) => s.id === target.id), "the shape is still there");
    await waitFor("the saved deletion", () => !shapesOf(slideXml()).some((s) => s.includes('id="' + target.id + '"')));
    await tap('#slide-view [data-mode="tap"]');
  });

  // the tablet last, where the tests below carry on
  for (const name of ["phone", "tablet"]) {
    it("offers 删除所选 as soon as a lasso catches a shape, and deletes it, on a " + name, async () => {
      // a formula of its own at a blank spot, inserted from this page
      await insertAtBlank(SIZES[name], 520, 330, "c^{2}");
      const target = await waitFor("the new formula shape", async () =>
        (await api("GET", "/api/ppt/shapes")).shapes.find((s) => !["Title 1", "Content Placeholder 2"].includes(s.name) && Math.abs(s.l - 520) < 2 && Math.abs(s.t - 330) < 2)
      );
      // the lasso is drawn on the picture that shows it
      await waitFor("the picture of the slide as it is", async () => (await api("GET", "/api/ppt/state")).revision === (await shownRevision()));
      await tap('#slide-view [data-mode="lasso"]');
      const [x0, y0] = await onSlide(target.l - 6, target.t - 6);
      const [x1, y1] = await onSlide(target.l + target.w + 6, target.t + target.h + 6);
      await touchPath([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0 + 2]]);
      await waitFor("the selection", async () => (await page.locator('#slide-view [data-role="select-text"]').innerText()).startsWith("圈中了 1 个图形"));
      // the lasso alone offers the deletion: no move first
      assert.ok(await page.locator('#slide-view [data-act="delete"]').isEnabled(), "删除所选 is not offered after the lasso");
      await page.screenshot({ path: path.join(BUILD_DIR, "mirror_slide-lasso-" + name + ".png") });
      await act("delete");
      await statusIs("ok", "已删除 1 个图形");
      await waitFor("the saved deletion", () => !shapesOf(slideXml()).some((s) => s.includes('id="' + target.id + '"')));
      await tap('#slide-view [data-mode="tap"]');
    });
  }

  it("turns the pages of the presentation", async () => {
    const page_ = page.locator('#slide-view [data-role="page"]');
    assert.ok(await page.locator('#slide-view [data-act="prev"]').isDisabled(), "back offered on the first page");
    await act("next");
    await waitFor("the second page", async () => (await page_.innerText()) === "第 2 / 2 页");
    assert.equal((await api("GET", "/api/ppt/shapes")).slide, 2);
    await act("prev");
    await waitFor("the first page", async () => (await page_.innerText()) === "第 1 / 2 页");
  });

  // Right after an insertion its message shows: meanwhile the bar (the connection and the
  // link to the handwriting page) and the page-turn row stay in sight and take a finger.
  for (const name of ["phone", "tablet"]) {
    it("keeps the bar and the page-turn row in sight and at hand while a message shows, on a " + name, async () => {
      await insertAtBlank(SIZES[name], 600, 300, "\\pi r^{2}");
      // a phone's page is longer than its screen: the finger goes back up to the row
      const row = ['#slide-view [data-act="prev"]', '#slide-view [data-act="next"]', '#slide-view [data-role="page"]'];
      await page.locator(row[1]).scrollIntoViewIfNeeded();
      assert.deepEqual(await hiddenByMessage(page, "#status", ["#conn", ".page-link", ...row]), []);
      const file = path.join(BUILD_DIR, "mirror_slide-" + name + "-inserted.png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      await act("next");
      await waitFor("the second page", async () => (await page.locator('#slide-view [data-role="page"]').innerText()) === "第 2 / 2 页");
      await act("prev");
      await waitFor("the first page", async () => (await page.locator('#slide-view [data-role="page"]').innerText()) === "第 1 / 2 页");
      await tap(".page-link");
      await page.waitForURL((u) => u.pathname === "/tablet" && u.searchParams.get("token") === TOKEN, { timeout: WAIT_MS });
      await openPage(SIZES[name]);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
    });
  }

  // The user sees what went in: the slide in sight below the bar once the formula is in, though
  // a phone's page was scrolled down to the button; the bar names the program beside the title.
  for (const [name, l] of [["phone", 520], ["tablet", 200]]) {
    it("shows the slide after an insertion, and names the program beside the title, on a " + name, async () => {
      await insertAtBlank(SIZES[name], l, 330, "e^{i\\pi}+1=0");
      const inView = async () => {
        const bar = await page.locator("body > header.bar").boundingBox();
        const img = await page.locator('#slide-view [data-role="img"]').boundingBox();
        return img.y >= bar.y + bar.height - 1 && img.y + img.height <= SIZES[name].height + 1 ? img : false;
      };
      await waitFor("the slide in sight after the insertion", inView);
      await waitFor("the picture of the slide as it is", async () => (await api("GET", "/api/ppt/state")).revision === (await shownRevision()));
      const file = path.join(BUILD_DIR, "mirror_slide-" + name + "-after-insert.png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      await fadesAway(page, "#status");
      const [title, pill] = [await page.locator("header.bar h1").boundingBox(), await page.locator("#mirror-kind").boundingBox()];
      assert.ok(await page.locator("#mirror-kind").isVisible());
      assert.equal(await page.locator("#mirror-kind").innerText(), "演示");
      const middle = (b) => b.y + b.height / 2;
      assert.ok(Math.abs(middle(title) - middle(pill)) <= 4, "the pill stands at " + middle(pill) + ", the title at " + middle(title));
      assert.ok(pill.x >= title.x + title.width, "the pill is not right of the title");
    });
  }

  // Another program saves its deck over the user's after the tap: the title tapped now reads
  // otherwise, the program refuses the spot, and the page lets it go and asks for a new tap,
  // which then takes the formula into the title as it reads now.
  for (const name of ["phone", "tablet"]) {
    it("drops a spot the program refuses as stale and asks for a new tap, on a " + name, async () => {
      await openPage(SIZES[name]);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      const targetBox = page.locator('#slide-view [data-role="target"]');
      const tapTitle = async () => {
        const title = (await api("GET", "/api/ppt/shapes")).shapes.find((s) => s.name === "Title 1");
        const [x, y] = await onSlide(title.l + 20, title.t + title.h / 2);
        await tapAt(x, y);
        await waitFor("the text target", async () => (await targetBox.getAttribute("data-kind")) === "text");
      };
      await tapTitle();
      const tapped = await targetBox.innerText();
      assert.match(tapped, /^插到文字里：/);
      const old = await shownRevision();
      const tmp = path.join(home, "other.tmp");
      makeDeck(tmp, "Review of lesson " + name);
      fs.renameSync(tmp, deck);
      await page.fill('#slide-view [data-role="latex"]', "a^{2}");
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/ppt/insert"), { timeout: WAIT_MS });
      await act("insert");
      assert.equal((await (await refused).json()).code, "stale");
      await statusIs("warn", /再点一下/);
      assert.equal(await targetBox.innerText(), "点一下幻灯片，选公式放的位置");
      assert.equal(await targetBox.getAttribute("data-kind"), "");
      await page.screenshot({ path: path.join(BUILD_DIR, "mirror_slide-stale-" + name + ".png") });
      // the new tap, on the slide as it is now, is the one the formula goes to
      await newPicture(old);
      await tapTitle();
      assert.match(await targetBox.innerText(), /Review/);
      const sent = page.waitForRequest((r) => r.url().endsWith("/api/ppt/insert"), { timeout: WAIT_MS });
      await act("insert");
      assert.match(JSON.parse((await sent).postData()).target.preview, /Review/);
      await statusIs("ok", "已插入到幻灯片");
      await waitFor("the formula in the title as it reads now", () => {
        const box = shapesOf(slideXml()).find((s) => s.includes('name="Title 1"'));
        return box && box.includes("Review") && equations(box) === 1;
      });
    });
  }

  it("tells a failed recognition in its words and keeps the drawing", async () => {
    await engineAnswers(500, { ok: false, error: "server down" });
    await zigzag();
    await act("recognize");
    await statusIs("err", /^识别失败/);
    assert.ok(await page.locator('#slide-view [data-act="undo-stroke"]').isEnabled(), "the drawing was lost");
    await act("clear");
  });

  // What the slide shows when the program refuses it; the loopback page is never refused, so
  // the refusals are answered for the program.
  const REFUSALS = [
    [401, { ok: false, error: "未配对", code: "unauthorized" }, /^这台平板还没有和电脑配对/],
    [403, { ok: false, error: "电脑上关闭了平板同屏", code: "mirror_off" }, /^电脑上关闭了平板同屏/],
    [409, { ok: false, error: "没有打开的演示文稿", code: "no_pres" }, /^电脑上没有打开演示文稿/],
    [409, { ok: false, error: "没有打开 WPS 演示 / PowerPoint", code: "no_ppt" }, /^电脑上没有打开演示文稿/],
  ];
  it("says why no slide can be shown, and shows it again once it can", async () => {
    for (const [status, json, words] of REFUSALS) {
      await page.route("**/api/ppt/state*", (route) => route.fulfill({ status, json }));
      await waitFor(json.code + " told", async () => {
        const el = page.locator('#slide-view [data-role="empty"]');
        return (await el.isVisible()) && words.test(await el.innerText());
      });
      assert.ok(await page.locator('#slide-view [data-role="img"]').isHidden());
      await page.unroute("**/api/ppt/state*");
    }
    await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
  });

  it("tells a tablet on the network that the PC turned the mirror off, and shows the slide once it is on", async () => {
    const door = await tabletDoor(baseUrl);
    const setMirror = (enabled) =>
      fetch(baseUrl + "api/mirror_enabled", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled }) });
    try {
      await openPage(SIZES.phone, door.url);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      assert.equal((await setMirror(false)).status, 200);
      const empty = page.locator('#slide-view [data-role="empty"]');
      await waitFor("mirror_off told", async () => (await empty.isVisible()) && /^电脑上关闭了平板同屏/.test(await empty.innerText()));
      await fitsTheScreen(page, "button:visible", "mirror_slide-mirror_off.png");
    } finally {
      await setMirror(true);
    }
    await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
    await context.close();
    context = null;
    door.close();
  });

  for (const [name, size] of Object.entries(SIZES)) {
    it("fits a " + name + " screen: no sideways scrolling, finger-sized controls", async () => {
      await openPage(size);
      await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
      await page.fill('#slide-view [data-role="latex"]', "\\int_0^1 x^{2}\\,dx=\\frac{1}{3}");
      await page.waitForSelector("#slide-view .preview .katex", { timeout: WAIT_MS });
      const [x, y] = await onSlide(500, 300);
      await tapAt(x, y);
      await waitFor("the target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "blank");
      await zigzag();
      await fitsTheScreen(page, "button:visible", "mirror_slide-" + name + ".png");
      // an insertion with nothing written says so beside the buttons, never over them, and
      // the message goes by itself
      await act("clear");
      await page.fill('#slide-view [data-role="latex"]', "");
      await act("insert");
      await statusIs("err", /^还没有/);
      assert.deepEqual(await controlsUnder(page, "#status"), []);
      const file = path.join(BUILD_DIR, "mirror_slide-" + name + "-message.png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      await fadesAway(page, "#status");
    });
  }

  it("switches to the document when the writer comes to the front, and back", async () => {
    const docx = path.join(home, "doc.tmp");
    execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", docx], { input: "Notes\n" });
    fs.renameSync(docx, path.join(docs, "讲义.docx"));
    await page.waitForSelector("#doc-view:not([hidden])", { timeout: WAIT_MS });
    assert.ok(await page.locator("#slide-view").isHidden());
    const second = path.join(home, "deck2.tmp");
    makeDeck(second, "Circles");
    fs.renameSync(second, path.join(docs, "第二课.pptx"));
    await page.waitForSelector("#slide-view:not([hidden])", { timeout: WAIT_MS });
    await waitFor("the second presentation's slide", async () => (await api("GET", "/api/ppt/state")).name === "第二课.pptx");
  });

  it("raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
