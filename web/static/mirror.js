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
  const STATUS_MS = 5000;
  const STATUS_KINDS = new Set(["ok", "err", "warn", "info"]);

  // The program in front on the PC ("ppt", "word", "other") and the view that shows it.
  const VIEW_OF = { ppt: "slide", word: "doc" };
  const SECTION = { slide: "slide-view", doc: "doc-view" };
  const KIND_TEXT = { slide: "演示", doc: "文字" };
  // Before the PC has seen either program in front, the document is shown.
  const FIRST_VIEW = "doc";

  const CONN_TEXT = {
    connecting: "正在连接电脑…",
    online: "已连接电脑",
    offline: "连不上电脑，正在重试…",
    unpaired: "未配对",
  };
  function setConn(state) {
    const el = $("conn");
    el.dataset.state = state;
    el.textContent = CONN_TEXT[state] || state;
  }

  // A success or a note goes after a while; an error stays until the next message.
  let statusTimer = 0;
  function showStatus(kind, text) {
    const el = $("status");
    clearTimeout(statusTimer);
    if (kind === "ok") statusTimer = setTimeout(() => showStatus(null), STATUS_MS);
    if (!kind) {
      el.hidden = true;
      el.textContent = "";
      return;
    }
    el.dataset.kind = STATUS_KINDS.has(kind) ? kind : "info";
    el.textContent = text == null ? "" : String(text);
    el.hidden = false;
  }

  // The words for the failures a tablet meets most; every other failure in the program's words
  // (a failed recognition comes as "识别失败：…").
  function errorText(e) {
    if (!(e instanceof window.QblCall.ApiError)) return "页面出错了：" + (e && e.message ? e.message : e);
    switch (e.code) {
      case "unauthorized":
        return "这台平板还没有和电脑配对：在电脑上打开「连接平板」，用平板重新扫一次二维码";
      case "mirror_off":
        return "电脑上关闭了平板同屏：在电脑的 Quorbel 窗口里打开「平板同屏」后再试";
      case "no_ppt":
      case "no_pres":
        return "电脑上没有打开演示文稿：先在电脑上打开一个 PPT，进入普通编辑页面，再试一次";
      default:
        return e.message;
    }
  }

  const token = window.QblCall.token;
  const send = window.QblCall.client({
    token,
    offlineText: "连不上电脑端：确认电脑上的 Quorbel 还开着，平板和电脑在同一个网络",
    onStatus: (status) => setConn(status === 0 ? "offline" : status === 401 ? "unpaired" : "online"),
  });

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

  if (!token && !/^(127\.0\.0\.1|localhost|\[::1\])$/.test(location.hostname)) {
    setConn("unpaired");
    showStatus("err", "这个地址里没有配对信息：在电脑上打开「连接平板」，用平板扫二维码打开");
  }
  followFront();
})();
