// A lesson as a teacher gives it, in headless Chromium with touch against the real program: a
// handout made by pandoc and saved by LibreOffice (a title, contents, two headings, a footnote,
// superscripts and subscripts, an equation, a picture and a table) and a deck of the same making
// (a two-line title, bullets, a text box and a blank slide). The mirror draws raised and lowered
// text raised and lowered and smaller; a tap in the contents says where the formula goes, and
// backspace there or behind the footnote's mark deletes nothing; taps, insertions, backspace and
// undo on the handout and the deck leave files LibreOffice opens with what the tablet put in.
// Run: node web/tests/lesson.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { SOURCE_DIR, MAKER_SERVICE, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, pairedSettings, startMaker, tabletDoor, tearDown, waitFor, statusShows, zipMember, zipNames } = require("./harness");
const { describe, it, before, after } = require("node:test");

const TOKEN = "ab".repeat(32);
const SIZES = { tablet: { width: 800, height: 1280 }, phone: { width: 390, height: 844 } };

let home, docs, program, maker, localUrl, tabletUrl, browser, context, page, handout, deck, door;
const pageErrors = [];

// ---- LibreOffice, in a profile of the test's own ----

function soffice(args) {
  const profile = path.join(home, "lo-profile");
  fs.mkdirSync(path.join(home, "lo-home"), { recursive: true });
  execFileSync("soffice", ["-env:UserInstallation=file://" + profile, "--headless", "--norestore", ...args], {
    env: { ...process.env, HOME: path.join(home, "lo-home") },
    stdio: "ignore",
    timeout: 300000,
  });
}
// The file saved again by LibreOffice in the format it has; the copy's path.
function libreofficeSaved(file, outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const ext = path.extname(file).slice(1);
  soffice(["--convert-to", ext, "--outdir", outDir, file]);
  const out = path.join(outDir, path.basename(file));
  assert.ok(fs.existsSync(out), "LibreOffice did not open " + file);
  return out;
}
// A .docx with its indexes (the contents) updated and saved by LibreOffice.
function libreofficeUpdated(src, dst) {
  const module = path.join(home, "lo-profile", "user", "basic", "Standard", "Module1.xba");
  for (let i = 0; i < 2 && !fs.existsSync(module); i++) soffice(["--terminate_after_init"]);
  assert.ok(fs.existsSync(module), "the LibreOffice profile has no macro library");
  const q = (s) => "&quot;" + s + "&quot;";
  fs.writeFileSync(
    module,
    '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE script:module PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" "module.dtd">\n' +
      '<script:module xmlns:script="http://openoffice.org/2000/script" script:name="Module1" script:language="StarBasic">\n' +
      "Sub UpdateIndexes(src As String, dst As String)\n" +
      "  Dim load(0) As New com.sun.star.beans.PropertyValue\n" +
      "  load(0).Name = " + q("Hidden") + "\n  load(0).Value = True\n" +
      "  doc = StarDesktop.loadComponentFromURL(ConvertToURL(src), " + q("_blank") + ", 0, load())\n" +
      "  indexes = doc.getDocumentIndexes()\n" +
      "  For i = 0 To indexes.getCount() - 1\n    indexes.getByIndex(i).update()\n  Next i\n" +
      "  Dim save(0) As New com.sun.star.beans.PropertyValue\n" +
      "  save(0).Name = " + q("FilterName") + "\n  save(0).Value = " + q("MS Word 2007 XML") + "\n" +
      "  doc.storeToURL(ConvertToURL(dst), save())\n  doc.close(True)\nEnd Sub\n</script:module>\n"
  );
  soffice(['macro:///Standard.Module1.UpdateIndexes("' + src + '","' + dst + '")']);
  assert.ok(fs.existsSync(dst), "LibreOffice did not update the contents");
}

// ---- the lesson's files ----

function makeHandout(file) {
  const md = path.join(home, "handout.md"), made = path.join(home, "handout-pandoc.docx");
  fs.writeFileSync(
    md,
    [
      "---",
      "title: 勾股定理讲义",
      "toc-title: 目录",
      "---",
      "",
      "# 定理",
      "",
      "直角三角形两直角边的平方和等于斜边的平方，这个关系[^1]叫勾股定理。又有 sin^2^θ+cos^2^θ=1，水是 H~2~O。",
      "",
      "$$a^2+b^2=c^2$$",
      "",
      "# 证明",
      "",
      "看图 ![图](red.png){width=1in} 就明白。",
      "",
      "| 边 | 长 |",
      "|---|---|",
      "| a | 3 |",
      "| b | 4 |",
      "",
      "[^1]: 也叫毕达哥拉斯定理。",
      "",
    ].join("\n")
  );
  execFileSync("pandoc", [md, "--toc", "-o", made, "--resource-path", path.join(SOURCE_DIR, "docmirror", "tests", "fixtures")]);
  libreofficeUpdated(made, file);
}

// pandoc's deck with a text box put on the third slide, as a presentation program saves one,
// then saved by LibreOffice.
function makeDeck(file) {
  const made = execFileSync("pandoc", ["-f", "markdown", "-t", "pptx", "-o", "-"], {
    input: "---\ntitle: |\n  勾股定理\\\n  第一课\n---\n\n# 要点\n\n- 直角三角形\n- 两直角边的平方和\n\n# 练习\n\n求斜边\n\n#\n\n",
  });
  const dir = path.join(home, "deck-parts");
  for (const name of zipNames(made)) {
    let data = zipMember(made, name);
    if (name === "ppt/slides/slide3.xml") {
      const box =
        '<p:sp><p:nvSpPr><p:cNvPr id="20" name="文本框 19"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>' +
        '<p:spPr><a:xfrm><a:off x="914400" y="4114800"/><a:ext cx="3657600" cy="457200"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>' +
        '<p:txBody><a:bodyPr wrap="square"><a:spAutoFit/></a:bodyPr><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="2400"/><a:t>斜边等于</a:t></a:r></a:p></p:txBody></p:sp>';
      data = Buffer.from(data.toString("utf8").replace("</p:spTree>", box + "</p:spTree>"), "utf8");
    }
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), data);
  }
  const raw = path.join(home, "deck-raw", path.basename(file));
  fs.mkdirSync(path.dirname(raw), { recursive: true });
  execFileSync("python3", ["-c", "import os,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\nfor r,_,fs in os.walk(sys.argv[2]):\n for f in sorted(fs):\n  p=os.path.join(r,f); z.write(p,os.path.relpath(p,sys.argv[2]))\nz.close()", raw, dir]);
  fs.copyFileSync(libreofficeSaved(raw, path.join(home, "deck-lo")), file);
}

const member = (file, name) => (zipMember(fs.readFileSync(file), name) || "").toString("utf8");
const handoutXml = () => member(handout, "word/document.xml");
const formulas = (xml) => (xml.match(/<m:oMath[ >]/g) || []).length;
// The saved text of each paragraph, each equation as [math].
function savedParagraphs(xml) {
  return xml.split(/<\/w:p>/).slice(0, -1).map((p) => {
    const parts = [];
    const re = /<m:oMath[ >][\s\S]*?<\/m:oMath>|<w:t(?: [^>]*)?>([^<]*)<\/w:t>/g;
    let m;
    while ((m = re.exec(p))) parts.push(m[0].startsWith("<m:oMath") ? "[math]" : m[1]);
    return parts.join("");
  });
}
// The saved text of the paragraph that holds `text`.
function savedParagraph(xml, text) {
  return savedParagraphs(xml).find((p) => p.replace(/\[math\]/g, "").includes(text)) ?? null;
}

// ---- the page ----

const statusIs = (kind, pattern) => statusShows(page, "#status", kind, pattern);

async function openPage(size) {
  if (context) await context.close();
  context = await browser.newContext({ viewport: size, hasTouch: true, isMobile: true, locale: "zh-CN" });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(tabletUrl + "mirror?token=" + TOKEN, { waitUntil: "load" });
}
async function touchAt(x, y) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y, id: 1 }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}
// A touch at the middle of the element once it is offered and stands still: the page may still
// be scrolling the caret into sight after the last action, which would carry it away.
async function tap(selector) {
  await page.waitForSelector(selector + ":not([disabled])", { state: "visible", timeout: WAIT_MS });
  await page.locator(selector).scrollIntoViewIfNeeded();
  const same = (a, b) => a && b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
  let box = await page.locator(selector).boundingBox();
  for (let i = 0; i < 40; ++i) {
    await new Promise((r) => setTimeout(r, 50));
    const now = await page.locator(selector).boundingBox();
    if (same(now, box)) break;
    box = now;
  }
  await touchAt(box.x + box.width / 2, box.y + box.height / 2);
}
// The drawn paragraphs of the document view: their text and model number.
const drawnParagraphs = () => page.evaluate(() => [...document.querySelectorAll(".mdoc-page [data-pi]")].map((p) => ({ pi: Number(p.dataset.pi), text: p.textContent })));
// A touch just left of the nth character of the paragraph (model number pi), the formula
// editor closed and the paragraph standing still.
async function tapIn(pi, n) {
  if (await page.locator(".mdoc-editor").isVisible()) {
    await tap(".mdoc-write");
    await page.waitForSelector(".mdoc-editor", { state: "hidden", timeout: WAIT_MS });
  }
  const where = () => page.evaluate(
    ([pi, n]) => {
      const p = document.querySelector('.mdoc-page [data-pi="' + pi + '"]');
      p.scrollIntoView({ block: "center" });
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      let left = n, node;
      while ((node = walker.nextNode())) {
        if (left < node.data.length) {
          const r = document.createRange();
          r.setStart(node, left);
          r.setEnd(node, left + 1);
          const b = r.getBoundingClientRect();
          return { x: b.left + 1, y: b.top + b.height / 2 };
        }
        left -= node.data.length;
      }
      return null;
    },
    [pi, n]
  );
  let at = await where();
  for (let i = 0; i < 40; ++i) {
    await new Promise((r) => setTimeout(r, 50));
    const now = await where();
    if (at && now && at.x === now.x && at.y === now.y) break;
    at = now;
  }
  assert.ok(at, "no character " + n + " in paragraph " + pi);
  await touchAt(at.x, at.y);
}
// The caret as the mirror draws it: the paragraph's text and the text before it.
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
async function typeFormula(latex) {
  if (await page.locator(".mdoc-editor").isHidden()) await tap(".mdoc-write");
  await page.waitForSelector(".mdoc-latex", { state: "visible" });
  await page.fill(".mdoc-latex", latex);
  await tap(".mdoc-insert");
  await statusIs("ok", /^公式已插入到光标处/);
}
const docModel = async () => (await fetch(localUrl + "api/doc/model?vseq=", { cache: "no-store" })).json();

before(async () => {
  assertBuilt(MAKER_SERVICE);
  home = makeHome("qbl-lesson-", pairedSettings(TOKEN));
  docs = path.join(home, "officesim");
  fs.mkdirSync(docs);
  handout = path.join(docs, "勾股定理讲义.docx");
  makeHandout(path.join(home, "handout.docx"));
  fs.renameSync(path.join(home, "handout.docx"), handout);
  let makerUrl;
  ({ stub: maker, url: makerUrl } = await startMaker());
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerUrl + "/quorbel" });
  localUrl = await program.ready;
  door = await tabletDoor(localUrl);
  tabletUrl = door.url;
  browser = await launchBrowser();
  await openPage(SIZES.tablet);
  await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
});

after(() => tearDown({ browser, children: [program, maker], doors: [door], home }));

describe("a lesson", () => {
  // sin²θ, H₂O and the footnote's mark: raised or lowered from the text beside them, and smaller.
  for (const name of ["tablet", "phone"]) {
    it("draws superscripts, subscripts and note marks raised or lowered and smaller, on a " + name, async () => {
      await openPage(SIZES[name]);
      await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
      // each text's box where it meets its neighbour: the base's last character, the mark's first
      const spans = await page.evaluate(() => {
        const p = [...document.querySelectorAll(".mdoc-page [data-pi]")].find((e) => e.textContent.includes("sin"));
        p.scrollIntoView({ block: "center" });
        const box = (node, at) => {
          const r = document.createRange();
          r.setStart(node, at);
          r.setEnd(node, at + 1);
          return r.getBoundingClientRect();
        };
        return [...p.querySelectorAll("span")]
          .filter((s) => s.children.length === 0 && s.firstChild && s.firstChild.data)
          .map((s) => {
            const first = box(s.firstChild, 0), last = box(s.firstChild, s.firstChild.data.length - 1);
            return { s: s.textContent, size: parseFloat(getComputedStyle(s).fontSize), first: (first.top + first.bottom) / 2, last: (last.top + last.bottom) / 2 };
          });
      });
      const find = (after, text) => {
        const i = spans.findIndex((s, k) => k > 0 && s.s.startsWith(text) && spans[k - 1].s.endsWith(after));
        assert.ok(i > 0, "no " + text + " after " + after + " in " + JSON.stringify(spans.map((s) => s.s)));
        return [spans[i - 1], spans[i]];
      };
      for (const [after, text, raised] of [["sin", "2", true], ["cos", "2", true], ["H", "2", false], ["这个关系", "2", true]]) {
        const [base, mark] = find(after, text);
        const what = text + " after " + after + ": " + JSON.stringify({ base, mark });
        assert.ok(mark.size <= base.size * 0.75, "not smaller, " + what);
        // a smaller text on the same baseline sits about 0.12 of the size lower
        if (raised) assert.ok(mark.first < base.last - base.size * 0.1, "not raised, " + what);
        else assert.ok(mark.first > base.last + base.size * 0.2, "not lowered, " + what);
      }
    });
  }

  // A formula tapped into the contents goes into a paragraph of its own after them, before the
  // first heading; undo takes that paragraph back with it.
  for (const name of ["tablet", "phone"]) {
    it("puts a formula tapped into the contents into a paragraph of its own after them, and backspace there deletes nothing, on a " + name, async () => {
      await openPage(SIZES[name]);
      await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
      const paras = await drawnParagraphs();
      const title = paras.find((p) => p.text === "勾股定理讲义");
      const entry = title && paras.find((p) => p.pi > title.pi && p.text.startsWith("定理") && p.text !== "定理");
      const heading = entry && paras.find((p) => p.pi > entry.pi && p.text === "定理");
      assert.ok(title && entry && heading, "no title, contents entry or heading: " + JSON.stringify(paras));
      await tapIn(entry.pi, 1);
      await statusIs("info", "这里是目录：公式会单独成一段，放在目录后面");
      const atHeading = { text: "定理", before: "" };
      await waitFor("the caret before the heading", async () => JSON.stringify(await shownCaret()) === JSON.stringify(atHeading));
      for (let i = 0; i < 2; i++) {
        await tap(".mdoc-backspace");
        await statusIs("ok", "这里是目录，平板上不改目录（要改就在电脑上更新目录）");
      }
      const was = savedParagraphs(handoutXml());
      assert.deepEqual(await shownCaret(), atHeading);
      await typeFormula("c^2");
      const now = savedParagraphs(handoutXml());
      const at = now.indexOf("定理");
      assert.equal(now[at - 1], "[math]", JSON.stringify(now));
      assert.deepEqual([...now.slice(0, at - 1), ...now.slice(at)], was);
      await tap(".mdoc-undo");
      await statusIs("ok", "已撤销刚才插入的公式");
      assert.deepEqual(savedParagraphs(handoutXml()), was);
    });
  }

  // Backspace right behind the footnote's mark deletes nothing and says why: the note stays.
  it("keeps the footnote when backspace stands right behind its mark", async () => {
    await openPage(SIZES.phone);
    await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
    const body = (await drawnParagraphs()).find((p) => p.text.startsWith("直角三角形"));
    await tapIn(body.pi, body.text.indexOf("叫"));
    await statusIs("info", /^光标已放到「直角三角形/);
    const was = handoutXml();
    await tap(".mdoc-backspace");
    await statusIs("ok", "这里是脚注标记，平板上不删脚注（要删就在电脑上删）");
    assert.equal(savedParagraph(handoutXml(), "这个关系"), savedParagraph(was, "这个关系"));
    assert.equal((handoutXml().match(/<w:footnoteReference /g) || []).length, (was.match(/<w:footnoteReference /g) || []).length);
    assert.match(member(handout, "word/footnotes.xml"), /毕达哥拉斯/);
  });

  it("taps, inserts, backspaces and undoes in the handout, and LibreOffice opens what it saved", async () => {
    await openPage(SIZES.tablet);
    await page.waitForSelector(".mdoc-page [data-pi] .katex", { timeout: WAIT_MS });
    const before = formulas(handoutXml());
    const paras = await drawnParagraphs();
    const body = paras.find((p) => p.text.startsWith("直角三角形"));
    await tapIn(body.pi, 2);
    await statusIs("info", /^光标已放到「直角三角形/);
    await typeFormula("\\angle C=90^\\circ");
    assert.equal(formulas(handoutXml()), before + 1);
    assert.match(savedParagraph(handoutXml(), "三角形两直角边"), /^直角\[math\]三角形/);
    // backspace takes the formula just put in, undo then has nothing of its own left
    await tap(".mdoc-backspace");
    await statusIs("ok", "已删掉光标前的公式或图片");
    assert.equal(formulas(handoutXml()), before);
    await typeFormula("a^2");
    await tap(".mdoc-undo");
    await statusIs("ok", "已撤销刚才插入的公式");
    assert.equal(formulas(handoutXml()), before);
    // a cell of the table
    const cell = (await drawnParagraphs()).find((p) => p.text === "3");
    await tapIn(cell.pi, 0);
    await statusIs("info", /^光标已放到「3」这里/);
    await typeFormula("\\sqrt{9}");
    assert.equal(formulas(handoutXml()), before + 1);

    const opened = libreofficeSaved(handout, path.join(home, "handout-lo"));
    const xml = member(opened, "word/document.xml");
    assert.equal(formulas(xml), before + 1, "LibreOffice lost a formula");
    assert.equal(savedParagraph(xml, "勾股定理讲"), "勾股定理讲义");
    assert.match(member(opened, "word/footnotes.xml"), /毕达哥拉斯/);
    assert.ok(zipNames(fs.readFileSync(opened)).some((n) => n.startsWith("word/media/")), "LibreOffice lost the picture");
  });

  it("taps, inserts and undoes on the deck, and LibreOffice opens what it saved", async () => {
    deck = path.join(docs, "第一课.pptx");
    const tmp = path.join(home, "deck.pptx");
    makeDeck(tmp);
    fs.renameSync(tmp, deck);
    await page.waitForSelector("#slide-view:not([hidden])", { timeout: WAIT_MS });
    await page.waitForSelector('#slide-view [data-role="img"]:not([hidden])', { timeout: WAIT_MS });
    const api = async (p) => (await fetch(localUrl + p.replace(/^\//, ""), { headers: { "X-QBL-Token": TOKEN } })).json();
    // a point of the slide in points, where the page shows it once it shows the slide as it is
    const onSlide = async (l, t) => {
      await waitFor("the picture of the slide as it is", async () => (await api("/api/ppt/state")).revision === (await page.locator("#slide-view").getAttribute("data-revision")));
      await page.locator('#slide-view [data-role="img"]').scrollIntoViewIfNeeded();
      const box = await page.locator('#slide-view [data-role="img"]').boundingBox();
      const s = await api("/api/ppt/shapes");
      return [box.x + (l / s.w) * box.width, box.y + (t / s.h) * box.height];
    };
    const act = async (name) => {
      const sel = '#slide-view [data-act="' + name + '"]';
      await page.waitForSelector(sel + ":not([disabled])", { timeout: WAIT_MS });
      await tap(sel);
    };
    const slideEquations = (n) => (member(deck, "ppt/slides/slide" + n + ".xml").match(/<a14:m[ >]/g) || []).length;
    const insert = async (latex) => {
      await page.fill('#slide-view [data-role="latex"]', latex);
      await act("insert");
      await statusIs("ok", "已插入到幻灯片");
    };
    // the two-line title takes a formula at its end
    const title = (await api("/api/ppt/shapes")).shapes.find((s) => s.has_text && s.text.includes("第一课"));
    assert.ok(title, "no two-line title");
    let [x, y] = await onSlide(title.l + title.w - 4, title.t + title.h * 0.75);
    await touchAt(x, y);
    await waitFor("the title as the target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "text");
    await insert("a^2+b^2=c^2");
    await waitFor("the formula saved in the title slide", () => slideEquations(1) === 1);
    await act("undo");
    await statusIs("ok", "已撤销刚插入的公式");
    await waitFor("the formula gone from the file", () => slideEquations(1) === 0);

    // the text box of the third slide, and the blank fourth
    await act("next");
    await act("next");
    await waitFor("the third slide", async () => (await api("/api/ppt/shapes")).slide === 3);
    const box = (await api("/api/ppt/shapes")).shapes.find((s) => s.has_text && s.text.startsWith("斜边等于"));
    assert.ok(box, "no text box on the third slide");
    [x, y] = await onSlide(box.l + box.w - 4, box.t + box.h / 2);
    await touchAt(x, y);
    await waitFor("the text box as the target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "text");
    await insert("\\sqrt{a^2+b^2}");
    await waitFor("the formula saved in the text box", () => slideEquations(3) === 1);
    await act("next");
    await waitFor("the blank slide", async () => (await api("/api/ppt/shapes")).slide === 4);
    const s = await api("/api/ppt/shapes");
    [x, y] = await onSlide(s.w / 2, s.h / 2);
    await touchAt(x, y);
    await waitFor("a blank target", async () => (await page.locator('#slide-view [data-role="target"]').getAttribute("data-kind")) === "blank");
    await insert("c=5");
    await waitFor("the formula saved on the blank slide", () => slideEquations(4) === 1);

    const opened = libreofficeSaved(deck, path.join(home, "deck-opened"));
    const texts = (n) => (member(opened, "ppt/slides/slide" + n + ".xml").match(/<a:t>[^<]*<\/a:t>/g) || []).join("");
    assert.match(texts(1), /勾股定理[\s\S]*第一课/);
    assert.match(texts(3), /斜边等于/);
    // The formula the blank slide got stands in a shape of its own, which LibreOffice keeps. (The
    // one inside the text box it does not read: an equation in running text it drops.)
    assert.ok(/<a14:m[ >]|<m:oMath|<p:graphicFrame|<p:pic/.test(member(opened, "ppt/slides/slide4.xml")), "LibreOffice shows no formula on the blank slide: " + member(opened, "ppt/slides/slide4.xml"));
  });

  it("raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
