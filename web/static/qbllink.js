// What the tablet's pages share about their link to the PC: the connection state in #conn, the
// client that keeps it current and keeps the pairing token, the links between the pages, the
// words every tablet page uses (one table), and the note when the page has no pairing. Needs
// qblcall.js.
(function () {
  "use strict";

  const CONN_TEXT = {
    connecting: "正在连接电脑…",
    online: "已连接电脑",
    offline: "连不上电脑，正在重试…",
    unpaired: "未配对",
  };
  function setConn(state) {
    const el = document.getElementById("conn");
    el.dataset.state = state;
    el.textContent = CONN_TEXT[state] || state;
  }

  // The words the tablet's pages share. The controls they name are named as the PC's page
  // names them: 「连接平板」 opens the pairing, 设置 →「允许平板同屏」 is the mirror switch.
  const TEXT = {
    offline: "连不上电脑端：确认电脑上的 Quorbel 还开着，平板和电脑在同一个网络",
    unpaired: "这台平板还没有和电脑配对：在电脑的 Quorbel 窗口里点「连接平板」→「打开扫码连接页」，用平板重新扫一次二维码",
    noPairing: "这个地址里没有配对信息：在电脑的 Quorbel 窗口里点「连接平板」→「打开扫码连接页」，用平板扫二维码打开",
    mirrorOff: "电脑上关闭了平板同屏：在电脑的 Quorbel 窗口里点「设置」，勾选「允许平板同屏」后再试",
    noPresentation: "电脑上没有打开演示文稿：先在电脑上打开一个 PPT，进入普通编辑页面，再试一次",
    noWriter: "电脑上没有打开 WPS 文字文档：先在电脑上打开一个文档，再试一次",
  };

  const token = window.QblCall.token;
  const send = window.QblCall.client({
    token,
    keep: true,
    offlineText: TEXT.offline,
    onStatus: (status) => setConn(status === 0 ? "offline" : status === 401 ? "unpaired" : "online"),
  });

  const FAILURE_TEXT = {
    unauthorized: TEXT.unpaired,
    mirror_off: TEXT.mirrorOff,
    no_ppt: TEXT.noPresentation,
    no_pres: TEXT.noPresentation,
  };

  // A failure in a tablet's words where it has them (own: a page's further code -> words),
  // else in the program's words.
  function errorText(e, own) {
    if (!(e instanceof window.QblCall.ApiError)) return "页面出错了：" + (e && e.message ? e.message : e);
    const of = (table) => (table && Object.hasOwn(table, e.code) ? table[e.code] : "");
    return of(own) || of(FAILURE_TEXT) || e.message;
  }

  // Opened from another machine without the pairing in the address, and none kept from an
  // earlier visit, the page cannot work: it says how to open it instead.
  function checkPairing(showStatus) {
    if (token || /^(127\.0\.0\.1|localhost|\[::1\])$/.test(location.hostname)) return;
    setConn("unpaired");
    showStatus("err", TEXT.noPairing);
  }

  // The links between the tablet page and the mirror page carry the pairing along.
  for (const a of document.querySelectorAll("a[data-page]")) {
    a.href = a.dataset.page + (token ? "?token=" + encodeURIComponent(token) : "");
  }

  window.QblLink = { token, send, setConn, errorText, checkPairing, TEXT };
})();
