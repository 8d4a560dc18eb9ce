// Keys typed into the desktop page's formula box of the built program in headless Chromium, with
// 2,000, 10,000 and 19,999 characters already in it: each key's own time in the page (the
// longest and the middle of ten), and that no key rendered the preview.
// Run by bench_desktoptyping; QBL_BUILD_DIR names the build folder, QBL_PROGRAM another build.
"use strict";

const harness = require("../web/tests/harness");
const { launchBrowser, makeHome, tearDown, typeIntoFormula } = harness;

const PROGRAM = process.env.QBL_PROGRAM || harness.PROGRAM;

(async () => {
  const home = makeHome("qbl-bench-typing-");
  const program = harness.startProgram({ QBL_HOME: home }, PROGRAM);
  let browser;
  try {
    const url = await program.ready;
    browser = await launchBrowser();
    const page = await browser.newPage({ viewport: { width: 1190, height: 669 }, locale: "zh-CN" });
    await page.goto(url, { waitUntil: "load" });
    console.log("desktop page typing, " + PROGRAM);
    for (const size of [2000, 10000, 19999]) {
      const typed = await typeIntoFormula(page, "x_{n}+".repeat(Math.ceil(size / 6)).slice(0, size));
      console.log(
        "  " + String(size).padStart(6) + " characters: longest key " + typed.times[9].toFixed(1) + " ms, middle " + typed.times[5].toFixed(1) + " ms, " + typed.renders + " renders while typing",
      );
    }
  } finally {
    await tearDown({ browser, children: [program], home });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
