// The mirror page's shell: the token of the pairing code kept for every call, the connection
// state, the status line, and the view of the office program the teacher has in front on the
// PC — the slide of the presentation or the writer's document. Each view script registers
// window.QblMirrorViews.<slide|doc> = { start(section, ctx), stop() }; the shell starts the one
// in front and stops the other.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const INFO_MS = 3000;
  const INFO_RETRY_MS = 2000;
  // How long a message stays before it fades: a note or success briefly, a warning or an
  // error long enough to read its hint.
  const STATUS_MS = { ok: 5000, info: 5000, warn: 8000, err: 10000 };
  const FADE_MS = 400;
  const STATUS_KINDS = new Set(["ok", "err", "warn", "info"]);

  // The program in front on the PC ("ppt", "word", "other") and the view that shows it.
  const VIEW_OF = { ppt: "slide", word: "doc" };
  const SECTION = { slide: "slide-view", doc: "doc-view" };
  const KIND_TEXT = { slide: "演示", doc: "文字" };
  // Before the PC has seen either program in front, the document is shown.
  const FIRST_VIEW = "doc";

  const { token, send, setConn, checkPairing } = window.QblLink;

  // Every message fades after a while of its kind; the next one replaces it at once.
  let statusTimer = 0;
  function showStatus(kind, text) {
    const el = $("status");
    clearTimeout(statusTimer);
    el.classList.remove("fading");
    if (!kind) {
      el.hidden = true;
      el.textContent = "";
      return;
    }
    const k = STATUS_KINDS.has(kind) ? kind : "info";
    el.dataset.kind = k;
    const line = document.createElement("span");
    line.textContent = text == null ? "" : String(text);
    el.replaceChildren(line);
    el.hidden = false;
    statusTimer = setTimeout(() => {
      el.classList.add("fading");
      statusTimer = setTimeout(() => showStatus(null), FADE_MS);
    }, STATUS_MS[k]);
  }

  // A failed recognition stays in the program's words ("识别失败：…").
  const errorText = (e) => window.QblLink.errorText(e);

  const ctx = {
    token,
    send,
    setConn,
    showStatus,
    errorText,
    showError: (e) => showStatus("err", errorText(e)),
  };

  const views = (window.QblMirrorViews = window.QblMirrorViews || {});
  let current = null;

  function show(name) {
    if (name === current) return;
    if (current && views[current]) {
      try {
        views[current].stop();
      } catch (e) {
        console.error(e);
      }
    }
    for (const [n, id] of Object.entries(SECTION)) $(id).hidden = n !== name;
    current = name;
    document.body.dataset.view = name;
    const label = $("mirror-kind");
    label.textContent = KIND_TEXT[name];
    label.hidden = false;
    showStatus(null);
    const section = $(SECTION[name]);
    if (views[name]) views[name].start(section, ctx);
    else section.replaceChildren(Object.assign(document.createElement("p"), { className: "mirror-empty", textContent: "这个页面还不能显示" + KIND_TEXT[name] + "同屏" }));
  }

  async function followFront() {
    let next = INFO_MS;
    try {
      const info = await send("GET", "/api/info");
      const view = VIEW_OF[info.frontmost];
      show(view || current || FIRST_VIEW);
    } catch (e) {
      next = INFO_RETRY_MS;
      if (e.code === "unauthorized") ctx.showError(e);
    }
    setTimeout(followFront, next);
  }

  checkPairing(showStatus);
  followFront();
})();
