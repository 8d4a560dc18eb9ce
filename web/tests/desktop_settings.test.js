// The desktop page's settings, links and maintenance in headless Chromium against the real
// program, with our stub services on loopback: the chat service for the key test, one file
// server for the release manifest and one for the local model files.
// Run: node web/tests/desktop_settings.test.js (QBL_BUILD_DIR names the build folder).
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

const { BUILD_DIR, WAIT_MS, startChild, stopChild, startProgram, launchBrowser, assertBuilt, makeHome, tearDown, waitFor, statusShows } = require("./harness");
const { describe, it, before, after } = require("node:test");

const BIN = path.join(BUILD_DIR, "bin");
const MODEL = { name: "GLM-OCR-Q8_0.gguf", bytes: 300000 };
const MMPROJ = { name: "mmproj-GLM-OCR-Q8_0.gguf", bytes: 120000 };
// Relay addresses on loopback where nothing listens: the relay thread fails there at once.
const SERVICE_BASE = "https://127.0.0.1:1/quorbel";
const RELAY = "https://127.0.0.1:1/r/room-for-tests#pc=pckey-0123456789abcdef";

let home, files, program, baseUrl, browser, page, chat, manifest, models;
const pageErrors = [];

const settingsFile = () => JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8"));
const shot = (name) => page.screenshot({ path: path.join(BUILD_DIR, "desktop_settings_" + name + ".png") });

async function api(method, base, route, body) {
  const res = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? (method === "POST" ? "" : undefined) : JSON.stringify(body),
  });
  return res.json();
}
const call = (method, route, body) => api(method, baseUrl, route.replace(/^\//, ""), body);

async function openPage() {
  const polled = page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
  await page.goto(baseUrl, { waitUntil: "load" });
  await polled;
}
async function openSettings() {
  await page.click("#btn-settings");
  await page.waitForSelector("#settings-dialog:not([hidden])", { timeout: WAIT_MS });
}
const settingsSays = (kind, pattern) => statusShows(page, "#settings-status", kind, pattern);
// The connect dialog offers only the relay button that fits the relay's state.
const relayOffers = (which) =>
  waitFor("only the relay " + which + " button", async () => {
    const [enable, disable] = [await page.isVisible("#btn-relay-enable"), await page.isVisible("#btn-relay-disable")];
    return which === "enable" ? enable && !disable : disable && !enable;
  });

before(async () => {
  assertBuilt();
  home = makeHome("qbl-settings-page-");
  files = path.join(home, "files");
  fs.mkdirSync(files);
  fs.writeFileSync(
    path.join(files, "update.json"),
    JSON.stringify({ channels: { other: { latest: "9.9.9", min_supported: "1.0.0", notes: "更好用了", published: "2026-12-01" } } })
  );
  const list = [];
  for (const f of [MODEL, MMPROJ]) {
    const data = Buffer.alloc(f.bytes, f.name[0]);
    fs.writeFileSync(path.join(files, f.name), data);
    list.push({ name: f.name, size: f.bytes, sha256: crypto.createHash("sha256").update(data).digest("hex") });
  }
  fs.writeFileSync(path.join(files, "events.txt"), "2026-12-01 10:00:00 [1000] 错误应用程序名称: wps.exe\n");

  chat = startChild(path.join(BIN, "chat_service"), {}, /PORT (\d+)/, "the chat stub");
  const chatBase = "http://127.0.0.1:" + (await chat.ready);
  manifest = startChild(path.join(BIN, "file_server"), {}, /PORT (\d+)/, "the manifest server", [files]);
  models = startChild(path.join(BIN, "file_server"), {}, /PORT (\d+)/, "the model file server", [files]);
  const manifestBase = "http://127.0.0.1:" + (await manifest.ready);
  const modelBase = "http://127.0.0.1:" + (await models.ready);
  program = startProgram({
    QBL_HOME: home,
    QBL_OFFICIAL_BASE: SERVICE_BASE,
    QBL_DEEPSEEK_BASE: chatBase,
    DEEPSEEK_API_KEY: "",
    QBL_UPDATE_URL: manifestBase + "/ok/update.json",
    QBL_LLAMA_SERVER: path.join(BIN, "llama_stub"),
    QBL_MODEL_FILES: JSON.stringify(list),
    QBL_MODEL_SOURCES: JSON.stringify([{ label: "测试源", pattern: modelBase + "/hold/{name}" }]),
    QBL_POWERSHELL_OUT: path.join(files, "events.txt"),
    PATH: path.join(BUILD_DIR, "tools", "powershell-stub") + ":" + process.env.PATH,
  });
  baseUrl = await program.ready;
  chat.base = chatBase;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 1190, height: 760 }, locale: "zh-CN" });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await openPage();
});

after(() => tearDown({ browser, children: [program, chat, manifest, models], home }));

describe("desktop page settings", () => {
  it("saves the engine, key, relay address and mirror switch and shows them again after a reload", async () => {
    await openSettings();
    await page.check('input[name="engine"][value="deepseek"]');
    await page.fill("#deepseek-key", "  sk-roundtrip-123456  ");
    await page.fill("#relay-url", RELAY);
    const switched = page.waitForResponse((r) => r.url().endsWith("/api/mirror_enabled"), { timeout: WAIT_MS });
    await page.uncheck("#mirror-enabled");
    assert.equal((await (await switched).json()).enabled, false);
    await page.click("#btn-config-save");
    await settingsSays("ok", "设置已保存");
    let saved = settingsFile();
    assert.equal(saved.engine, "deepseek");
    assert.equal(saved.deepseek_api_key, "sk-roundtrip-123456");
    assert.equal(saved.relay_url, RELAY);
    assert.equal(saved.mirror_enabled, false);

    await openPage();
    await openSettings();
    assert.ok(await page.isChecked('input[name="engine"][value="deepseek"]'));
    assert.equal(await page.inputValue("#deepseek-key"), "", "the key came back to the page");
    assert.match(await page.getAttribute("#deepseek-key", "placeholder"), /^已设置 Key/);
    assert.equal(await page.inputValue("#relay-url"), RELAY.replace(/#.*/, ""), "the relay's PC key reached the page");
    assert.equal(await page.isChecked("#mirror-enabled"), false);
    await shot("dialog");

    // Saving again as shown keeps the stored address with its PC key.
    await page.check('input[name="engine"][value="official"]');
    await page.click("#btn-config-save");
    await waitFor("the engine saved", () => settingsFile().engine === "official");
    saved = settingsFile();
    assert.equal(saved.relay_url, RELAY);
    assert.equal(saved.deepseek_api_key, "sk-roundtrip-123456");

    // A refused address saves nothing and says why.
    await page.check('input[name="engine"][value="local"]');
    await page.fill("#relay-url", "http://127.0.0.1:1/r/x");
    await page.click("#btn-config-save");
    await settingsSays("err", /^中继地址格式不对/);
    assert.equal(settingsFile().engine, "official");
    assert.equal(settingsFile().relay_url, RELAY);
    await page.keyboard.press("Escape");
  });

  it("tests the key as saved and shows a refusal in the program's words", async () => {
    await openPage();
    await openSettings();
    await page.check('input[name="engine"][value="deepseek"]');
    await page.fill("#deepseek-key", "sk-keytest-abcdef");
    const cases = [
      [401, "err", "DeepSeek Key 无效或未授权（检查 Key 是否复制完整、DeepSeek 开放平台账户是否还有余额）"],
      [429, "err", "云端服务返回 429（稍后再试）"],
      [200, "ok", "Key 可以用"],
    ];
    for (const [status, kind, shown] of cases) {
      await api("POST", chat.base, "/_control/reply", { status, body: status === 200 ? '{"data":[]}' : "{}" });
      const tested = page.waitForResponse((r) => r.url().endsWith("/test_key"), { timeout: WAIT_MS });
      await page.click("#btn-test-key");
      await tested;
      await settingsSays(kind, shown);
    }
    const seen = await api("GET", chat.base, "/_control/requests");
    assert.equal(seen[seen.length - 1].authorization, "Bearer sk-keytest-abcdef");
    assert.ok(!(await page.locator("body").innerText()).includes("sk-keytest-abcdef"));
    await page.keyboard.press("Escape");
  });

  it("shows the update banner after a check and keeps it away once dismissed", async () => {
    await openPage();
    await openSettings();
    await page.click("#btn-update-check");
    await settingsSays("ok", "有新版本 9.9.9");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#update-banner:not([hidden])", { timeout: WAIT_MS });
    assert.equal(await page.innerText("#update-text"), "有新版本 9.9.9：更好用了");
    await shot("update");
    const acked = page.waitForRequest((r) => r.url().endsWith("/api/update/ack") && JSON.parse(r.postData()).action === "dismiss", { timeout: WAIT_MS });
    await page.click("#btn-update-dismiss");
    assert.deepEqual(JSON.parse((await acked).postData()), { version: "9.9.9", action: "dismiss" });
    assert.ok(await page.locator("#update-banner").isHidden());
    await waitFor("the program to keep the banner away", async () => (await call("GET", "/api/update/status")).show === false);
    await openPage();
    await page.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
    assert.ok(await page.locator("#update-banner").isHidden(), "the dismissed banner came back");
  });

  it("moves the download bar as the model files arrive and shows the model ready", async () => {
    await openPage();
    await openSettings();
    assert.ok(await page.locator("#model-download").isHidden());
    await page.click("#btn-model-download");
    await settingsSays("ok", "开始下载本地模型");
    // The file server holds the first file at its half until told to go on.
    const bar = page.locator("#model-progress");
    const midway = await waitFor("a bar partly filled", async () => {
      const [value, max] = await bar.evaluate((el) => [el.value, el.max]);
      return value > 0 && value < max ? value / max : false;
    });
    assert.ok(midway < 0.9, "the bar at " + midway);
    assert.match(await page.innerText("#model-progress-text"), /MB（\d+%）/);
    assert.ok(await page.locator("#btn-model-download").isDisabled());
    await shot("download");
    for (const f of [MODEL, MMPROJ]) fs.writeFileSync(path.join(files, f.name + ".go"), "");
    await waitFor("the finished download", async () => /^下载完成/.test(await page.innerText("#model-progress-text")), WAIT_MS * 4);
    assert.deepEqual(await bar.evaluate((el) => [el.value, el.max]), [MODEL.bytes + MMPROJ.bytes, MODEL.bytes + MMPROJ.bytes]);
    const status = await call("GET", "/api/local_model/status");
    assert.equal(status.local.model, true, JSON.stringify(status));
    assert.doesNotMatch(await page.innerText("#local-state"), /还没有下载/);
    // the button, of no use now, says so beside it
    await waitFor("the reason beside the button", () => page.getByText("本地模型已经下载好了", { exact: true }).isVisible());
    assert.ok(await page.locator("#btn-model-download").isDisabled());
    await page.keyboard.press("Escape");
  });

  it("says in its own words why each source of a failed download failed, the network's text in the log", async () => {
    // A program of its own: nothing listens at the first source, the second answers a range that
    // does not continue the file, the third sends nothing after its head (30 s pass).
    const failHome = makeHome("qbl-settings-fail-");
    const sources = startChild(path.join(BIN, "file_server"), {}, /PORT (\d+)/, "the failing source", [files]);
    const base = "http://127.0.0.1:" + (await sources.ready);
    const list = [MODEL, MMPROJ].map((f) => ({ name: f.name, size: f.bytes }));
    const failing = startProgram({
      QBL_HOME: failHome,
      QBL_LLAMA_SERVER: path.join(BIN, "llama_stub"),
      QBL_MODEL_FILES: JSON.stringify(list),
      QBL_MODEL_SOURCES: JSON.stringify([
        { label: "源一", pattern: "http://127.0.0.1:9/{name}" },
        { label: "源二", pattern: base + "/badrange/{name}" },
        { label: "源三", pattern: base + "/stall/{name}" },
      ]),
    });
    const other = await browser.newPage({ viewport: { width: 1190, height: 760 }, locale: "zh-CN" });
    try {
      other.on("pageerror", (e) => pageErrors.push(e.message));
      const polled = other.waitForResponse((r) => r.url().endsWith("/api/ui_state"), { timeout: WAIT_MS });
      await other.goto(await failing.ready, { waitUntil: "load" });
      await polled;
      await other.click("#btn-settings");
      await other.waitForSelector("#settings-dialog:not([hidden])", { timeout: WAIT_MS });
      await other.click("#btn-model-download");
      const shown = await waitFor("the failed download on the page", async () => {
        const t = await other.innerText("#local-state");
        return /上次下载没有成功/.test(t) ? t : false;
      }, 120000);
      await other.screenshot({ path: path.join(BUILD_DIR, "desktop_settings_download_failed.png") });
      assert.equal(
        shown,
        "本地识别模型还没有下载。上次下载没有成功：几个下载源都没下成功。" +
          "源一：连不上（网络不通，或服务器没有开）；源二：服务器答复不对（续传的位置对不上）；源三：超时（服务器 30 秒没有发来数据）"
      );
      const logged = () => fs.readFileSync(path.join(failHome, "logs", "quorbel.log"), "utf8");
      await waitFor("the network's own words in the log", () => /range reply does not continue the file/.test(logged()) && /read timed out/.test(logged()));
      assert.match(logged(), /从 源一 下载 \S+ 失败：.*(Couldn.t connect|Failed to connect)/);
      assert.ok(!(await other.locator("body").innerText()).includes("127.0.0.1"), "the page names an address");
      assert.ok(await other.locator("#btn-model-download").isEnabled(), "a failed download cannot be tried again");
    } finally {
      await other.close();
      await stopChild(failing);
      await stopChild(sources);
      fs.rmSync(failHome, { recursive: true, force: true });
    }
  });

  it("exports the diagnostics as an archive that holds no secret, and opens the log folder", async () => {
    await call("POST", "/config", { engine: "deepseek", deepseek_api_key: "sk-diag-secret-42" });
    const secrets = { key: "sk-diag-secret-42", token: settingsFile().pair_token, pcKey: RELAY.split("#pc=")[1] };
    assert.ok(secrets.token && secrets.token.length >= 8);
    await openPage();
    await openSettings();
    await page.click("#btn-diag-export");
    const shown = await settingsSays("ok", /^诊断信息已导出：/);
    const archive = shown.replace(/^诊断信息已导出：/, "");
    assert.equal(path.dirname(archive), home);
    assert.ok(fs.existsSync(archive), archive);
    const names = execFileSync("unzip", ["-Z1", archive], { encoding: "utf8" }).trim().split("\n");
    for (const member of ["config.redacted.json", "info.json", "windows_crashes.txt", "logs/quorbel.log"]) assert.ok(names.includes(member), member + " missing: " + names);
    const content = execFileSync("unzip", ["-p", archive], { maxBuffer: 64 << 20 }).toString("utf8");
    for (const [what, secret] of Object.entries(secrets)) assert.ok(!content.includes(secret), "the archive holds the " + what);
    assert.equal(JSON.parse(execFileSync("unzip", ["-p", archive, "config.redacted.json"], { encoding: "utf8" })).deepseek_api_key, "<已设置>");

    await page.click("#btn-open-logs");
    const opened = await settingsSays("ok", /^已打开日志文件夹：/);
    assert.equal(opened.replace(/^已打开日志文件夹：/, ""), path.join(home, "logs"));
    const asked = fs.readFileSync(path.join(home, "run", "shell.jsonl"), "utf8");
    assert.ok(asked.includes(JSON.stringify(path.join(home, "logs")).slice(1, -1)), asked);
    await page.keyboard.press("Escape");
  });

  it("shows the USB and relay status and switches the relay on and off", async () => {
    // Turned off the way the page does it: a relay the first case left retrying after a
    // back-off is woken to see it, where a saved empty address waits for the next round.
    await call("POST", "/api/relay/disable", {});
    await waitFor("the relay off", async () => (await call("GET", "/api/relay_status")).state === "off");
    await openPage();
    await page.click("#btn-connect");
    await page.waitForSelector("#connect-dialog:not([hidden])", { timeout: WAIT_MS });
    const usb = await call("GET", "/api/usb_status");
    await waitFor("the USB state", async () => (await page.innerText("#usb-state")) === (usb.connected ? "已连接" + (usb.model ? "：" + usb.model : "") : usb.hint || "未连接"));
    assert.equal(await page.innerText("#relay-state"), "未开启");
    await relayOffers("enable");
    await page.click("#btn-relay-enable");
    const on = await waitFor("the relay on", async () => {
      const t = await page.innerText("#connect-status");
      return /^中继已开启：/.test(t) ? t : false;
    });
    const stored = settingsFile().relay_url;
    assert.equal(on, "中继已开启：" + stored.replace(/#.*/, ""));
    assert.ok(!(await page.locator("body").innerText()).includes(stored.split("#pc=")[1]), "the PC key reached the page");
    await waitFor("the relay's own state", async () => (await page.innerText("#relay-state")) !== "未开启");
    await relayOffers("disable");
    await shot("connect");
    await page.click("#btn-relay-disable");
    await waitFor("the relay off", async () => (await page.innerText("#connect-status")) === "中继已关闭");
    await waitFor("the state off", async () => (await page.innerText("#relay-state")) === "未开启");
    assert.equal(settingsFile().relay_url, "");
    await relayOffers("enable");
    await page.keyboard.press("Escape");
  });

  it("raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
