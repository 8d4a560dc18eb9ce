// The desktop page in headless Chromium against the real program: preview, insertion into the
// simulated writer, copies, the history, the consent dialog and the hooks the program calls.
// Run: node web/tests/desktop_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const { BUILD_DIR, MAKER_SERVICE, WAIT_MS, startProgram, launchBrowser, assertBuilt, makeHome, startMaker, tearDown, waitFor, statusShows, typeIntoFormula, zipMember } = require("./harness");
const { describe, it, before, after } = require("node:test");

const SCREENSHOT = path.join(BUILD_DIR, "desktop_page.png");
const CF_UNICODETEXT = "13";
const CF_DIB = "8";

// ---- helpers ----

// The JSON string the program writes into its page scripts: ASCII only.
function asciiJson(text) {
  return JSON.stringify(text).replace(/[\u007f-\uffff]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

function documentXml(file) {
  const member = zipMember(fs.readFileSync(file), "word/document.xml");
  return member ? member.toString("utf8") : "";
}

// A 24-bit bottom-up device-independent bitmap: white, with a dark bar, as a snip leaves it.
function dib(width, height) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const out = Buffer.alloc(40 + stride * height, 0xff);
  out.writeUInt32LE(40, 0);
  out.writeInt32LE(width, 4);
  out.writeInt32LE(height, 8);
  out.writeUInt16LE(1, 12);
  out.writeUInt16LE(24, 14);
  out.fill(0, 16, 40);
  out.writeUInt32LE(stride * height, 20);
  for (let y = Math.floor(height / 3); y < Math.floor((2 * height) / 3); y++) out.fill(0x20, 40 + y * stride + 30, 40 + y * stride + 3 * (width - 10));
  return out;
}

// Puts formats on the simulated clipboard the way the program's clipboard store keeps them.
function setClipboard(formats) {
  const store = path.join(home, "run", "clipboard.json");
  const data = {};
  for (const [id, bytes] of Object.entries(formats)) data[id] = Buffer.from(bytes).toString("base64");
  fs.writeFileSync(store + ".test", JSON.stringify(data));
  fs.renameSync(store + ".test", store);
}

function failureText(reply) {
  return reply.hint ? reply.error + "（" + reply.hint + "）" : reply.error;
}

// ---- the program and the browser ----

let home, program, baseUrl, browser, page, maker;
const requests = [];
const pageErrors = [];

async function api(method, route, body) {
  const res = await fetch(baseUrl + route.replace(/^\//, ""), {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? (method === "POST" ? "" : undefined) : JSON.stringify(body),
  });
  return res.json();
}

const text = (sel) => page.locator(sel).innerText();
const statusIs = (kind, pattern) => statusShows(page, "#status", kind, pattern);

before(async () => {
  assertBuilt(MAKER_SERVICE);
  home = makeHome("qbl-page-");
  // A writer document open at start: the simulated suite opens what its folder holds.
  fs.mkdirSync(path.join(home, "officesim"));
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", path.join(home, "officesim", "讲义.docx")], { input: "课堂练习\n" });
  let makerUrl;
  ({ stub: maker, url: makerUrl } = await startMaker());
  program = startProgram({
    QBL_HOME: home,
    QBL_OFFICIAL_BASE: makerUrl + "/quorbel",
    QBL_UPDATE_URL: "http://127.0.0.1:9/update.json",
    QBL_LLAMA_SERVER: path.join(home, "no-llama-server"),
  });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1190, height: 669 }, locale: "zh-CN" });
  page.on("request", (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(baseUrl, { waitUntil: "load" });
});

after(() => tearDown({ browser, children: [program, maker], home }));

// ---- the page ----

describe("desktop page", () => {
  it("loads everything from the program itself and polls the UI state each second", async () => {
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    assert.equal(await text("#btn-recognize"), "识别剪贴板");
    await waitFor("three UI state polls", () => requests.filter((r) => r.url.endsWith("/api/ui_state")).length >= 3);
    const outside = requests.filter((r) => !r.url.startsWith(baseUrl) && !r.url.startsWith("data:"));
    assert.deepEqual(outside, [], "requests left the program");
    assert.equal(await text("#version"), "v" + (await api("GET", "/api/ui_state")).version);
  });

  it("shows the addresses the program filled into the page", async () => {
    await page.click("#btn-connect");
    await page.waitForSelector("#connect-dialog:not([hidden])", { timeout: WAIT_MS });
    assert.equal(await page.locator("#pair-link").getAttribute("href"), baseUrl + "pair");
    assert.match(await text("#usb-mirror-url"), /^http:\/\/127\.0\.0\.1:52700\/mirror$/);
    const lan = await text("#lan-url");
    if (lan !== "—") assert.match(lan, /^http:\/\/[\d.]+:\d+\/tablet\?token=\S+$/);
    else assert.ok(await page.locator("#no-lan").isVisible());
    assert.doesNotMatch(await page.locator("body").innerText(), /\{\{|&amp;|&quot;/);
    await page.click("#connect-close");
  });

  it("shows a KaTeX preview of the typed LaTeX and marks a broken one", async () => {
    // the preview comes a moment after typing stops: the buttons below stay where they were
    const before = await page.locator("#btn-insert").boundingBox();
    await page.fill("#latex", "\\frac{a+b}{2}");
    await page.waitForSelector("#preview .katex .mfrac", { timeout: WAIT_MS });
    assert.deepEqual(await page.locator("#btn-insert").boundingBox(), before, "the insert button moved as the preview came");
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check("16px KaTeX_Main")), "KaTeX fonts not loaded");
    // Where the mistake is, counted in characters as the program counts them.
    const broken = [
      ["\\frac{a", "（公式末尾）"],
      ["a+\\foo{x}", "（第 3 个字符）"],
      ["𝑥+\\foo{x}", "（第 3 个字符）"],
      ["  面积=x^^2", "（第 7 个字符）"],
    ];
    for (const [latex, place] of broken) {
      await page.fill("#latex", latex);
      await waitFor("the error of " + latex, async () => (await text("#preview")) === "预览不了：公式写法可能有误" + place);
      assert.ok(await page.locator("#preview.bad").isVisible());
    }
  });

  it("lets a LaTeX error go once the box no longer holds that formula, and offers no download that cannot help", async () => {
    await page.fill("#latex", "\\frac{a");
    await page.click("#btn-insert");
    await statusIs("err", /^LaTeX 写法有误/);
    // the user clears the box as a user does
    await page.focus("#latex");
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    await statusIs("info", "就绪");

    // without the local model server program the settings say so, and the model download,
    // which cannot help, is not offered; the dialog opens with that line in it, so
    // nothing below it moves once it is open
    const atOpen = page.evaluate(
      () =>
        new Promise((resolve) => {
          const dialog = document.getElementById("settings-dialog");
          new MutationObserver(() => !dialog.hidden && resolve(document.getElementById("local-state").textContent)).observe(dialog, { attributes: true });
        })
    );
    await page.click("#btn-settings");
    assert.match(await atOpen, /本地识别程序没有装好/);
    assert.ok(await page.locator("#btn-model-download").isDisabled(), "下载本地模型 offered without the local program");
    // and says why beside it in text, which a touch screen shows as well, in the window's large
    // and small size
    for (const [name, size] of [["", { width: 1190, height: 669 }], ["_small", { width: 600, height: 720 }]]) {
      await page.setViewportSize(size);
      await page.locator("#btn-model-download").scrollIntoViewIfNeeded();
      const why = page.getByText("本地识别程序装好以后才能下载模型（这一版由环境变量 QBL_LLAMA_SERVER 指明它，见 README）", { exact: true });
      assert.ok(await why.isVisible(), "the reason is not shown at " + size.width + "x" + size.height);
      const [b, w] = [await page.locator("#btn-model-download").boundingBox(), await why.boundingBox()];
      const gap = Math.hypot(Math.max(0, w.x - (b.x + b.width), b.x - (w.x + w.width)), Math.max(0, w.y - (b.y + b.height), b.y - (w.y + w.height)));
      assert.ok(gap <= 24, "the reason lies " + gap + " px from the button");
      await page.screenshot({ path: path.join(BUILD_DIR, "desktop_page_no_runtime" + name + ".png") });
    }
    await page.setViewportSize({ width: 1190, height: 669 });
    await page.click("#settings-close");
  });

  it("renders the preview once typing pauses, stays responsive with a 20,000-character formula and stops past it", async () => {
    const unit = "x_{n}+";
    const long = unit.repeat(Math.floor((20000 - 1) / unit.length)) + "y".repeat(20000 - 1 - Math.floor((20000 - 1) / unit.length) * unit.length);
    assert.equal(long.length, 19999);
    // Pasted at once, then ten keys, in the page itself: no key renders (rendering on every key
    // took over a second here), the pause after them renders once. The longest key is shown
    // (bench_desktoptyping measures it).
    const typed = await typeIntoFormula(page, long);
    console.log("longest key with 20,000 characters in the box: " + Math.round(typed.times[9]) + " ms");
    assert.equal(typed.renders, 0, "the preview rendered while keys came");
    assert.equal(Array.from(await page.inputValue("#latex")).length, 20009);
    // Past the limit: the program's own words, and no attempt at rendering.
    await waitFor("the limit message", async () => /^公式太长：最多 20000 个字符（现在 20009 个）/.test(await text("#preview")));
    assert.equal(await page.locator("#preview .katex").count(), 0);
    // At the limit, after the pause, the whole formula is rendered.
    await page.evaluate(() => {
      const box = document.getElementById("latex");
      box.setSelectionRange(box.value.length - 10, box.value.length);
      document.execCommand("insertText", false, "9");
    });
    await page.waitForSelector("#preview .katex", { timeout: WAIT_MS * 2 });
    await page.fill("#latex", "");
  });

  it("inserts into the open writer document, with a request id, and lists it in the history", async () => {
    const docx = path.join(home, "officesim", "讲义.docx");
    assert.doesNotMatch(documentXml(docx), /m:oMath/);
    await page.fill("#latex", "\\frac{a+b}{2}");
    await waitFor("the writer button", async () => (await text("#btn-insert")) === "插入到 WPS 文字");
    await page.click("#btn-insert");
    await statusIs("ok", /^已插入到/);
    await waitFor("the equation in " + docx, () => /<m:oMath[ >]/.test(documentXml(docx)));
    const post = requests.find((r) => r.method === "POST" && r.url.endsWith("/insert_word"));
    assert.ok(post && post.headers["x-qbl-request-id"], "insertion sent no request id");
    await waitFor("the history entry", async () => (await page.locator("#history-list li code").allInnerTexts()).includes("\\frac{a+b}{2}"));
  });

  // The reply of an insertion does not name the formula: the second and third of the same one
  // would leave the line as it was.
  it("counts equal replies in a row, successes and failures alike, so each shows as new", async () => {
    const docx = path.join(home, "officesim", "讲义.docx");
    const count = () => (documentXml(docx).match(/<m:oMath[ >]/g) || []).length;
    await page.evaluate("window.showStatus && showStatus(\"info\", \"就绪\")");
    await page.fill("#latex", "x^{2}");
    const shown = [];
    for (const again of [/^已插入到(?!.*次）$)/, /^已插入到.*（第 2 次）$/, /^已插入到.*（第 3 次）$/]) {
      const before = count();
      await page.click("#btn-insert");
      shown.push(await statusIs("ok", again));
      await waitFor("the equation in " + docx, () => count() > before);
    }
    assert.equal(shown[1], shown[0] + "（第 2 次）");
    await page.fill("#latex", "");
    await page.click("#btn-insert");
    const empty = await statusIs("err", /^公式内容为空/);
    await page.click("#btn-insert");
    await statusIs("err", empty + "（第 2 次）");
    // another line between starts the count again
    await page.fill("#latex", "x^{2}");
    await page.click("#btn-insert");
    await statusIs("ok", shown[0]);
  });

  it("copies the trimmed LaTeX to the clipboard", async () => {
    await page.fill("#latex", "  x^{2}+y^{2}  ");
    await page.click("#btn-copy-latex");
    await statusIs("ok", "已复制 LaTeX 到剪贴板");
    const store = path.join(home, "run", "clipboard.json");
    await waitFor("LaTeX on the clipboard", () => {
      const formats = JSON.parse(fs.readFileSync(store, "utf8"));
      return Buffer.from(formats[CF_UNICODETEXT] || "", "base64").toString("utf8") === "x^{2}+y^{2}";
    });
    const ids = requests.filter((r) => r.method === "POST").map((r) => r.headers["x-qbl-request-id"]);
    assert.equal(new Set(ids).size, ids.length, "a request id was used twice");
  });

  it("copies Markdown and shows markup in a formula as text only", async () => {
    const latex = "\\text{<img src=x onerror=window.__xss=1>}";
    await page.fill("#latex", latex);
    const copied = page.waitForResponse((r) => r.url().endsWith("/copy_markdown"), { timeout: WAIT_MS });
    await page.click("#btn-copy-md");
    const reply = await (await copied).json();
    assert.equal(reply.ok, true);
    await statusIs("ok", "已复制 Markdown 到剪贴板");
    const formats = JSON.parse(fs.readFileSync(path.join(home, "run", "clipboard.json"), "utf8"));
    assert.equal(Buffer.from(formats[CF_UNICODETEXT], "base64").toString("utf8"), reply.markdown);
    await waitFor("the entry as text", async () => (await page.locator("#history-list li code").allInnerTexts()).includes(latex));
    assert.equal(await page.locator("#history-list img, #preview img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
  });

  it("answers the scripts the program pushes", async () => {
    const latex = "\\text{面积}=\\pi r^{2}";
    await page.evaluate("window.setLatexFromTablet && setLatexFromTablet(" + asciiJson(latex) + ")");
    assert.equal(await page.inputValue("#latex"), latex);
    await page.waitForSelector("#preview .katex", { timeout: WAIT_MS });
    assert.match(await text("#preview"), /面积/);
    const msg = "截图遮罩没能启动，查看日志了解原因";
    await page.evaluate("window.showStatus && showStatus(" + asciiJson("err") + ", " + asciiJson(msg) + ")");
    await statusIs("err", msg);
  });

  it("asks for consent before a fresh install's first recognition and takes each of its three answers", async () => {
    setClipboard({ [CF_DIB]: dib(120, 40) });
    const fresh = await api("POST", "/recognize_clipboard");
    assert.equal(fresh.code, "need_consent", JSON.stringify(fresh));
    // That refusal also has the program ask the desktop: the page's next poll opens the dialog
    // on its own, and one that came before a click below made the click wait on it for good.
    // Put it off and wait until the program no longer asks.
    await page.waitForSelector("#consent-dialog:not([hidden])", { timeout: WAIT_MS });
    await page.click("#consent-later");
    await page.waitForResponse(async (r) => r.url().endsWith("/api/ui_state") && (await r.json()).consent_wanted === false, { timeout: WAIT_MS });
    assert.ok(await page.locator("#consent-dialog").isHidden());
    const sent = () => requests.filter((r) => r.url.endsWith("/recognize_clipboard")).length;
    const ask = async () => {
      await page.click("#btn-recognize");
      await page.waitForSelector("#consent-dialog:not([hidden])", { timeout: WAIT_MS });
      assert.equal(sent(), 0, "a recognition went out before the answer");
    };

    await ask();
    await page.screenshot({ path: path.join(BUILD_DIR, "desktop_page_consent.png") });
    await page.click("#consent-later");
    await statusIs("info", "没有识别：还没有同意在线识别");
    assert.equal(sent(), 0);

    // Local recognition is not installed here: the answer says what it needs, and nothing runs.
    await ask();
    await page.click("#consent-local");
    await statusIs("warn", "已改用本地识别，但它现在还不能用：本地识别程序没有装好（这一版由环境变量 QBL_LLAMA_SERVER 指明它，见 README）");
    assert.ok(await page.locator("#consent-dialog").isHidden());
    assert.equal(JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).engine, "local");
    assert.equal(sent(), 0);

    assert.equal((await api("POST", "/config", { engine: "official" })).ok, true);
    await page.waitForResponse(async (r) => r.url().endsWith("/api/ui_state") && (await r.json()).engine === "official", { timeout: WAIT_MS });
    await ask();
    await page.click("#consent-agree");
    await statusIs("ok", /^识别完成/);
    assert.equal(sent(), 1);
    assert.equal(await page.inputValue("#latex"), "x^2");
    assert.equal(JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).online_consent, true);
    setClipboard({ [CF_UNICODETEXT]: Buffer.from("a+b") });
  });

  it("opens the consent dialog while the program asks for it, and not again once put off", async () => {
    // One real poll first: the put-off of the last dialog holds while the program still asks.
    await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
    // The poll's reply as it reads after a tablet's recognition stayed local for lack of consent.
    await page.route("**/api/ui_state", async (route) => {
      const response = await route.fetch();
      route.fulfill({ response, json: { ...(await response.json()), consent_wanted: true } });
    });
    try {
      await page.waitForSelector("#consent-dialog:not([hidden])", { timeout: WAIT_MS });
      await page.click("#consent-later");
      await page.waitForSelector("#consent-dialog", { state: "hidden", timeout: WAIT_MS });
      await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
      await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
      assert.ok(await page.locator("#consent-dialog").isHidden(), "the dialog came back");
    } finally {
      // A poll still in its handler would otherwise be answered after the route is gone.
      await page.unrouteAll({ behavior: "wait" });
    }
  });

  it("shows the failure of the clipboard recognition in the program's words", async () => {
    // Consent given in the settings file; the page learns it from its next polls.
    const cfg = path.join(home, "config.json");
    fs.writeFileSync(cfg + ".test", JSON.stringify({ ...JSON.parse(fs.readFileSync(cfg, "utf8")), online_consent: true }));
    fs.renameSync(cfg + ".test", cfg);
    await page.waitForResponse(async (r) => r.url().endsWith("/api/ui_state") && (await r.json()).online_consent === true, { timeout: WAIT_MS });
    await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
    const reply = await api("POST", "/recognize_clipboard");
    assert.equal(reply.ok, false, "the clipboard holds text, so there is nothing to recognise");
    await page.click("#btn-recognize");
    await statusIs("err", failureText(reply));
    assert.ok(await page.locator("#consent-dialog").isHidden());
  });

  it("recognises the clipboard image on the hotkey's call and copies it as an equation", async () => {
    setClipboard({ [CF_DIB]: dib(120, 40) });
    const copied = page.waitForResponse((r) => r.url().endsWith("/clipboard") && r.request().method() === "POST", { timeout: WAIT_MS });
    await page.evaluate("window.autoRecognize && autoRecognize()");
    await waitFor("the recognised LaTeX", async () => (await page.inputValue("#latex")) === "x^2");
    assert.match(await page.locator("#thumb").getAttribute("src"), /^data:image\/png;base64,/);
    assert.ok(await page.locator("#thumb-box").isVisible());
    const response = await copied;
    assert.deepEqual(JSON.parse(response.request().postData()), { latex: "x^2" });
    const reply = await response.json();
    // The presentation program copies the equation; without one running the program says so.
    if (reply.ok) await statusIs("ok", /^已复制为公式/);
    else await statusIs("err", "已识别，但复制为公式失败：" + failureText(reply));
    console.log("copy as equation: " + (reply.ok ? "done" : failureText(reply)));
    await page.screenshot({ path: SCREENSHOT, fullPage: true });
    console.log("screenshot: " + SCREENSHOT);
  });

  it("offers the presentation when it is in front, and a failed insertion never moves the main button", async () => {
    // The poll's reply as it reads with a presentation window in front.
    const faked = new Set();
    await page.route("**/api/ui_state", async (route) => {
      faked.add(route.request());
      const response = await route.fetch();
      route.fulfill({ response, json: { ...(await response.json()), frontmost: "ppt" } });
    });
    try {
      await waitFor("the presentation button", async () => (await text("#btn-insert")) === "插入到 WPS 演示");
      assert.equal(await text("#btn-insert-other"), "插入到 WPS 文字");
      await page.fill("#latex", "\\sqrt{2}");
      const inserted = page.waitForResponse((r) => r.url().endsWith("/insert"), { timeout: WAIT_MS });
      await page.click("#btn-insert");
      const reply = await (await inserted).json();
      assert.equal(reply.ok, false, "no presentation is open in this test");
      await statusIs("err", failureText(reply));
    } finally {
      // A poll still in its handler would otherwise be answered after the route is gone.
      await page.unrouteAll({ behavior: "wait" });
    }
    // Back to the real state: the office program in front, else the last insertion that worked
    // (the writer's), not the presentation that just failed. A poll answered by the route just
    // before it went is not the real state.
    const real = await (await page.waitForResponse((r) => r.url().endsWith("/api/ui_state") && !faked.has(r.request()), { timeout: WAIT_MS })).json();
    const expected = real.frontmost === "ppt" ? "插入到 WPS 演示" : "插入到 WPS 文字";
    await waitFor("the button for " + real.frontmost, async () => (await text("#btn-insert")) === expected);
    await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
    assert.equal(await text("#btn-insert"), expected);
  });

  it("resends a write whose reply was lost with the same request id, and the program runs it once", async () => {
    const ids = [];
    let replayed = "";
    await page.route("**/copy_latex", async (route) => {
      ids.push(route.request().headers()["x-qbl-request-id"]);
      if (ids.length === 1) {
        await route.fetch(); // the program does the copy, and its reply is lost on the way
        await route.abort("connectionreset");
        return;
      }
      const response = await route.fetch();
      replayed = response.headers()["x-qbl-replayed"] || "";
      await route.fulfill({ response });
    });
    try {
      await page.fill("#latex", "a+b=c");
      await page.click("#btn-copy-latex");
      await statusIs("ok", "已复制 LaTeX 到剪贴板");
    } finally {
      await page.unroute("**/copy_latex");
    }
    assert.equal(ids.length, 2);
    assert.ok(ids[0] && ids[0] === ids[1], "the resend carried another id");
    assert.equal(replayed, "1");
    const history = await api("GET", "/history");
    assert.equal(history.items.filter((it) => it.latex === "a+b=c").length, 1);
  });

  it("inserts into the main target on Ctrl+Enter and shows the underscores of the history line", async () => {
    const docx = path.join(home, "officesim", "讲义.docx");
    const before = (documentXml(docx).match(/<m:oMath[ >]/g) || []).length;
    await page.fill("#latex", "a_n+b_{k}");
    await page.focus("#latex");
    const inserted = page.waitForResponse((r) => r.url().endsWith("/insert_word"), { timeout: WAIT_MS });
    await page.keyboard.press("Control+Enter");
    assert.equal((await (await inserted).json()).ok, true);
    await statusIs("ok", /^已插入到/);
    assert.equal(await page.inputValue("#latex"), "a_n+b_{k}", "Ctrl+Enter typed into the box");
    await waitFor("the equation in " + docx, () => (documentXml(docx).match(/<m:oMath[ >]/g) || []).length > before);

    const code = page.locator("#history-list li code", { hasText: "a_n+b_{k}" });
    await code.waitFor({ timeout: WAIT_MS });
    // The underscore's ink, measured in the line's own font, must lie inside the clipped box.
    const fit = await code.evaluate((el) => {
      const st = getComputedStyle(el);
      const ctx = document.createElement("canvas").getContext("2d");
      ctx.font = st.fontSize + " " + st.fontFamily;
      const m = ctx.measureText("_");
      const ascent = m.fontBoundingBoxAscent;
      const descent = m.fontBoundingBoxDescent;
      const line = parseFloat(st.lineHeight) || ascent + descent;
      const baseline = parseFloat(st.paddingTop) + (line - ascent - descent) / 2 + ascent;
      return { bottom: baseline + m.actualBoundingBoxDescent, box: el.clientHeight, line, font: st.fontSize };
    });
    assert.ok(fit.bottom <= fit.box - 0.5, "the underscore reaches " + fit.bottom.toFixed(1) + " px in a " + fit.box + " px line (" + JSON.stringify(fit) + ")");
  });

  it("reaches every control by Tab with a visible focus, and keeps Tab inside an open dialog", async () => {
    const visited = async (presses, root) => {
      const seen = new Map();
      for (let i = 0; i < presses; i++) {
        await page.keyboard.press("Tab");
        const at = await page.evaluate((rootSel) => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          const st = getComputedStyle(el);
          return {
            key: el.id || el.name || el.className + ":" + el.textContent.slice(0, 20),
            inside: !rootSel || !!el.closest(rootSel),
            outline: st.outlineStyle !== "none" && parseFloat(st.outlineWidth) > 0,
          };
        }, root || "");
        if (at) seen.set(at.key, at);
      }
      return seen;
    };
    // one key per control: history lines of one formula share theirs, and each takes a Tab
    const controls = (root) =>
      page.evaluate((rootSel) => {
        const keys = [];
        for (const el of document.querySelector(rootSel).querySelectorAll("button, input, textarea, a[href]")) {
          if (el.disabled || !el.getClientRects().length || el.closest("[hidden]")) continue;
          keys.push(el.id || el.name || el.className + ":" + el.textContent.slice(0, 20));
        }
        return keys;
      }, root);

    const listed = page.waitForResponse((r) => r.url().includes("/history?"), { timeout: WAIT_MS });
    await page.click("#btn-history-refresh");
    await listed;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    const wanted = [...(await controls("header")), ...(await controls("main"))];
    await page.focus("#btn-connect");
    const seen = await visited(wanted.length + 6);
    for (const key of wanted) {
      assert.ok(seen.has(key), key + " is not reached by Tab");
      assert.ok(seen.get(key).outline, key + " shows no focus");
    }

    await page.click("#btn-settings");
    await page.waitForSelector("#settings-dialog:not([hidden])", { timeout: WAIT_MS });
    // The local model's buttons follow its status, which arrives after the dialog opens.
    await page.waitForFunction(() => document.getElementById("local-state").textContent !== "", null, {
      timeout: WAIT_MS,
    });
    const inDialog = await controls("#settings-dialog");
    const seenInDialog = await visited(inDialog.length * 2 + 4, "#settings-dialog");
    for (const [key, at] of seenInDialog) assert.ok(at.inside, key + " behind the dialog took the focus");
    for (const key of inDialog) assert.ok(seenInDialog.has(key), key + " in the dialog is not reached by Tab");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#settings-dialog", { state: "hidden", timeout: WAIT_MS });
  });

  it("stacks dialogs in the order opened, closes the top one on Esc and shows the result in view", async () => {
    await page.click("#btn-settings");
    await page.waitForSelector("#settings-dialog:not([hidden])", { timeout: WAIT_MS });
    await page.click("#btn-token-regenerate");
    await page.waitForSelector("#confirm-dialog:not([hidden])", { timeout: WAIT_MS });
    const onTop = async (id) =>
      page.evaluate((dialog) => {
        const box = document.querySelector("#" + dialog + " .sheet").getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return !!hit && !!hit.closest("#" + dialog);
      }, id);
    assert.ok(await onTop("confirm-dialog"), "the confirmation opened behind the settings");
    await page.screenshot({ path: path.join(BUILD_DIR, "desktop_page_confirm.png") });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#confirm-dialog", { state: "hidden", timeout: WAIT_MS });
    assert.ok(await page.locator("#settings-dialog").isVisible(), "Esc closed more than the top dialog");
    assert.ok(await onTop("settings-dialog"));

    const token = JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).pair_token;
    await page.click("#btn-token-regenerate");
    await page.click("#confirm-yes");
    const shown = page.locator("#settings-status");
    await waitFor("the renewal's result", async () => (await shown.innerText()) === "配对码已更新，平板需要重新扫码");
    assert.notEqual(JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8")).pair_token, token);
    // Where the user is looking: inside the viewport and not covered by anything.
    const seen = await shown.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= innerHeight && !!hit && el.contains(hit);
    });
    assert.ok(seen, "the result is out of sight");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#settings-dialog", { state: "hidden", timeout: WAIT_MS });
    assert.equal(await page.evaluate(() => document.activeElement.id), "btn-settings", "the focus did not come back");
  });

  it("keeps the link pills beside the title, clear of the buttons, at a narrow width", async () => {
    await page.setViewportSize({ width: 380, height: 640 });
    try {
      const boxes = await page.evaluate(() =>
        [...document.querySelectorAll("header .dot, header nav button, header h1")]
          .filter((el) => el.getClientRects().length)
          .map((el) => {
            const r = el.getBoundingClientRect();
            return { id: el.id || el.tagName, top: r.top, bottom: r.bottom, right: r.right };
          })
      );
      const header = await page.locator("header").boundingBox();
      const links = await page.locator("#links").boundingBox();
      const buttons = boxes.find((x) => x.id === "btn-connect");
      for (const b of boxes) {
        assert.ok(b.bottom <= header.y + header.height && b.right <= 380 + 0.5, b.id + " left the header: " + JSON.stringify(b));
        if (b.id.startsWith("link-")) {
          assert.ok(b.bottom <= buttons.top + 0.5 || b.top < buttons.bottom, b.id + " wrapped under the buttons");
          assert.ok(b.right <= links.x + links.width + 0.5, b.id + " is cut off");
        }
      }
      // The formula's own buttons stay clear of the history pane below.
      const insert = await page.locator("#btn-insert").boundingBox();
      const history = await page.locator("section.history").boundingBox();
      assert.ok(insert.y + insert.height <= history.y, "the history pane covers the insert button");
      await page.screenshot({ path: path.join(BUILD_DIR, "desktop_page_narrow.png") });
    } finally {
      await page.setViewportSize({ width: 1190, height: 669 });
    }
  });

  it("deletes one history entry and clears the rest after a confirmation", async () => {
    const rows = page.locator("#history-list li");
    await page.click("#btn-history-refresh");
    const listed = (await api("GET", "/history")).items;
    await waitFor(listed.length + " entries", async () => (await rows.count()) === listed.length && listed.length >= 2);
    const first = await rows.first().locator("code").innerText();
    await rows.first().locator("button.danger").click();
    await waitFor("one entry fewer", async () => (await rows.count()) === listed.length - 1);
    assert.ok(!(await api("GET", "/history")).items.some((it) => it.id === listed[0].id && it.latex === first));
    await page.click("#btn-history-clear");
    await page.waitForSelector("#confirm-dialog:not([hidden])", { timeout: WAIT_MS });
    await page.click("#confirm-yes");
    await waitFor("an empty history", async () => (await rows.count()) === 0 && (await page.locator("#history-empty").isVisible()));
    const reply = await api("GET", "/history");
    assert.deepEqual(reply.items, []);
    // The empty note sits in the middle of its pane, not at its foot.
    const pane = await page.locator("section.history").boundingBox();
    const note = await page.locator("#history-empty").boundingBox();
    const middle = note.y + note.height / 2 - pane.y;
    assert.ok(middle > pane.height * 0.3 && middle < pane.height * 0.7, "note at " + Math.round(middle) + " of " + Math.round(pane.height) + " px");
    await page.screenshot({ path: path.join(BUILD_DIR, "desktop_page_empty.png") });
  });

  it("settings entries answer with the program's reply, built or not", async () => {
    await page.click("#btn-settings");
    await page.waitForSelector("#settings-dialog:not([hidden])", { timeout: WAIT_MS });
    const entries = [
      ["the settings save", "/config", () => page.click("#btn-config-save"), "设置已保存"],
      ["the mirror switch", "/api/mirror_enabled", () => page.click("#mirror-enabled"), /^平板同屏已(打开|关闭)$/],
    ];
    for (const [what, route, act, done] of entries) {
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === route && r.request().method() === "POST", { timeout: WAIT_MS });
      await act();
      const reply = await (await answered).json();
      await waitFor(what + " outcome", async () => {
        const el = page.locator("#settings-status");
        const [kind, shown] = [await el.getAttribute("data-kind"), await el.innerText()];
        if (reply.ok) return kind === "ok" && (done instanceof RegExp ? done.test(shown) : shown === done);
        return kind === "err" && shown === failureText(reply);
      });
    }
    await page.click("#settings-close");
    const before = await text("#btn-window-mode");
    const switched = page.waitForResponse((r) => r.url().endsWith("/api/window/mode"), { timeout: WAIT_MS });
    await page.click("#btn-window-mode");
    const mode = await (await switched).json();
    assert.equal(mode.ok, true);
    await waitFor("the other window size", async () => (await text("#btn-window-mode")) === (mode.mode === "small" ? "大窗口" : "小窗口"));
    assert.notEqual(await text("#btn-window-mode"), before);
  });

  it("raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
