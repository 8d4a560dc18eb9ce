// The mirror page's document view in headless Chromium with touch, as a paired tablet on
// another loopback address, against the real program and its simulated writer holding a real
// .docx: the document's headings, equations and pictures are drawn, a tap moves the writer's
// caret and a typed or handwritten formula lands there in the saved file, undo and backspace
// act (and undo says so when backspace took the formula already), scrolling follows both ways without echo, a resent insertion runs once, the caret stays in
// sight with the formula editor open, failures are told in the page's words, and on a first run
// a document put into the folder the program made shows.
// Run: node web/tests/mirror_doc.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { SOURCE_DIR, BUILD_DIR, MAKER_SERVICE, WAIT_MS, stopChild, startProgram, launchBrowser, assertBuilt, makeHome, pairedSettings, startMaker, tabletDoor, tearDown, loseFirstReply, waitFor, statusShows, controlsUnder, hiddenByMessage, fadesAway, zipMember } = require("./harness");
const { describe, it, before, after } = require("node:test");

const TOKEN = "ef".repeat(32);
const SIZES = { tablet: { width: 800, height: 1280 }, landscape: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };

const doors = [];
let home, program, maker, makerUrl, localUrl, tabletUrl, browser, context, page, docx;
const requests = [];
const replies = [];
const pageErrors = [];

// Doors for a tablet on the Wi-Fi, closed at the end; resolves the door's address.
async function openDoor(programUrl) {
  const door = await tabletDoor(programUrl);
  doors.push(door);
  return door.url;
}

// The document: a heading, a formula in running text, a picture, a table, and enough
// paragraphs that the writer's view scrolls.
function makeDocument(file) {
  const lines = ["# 第一章 函数", "", "设 $x=\\frac{1}{2}$ 求值。", "", "图 ![](red.png){width=1in} 在此", "", "甲乙丙丁戊", "", "## 练习", ""];
  for (let i = 1; i <= 60; i++) lines.push("第 " + i + " 题：这一段是练习的文字，写得长一些好让文档能上下滚动。", "");
  lines.push("| 题号 | 答案 |", "|---|---|", "| 1 | $a^2$ |", "", "结束语");
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", file, "--resource-path", path.join(SOURCE_DIR, "docmirror", "tests", "fixtures")], {
    input: lines.join("\n"),
  });
}

const documentXml = () => (zipMember(fs.readFileSync(docx), "word/document.xml") || "").toString("utf8");
const equations = () => (documentXml().match(/<m:oMath[ >]/g) || []).length;
// The text and equations of the paragraph that holds `text`, in order: text runs as they
// stand, each equation as [math].
function savedParagraph(text) {
  for (const p of documentXml().split(/<\/w:p>/)) {
    const parts = [];
    const re = /<m:oMath[ >][\s\S]*?<\/m:oMath>|<w:t(?: [^>]*)?>([^<]*)<\/w:t>/g;
    let m;
    while ((m = re.exec(p))) parts.push(m[0].startsWith("<m:oMath") ? "[math]" : m[1]);
    const joined = parts.join("");
    if (joined.replace(/\[math\]/g, "").includes(text)) return joined;
  }
  return null;
}

async function engineAnswers(status, body) {
  const res = await fetch(makerUrl + "/_control/reply", { method: "POST", body: JSON.stringify({ status, body: JSON.stringify(body) }) });
  assert.equal(res.status, 200);
}

// The program as the PC itself sees it (loopback): the model's caret and view, from a build
// of its own (a poll that finds the page's poll at work answers from the cache, view off).
async function pcModel() {
  return waitFor("a fresh model", async () => {
    const res = await fetch(localUrl + "api/doc/model?vseq=", { cache: "no-store" });
    assert.equal(res.status, 200);
    const model = await res.json();
    if (model.stale) return null;
    const caret = res.headers.get("x-caret") || "";
    const [seq, para, index, skip, frac, src, state] = (res.headers.get("x-view") || "").split(",");
    return { model, caret, view: { seq: Number(seq), para: Number(para), index: Number(index), skip: Number(skip), frac: Number(frac), src, state } };
  });
}
const localPost = (p, body) => fetch(localUrl + p.replace(/^\//, ""), { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });

const statusIs = (kind, pattern) => statusShows(page, "#status", kind, pattern);

async function touch(points) {
  const cdp = await context.newCDPSession(page);
  let t = Date.now() / 1000;
  const send = (type, tp) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: tp, timestamp: (t += 0.03) });
  await send("touchStart", [{ ...points[0], id: 1 }]);
  for (const p of points.slice(1)) await send("touchMove", [{ ...p, id: 1 }]);
  if (points.length > 1) {
    t += 0.3;
    await send("touchMove", [{ ...points[points.length - 1], id: 1 }]);
  }
  await send("touchEnd", []);
  await cdp.detach();
}
// A touch at the middle of the element once it stands still: the page may still be scrolling
// the caret into sight after the last action, which would carry the button away from the touch.
async function tap(selector) {
  const same = (a, b) => a && b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
  let box = await page.locator(selector).boundingBox();
  for (let i = 0; i < 40; ++i) {
    await new Promise((r) => setTimeout(r, 50));
    const now = await page.locator(selector).boundingBox();
    if (same(now, box)) break;
    box = now;
  }
  await touch([{ x: box.x + box.width / 2, y: box.y + box.height / 2 }]);
}
// Until the mirror shows the writer's current model: a tap on a page about to be redrawn
// could land on what is no longer there.
async function mirrorInStep() {
  await waitFor("the mirror in step with the writer", async () => {
    const { model } = await pcModel();
    if (!model.cached) return false;
    const last = replies.filter((r) => r.url.includes("/api/doc/model")).pop();
    return last && last.status === 304 && last.url.includes("revision=" + model.revision);
  });
}

// A finger tap just left of the nth character of a text shown in a paragraph: the gap
// before it.
async function tapBeforeChar(text, n) {
  await mirrorInStep();
  const at = await page.evaluate(
    ([text, n]) => {
      for (const p of document.querySelectorAll(".mdoc-page [data-pi]")) {
        const start = p.textContent.indexOf(text);
        if (start < 0) continue;
        p.scrollIntoView({ block: "center" });
        const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
        let left = start + n, node;
        while ((node = walker.nextNode())) {
          if (left < node.data.length) {
            const r = document.createRange();
            r.setStart(node, left);
            r.setEnd(node, left + 1);
            const b = r.getBoundingClientRect();
            return { x: b.left + 2, y: b.top + b.height / 2 };
          }
          left -= node.data.length;
        }
      }
      return null;
    },
    [text, n]
  );
  assert.ok(at, "no paragraph shows " + text);
  await touch([at]);
}
async function openEditor() {
  if (await page.locator(".mdoc-editor").isHidden()) await tap(".mdoc-write");
  await page.waitForSelector(".mdoc-pad", { state: "visible" });
}
async function drawOnPad() {
  const box = await page.locator(".mdoc-pad").boundingBox();
  const pts = [[0.2, 0.3], [0.35, 0.7], [0.5, 0.3], [0.65, 0.7], [0.8, 0.3]];
  await touch(pts.map(([fx, fy]) => ({ x: box.x + fx * box.width, y: box.y + fy * box.height })));
}

async function openPage(size, token = TOKEN, url = tabletUrl) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("request", (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), at: Date.now() }));
  page.on("response", (r) => replies.push({ url: r.url(), status: r.status(), headers: r.headers() }));
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(url + "mirror?token=" + token, { waitUntil: "load" });
}
const openMirror = async (size) => {
  await openPage(size);
  await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
  await page.waitForSelector(".mdoc-caret", { timeout: WAIT_MS });
};
const shownCaret = () =>
  page.evaluate(() => {
    const c = document.querySelector(".mdoc-caret");
    const p = c && c.closest("[data-pi]");
    if (!p) return null;
    const r = document.createRange();
    r.setStart(p, 0);
    r.setEndBefore(c);
    return { text: p.textContent, before: r.toString() };
  });

before(async () => {
  assertBuilt(MAKER_SERVICE);
  home = makeHome("qbl-mirrordoc-", pairedSettings(TOKEN));
  fs.mkdirSync(path.join(home, "officesim"));
  docx = path.join(home, "officesim", "讲义.docx");
  makeDocument(docx);
  ({ stub: maker, url: makerUrl } = await startMaker());
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
  localUrl = await program.ready;
  tabletUrl = await openDoor(localUrl);
  browser = await launchBrowser();
  await openMirror(SIZES.tablet);
});

after(() => tearDown({ browser, children: [program, maker], doors, home }));

describe("document mirror", () => {
  it("draws the document's headings, equations, pictures and table, with the writer's caret", async () => {
    assert.equal(await page.locator(".mdoc-page .mdoc-h1").first().innerText(), "第一章 函数");
    assert.equal(await page.locator(".mdoc-page .mdoc-h2").first().innerText(), "练习");
    const tex = await page.locator(".mdoc-math annotation").allTextContents();
    assert.ok(tex.some((t) => t.includes("\\frac{1}{2}")), "equations shown: " + JSON.stringify(tex));
    // the picture comes by its key, with the pairing token
    await waitFor("the picture", () => page.locator(".mdoc-img").first().evaluate((img) => img.complete && img.naturalWidth > 0));
    const pic = requests.find((r) => r.url.includes("/api/doc/image/"));
    assert.ok(pic && pic.url.includes("token=" + TOKEN), "picture request: " + (pic && pic.url));
    assert.ok(replies.some((r) => r.url.includes("/api/doc/image/") && r.status === 200));
    assert.equal(await page.locator(".mdoc-table td").count(), 4);
    // the caret the writer reports stands at the start of the document
    const { caret } = await pcModel();
    assert.equal(caret, "1,0,0");
    assert.deepEqual(await shownCaret(), { text: "第一章 函数", before: "" });
    assert.equal(await page.locator("#conn").getAttribute("data-state"), "online");
  });

  it("follows the writer's scrolling, and the writer follows the mirror's, without echo", async () => {
    const scroller = page.locator(".mdoc-scroll");
    const scrollTop = () => scroller.evaluate((e) => e.scrollTop);
    const topPara = () =>
      page.evaluate(() => {
        const top = document.querySelector(".mdoc-scroll").getBoundingClientRect().top;
        let pi = null;
        for (const p of document.querySelectorAll(".mdoc-page [data-pi]")) if (p.getBoundingClientRect().top <= top + 2) pi = Number(p.dataset.pi);
        return pi;
      });
    const scrollsSince = (n) => requests.slice(n).filter((r) => r.url.endsWith("/api/doc/scroll")).length;
    // polls the page completed since a point in the request log
    const pollsSince = (n) => replies.slice(n).filter((r) => r.url.includes("/api/doc/model")).length;

    // the writer scrolls by itself (no scroll of the mirror has been applied just before,
    // which the writer would take this move for)
    assert.equal(scrollsSince(0), 0);
    const v0 = (await pcModel()).view;
    const mark = requests.length;
    const shown = replies.length;
    assert.equal((await localPost("/api/mirror/scroll", { lines: v0.para > 30 ? -25 : 25 })).status, 200);
    let pc;
    await waitFor("the mirror following the writer", async () => {
      pc = await pcModel();
      const top = await topPara();
      return pc.view.seq > v0.seq && pc.view.state === "ok" && top !== null && Math.abs(top - pc.view.para) <= 1;
    });
    assert.equal(pc.view.src, "pc");
    assert.ok(Math.abs(pc.view.para - v0.para) > 5, "the writer moved from " + v0.para + " to " + pc.view.para);
    // the page's own move goes nowhere: no scroll sent back over a few polls
    await waitFor("three more polls", async () => pollsSince(shown) >= 3, 20000);
    assert.equal(scrollsSince(mark), 0);

    // the user scrolls the mirror with a finger
    const seqBefore = (await pcModel()).view.seq;
    const box = await scroller.boundingBox();
    const down = await scroller.evaluate((e) => e.scrollTop < (e.scrollHeight - e.clientHeight) / 2);
    const x = box.x + box.width / 2;
    const drag = [];
    for (let i = 0; i <= 16; i++) drag.push({ x, y: box.y + box.height * (down ? 0.8 - i * 0.03 : 0.3 + i * 0.03) });
    await touch(drag);
    await waitFor("a scroll sent", async () => scrollsSince(mark) > 0);
    // The drag may still move the mirror after its first scroll went out (a loaded machine
    // hands the page the touch events late): the writer follows where the mirror ends up.
    await waitFor("the writer following the mirror", async () => {
      const v = (await pcModel()).view;
      return v.src === "tablet" && v.state === "ok" && Math.abs(v.para - (await topPara())) <= 1;
    });
    // and it does not come back: the writer's number stays, the mirror stays where the
    // finger left it, over polls past the writer's echo window
    const held = await scrollTop();
    const replyMark = replies.length;
    await waitFor("three polls after the gesture", async () => pollsSince(replyMark) >= 3, 20000);
    assert.equal((await pcModel()).view.seq, seqBefore);
    assert.equal(await scrollTop(), held);
  });

  it("moves the writer's caret to a tapped place, a typed formula goes in there, and undo takes it back", async () => {
    await tapBeforeChar("甲乙丙丁戊", 2);
    await statusIs("info", /^光标已放到/);
    const { caret, model } = await pcModel();
    const para = model.blocks.find((b) => b.items && b.items.some((i) => (i.s || "").includes("甲乙")));
    assert.equal(caret, para.pi + ",2,0");
    assert.deepEqual(await shownCaret(), { text: "甲乙丙丁戊", before: "甲乙" });

    const before = equations();
    await openEditor();
    await page.fill(".mdoc-latex", "  a^2+b^2\\tag{1} ");
    await page.waitForSelector(".mdoc-preview .katex");
    await tap(".mdoc-insert");
    await statusIs("ok", /^公式已插入到光标处/);
    assert.equal(equations(), before + 1);
    assert.equal(savedParagraph("丙丁戊"), "甲乙[math]丙丁戊");
    // the mirror shows the formula there, and the caret behind it
    await waitFor("the formula in the mirror", async () => {
      const c = await shownCaret();
      return c && c.before.startsWith("甲乙") && (await page.locator('[data-pi="' + para.pi + '"] .mdoc-math').count()) === 1;
    });
    // typeset with its number, as a numbered equation only typesets in display
    assert.equal(await page.locator('[data-pi="' + para.pi + '"] .mdoc-math .katex-display .tag').count(), 1);
    assert.equal((await pcModel()).caret, para.pi + ",2,1");

    await tap(".mdoc-undo");
    await statusIs("ok", "已撤销刚才插入的公式");
    assert.equal(equations(), before);
    assert.equal(savedParagraph("丙丁戊"), "甲乙丙丁戊");
    // nothing left to take back: not offered again
    assert.ok(await page.locator(".mdoc-undo").isDisabled(), "undo still offered with nothing to undo");
    await waitFor("the formula gone from the mirror", async () => (await page.locator('[data-pi="' + para.pi + '"] .mdoc-math').count()) === 0);
  });

  // A freshly opened mirror asks the PC whether it holds a formula the tablet inserted.
  for (const name of ["phone", "tablet"]) {
    it("offers 撤销公式 exactly when there is something to undo, also freshly opened, on a " + name, async () => {
      // the mirror drawn is the PC's answer read
      await openMirror(SIZES[name]);
      assert.ok(await page.locator(".mdoc-undo").isDisabled(), "undo offered on a fresh mirror with nothing to undo");
      await tapBeforeChar("甲乙丙丁戊", 1);
      await statusIs("info", /^光标已放到/);
      await openEditor();
      await page.fill(".mdoc-latex", "c^2");
      await tap(".mdoc-insert");
      await statusIs("ok", /^公式已插入到光标处/);
      assert.ok(await page.locator(".mdoc-undo").isEnabled(), "undo not offered after an insertion");
      await openMirror(SIZES[name]);
      await page.waitForSelector(".mdoc-undo:not([disabled])", { timeout: WAIT_MS });
      await tap(".mdoc-undo");
      await statusIs("ok", "已撤销刚才插入的公式");
      assert.equal(savedParagraph("乙丙丁戊"), "甲乙丙丁戊");
      assert.ok(await page.locator(".mdoc-undo").isDisabled(), "undo still offered with nothing to undo");
      await openMirror(SIZES[name]);
      assert.ok(await page.locator(".mdoc-undo").isDisabled(), "undo offered on a fresh mirror after the undo");
    });
  }

  it("deletes the character before the caret with backspace", async () => {
    await tapBeforeChar("甲乙丙丁戊", 3);
    await statusIs("info", /^光标已放到/);
    await tap(".mdoc-backspace");
    await statusIs("ok", "已删掉光标前的一个字");
    await waitFor("the saved paragraph", () => savedParagraph("丁戊") === "甲乙丁戊");
    await waitFor("the caret after backspace", async () => JSON.stringify(await shownCaret()) === JSON.stringify({ text: "甲乙丁戊", before: "甲乙" }));
  });

  it("says, after backspace took the inserted formula, that undo finds it deleted already", async () => {
    await tapBeforeChar("甲乙丁戊", 2);
    await statusIs("info", /^光标已放到/);
    const before = equations();
    await openEditor();
    await page.fill(".mdoc-latex", "c^2");
    await page.waitForSelector(".mdoc-preview .katex");
    await tap(".mdoc-insert");
    await statusIs("ok", /^公式已插入到光标处/);
    assert.equal(equations(), before + 1);
    await mirrorInStep();
    await tap(".mdoc-backspace");
    await statusIs("ok", "已删掉光标前的公式或图片");
    await waitFor("the formula gone from the file", () => equations() === before);
    await tap(".mdoc-undo");
    await statusIs("err", "刚插入的公式已经删掉了（是在平板上用退格删的，不用再撤销）");
    assert.equal(equations(), before);
  });

  it("sends a handwritten formula once although its first reply was lost", async () => {
    await engineAnswers(200, { ok: true, text: "\\sqrt{x}" });
    await tapBeforeChar("结束语", 0);
    await statusIs("info", /^光标已放到/);
    await openEditor();
    await drawOnPad();
    // the program inserts, but the answer never reaches the page
    const lost = await loseFirstReply(page, "/api/mirror/insert");
    const before = equations();
    const sent = requests.length;
    await tap(".mdoc-insert");
    await statusIs("ok", /^公式已插入到光标处/);
    await lost.replayed;
    const ids = await lost.done();
    assert.equal(ids.length, 2);
    assert.ok(ids[0]);
    assert.equal(ids[1], ids[0]);
    const posts = requests.slice(sent).filter((r) => r.url.endsWith("/api/mirror/insert"));
    assert.ok(posts[0].headers["content-type"].startsWith("multipart/form-data"));
    assert.equal(equations(), before + 1);
    assert.equal(savedParagraph("结束语"), "[math]结束语");
    assert.equal(await page.inputValue(".mdoc-latex"), "\\sqrt{x}");
  });

  // Whether the caret, and the formula right before it when asked, can be seen: inside the
  // page's scrolled view and the screen, and not under the formula editor.
  const inSight = (withFormula) =>
    page.evaluate((withFormula) => {
      const caret = document.querySelector(".mdoc-caret");
      if (!caret) return "no caret";
      const view = document.querySelector(".mdoc-scroll").getBoundingClientRect();
      const parts = [caret];
      if (withFormula) {
        const math = caret.previousElementSibling;
        if (!math || !math.classList.contains("mdoc-math")) return "no formula before the caret";
        parts.push(math);
      }
      for (const el of parts) {
        const r = el.getBoundingClientRect();
        const x = r.left + Math.min(1, r.width / 2), y = r.top + r.height / 2;
        if (r.top < view.top || r.bottom > view.bottom || r.bottom > innerHeight || r.top < 0) return el.className + " outside the view: " + JSON.stringify([r.top, r.bottom, view.top, view.bottom]);
        const at = document.elementFromPoint(x, y);
        if (!at || !at.closest(".mdoc-scroll")) return el.className + " covered by " + (at ? at.className : "nothing");
      }
      return "";
    }, withFormula);

  for (const [name, line] of [["tablet", "第 40 题"], ["phone", "第 44 题"]]) {
    it("keeps the caret and the formula just inserted in sight with 写公式 open, on a " + name, async () => {
      await openMirror(SIZES[name]);
      // a place near the foot of the view, where the editor comes up
      await mirrorInStep();
      const at = await page.evaluate((text) => {
        for (const p of document.querySelectorAll(".mdoc-page [data-pi]")) {
          if (!p.textContent.startsWith(text)) continue;
          p.scrollIntoView({ block: "end" });
          const r = document.createRange();
          const node = p.querySelector(".t").firstChild;
          r.setStart(node, 2);
          r.setEnd(node, 3);
          const b = r.getBoundingClientRect();
          return { x: b.left + 1, y: b.top + b.height / 2 };
        }
        return null;
      }, line);
      assert.ok(at, "no paragraph shows " + line);
      await touch([at]);
      await statusIs("info", /^光标已放到/);
      await openEditor();
      assert.equal(await inSight(false), "", "with the editor open");

      // recognised first: the message names the button to tap next, as it stands
      await engineAnswers(200, { ok: true, text: "k+1" });
      await drawOnPad();
      await tap(".mdoc-recognize");
      const told = await statusIs("ok", /^识别完成/);
      const named = [...told.matchAll(/「([^」]+)」/g)].map((m) => m[1]);
      const buttons = await page.locator(".mdoc button:visible").allInnerTexts();
      assert.ok(named.length > 0 && named.every((n) => buttons.includes(n)), told + " names no button of " + JSON.stringify(buttons));

      await tap(".mdoc-insert");
      await statusIs("ok", /^公式已插入到光标处/);
      await waitFor("the formula before the caret, in sight", async () => {
        const why = await inSight(true);
        if (why) throw new Error(why);
        return true;
      });
      const file = path.join(BUILD_DIR, "mirror_doc-editor-caret-" + name + ".png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
    });
  }

  // Right after an insertion its message shows: meanwhile the bar (the connection and the
  // link to the handwriting page) and the view's row of buttons stay in sight and take a finger.
  for (const [name, line] of [["phone", "第 5 题"], ["tablet", "第 7 题"]]) {
    it("keeps the bar and the view's buttons in sight and at hand while a message shows, on a " + name, async () => {
      await openMirror(SIZES[name]);
      await tapBeforeChar(line, 2);
      await statusIs("info", /^光标已放到/);
      await openEditor();
      await page.fill(".mdoc-latex", "\\pi r^{2}");
      await page.waitForSelector(".mdoc-preview .katex", { timeout: WAIT_MS });
      const before = equations();
      await tap(".mdoc-insert");
      await statusIs("ok", /^公式已插入到光标处/);
      assert.deepEqual(await hiddenByMessage(page, "#status", ["#conn", ".page-link", ".mdoc-write", ".mdoc-backspace", ".mdoc-undo"]), []);
      const file = path.join(BUILD_DIR, "mirror_doc-" + name + "-inserted.png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      assert.equal(equations(), before + 1);
      await tap(".mdoc-undo");
      await statusIs("ok", "已撤销刚才插入的公式");
      assert.equal(equations(), before);
      await tap(".page-link");
      await page.waitForURL((u) => u.pathname === "/tablet" && u.searchParams.get("token") === TOKEN, { timeout: WAIT_MS });
      await openMirror(SIZES[name]);
    });
  }

  it("tells each failure in the page's words", async () => {
    // recognition failed: the drawing stays for another try
    await openEditor();
    await drawOnPad();
    await engineAnswers(500, { ok: false, error: "engine down" });
    const before = equations();
    await tap(".mdoc-insert");
    await statusIs("err", /^识别失败/);
    assert.equal(equations(), before);
    assert.equal(await page.locator(".mdoc-pad-hint").isHidden(), true);

    // the mirror switched off on the PC, then on again: the page comes back by itself
    assert.equal((await localPost("/api/mirror_enabled", { enabled: false })).status, 200);
    await statusIs("err", /关闭了平板同屏/);
    assert.equal((await localPost("/api/mirror_enabled", { enabled: true })).status, 200);
    await statusIs("ok", /已重新连上电脑/);

    // a tablet that is not paired
    await openPage(SIZES.phone, "00".repeat(32));
    // it names the step that shows the code: the PC's dialog shows none until it is clicked
    await statusIs("err", /还没有和电脑配对.*「连接平板」→「打开扫码连接页」/);
    assert.equal(await page.locator("#conn").getAttribute("data-state"), "unpaired");

    // no document open in the writer, on a first run: the program has made the documents'
    // folder, and a document put there opens and shows
    const empty = makeHome("qbl-mirrordoc-empty-", { pair_token: TOKEN, mirror_enabled: true });
    const bare = startProgram({ QBL_HOME: empty });
    try {
      const url = await openDoor(await bare.ready);
      assert.ok(fs.statSync(path.join(empty, "officesim")).isDirectory(), "no officesim/ after the first start");
      await openPage(SIZES.phone, TOKEN, url);
      await statusIs("err", /没有打开文档/);
      assert.match(await page.locator(".mdoc-empty").innerText(), /没有打开文档/);
      const file = path.join(BUILD_DIR, "mirror_doc-no_document.png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      const put = path.join(empty, "作业.docx");
      execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", put], { input: "第一次打开\n" });
      fs.renameSync(put, path.join(empty, "officesim", "作业.docx"));
      await waitFor("the document in the mirror", async () => (await page.locator(".mdoc-title").innerText()) === "作业.docx");
      await page.waitForSelector(".mdoc-page [data-pi]", { timeout: WAIT_MS });
    } finally {
      await context.close();
      context = null;
      await stopChild(bare);
      fs.rmSync(empty, { recursive: true, force: true });
    }
  });

  for (const [name, size] of Object.entries(SIZES)) {
    it("fits a " + name + " screen: no sideways scrolling, finger-sized controls", async () => {
      await openMirror(size);
      // the top of the document, for the person looking at the picture
      await page.locator(".mdoc-scroll").evaluate((e) => (e.scrollTop = 0));
      await openEditor();
      await page.fill(".mdoc-latex", "\\int_0^1 x^{2}\\,dx=\\frac{1}{3}");
      await page.waitForSelector(".mdoc-preview .katex", { timeout: WAIT_MS });
      await drawOnPad();
      await page.evaluate(() => document.fonts.ready);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(wide <= 0, "scrolls sideways by " + wide + " px");
      const inner = await page.locator(".mdoc-scroll").evaluate((e) => e.scrollWidth - e.clientWidth);
      assert.ok(inner <= 0, "the page scrolls sideways by " + inner + " px");
      const small = await page.locator("button:visible").evaluateAll((bs) =>
        bs.map((b) => [b.textContent, b.getBoundingClientRect()]).filter(([, r]) => r.width < 44 || r.height < 44).map(([t]) => t)
      );
      assert.deepEqual(small, []);
      // a tap tells where the caret went: the message covers none of the editor's buttons, pad
      // or field, nor the bar's, and goes by itself
      await tapBeforeChar("第 3 题", 2);
      await statusIs("info", /^光标已放到/);
      assert.deepEqual(await controlsUnder(page, "#status"), []);
      const file = path.join(BUILD_DIR, "mirror_doc-" + name + ".png");
      await page.screenshot({ path: file });
      console.log("screenshot: " + file);
      await fadesAway(page, "#status");
    });
  }

  it("raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
