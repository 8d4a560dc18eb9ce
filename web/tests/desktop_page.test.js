// The desktop page in headless Chromium against the real program: preview, insertion into the
// simulated writer, copies, the history, the consent dialog and the hooks the program calls.
// Run: node web/tests/desktop_page.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const { BUILD_DIR, PROGRAM, CHROMIUM, WAIT_MS, startChild, stopChild, startProgram, launchBrowser, waitFor, zipMember } = require("./harness");
const { describe, it, before, after } = require("node:test");

const SCREENSHOT = path.join(BUILD_DIR, "desktop_page.png");
const CF_UNICODETEXT = "13";
const CF_DIB = "8";
const MAKER_SERVICE = path.join(BUILD_DIR, "bin", "maker_service");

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
const statusIs = (kind, pattern) =>
  waitFor("status " + kind + " " + pattern, async () => {
    const el = page.locator("#status");
    const [k, t] = [await el.getAttribute("data-kind"), await el.innerText()];
    return k === kind && (pattern instanceof RegExp ? pattern.test(t) : t === pattern) ? t : false;
  });

before(async () => {
  assert.ok(fs.existsSync(PROGRAM), "program not built: " + PROGRAM);
  assert.ok(fs.existsSync(MAKER_SERVICE), "recognition stub not built: " + MAKER_SERVICE);
  assert.ok(fs.existsSync(CHROMIUM), "Chromium not found at " + CHROMIUM + " (scripts/setup installs Debian's chromium)");
  home = fs.mkdtempSync(path.join(os.tmpdir(), "qbl-page-"));
  // A writer document open at start: the simulated suite opens what its folder holds.
  fs.mkdirSync(path.join(home, "officesim"));
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", "-o", path.join(home, "officesim", "讲义.docx")], { input: "课堂练习\n" });
  maker = startChild(MAKER_SERVICE, {}, /PORT (\d+)/, "the recognition stub");
  const makerBase = "http://127.0.0.1:" + (await maker.ready) + "/quorbel";
  program = startProgram({ QBL_HOME: home, QBL_OFFICIAL_BASE: makerBase });
  baseUrl = await program.ready;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1190, height: 669 }, locale: "zh-CN" });
  page.on("request", (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers() }));
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(baseUrl, { waitUntil: "load" });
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

// ---- the page ----

describe("desktop page", () => {
  it("loads everything from the program itself and polls the UI state each second", async () => {
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    assert.equal(await text("#btn-recognize"), "识别剪贴板");
    await waitFor("three UI state polls", () => requests.filter((r) => r.url.endsWith("/api/ui_state")).length >= 3, 6000);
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
    await page.fill("#latex", "\\frac{a+b}{2}");
    await page.waitForSelector("#preview .katex .mfrac", { timeout: WAIT_MS });
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check("16px KaTeX_Main")), "KaTeX fonts not loaded");
    await page.fill("#latex", "\\frac{a");
    await page.waitForSelector("#preview.bad", { timeout: WAIT_MS });
    assert.equal(await text("#preview"), "预览不了：公式写法可能有误");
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

  it("asks for online consent before the hotkey's recognition and shows the program's answer", async () => {
    await page.evaluate("window.autoRecognize && autoRecognize()");
    await page.waitForSelector("#consent-dialog:not([hidden])", { timeout: WAIT_MS });
    await page.click("#consent-agree");
    const outcome = await waitFor("the consent answer", async () => {
      if (await page.locator("#consent-dialog").isHidden()) return "closed";
      return (await page.locator("#consent-error").isVisible()) ? "refused" : false;
    });
    if (outcome === "refused") {
      // The program could not take the answer: its own message is shown and the dialog stays.
      const reply = await api("POST", "/api/online_consent", {});
      assert.equal(reply.ok, false);
      assert.equal(await text("#consent-error"), failureText(reply));
      await page.click("#consent-later");
      await page.waitForSelector("#consent-dialog", { state: "hidden", timeout: WAIT_MS });
    }
    await waitFor("the action to finish", async () => (await page.locator("#btn-recognize").isEnabled()));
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
      await page.unroute("**/api/ui_state");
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

  it("inserts into the presentation when it is in front", async () => {
    // The poll's reply as it reads with a presentation window in front.
    await page.route("**/api/ui_state", async (route) => {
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
      if (reply.ok) await statusIs("ok", /^已插入到/);
      else await statusIs("err", failureText(reply));
    } finally {
      await page.unroute("**/api/ui_state");
    }
    // Back to the real state: the office program last in front, else the target used last.
    const real = await (await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS })).json();
    const expected = real.frontmost === "word" ? "插入到 WPS 文字" : "插入到 WPS 演示";
    await waitFor("the button for " + real.frontmost, async () => (await text("#btn-insert")) === expected);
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

  it("deletes one history entry and clears the rest after a confirmation", async () => {
    const rows = page.locator("#history-list li");
    await page.click("#btn-history-refresh");
    const listed = (await api("GET", "/history")).items;
    await waitFor(listed.length + " entries", async () => (await rows.count()) === listed.length && listed.length >= 2);
    const first = await rows.first().locator("code").innerText();
    await rows.first().locator("button").click();
    await waitFor("one entry fewer", async () => (await rows.count()) === listed.length - 1);
    assert.ok(!(await api("GET", "/history")).items.some((it) => it.id === listed[0].id && it.latex === first));
    await page.click("#btn-history-clear");
    await page.waitForSelector("#confirm-dialog:not([hidden])", { timeout: WAIT_MS });
    await page.click("#confirm-yes");
    await waitFor("an empty history", async () => (await rows.count()) === 0 && (await page.locator("#history-empty").isVisible()));
    const reply = await api("GET", "/history");
    assert.deepEqual(reply.items, []);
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
