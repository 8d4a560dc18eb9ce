// What the page tests share: the paths of the build, the built program started as a user would
// start it, and headless Chromium.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");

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
const WAIT_MS = 15000;

const running = new Set();
process.on("exit", () => {
  for (const child of running)
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
});

// Starts a child and resolves with the first match of pattern in its standard output.
function startChild(file, env, pattern, what) {
  const child = spawn(file, [], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let out = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + " printed nothing usable within " + WAIT_MS + " ms: " + out)), WAIT_MS);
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

// Ends a child with SIGTERM, with SIGKILL when it does not end within 10 s.
async function stopChild(started) {
  if (!started) return;
  const { child, exited } = started;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill("SIGTERM");
    let timer;
    const ended = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r(null), 10000)))]);
    clearTimeout(timer);
    if (!ended) child.kill("SIGKILL");
  }
  child.stdout.destroy();
  child.stderr.destroy();
  running.delete(child);
}

// The built program with its own home folder; resolves its address from the ready line.
function startProgram(env) {
  return startChild(PROGRAM, env, /^Quorbel: (http:\/\/127\.0\.0\.1:\d+\/)$/m, "the program");
}

function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--no-proxy-server", "--disable-gpu"],
  });
}

module.exports = { SOURCE_DIR, BUILD_DIR, PROGRAM, CHROMIUM, WAIT_MS, startChild, stopChild, startProgram, launchBrowser };
