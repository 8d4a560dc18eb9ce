// The words of the pages where a user reads them, in headless Chromium against the real program:
// a too-long formula is told it is too long, the tablet's words name the PC's controls as the
// desktop page names them, the history shows every action the program records in words, and an
// insertion into the writer names the document that received it.
// Run: node web/tests/page_words.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { BUILD_DIR, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, pairedSettings, tabletDoor, tearDown, waitFor, statusShows, fingerStrokeOn, zipMember, fitsTheScreen } = require("./harness");
const { describe, it, before, after } = require("node:test");

const TOKEN = "5a".repeat(32);
const DEAD = "http://127.0.0.1:9";
// Every action the program writes into the history.
const RECORDED = [
  "insert_word", "insert_ppt", "copy_ppt_clipboard", "copy_markdown", "copy_latex",
  "mobile_recognize", "mobile_insert_ppt", "mobile_insert_word", "mobile_copy_latex", "mobile_copy_markdown",
  "tablet_insert_ppt", "mirror_recognize", "mirror_insert_word", "mirror_replace",
  "ppt_recognize", "ppt_insert_at", "shotplace_ppt", "shotplace_word",
];

let home, program, baseUrl, door, browser, desk, tablet, tabletContext;
const docs = ["讲义.docx", "作业.docx"];
const pageErrors = [];

const equations = (name) => ((zipMember(fs.readFileSync(path.join(home, "officesim", name)), "word/document.xml") || "").toString("utf8").match(/<m:oMath[ >]/g) || []).length;

before(async () => {
  assertBuilt();
  home = makeHome("qbl-words-", pairedSettings(TOKEN));
  fs.mkdirSync(path.join(home, "officesim"));
  for (const name of docs) execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", path.join(home, "officesim", name)], { input: name + "\n" });
  // a history holding one entry of every action, as the program writes them
  const items = RECORDED.map((action, i) => ({ id: i + 1, latex: "x_{" + i + "}", action, engine: "在线", t: 1767225600 + i }));
  fs.writeFileSync(path.join(home, "history.json"), JSON.stringify({ next_id: items.length + 1, items }));
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: DEAD + "/quorbel", QBL_UPDATE_URL: DEAD + "/u.json" });
  baseUrl = await program.ready;
  door = await tabletDoor(baseUrl);
  browser = await launchBrowser();
  desk = await browser.newPage({ viewport: { width: 1190, height: 669 }, locale: "zh-CN" });
  desk.on("pageerror", (e) => pageErrors.push(e.message));
  await desk.goto(baseUrl, { waitUntil: "load" });
});

after(() => tearDown({ browser, children: [program], doors: [door], home }));

describe("words of the desktop page", () => {
  it("shows every recorded action of the history in words", async () => {
    await waitFor("the history", async () => (await desk.locator("#history-list li").count()) === RECORDED.length);
    const metas = await desk.locator("#history-list li .meta").allInnerTexts();
    const actions = metas.map((m) => m.split(" · ")[1]);
    for (const [i, words] of actions.entries()) {
      assert.ok(words && !RECORDED.includes(words) && !/^[a-z]+(_[a-z]+)+$/.test(words), "history line " + i + " shows " + JSON.stringify(metas[i]));
    }
    assert.equal(new Set(actions).size, RECORDED.length, "two actions read the same: " + actions.join(", "));
    await desk.screenshot({ path: path.join(BUILD_DIR, "page_words-history.png") });
  });

  it("names the document an insertion into the writer went into", async () => {
    await desk.fill("#latex", "\\frac{1}{2}");
    await waitFor("the writer button", async () => (await desk.locator("#btn-insert").innerText()) === "插入到 WPS 文字");
    await desk.click("#btn-insert");
    const shown = await statusShows(desk, "#status", "ok", /^已插入到当前 WPS 文字文档「.+\.docx」$/);
    const named = /「(.+)」/.exec(shown)[1];
    assert.ok(docs.includes(named), named);
    await waitFor("the equation in " + named, () => equations(named) === 1);
    assert.equal(equations(docs.find((d) => d !== named)), 0, "the other document changed");
    await desk.screenshot({ path: path.join(BUILD_DIR, "page_words-document.png") });
  });

  it("tells a formula over 20,000 characters that it is too long, not to check its brackets", async () => {
    await desk.fill("#latex", "x".repeat(20001));
    await desk.click("#btn-insert");
    const shown = await statusShows(desk, "#status", "err", /公式太长/);
    assert.match(shown, /把公式拆成几段，分别插入/);
    assert.doesNotMatch(shown, /括号/);
    await waitFor("the preview's own limit note", async () => /^公式太长/.test(await desk.locator("#preview").innerText()));
    await desk.screenshot({ path: path.join(BUILD_DIR, "page_words-too-long.png") });
    await desk.fill("#latex", "");
  });
});

describe("words of the tablet page", () => {
  before(async () => {
    tabletContext = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, locale: "zh-CN" });
    tablet = await tabletContext.newPage();
    tablet.on("pageerror", (e) => pageErrors.push(e.message));
    await tablet.goto(door.url + "tablet?token=" + TOKEN, { waitUntil: "load" });
    await tablet.waitForSelector("#conn[data-state=online]", { timeout: WAIT_MS });
  });

  it("names the PC's controls as the desktop page names them", async () => {
    const words = Object.values(await tablet.evaluate(() => window.QblLink.TEXT));
    // the pairing page's note on the relay names them too
    const pair = await browser.newPage({ locale: "zh-CN" });
    await pair.goto(baseUrl + "pair", { waitUntil: "load" });
    words.push(await pair.locator("#relay .no-relay").textContent());
    await pair.close();
    const named = new Set(words.flatMap((t) => [...t.matchAll(/「([^」]+)」/g)].map((m) => m[1])));
    for (const name of ["连接平板", "设置", "允许平板同屏", "开启中继"]) assert.ok(named.has(name), [...named].join(", "));
    const controls = await desk.locator("button, label, a").evaluateAll((els) => els.map((e) => e.textContent.trim()));
    for (const name of named) assert.ok(controls.includes(name), "the desktop page has no control 「" + name + "」");
  });

  it("says how to turn the mirror on again, in those words", async () => {
    const setMirror = (enabled) => fetch(baseUrl + "api/mirror_enabled", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ enabled }) });
    assert.equal((await setMirror(false)).status, 200);
    try {
      await fingerStrokeOn(tablet, "#pad", [[0.2, 0.3], [0.4, 0.7], [0.6, 0.3]]);
      await tablet.click("#btn-recognize");
      await statusShows(tablet, "#status", "err", "电脑上关闭了平板同屏：在电脑的 Quorbel 窗口里点「设置」，勾选「允许平板同屏」后再试");
      await fitsTheScreen(tablet, "button:visible", "page_words-mirror-off.png");
    } finally {
      await setMirror(true);
    }
  });

  it("names the document the tablet's formula went into", async () => {
    await tablet.click("#btn-clear"); // the field's LaTeX goes, not the drawing
    await tablet.fill("#latex", "a^{2}");
    await tablet.click("[data-action=word]");
    const shown = await statusShows(tablet, "#status", "ok", /^已插入到文字「.+\.docx」$/);
    assert.ok(docs.includes(/「(.+)」/.exec(shown)[1]), shown);
    assert.deepEqual(pageErrors, []);
  });
});
