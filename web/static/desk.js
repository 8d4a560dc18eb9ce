// The desktop page: one formula box with its preview, the formula actions, the history, the
// consent dialog, the settings with the local model download, and the update banner. The
// program calls autoRecognize(), setLatexFromTablet(s) and showStatus(kind, text) in it, and
// the page polls /api/ui_state.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);

  // Writes the server answers from its stored reply when the same request id comes again; only
  // these are resent after a lost connection.
  const IDEMPOTENT = new Set(["/clipboard", "/insert", "/insert_word", "/copy_markdown", "/copy_latex"]);
  const POLL_MS = 1000;
  const POLL_MAX_MS = 4000;
  const HISTORY_LIMIT = 30;
  // The program refuses a longer formula; the preview says so instead of trying.
  const MAX_LATEX_CHARS = 20000;
  // The preview waits for typing to pause: a long formula costs a second to lay out.
  const PREVIEW_PAUSE_MS = 300;
  const MODEL_POLL_MS = 1000;
  const RELAY_POLL_MS = 1000;
  // Where this build finds the local model server program: reinstalling does not bring it.
  const NO_RUNTIME_SEE = "这一版由环境变量 QBL_LLAMA_SERVER 指明它，见 README";

  const TARGETS = {
    word: { path: "/insert_word", button: "插入到 WPS 文字" },
    ppt: { path: "/insert", button: "插入到 WPS 演示" },
  };
  const ENGINE_NAMES = { official: "在线识别", deepseek: "DeepSeek", local: "本地识别" };
  // Every action the program records in the history, in the user's words.
  const ACTION_NAMES = {
    insert_word: "插入文字",
    insert_ppt: "插入演示",
    copy_ppt_clipboard: "复制为公式",
    copy_markdown: "复制 Markdown",
    copy_latex: "复制 LaTeX",
    mobile_recognize: "平板识别",
    mobile_insert_ppt: "平板插入演示",
    mobile_insert_word: "平板插入文字",
    mobile_copy_latex: "平板复制 LaTeX",
    mobile_copy_markdown: "平板复制 Markdown",
    tablet_insert_ppt: "平板手写插入演示",
    mirror_recognize: "文档同屏识别",
    mirror_insert_word: "文档同屏插入",
    mirror_replace: "文档同屏替换公式",
    ppt_recognize: "演示同屏识别",
    ppt_insert_at: "演示同屏插入",
    shotplace_ppt: "照片插入演示",
    shotplace_word: "照片插入文字",
  };
  const STATUS_KINDS = new Set(["ok", "err", "warn", "info"]);

  // ---- values of the page template ----

  // Template values arrive HTML-escaped in data attributes; one left unfilled reads as empty.
  // values: the data attributes to read (the page's own, or those of a page fetched again).
  function pageValue(name, values = $("page-values").dataset) {
    const v = (values[name] || "").trim();
    return /^\{\{.*\}\}$/.test(v) ? "" : v;
  }
  // The values as the program fills them now: the addresses carry the pairing token, which a
  // renewal replaces while the page stays open. The page's own when the program is away.
  async function currentPageValues() {
    try {
      const res = await fetch("/", { cache: "no-store" });
      if (!res.ok) throw new Error("HTTP " + res.status);
      const doc = new DOMParser().parseFromString(await res.text(), "text/html");
      const el = doc.getElementById("page-values");
      if (el) return el.dataset;
    } catch (e) {
      console.warn("page values: " + e.message);
    }
    return $("page-values").dataset;
  }
  function httpUrl(v) {
    return /^https?:\/\//i.test(v) ? v : "";
  }

  // ---- requests ----

  const { ApiError } = window.QblCall;
  // A write the server guards with its request id is resent once when the connection broke.
  const send = window.QblCall.client({
    offlineText: "连不上 Quorbel 电脑端，确认程序还在运行",
    resend: (path) => IDEMPOTENT.has(path),
  });
  const post = (path, body) => send("POST", path, body);

  // ---- status line ----

  // A line equal to the one shown before it (a note of work in progress between them aside) is
  // counted, so a second insertion of the same formula shows that it happened too.
  const lastLines = new WeakMap();
  function setStatusOf(el, kind, text, progress = false) {
    const k = STATUS_KINDS.has(kind) ? kind : "info";
    const t = text == null ? "" : String(text);
    let shown = t;
    if (!progress) {
      const prev = el.hidden ? null : lastLines.get(el);
      const n = prev && prev.kind === k && prev.text === t ? prev.n + 1 : 1;
      lastLines.set(el, { kind: k, text: t, n });
      if (n > 1) shown = t + "（第 " + n + " 次）";
    }
    el.dataset.kind = k;
    el.textContent = shown;
    el.hidden = false;
  }
  // The formula a shown failure was about, while the status line shows it (else null).
  let failedFormula = null;
  function showStatus(kind, text) {
    failedFormula = null;
    setStatusOf($("status"), kind, text);
  }
  // A note that work is under way: the line it replaces still counts as the one before.
  function showProgress(text) {
    failedFormula = null;
    setStatusOf($("status"), "info", text, true);
  }
  function showError(e, el) {
    const text = e instanceof ApiError ? e.message : "页面出错了：" + (e && e.message ? e.message : e);
    setStatusOf(el || $("status"), "err", text);
  }
  // A success, or a warning when the reply carries one (the history entry was not saved).
  function showDone(reply, text) {
    if (reply && reply.warning) showStatus("warn", text + "。" + reply.warning);
    else showStatus("ok", text);
  }

  // ---- dialogs ----

  // Open dialogs in the order they were opened: the last is on top, Esc cancels it, and
  // everything under it is inert, so the keyboard and the pointer reach only the top one.
  const dialogs = [];
  const FOCUSABLE = "button:not([disabled]), input:not([disabled]), textarea, a[href]";

  function layerDialogs() {
    const top = dialogs.length ? dialogs[dialogs.length - 1].id : "";
    for (const el of document.querySelectorAll("body > header, body > .banner, body > main")) el.inert = !!top;
    dialogs.forEach((d, i) => {
      const el = $(d.id);
      el.style.zIndex = String(10 + i);
      el.inert = d.id !== top;
    });
  }
  // cancel runs on Esc; focus names the control to start on (else the first one).
  function openModal(id, cancel, focus) {
    if (dialogs.some((d) => d.id === id)) return;
    dialogs.push({ id, cancel: cancel || (() => closeModal(id)), back: document.activeElement });
    $(id).hidden = false;
    layerDialogs();
    const first = (focus && $(focus)) || $(id).querySelector(FOCUSABLE);
    if (first) first.focus();
  }
  function closeModal(id) {
    const at = dialogs.findIndex((d) => d.id === id);
    if (at < 0) return;
    const [d] = dialogs.splice(at, 1);
    $(id).hidden = true;
    layerDialogs();
    if (at === dialogs.length && d.back && d.back.isConnected && !d.back.closest("[inert]")) d.back.focus();
  }
  function topDialog() {
    return dialogs.length ? dialogs[dialogs.length - 1] : null;
  }

  // Confirmation inside the page; resolves true for 确定. A blocking browser dialog would hold
  // the program's page scripts.
  function confirmInPage(text) {
    return new Promise((resolve) => {
      $("confirm-text").textContent = text;
      const done = (answer) => {
        $("confirm-yes").onclick = $("confirm-no").onclick = null;
        closeModal("confirm-dialog");
        resolve(answer);
      };
      $("confirm-yes").onclick = () => done(true);
      $("confirm-no").onclick = () => done(false);
      openModal("confirm-dialog", () => done(false), "confirm-no");
    });
  }

  // ---- formula box and preview ----

  const latexBox = $("latex");
  let previewTimer = 0;

  // Where the preview's parser stopped, counted in characters of the box as the program
  // counts them in its own error.
  function errorPlace(text, offset) {
    if (typeof offset !== "number" || offset < 0) return "";
    const at = Array.from(text.slice(0, offset)).length;
    return at >= Array.from(text).length ? "（公式末尾）" : "（第 " + (at + 1) + " 个字符）";
  }

  function renderPreview() {
    clearTimeout(previewTimer);
    previewTimer = 0;
    const box = $("preview");
    const raw = latexBox.value;
    const tex = raw.trim();
    box.title = "";
    const chars = Array.from(tex).length;
    if (chars > MAX_LATEX_CHARS) {
      box.classList.add("bad");
      box.textContent = "公式太长：最多 " + MAX_LATEX_CHARS + " 个字符（现在 " + chars + " 个），不能预览，也不能插入";
      return;
    }
    const e = window.QblPad.preview(box, tex, "输入公式后这里显示预览");
    if (!e) return;
    const lead = raw.length - raw.trimStart().length;
    const offset = typeof e.position === "number" ? e.position + lead : -1;
    box.textContent += errorPlace(raw.trimEnd(), offset);
    box.title = e.message || "";
  }
  function queuePreview() {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(renderPreview, PREVIEW_PAUSE_MS);
  }
  function setLatex(text) {
    latexBox.value = text == null ? "" : String(text);
    renderPreview();
  }
  function currentLatex() {
    const tex = latexBox.value.trim();
    if (!tex) throw Object.assign(new ApiError("公式内容为空（先识别，或在 LaTeX 框里输入内容）", null, 0), { emptyFormula: true });
    return tex;
  }
  // A failure about the formula goes once the box holds another one (or none).
  function dropStaleFailure() {
    if (failedFormula !== null && latexBox.value.trim() !== failedFormula) showStatus("info", "就绪");
  }

  // ---- one action at a time ----

  const ACTION_BUTTONS = ["btn-recognize", "btn-insert", "btn-insert-other", "btn-copy-eq", "btn-copy-latex", "btn-copy-md"];
  let chain = Promise.resolve();
  let running = 0;

  function setBusy(on) {
    running += on ? 1 : -1;
    for (const id of ACTION_BUTTONS) $(id).disabled = running > 0;
    document.body.dataset.busy = running > 0 ? "1" : "";
  }
  // Failures that are about the formula in the box: they no longer hold once it changed.
  const FORMULA_CODES = new Set(["bad_latex", "empty_latex"]);
  // Actions run in turn: a hotkey's recognition waits for a click's insertion to finish.
  function runAction(fn) {
    const next = chain.then(async () => {
      setBusy(true);
      try {
        await fn();
      } catch (e) {
        showError(e);
        if (e instanceof ApiError && (FORMULA_CODES.has(e.code) || e.emptyFormula)) failedFormula = latexBox.value.trim();
      } finally {
        setBusy(false);
      }
    });
    chain = next;
    return next;
  }

  // ---- UI state poll ----

  let uiState = null;
  // The target of the last insertion that worked; a failed one never moves the main button.
  let lastTarget = "word";
  let pollFailures = 0;

  function insertTarget() {
    const f = uiState && uiState.frontmost;
    return f === "ppt" || f === "word" ? f : lastTarget;
  }
  function otherTarget() {
    return insertTarget() === "ppt" ? "word" : "ppt";
  }

  function setDot(id, on, title) {
    const el = $(id);
    el.classList.toggle("on", !!on);
    if (title) el.title = title;
  }

  function refreshTargets() {
    $("btn-insert").textContent = TARGETS[insertTarget()].button;
    $("btn-insert-other").textContent = TARGETS[otherTarget()].button;
  }

  function applyState(s) {
    uiState = s;
    refreshTargets();
    if (s.version) $("version").textContent = "v" + s.version;

    const usb = s.usb || {};
    const relay = s.relay || {};
    setDot("link-wifi", s.wifi && s.wifi.connected, s.wifi && s.wifi.connected ? "WiFi 平板已连接" : "WiFi 平板未连接");
    setDot("link-usb", usb.connected, usb.connected ? "USB 平板已连接" + (usb.model ? "：" + usb.model : "") : usb.hint || "USB 平板未连接");
    setDot("link-relay", s.relay_enabled && relay.state === "online", relay.detail || "中继未开启");
    $("usb-state").textContent = usb.connected ? "已连接" + (usb.model ? "：" + usb.model : "") : usb.hint || "未连接";
    $("relay-state").textContent = s.relay_enabled ? relay.detail || relay.state || "" : "未开启";
    if (s.lan_ip) $("lan-ip").textContent = s.lan_ip;

    let engine = ENGINE_NAMES[s.engine] || s.engine || "";
    if (s.engine === "local" && !s.model_ready && s.local_reason) engine += "（" + s.local_reason + "）";
    $("engine-label").textContent = engine ? "识别：" + engine : "";
    $("btn-window-mode").textContent = s.window_mode === "small" ? "大窗口" : "小窗口";

    if (s.consent_wanted) {
      if (!consent.open && !consent.dismissed) openConsent(null);
    } else {
      consent.dismissed = false;
    }
    applyUpdate(s.update);
  }

  // While the program is away (a restart), the poll keeps trying on the same address, backing
  // off up to a few seconds, and says so; the page picks up again when the program is back.
  async function poll() {
    let delay = POLL_MS;
    try {
      applyState(await send("GET", "/api/ui_state"));
      if (pollFailures >= 3) showStatus("ok", "已重新连上电脑端");
      pollFailures = 0;
    } catch (e) {
      pollFailures += 1;
      if (pollFailures >= 3) showStatus("warn", e.status ? e.message : "连不上 Quorbel 电脑端，正在重新连接…");
      delay = Math.min(POLL_MS * 2 ** Math.max(0, pollFailures - 3), POLL_MAX_MS);
    } finally {
      setTimeout(poll, delay);
    }
  }

  // ---- online-recognition consent ----

  const consent = { open: false, dismissed: false, resolve: null };

  // The same rule the program applies before it uploads an image.
  function needsConsent(s) {
    if (!s || s.online_consent) return false;
    if ((s.engine || "official") === "official") return true;
    if (s.engine === "deepseek") return !!s.has_deepseek_key;
    return false;
  }

  // resolve gets the answer: "agree", "local", "unready" (local, but it cannot work yet) or
  // "later".
  function openConsent(resolve) {
    if (consent.resolve) consent.resolve("later");
    consent.resolve = resolve;
    consent.open = true;
    $("consent-error").hidden = true;
    openModal("consent-dialog", putOffConsent, "consent-agree");
  }
  function closeConsent(answer) {
    consent.open = false;
    closeModal("consent-dialog");
    const r = consent.resolve;
    consent.resolve = null;
    if (r) r(answer);
  }
  // What local recognition still lacks on this machine, in the user's words; "" when it works.
  async function localNeeds() {
    let st = null;
    try {
      st = (await send("GET", "/api/local_model/status")).local;
    } catch (e) {
      return uiState && uiState.local_reason ? uiState.local_reason : "";
    }
    if (!st || !st.reason) return "";
    if (st.supported === false) return st.reason;
    if (!st.runtime) return "本地识别程序没有装好（" + NO_RUNTIME_SEE + "）";
    if (!st.model) return "还要先下载本地模型：在「设置 → 本地识别」里点「下载本地模型」";
    return st.reason;
  }
  async function answerConsent(body, button) {
    button.disabled = true;
    try {
      const r = await post("/api/online_consent", body);
      if (uiState) {
        uiState.online_consent = !!r.online_consent;
        if (r.engine) uiState.engine = r.engine;
        uiState.consent_wanted = false;
      }
      const needs = body.agree ? "" : await localNeeds();
      if (body.agree) showStatus("ok", "已同意使用在线识别");
      else if (needs) showStatus("warn", "已改用本地识别，但它现在还不能用：" + needs);
      else showStatus("ok", "已改用本地识别");
      closeConsent(body.agree ? "agree" : needs ? "unready" : "local");
    } catch (e) {
      showError(e, $("consent-error"));
    } finally {
      button.disabled = false;
    }
  }
  // Closing for now always works, also when the program could not take the answer.
  async function putOffConsent() {
    consent.dismissed = true;
    closeConsent("later");
    try {
      await post("/api/online_consent", {});
    } catch (e) {
      showError(e);
    }
  }
  // "go" when no answer is needed, else the user's answer.
  async function consentSettled() {
    if (!uiState) {
      try {
        applyState(await send("GET", "/api/ui_state"));
      } catch (e) {
        return "go"; // the program keeps its own gate
      }
    }
    if (!needsConsent(uiState)) return "go";
    return new Promise((resolve) => openConsent(resolve));
  }

  // ---- formula actions ----

  // Nothing is sent for recognition before the consent question has its answer, and not at
  // all when the answer leaves no engine that can work.
  async function recognizeClipboard() {
    let answer = await consentSettled();
    for (let round = 0; ; round++) {
      if (answer === "later") {
        showStatus("info", "没有识别：还没有同意在线识别");
        return "";
      }
      if (answer === "unready") return "";
      showProgress("正在识别剪贴板里的图片…");
      try {
        const r = await post("/recognize_clipboard");
        return showRecognized(r);
      } catch (e) {
        // The page's view of the consent was stale: ask now, then try once more.
        if (round > 0 || !(e instanceof ApiError) || e.code !== "need_consent") throw e;
        if (uiState) uiState.online_consent = false;
        answer = await new Promise((resolve) => openConsent(resolve));
      }
    }
  }
  function showRecognized(r) {
    if (typeof r.image === "string" && r.image.startsWith("data:image/")) {
      $("thumb").src = r.image;
      $("thumb-box").hidden = false;
    }
    $("engine-note").textContent = r.engine_note || "";
    setLatex(r.latex || "");
    const engine = r.engine ? "（" + r.engine + "）" : "";
    if (r.engine_note) showStatus("warn", "识别完成" + engine + "。" + r.engine_note);
    else showStatus("ok", "识别完成" + engine);
    return (r.latex || "").trim();
  }

  async function copyAsEquation(tex) {
    showProgress("正在复制为公式…");
    const r = await post("/clipboard", { latex: tex });
    showDone(r, "已复制为公式，到 WPS / Office 里按 Ctrl+V 粘贴");
    refreshHistory();
  }

  async function insertInto(target) {
    const tex = currentLatex();
    const t = TARGETS[target];
    showProgress("正在插入…");
    const r = await post(t.path, { latex: tex });
    lastTarget = target;
    refreshTargets();
    const where = r.target && r.target.label ? r.target.label : t.button.replace("插入到 ", "");
    // with several documents open, the file name says which one
    const doc = r.target && r.target.document ? "「" + r.target.document + "」" : "";
    showDone(r, "已插入到" + where + doc);
    refreshHistory();
  }

  async function copyText(path, body, label) {
    const r = await post(path, body);
    showDone(r, "已复制 " + label + " 到剪贴板");
    refreshHistory();
    return r;
  }

  // ---- history ----

  function historyTime(t) {
    if (typeof t !== "number" || !isFinite(t)) return "";
    const d = new Date(t * 1000);
    return d.toLocaleString("zh-CN", { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });
  }

  // An action this page does not know (a newer program's) shows as a plain word, never as its code.
  function actionName(action) {
    if (!action) return "";
    return Object.hasOwn(ACTION_NAMES, action) ? ACTION_NAMES[action] : "其他操作";
  }

  function renderHistory(items) {
    const list = $("history-list");
    const rows = items.map((it) => {
      const li = document.createElement("li");
      li.dataset.id = String(it.id);
      const what = document.createElement("button");
      what.type = "button";
      what.className = "what";
      what.title = "放回公式框";
      const code = document.createElement("code");
      code.textContent = it.latex || "";
      const meta = document.createElement("span");
      meta.className = "meta";
      meta.textContent = [historyTime(it.t), actionName(it.action), it.engine || ""].filter(Boolean).join(" · ");
      what.append(code, meta);
      what.addEventListener("click", () => {
        setLatex(it.latex || "");
        showStatus("info", "已放回公式框");
      });
      const del = document.createElement("button");
      del.type = "button";
      del.className = "ghost danger";
      del.textContent = "删除";
      del.addEventListener("click", () => deleteHistory(it.id, del));
      li.append(what, del);
      return li;
    });
    list.replaceChildren(...rows);
    list.hidden = rows.length === 0;
    const empty = $("history-empty");
    empty.textContent = "还没有历史记录";
    empty.hidden = rows.length > 0;
  }

  let historySeq = 0;
  async function refreshHistory() {
    const seq = ++historySeq;
    try {
      const r = await send("GET", "/history?limit=" + HISTORY_LIMIT);
      if (seq === historySeq) renderHistory(Array.isArray(r.items) ? r.items : []);
    } catch (e) {
      if (seq !== historySeq) return;
      const empty = $("history-empty");
      empty.textContent = "历史记录读不出来：" + e.message;
      empty.hidden = false;
      $("history-list").hidden = true;
    }
  }

  async function deleteHistory(id, button) {
    button.disabled = true;
    try {
      await post("/history/delete", { id: String(id) });
      showStatus("ok", "已删除这条历史记录");
    } catch (e) {
      showError(e);
    } finally {
      button.disabled = false;
      refreshHistory();
    }
  }

  async function clearHistory() {
    if (!(await confirmInPage("清空全部历史记录？清空后不能恢复。"))) return;
    try {
      await post("/history/clear");
      showStatus("ok", "历史记录已清空");
    } catch (e) {
      showError(e);
    }
    refreshHistory();
  }

  // ---- update banner ----

  let updateShownFor = "";
  // A version put away in this page stays away, also when a poll that left before the
  // answer still says to show it.
  let updateClosedFor = "";
  // The version the banner shows: from the poll, or from a check made in the settings.
  let updateOnBanner = "";
  function updateVersion(u) {
    return u && u.info && u.info.latest ? String(u.info.latest) : "";
  }
  function applyUpdate(u) {
    const banner = $("update-banner");
    const version = updateVersion(u);
    if (!u || !u.show || !version || version === updateClosedFor) {
      banner.hidden = true;
      return;
    }
    updateOnBanner = version;
    $("update-text").textContent = "有新版本 " + version + (u.info.required ? "（这个版本必须更新）" : "") + (u.info.notes ? "：" + u.info.notes : "");
    $("btn-update-skip").hidden = !!u.info.required;
    banner.hidden = false;
    if (updateShownFor !== version) {
      updateShownFor = version;
      post("/api/update/ack", { version, action: "shown" }).catch(() => {});
    }
  }
  async function ackUpdate(action) {
    const version = updateOnBanner;
    updateClosedFor = version;
    $("update-banner").hidden = true;
    try {
      await post("/api/update/ack", { version, action });
    } catch (e) {
      showError(e);
    }
  }

  // ---- settings and connection dialogs ----

  // A settings button: its request, the line shown on success (a text, or {kind, text}), and
  // where the outcome is shown.
  async function settingsCall(el, path, body, done) {
    try {
      const r = await post(path, body);
      const line = typeof done === "function" ? done(r) : done;
      if (typeof line === "object") setStatusOf(el, line.kind, line.text);
      else setStatusOf(el, "ok", line);
      return r;
    } catch (e) {
      showError(e, el);
      return null;
    }
  }

  // The relay address as the settings view showed it: its public form, without the PC key,
  // so it is sent back only when the user changed it.
  let relayShown = "";

  async function openSettings() {
    const st = $("settings-status");
    st.hidden = true;
    $("deepseek-key").value = "";
    let view = null;
    // The dialog opens whole: the local model's line arriving later would move the controls
    // below it under the pointer.
    const model = readModel();
    try {
      view = await send("GET", "/config");
    } catch (e) {
      showError(e, st);
    }
    await model;
    const src = view || uiState || {};
    const engine = src.engine || "official";
    for (const r of document.querySelectorAll('input[name="engine"]')) r.checked = r.value === engine;
    $("mirror-enabled").checked = src.mirror_enabled !== false;
    $("deepseek-key").placeholder = src.has_deepseek_key ? "已设置 Key（留空则保持原来的）" : "DeepSeek API Key";
    relayShown = view && typeof view.relay_url === "string" ? view.relay_url : "";
    $("relay-url").value = relayShown;
    $("relay-url").disabled = !view;
    const info = [];
    if (src.version) info.push("版本 " + src.version);
    if (view && view.log_dir) info.push("日志：" + view.log_dir);
    $("settings-info").textContent = info.join("　");
    openModal("settings-dialog", null, "settings-close");
    clearTimeout(modelTimer);
    modelTimer = setTimeout(pollModel, MODEL_POLL_MS);
  }

  function chosenEngine() {
    const r = document.querySelector('input[name="engine"]:checked');
    return r ? r.value : "";
  }

  async function saveConfig() {
    const body = {};
    const engine = chosenEngine();
    if (engine) body.engine = engine;
    const key = $("deepseek-key").value.trim();
    if (key) body.deepseek_api_key = key;
    const relay = $("relay-url").value.trim();
    if (!$("relay-url").disabled && relay !== relayShown.trim()) body.relay_url = relay;
    const r = await settingsCall($("settings-status"), "/config", body, "设置已保存");
    if (r) {
      $("deepseek-key").value = "";
      if (key) $("deepseek-key").placeholder = "已设置 Key（留空则保持原来的）";
      if ("relay_url" in body) {
        // The address is kept with its PC key; the field shows what the view will show.
        relayShown = relay.replace(/#.*$/, "");
        $("relay-url").value = relayShown;
      }
    }
    return r;
  }

  // ---- local model ----

  const MB = 1024 * 1024;
  let modelTimer = 0;

  function showModel(r) {
    const local = r.local || {};
    const dl = r.download || {};
    const busy = dl.state === "downloading" || dl.state === "verifying";
    let line = local.reason || "本地识别可以使用" + (local.gpu ? "（显卡：" + local.gpu + "）" : "");
    if (dl.state === "error" && dl.error) line += "。上次下载没有成功：" + dl.error;
    if (dl.state === "cancelled") line += "。下载已取消";
    $("local-state").textContent = line;
    const bar = $("model-progress");
    $("model-download").hidden = !busy && dl.state !== "done";
    const total = Number(dl.total) || 0;
    const done = Math.min(Number(dl.done) || 0, total || Infinity);
    if (total > 0) {
      bar.max = total;
      bar.value = done;
    } else bar.removeAttribute("value");
    const parts = [];
    if (dl.state === "verifying") parts.push("正在校验");
    else if (dl.state === "done") parts.push("下载完成");
    if (total > 0) parts.push((done / MB).toFixed(1) + " / " + (total / MB).toFixed(1) + " MB（" + Math.floor((done * 100) / total) + "%）");
    if (busy && dl.speed > 0) parts.push((dl.speed / MB).toFixed(1) + " MB/s");
    if (dl.source) parts.push(dl.source);
    $("model-progress-text").textContent = parts.join(" · ");
    // Without the local model server program the download cannot help; the README tells how
    // this build finds that program.
    // A button that cannot be pressed says why beside it, where a touch screen shows it too; a
    // running download says so in its bar above.
    const noRuntime = local.runtime === false;
    const why = noRuntime ? "本地识别程序装好以后才能下载模型（" + NO_RUNTIME_SEE + "）" : local.model && !busy ? "本地模型已经下载好了" : "";
    $("btn-model-download").disabled = busy || !!local.model || noRuntime;
    $("model-download-why").textContent = why;
    $("model-download-why").hidden = !why;
    $("btn-model-cancel").hidden = !busy;
    return busy;
  }
  async function readModel() {
    try {
      showModel(await send("GET", "/api/local_model/status"));
    } catch (e) {
      $("local-state").textContent = "本地识别的状态读不出来：" + e.message;
    }
  }
  // Polled while the settings are open, so the bar follows a running download.
  async function pollModel() {
    clearTimeout(modelTimer);
    modelTimer = 0;
    if ($("settings-dialog").hidden) return;
    await readModel();
    if (!$("settings-dialog").hidden) modelTimer = setTimeout(pollModel, MODEL_POLL_MS);
  }
  async function modelCall(path, text) {
    const r = await settingsCall($("settings-status"), path, {}, text);
    if (r && r.download) showModel({ local: {}, download: r.download });
    pollModel();
  }

  // Only the relay button that applies is offered: enable while the relay is off, disable
  // while it runs (connecting, online or failing).
  let relayTimer = 0;
  function showRelayButtons(state) {
    $("btn-relay-enable").hidden = state !== "off";
    $("btn-relay-disable").hidden = state === "off";
  }
  // Polled while the connect dialog is open, so the buttons follow the relay's own state.
  async function pollRelay() {
    clearTimeout(relayTimer);
    relayTimer = 0;
    if ($("connect-dialog").hidden) return;
    try {
      showRelayButtons((await send("GET", "/api/relay_status")).state);
    } catch (e) {
      // The buttons stay as last known; the UI-state poll says when the program is away.
      console.warn("relay status: " + e.message);
    }
    if (!$("connect-dialog").hidden) relayTimer = setTimeout(pollRelay, RELAY_POLL_MS);
  }
  async function relayCall(path, done) {
    await settingsCall($("connect-status"), path, {}, done);
    pollRelay();
  }

  // The addresses are read when the dialog opens, every time: a renewed pairing token is in
  // them at once, as on the pairing page.
  let connectSeq = 0;
  async function openConnect() {
    const seq = ++connectSeq;
    const values = await currentPageValues();
    if (seq !== connectSeq) return;
    const lanIp = pageValue("lanIp", values) || (uiState && uiState.lan_ip) || "";
    $("lan-ip").textContent = lanIp || "没找到";
    $("lan-url").textContent = pageValue("lanUrl", values) || "—";
    $("mirror-url").textContent = pageValue("mirrorUrl", values) || "—";
    $("usb-mirror-url").textContent = pageValue("usbMirrorUrl", values) || "—";
    const noLan = $("no-lan");
    noLan.hidden = !!lanIp;
    noLan.textContent = "没找到局域网地址：" + (pageValue("noLanHint", values) || "检查电脑是否连上了 WiFi 或网线");
    const pair = httpUrl(pageValue("pairUrl", values)) || "/pair";
    $("pair-link").href = pair;
    $("connect-status").hidden = true;
    openModal("connect-dialog");
    pollRelay();
  }

  // ---- wiring ----

  function on(id, fn) {
    $(id).addEventListener("click", fn);
  }

  function init() {
    const version = pageValue("version");
    if (version) $("version").textContent = "v" + version;

    latexBox.addEventListener("input", () => {
      queuePreview();
      dropStaleFailure();
    });
    renderPreview();

    on("btn-recognize", () => runAction(recognizeClipboard));
    on("btn-insert", () => runAction(() => insertInto(insertTarget())));
    on("btn-insert-other", () => runAction(() => insertInto(otherTarget())));
    on("btn-copy-eq", () => runAction(() => copyAsEquation(currentLatex())));
    on("btn-copy-latex", () => runAction(() => copyText("/copy_latex", { latex: currentLatex() }, "LaTeX")));
    on("btn-copy-md", () => runAction(() => copyText("/copy_markdown", { latex: currentLatex(), mode: "block" }, "Markdown")));

    on("btn-history-refresh", refreshHistory);
    on("btn-history-clear", clearHistory);

    on("consent-agree", (ev) => answerConsent({ agree: true }, ev.currentTarget));
    on("consent-local", (ev) => answerConsent({ use_local: true }, ev.currentTarget));
    on("consent-later", putOffConsent);
    on("consent-privacy", (ev) => {
      ev.preventDefault();
      settingsCall($("consent-error"), "/api/open_site", { page: "privacy" }, "已在浏览器里打开隐私说明");
    });

    on("btn-update-download", () => post("/api/open_site", { page: "download" }).then(() => showStatus("ok", "已在浏览器里打开下载页"), showError));
    on("btn-update-skip", () => ackUpdate("skip"));
    on("btn-update-dismiss", () => ackUpdate("dismiss"));

    on("btn-settings", openSettings);
    on("settings-close", () => closeModal("settings-dialog"));
    $("settings-dialog").addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" && (ev.target.id === "deepseek-key" || ev.target.id === "relay-url")) saveConfig();
    });
    on("btn-config-save", saveConfig);
    on("btn-test-key", async () => {
      if (!(await saveConfig())) return;
      settingsCall($("settings-status"), "/test_key", { engine: chosenEngine() }, "Key 可以用");
    });
    on("btn-model-download", () => modelCall("/api/local_model/download", "开始下载本地模型"));
    on("btn-model-cancel", () => modelCall("/api/local_model/cancel", "正在取消下载…"));
    $("mirror-enabled").addEventListener("change", async (ev) => {
      const box = ev.currentTarget;
      const want = box.checked;
      const r = await settingsCall($("settings-status"), "/api/mirror_enabled", { enabled: want }, want ? "平板同屏已打开" : "平板同屏已关闭");
      if (!r) box.checked = !want;
    });
    on("btn-token-regenerate", async () => {
      if (!(await confirmInPage("重新生成配对码后，已经配对的平板要重新扫码。确定吗？"))) return;
      settingsCall($("settings-status"), "/api/pair_token/regenerate", {}, "配对码已更新，平板需要重新扫码");
    });
    on("btn-open-logs", () => settingsCall($("settings-status"), "/api/logs/open", {}, (r) => "已打开日志文件夹" + (r.path ? "：" + r.path : "")));
    on("btn-diag-export", async (ev) => {
      const button = ev.currentTarget;
      button.disabled = true;
      setStatusOf($("settings-status"), "info", "正在导出诊断信息…", true);
      await settingsCall($("settings-status"), "/api/diag/export", {}, (r) => "诊断信息已导出" + (r.path ? "：" + r.path : ""));
      button.disabled = false;
    });
    on("btn-update-check", async () => {
      const r = await settingsCall($("settings-status"), "/api/update/check", {}, (r) => {
        if (!r.checked) return { kind: "warn", text: "检查更新没有成功" + (r.check_error ? "：" + r.check_error : "") };
        return updateVersion(r) ? "有新版本 " + updateVersion(r) : "已经是最新版本";
      });
      if (r) applyUpdate(r);
    });

    on("btn-connect", openConnect);
    on("connect-close", () => closeModal("connect-dialog"));
    on("btn-relay-enable", () => relayCall("/api/relay/enable", (r) => "中继已开启" + (r.relay_url ? "：" + r.relay_url : "")));
    on("btn-relay-disable", () => relayCall("/api/relay/disable", "中继已关闭"));

    on("btn-window-mode", async () => {
      try {
        const r = await post("/api/window/mode", { mode: "toggle" });
        if (uiState) uiState.window_mode = r.mode;
        $("btn-window-mode").textContent = r.mode === "small" ? "大窗口" : "小窗口";
      } catch (e) {
        showError(e);
      }
    });

    document.addEventListener("keydown", (ev) => {
      const top = topDialog();
      if (ev.key === "Escape" && top) {
        ev.preventDefault();
        top.cancel();
      } else if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey) && !top && !ev.repeat) {
        ev.preventDefault();
        runAction(() => insertInto(insertTarget()));
      }
    });

    refreshHistory();
    poll();
  }

  // ---- hooks the program calls ----

  // Ctrl+Alt+Space / Ctrl+Alt+L: recognise the clipboard image, then copy it as an equation.
  // Returns at once: the program's script call must not wait for the recognition.
  window.autoRecognize = function () {
    runAction(async () => {
      const tex = await recognizeClipboard();
      if (!tex) return;
      try {
        await copyAsEquation(tex);
      } catch (e) {
        // The formula is in the box already; only the copy is left to do.
        if (!(e instanceof ApiError)) throw e;
        showStatus("err", "已识别，但复制为公式失败：" + e.message);
      }
    });
  };
  // A formula a tablet sent or had recognised.
  window.setLatexFromTablet = function (s) {
    setLatex(s);
    showStatus("info", "收到平板发来的公式");
    refreshHistory();
  };
  window.showStatus = showStatus;

  init();
})();
