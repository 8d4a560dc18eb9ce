// The tablet's handwriting page: a pad for finger and pen, recognition of the drawing, the LaTeX
// with its preview, and the actions the program announces. The token of the pairing code comes
// in the address (or was kept from an earlier visit) and goes with every call.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const STATUS_KINDS = new Set(["ok", "err", "warn", "info"]);
  const INFO_MS = 5000;
  const INFO_RETRY_MS = 2000;
  const SIGHT_MARGIN_PX = 8;

  // What each action says when it is done.
  const DONE = {
    ppt: "已插入到演示",
    word: "已插入到文字",
    latex: "已复制 LaTeX 到电脑的剪贴板",
    markdown: "已复制 Markdown 到电脑的剪贴板",
    recognize: "识别完成",
  };

  // ---- requests ----

  const { newRequestId } = window.QblCall;
  const { send, checkPairing } = window.QblLink;

  // ---- status line and connection state ----

  function showStatus(kind, text, el = $("status")) {
    el.dataset.kind = STATUS_KINDS.has(kind) ? kind : "info";
    el.textContent = text == null ? "" : String(text);
    el.hidden = false;
  }

  // Scrolls the page so that the span from the top of one element to the bottom of another is
  // on the screen: a phone shows the message and what it is about where the user now looks.
  // A span taller than the screen shows its top.
  function bringIntoSight(topEl, bottomEl = topEl) {
    const top = topEl.getBoundingClientRect().top;
    const bottom = bottomEl.getBoundingClientRect().bottom;
    const room = window.innerHeight;
    let dy = 0;
    if (top < 0 || bottom - top > room - 2 * SIGHT_MARGIN_PX) dy = top - SIGHT_MARGIN_PX;
    else if (bottom > room) dy = bottom - room + SIGHT_MARGIN_PX;
    if (dy) window.scrollBy(0, dy);
  }

  // Beyond the words every tablet page has: the writer, and a presentation without a window.
  const { TEXT } = window.QblLink;
  const OWN_FAILURES = {
    no_window: TEXT.noPresentation,
    no_word: TEXT.noWriter,
    no_writer: TEXT.noWriter,
  };
  const errorText = (e) => window.QblLink.errorText(e, OWN_FAILURES);
  // A message of the handwriting's actions, shown with the formula it is about: below the pad
  // on a phone, where the finger that tapped 识别 cannot see it.
  function showPadStatus(kind, text) {
    showStatus(kind, text);
    bringIntoSight($("preview"), $("status"));
  }

  // Only the actions the program announces are offered.
  function applyCapabilities(caps) {
    const actions = caps && Array.isArray(caps.actions) ? caps.actions : null;
    if (!actions) return;
    for (const b of document.querySelectorAll("#actions [data-action]")) b.hidden = !actions.includes(b.dataset.action);
  }

  // The status line of the view the user is in: the handwriting's or the photo flow's.
  let mode = "pad";
  const viewStatus = () => $(mode === "photo" ? "photo-status" : "status");

  // A refused pairing is told at once, not only at the first tap, in the view the user is in
  // (and again in the other one when the user goes there), and brought into sight on a phone:
  // nothing on the page can work until the tablet scans the code again. An address without a
  // token keeps the pairing note, which says more.
  let unpairedTold = false;
  let unpaired = null; // { kind, text } told while the pairing is refused
  function tellUnpaired(kind, text) {
    unpaired = { kind, text };
    showStatus(kind, text, viewStatus());
    bringIntoSight(viewStatus());
  }
  async function checkConnection() {
    let next = INFO_MS;
    try {
      const info = await send("GET", "/api/info");
      applyCapabilities(info.capabilities);
      unpairedTold = false;
      unpaired = null;
    } catch (e) {
      if (e.code !== "unauthorized") next = INFO_RETRY_MS;
      else if (!unpairedTold && window.QblLink.token) {
        unpairedTold = true;
        tellUnpaired("err", errorText(e));
      }
    }
    setTimeout(checkConnection, next);
  }

  // ---- the pad ----

  const pad = window.QblPad.create($("pad"), () => updatePadButtons());

  function updatePadButtons() {
    const empty = pad.isEmpty();
    $("btn-undo").disabled = pad.count === 0;
    $("btn-clear").disabled = empty;
    $("btn-recognize").disabled = empty || busy;
    $("pad-hint").hidden = !empty;
  }

  $("btn-undo").addEventListener("click", () => pad.undo());
  $("btn-clear").addEventListener("click", () => pad.clear());
  window.QblPad.widthButtons(document.querySelector("#pad-view .widths"), (w) => pad.setWidth(w));

  // ---- the LaTeX field and its preview ----

  const latexBox = $("latex");
  function renderPreview() {
    window.QblPad.preview($("preview"), latexBox.value.trim(), "识别后这里显示公式预览");
  }
  latexBox.addEventListener("input", renderPreview);
  function setLatex(tex) {
    latexBox.value = tex == null ? "" : String(tex);
    renderPreview();
  }

  // ---- actions ----

  let busy = false;
  function setBusy(on) {
    busy = on;
    for (const b of document.querySelectorAll("#actions button")) b.disabled = on;
    updatePadButtons();
  }

  // A new drawing goes to the program as a picture with the action; otherwise the LaTeX of the
  // field (as recognised or as edited) does.
  async function runAction(action) {
    if (busy) return;
    const requestId = newRequestId();
    const fromDrawing = action === "recognize" || pad.changed;
    if (!fromDrawing && !latexBox.value.trim()) {
      showPadStatus("err", "还没有公式：先在上面写好并点「识别」，或在 LaTeX 框里输入");
      return;
    }
    setBusy(true);
    showPadStatus("info", fromDrawing ? "正在识别…" : "正在发送…");
    try {
      let reply;
      if (fromDrawing) {
        reply = await pad.sendDrawing(send, "/api/mobile_action", { action }, requestId, setLatex);
      } else {
        reply = await send("POST", "/api/text_action", { latex: latexBox.value.trim(), action }, requestId);
      }
      let text = DONE[action] || "完成";
      // with several documents open on the PC, the file name says which one
      if (reply.target && reply.target.document) text += "「" + reply.target.document + "」";
      if (reply.engine_note) text += "。" + reply.engine_note;
      if (reply.warning) text += "。" + reply.warning;
      showPadStatus(reply.engine_note || reply.warning ? "warn" : "ok", text);
    } catch (e) {
      showPadStatus("err", errorText(e));
    } finally {
      setBusy(false);
    }
  }

  $("btn-recognize").addEventListener("click", () => runAction("recognize"));
  for (const b of document.querySelectorAll("#actions [data-action]")) b.addEventListener("click", () => runAction(b.dataset.action));

  // ---- the two ways in: handwriting and photo ----

  function showMode(m) {
    mode = m;
    for (const b of document.querySelectorAll(".modes [data-mode]")) {
      b.classList.toggle("on", b.dataset.mode === m);
      b.setAttribute("aria-pressed", String(b.dataset.mode === m));
    }
    $("pad-view").hidden = m !== "pad";
    $("photo-view").hidden = m !== "photo";
    if (m === "pad") pad.fit();
    if (unpaired) showStatus(unpaired.kind, unpaired.text, viewStatus());
  }
  for (const b of document.querySelectorAll(".modes [data-mode]")) b.addEventListener("click", () => showMode(b.dataset.mode));

  // what the photo flow shares of this page
  window.QblTablet = { send, showStatus, errorText, bringIntoSight };

  // ---- start ----

  pad.fit();
  renderPreview();
  checkPairing(tellUnpaired);
  checkConnection();
})();
