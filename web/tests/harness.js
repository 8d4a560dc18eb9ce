// What the page tests share: the paths of the build, the built program started as a user would
// start it in a home folder of its own, the stubs and the tablet's way in on loopback, headless
// Chromium, and the teardown of it all.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");

const SKIP = 77;
let chromium;
try {
  ({ chromium } = require("playwright-core"));
} catch (e) {
  console.log("SKIP: playwright-core is not installed in web/tests (scripts/setup installs it)");
  process.exit(SKIP);
}

const SOURCE_DIR = path.resolve(__dirname, "..", "..");
const BUILD_DIR = path.resolve(process.env.QBL_BUILD_DIR || path.join(SOURCE_DIR, "build"));
const PROGRAM = path.join(BUILD_DIR, "bin", "Quorbel");
const CHROMIUM = process.env.QBL_CHROMIUM || "/usr/lib/chromium/chromium";
const MAKER_SERVICE = path.join(BUILD_DIR, "bin", "maker_service");
// A tablet on the Wi-Fi: a caller other than this PC, so pairing and the mirror switch apply.
const TABLET_ADDRESS = "127.0.0.2";
const WAIT_MS = 15000;
// An action the page says the program is at work on may take this long on a busy machine.
const WORK_MS = 120000;
// A start is a wait for a ready line, not a measure: a busy machine may take a minute.
const START_MS = 120000;

const running = new Set();
process.on("exit", () => {
  for (const child of running)
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
});

// Starts a child (with args, if given) and resolves with the first match of pattern in its
// standard output.
function startChild(file, env, pattern, what, args = []) {
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let out = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + " printed nothing usable within " + START_MS + " ms: " + out)), START_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on("data", (chunk) => (out += chunk));
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(what + " ended at start (" + (code ?? signal) + "): " + out));
    });
  });
  return { child, exited, ready };
}

// Ends a child with SIGTERM, with SIGKILL when it does not end within 10 s, and returns once it
// has ended: a program started again at once must not meet the old one still holding its lock
// and port.
async function stopChild(started) {
  if (!started) return;
  const { child, exited } = started;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill("SIGTERM");
    let timer;
    const ended = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r(null), 10000)))]);
    clearTimeout(timer);
    if (!ended) {
      child.kill("SIGKILL");
      await exited;
    }
  }
  child.stdout.destroy();
  child.stderr.destroy();
  running.delete(child);
}

// Every outside service the program dials, at a closed port of this machine (port 1 on loopback,
// where only a privileged program could listen), unless a test names its own: a test that runs
// past the update check's first ten seconds dials no host outside this machine.
const CLOSED_SERVICES = {
  QBL_UPDATE_URL: "http://127.0.0.1:1/update.json", // the release manifest
  QBL_OFFICIAL_BASE: "https://127.0.0.1:1/quorbel", // the maker's service and its relay
  QBL_DEEPSEEK_BASE: "https://127.0.0.1:1/v1", // the chat service and its key test
  QBL_MODEL_SOURCES: JSON.stringify([{ label: "closed", pattern: "https://127.0.0.1:1/{name}" }]),
};

// The built program (or another build of it) with its own home folder and the outside services
// closed, env over both; resolves its address from the ready line.
// The address comes once the documents of its folder are open as well: the office programs open
// them behind the ready line, and the log says when.
function startProgram(env, program = PROGRAM) {
  const log = env.QBL_HOME ? path.join(env.QBL_HOME, "logs", "quorbel.log") : "";
  const opened = () => (log && fs.existsSync(log) ? fs.readFileSync(log, "utf8").split(DOCUMENTS_OPEN).length - 1 : 0);
  const before = opened();
  const started = startChild(program, { ...CLOSED_SERVICES, ...env }, /^Quorbel: (http:\/\/127\.0\.0\.1:\d+\/)$/m, "the program");
  const ready = started.ready.then(async (url) => {
    const until = Date.now() + START_MS;
    while (log && opened() <= before && Date.now() < until && started.child.exitCode === null) await new Promise((r) => setTimeout(r, 20));
    return url;
  });
  return { ...started, ready };
}
const DOCUMENTS_OPEN = "启动时文件夹里的文档都打开了";

// Fails at once, naming what is missing, when the program, a stub it needs or Chromium is not
// there.
function assertBuilt(...stubs) {
  assert.ok(fs.existsSync(PROGRAM), "program not built: " + PROGRAM);
  for (const stub of stubs) assert.ok(fs.existsSync(stub), "stub not built: " + stub);
  assert.ok(fs.existsSync(CHROMIUM), "Chromium not found at " + CHROMIUM + " (scripts/setup installs Debian's chromium)");
}

// A fresh home folder for the program (prefix names it); settings, when given, are its
// config.json.
function makeHome(prefix, settings) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (settings) fs.writeFileSync(path.join(home, "config.json"), JSON.stringify(settings));
  return home;
}

// A free port below the system's range of ports for outgoing connections and port 0 binds, for a
// program that must get its port back after a restart: while it is away, no other socket on the
// machine is handed that port by the system (a busy machine's tests bind thousands).
async function quietPort() {
  const range = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
  const low = Math.max(2048, (range[0] || 32768) - 12000);
  const high = Math.max(low + 1, range[0] || 32768);
  for (let tries = 0; tries < 200; tries++) {
    const port = low + Math.floor(Math.random() * (high - low));
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "0.0.0.0", () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port below " + high);
}

// The settings of a PC paired with a tablet by token, online recognition agreed, mirror on.
const pairedSettings = (token) => ({ pair_token: token, online_consent: true, mirror_enabled: true });

// The recognition stub on loopback; resolves { stub, url } with its base address.
async function startMaker() {
  const stub = startChild(MAKER_SERVICE, {}, /PORT (\d+)/, "the recognition stub");
  return { stub, url: "http://127.0.0.1:" + (await stub.ready) };
}

// The way in of a tablet on the Wi-Fi: a door on loopback whose connections reach the program
// from TABLET_ADDRESS. Resolves { url, close() }. A door on another loopback address than
// 127.0.0.1 (host) makes an address the page cannot tell from a LAN one.
async function tabletDoor(programUrl, host = "127.0.0.1") {
  const port = Number(new URL(programUrl).port);
  const server = net.createServer((inbound) => {
    const out = net.connect({ host: "127.0.0.1", port, localAddress: TABLET_ADDRESS });
    inbound.pipe(out).pipe(inbound);
    const close = () => {
      inbound.destroy();
      out.destroy();
    };
    inbound.on("error", close);
    out.on("error", close);
    inbound.on("close", close);
    out.on("close", close);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { url: "http://" + host + ":" + server.address().port + "/", close: () => server.close() };
}

// Ends what a test started, the browser first, and removes its home folder.
async function tearDown({ browser, children = [], doors = [], home }) {
  try {
    if (browser) await browser.close();
  } finally {
    for (const door of doors) if (door) door.close();
    for (const child of children) await stopChild(child);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  }
}

// Polls fn until it returns a truthy value; fails with what it last saw.
async function waitFor(what, fn, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + " (last: " + String(last && last.message ? last.message : last) + ")");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Pastes text into the desktop page's formula box, then types ten keys ("+" and nine "z") in one
// task of the page, so a busy machine's late timers put no pause between them. Resolves the
// keys' own times in the page in ms, shortest first, and how often the preview rendered while
// they came.
function typeIntoFormula(page, text) {
  return page.evaluate(async (pasted) => {
    let renders = 0;
    const render = window.katex.render;
    window.katex.render = (...args) => {
      renders++;
      return render.apply(window.katex, args);
    };
    const box = document.getElementById("latex");
    box.focus();
    box.select();
    document.execCommand("insertText", false, pasted);
    const times = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      document.execCommand("insertText", false, i === 0 ? "+" : "z");
      times.push(performance.now() - t0);
    }
    const whileTyping = renders;
    window.katex.render = render;
    return { times: times.sort((a, b) => a - b), renders: whileTyping };
  }, text);
}

// Drops the connection of the page's first request to route once the program has acted on it,
// as a reply lost on the way. Resolves { replayed, done }: replayed resolves with the program's
// stored reply to the resent request; done() stops dropping and resolves the request ids the
// page sent to route meanwhile.
async function loseFirstReply(page, route) {
  const glob = "**" + route;
  const ids = [];
  await page.route(glob, async (r) => {
    ids.push(r.request().headers()["x-qbl-request-id"]);
    if (ids.length === 1) {
      await r.fetch(); // the program acts; the page never hears back
      await r.abort("connectionreset");
    } else await r.continue();
  });
  const replayed = page.waitForResponse((r) => r.url().endsWith(route) && r.headers()["x-qbl-replayed"] === "1", { timeout: WAIT_MS });
  return {
    replayed,
    async done() {
      await page.unroute(glob);
      return ids;
    },
  };
}

// Waits until the page's status line at selector shows kind (its data-kind) and a text equal to
// pattern or matching it; resolves with the text. While the page says the program is still at
// work on it ("正在…"), the wait goes on up to WORK_MS: a busy machine's office program takes
// longer, and the page tells so. A failure names what the line showed last.
async function statusShows(page, selector, kind, pattern) {
  const start = Date.now();
  let limit = WAIT_MS;
  let last = "nothing";
  for (;;) {
    try {
      const el = page.locator(selector);
      const [k, t] = [await el.getAttribute("data-kind"), await el.innerText()];
      if (k === kind && (pattern instanceof RegExp ? pattern.test(t) : t === pattern)) return t;
      if (/^正在/.test(t)) limit = WORK_MS;
      last = k + " " + JSON.stringify(t);
    } catch (e) {
      last = e.message;
    }
    if (Date.now() - start > limit) throw new Error("timed out waiting for " + selector + " " + kind + " " + pattern + " (last: " + last + ")");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The controls a shown message box covers, by their text or label: every button, text field,
// pad or link that a finger could reach now (the element at its middle is itself, not
// something in front of it) and whose box meets the message's box. Empty when it covers none;
// a message that is not shown, or lies off the screen, is a failure of its own.
async function controlsUnder(page, selector) {
  return page.evaluate((sel) => {
    const msg = document.querySelector(sel);
    if (!msg || msg.hidden) return ["(no message shown)"];
    const m = msg.getBoundingClientRect();
    if (m.top < 0 || m.left < 0 || m.bottom > innerHeight || m.right > innerWidth) return ["(the message lies off the screen)"];
    const out = [];
    for (const c of document.querySelectorAll("button, input, textarea, select, canvas, a[href], [role=button]")) {
      const r = c.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!at || !(at === c || c.contains(at))) continue;
      if (r.left < m.right && m.left < r.right && r.top < m.bottom && m.top < r.bottom)
        out.push((c.textContent || c.getAttribute("aria-label") || c.getAttribute("placeholder") || c.tagName).trim());
    }
    return out;
  }, selector);
}

// What keeps the elements at selectors from a user's eye and finger while the message at
// message shows, read in one look at the page, so the message cannot fade in between: an
// element missing or hidden, off the screen, meeting the message's box, or covered at its
// middle by something else. Empty when every one is there to see and tap.
async function hiddenByMessage(page, message, selectors) {
  return page.evaluate(([msgSel, sels]) => {
    const msg = document.querySelector(msgSel);
    if (!msg || msg.hidden) return ["(no message shown)"];
    const m = msg.getBoundingClientRect();
    const out = [];
    for (const sel of sels) {
      const el = document.querySelector(sel);
      const r = el && el.getBoundingClientRect();
      const at = r && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!r || !r.width || !r.height || getComputedStyle(el).visibility !== "visible") out.push(sel + " is not shown");
      else if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) out.push(sel + " lies off the screen");
      else if (r.left < m.right && m.left < r.right && r.top < m.bottom && m.top < r.bottom) out.push(sel + " meets the message");
      else if (!at || !(at === el || el.contains(at))) out.push(sel + " is covered by " + (at ? at.tagName + "." + at.className : "nothing"));
    }
    return out;
  }, [message, selectors]);
}

// Waits until the message box at selector has faded and gone by itself.
function fadesAway(page, selector) {
  return waitFor(selector + " gone by itself", async () => page.locator(selector).isHidden());
}

// One finger stroke through the page's touch screen, points in page pixels: 30 ms between
// samples, and the finger rests before it lifts, so the stroke ends without a fling.
async function fingerStroke(page, points, id = 1) {
  const cdp = await page.context().newCDPSession(page);
  let t = Date.now() / 1000;
  const at = ([x, y]) => [{ x, y, id }];
  const touch = (type, touchPoints) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints, timestamp: (t += 0.03) });
  await touch("touchStart", at(points[0]));
  for (const p of points.slice(1)) await touch("touchMove", at(p));
  t += 0.3;
  await touch("touchMove", at(points[points.length - 1]));
  await touch("touchEnd", []);
  await cdp.detach();
}

// The same stroke with its points as fractions of the element at selector.
async function fingerStrokeOn(page, selector, fractions, id = 1) {
  const box = await page.locator(selector).boundingBox();
  await fingerStroke(page, fractions.map(([fx, fy]) => [box.x + fx * box.width, box.y + fy * box.height]), id);
}

// A finger tap in the middle of the element at selector, scrolled into view first.
async function fingerTap(page, selector, id = 2) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const box = await page.locator(selector).boundingBox();
  const point = [{ x: box.x + box.width / 2, y: box.y + box.height / 2, id }];
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
}

// No sideways scrolling and every control of the selector at least 44 px each way; then the
// page's screenshot into the build folder (as name), for a person to look at.
async function fitsTheScreen(page, controls, name) {
  await page.evaluate(() => document.fonts.ready);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 0, "scrolls sideways by " + wide + " px");
  const small = await page.locator(controls).evaluateAll((bs) =>
    bs.map((b) => [b.textContent, b.getBoundingClientRect()]).filter(([, r]) => r.width < 44 || r.height < 44).map(([t]) => t)
  );
  assert.deepEqual(small, []);
  const file = path.join(BUILD_DIR, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log("screenshot: " + file);
}

// The member names of a ZIP archive, in the order of its central directory.
function zipNames(buf) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (eocd < 0) return [];
  const names = [];
  let off = buf.readUInt32LE(eocd + 16);
  for (let i = buf.readUInt16LE(eocd + 10); i > 0; i--) {
    const nameLen = buf.readUInt16LE(off + 28);
    names.push(buf.toString("utf8", off + 46, off + 46 + nameLen));
    off += 46 + nameLen + buf.readUInt16LE(off + 30) + buf.readUInt16LE(off + 32);
  }
  return names;
}

// One member of a ZIP archive (stored or deflated), or null.
function zipMember(buf, name) {
  const eocd = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  if (eocd < 0) return null;
  const count = buf.readUInt16LE(eocd + 10);
  let off = buf.readUInt32LE(eocd + 16);
  for (let i = 0; i < count; i++) {
    const method = buf.readUInt16LE(off + 10);
    const size = buf.readUInt32LE(off + 20);
    const nameLen = buf.readUInt16LE(off + 28);
    const extraLen = buf.readUInt16LE(off + 30);
    const commentLen = buf.readUInt16LE(off + 32);
    const local = buf.readUInt32LE(off + 42);
    if (buf.toString("utf8", off + 46, off + 46 + nameLen) === name) {
      const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
      const data = buf.subarray(start, start + size);
      return method === 0 ? data : zlib.inflateRawSync(data);
    }
    off += 46 + nameLen + extraLen + commentLen;
  }
  return null;
}

function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--no-proxy-server", "--disable-gpu"],
  });
}

module.exports = {
  SOURCE_DIR,
  BUILD_DIR,
  PROGRAM,
  CHROMIUM,
  MAKER_SERVICE,
  TABLET_ADDRESS,
  WAIT_MS,
  startChild,
  stopChild,
  startProgram,
  launchBrowser,
  assertBuilt,
  makeHome,
  pairedSettings,
  quietPort,
  startMaker,
  tabletDoor,
  tearDown,
  loseFirstReply,
  waitFor,
  statusShows,
  typeIntoFormula,
  fingerStroke,
  fingerStrokeOn,
  fingerTap,
  fitsTheScreen,
  controlsUnder,
  hiddenByMessage,
  fadesAway,
  zipNames,
  zipMember,
};
