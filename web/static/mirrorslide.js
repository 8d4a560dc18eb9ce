// The slide mirror: the slide the PC shows, kept current by a long poll with its revision; a tap
// picks where the next formula goes (a spot in a text box or a blank spot), a formula written
// on the pad or typed as LaTeX goes there, the formula inserted last can be made larger or
// smaller or taken back, shapes caught with a lasso can be dragged or deleted, and pages turn.
(function () {
  "use strict";

  const POLL_WAIT_MS = 2000;
  const RETRY_MS = 2000;
  const TAP_SLOP = 12; // px a finger may slide and still tap
  const SIZE_STEP = 4; // points per A− / A+
  const DEFAULT_SIZE = 24;

  const DONE = { insert: "已插入到幻灯片", recognize: "识别完成" };
  const NOTHING_TO_UNDO = new Set(["no_last", "expired", "gone", "slide_gone", "changed"]);
  // An insertion refused for its spot: the slide changed under it, or the box or the page
  // tapped is gone. The spot is no longer there to try again.
  const SPOT_REFUSED = new Set(["stale", "shape_gone", "slide_gone"]);

  const VIEW_HTML = `
    <div class="slide-top">
      <button type="button" data-act="prev" aria-label="上一页">◀ 上一页</button>
      <span class="slide-page" data-role="page">—</span>
      <button type="button" data-act="next" aria-label="下一页">下一页 ▶</button>
      <span class="grow"></span>
      <div class="slide-modes" role="group" aria-label="在幻灯片上">
        <button type="button" data-mode="tap" class="on">点位置</button>
        <button type="button" data-mode="lasso">圈选图形</button>
      </div>
    </div>
    <div class="slide-left">
      <div class="slide-stage" data-role="stage">
        <img data-role="img" alt="电脑上的当前幻灯片" draggable="false" hidden>
        <canvas data-role="overlay" aria-hidden="true"></canvas>
        <p class="slide-empty" data-role="empty">正在读取电脑上的幻灯片…</p>
      </div>
      <div class="slide-target" data-role="target">点一下幻灯片，选公式放的位置</div>
      <div class="slide-select" data-role="select" hidden>
        <span data-role="select-text"></span>
        <span class="grow"></span>
        <button type="button" data-act="delete" class="danger">删除所选</button>
        <button type="button" data-act="deselect">取消选择</button>
      </div>
    </div>
    <div class="slide-work">
      <div class="pad-tools">
        <div class="widths" role="group" aria-label="笔的粗细"></div>
        <span class="grow"></span>
        <button type="button" data-act="undo-stroke" disabled>撤销一笔</button>
        <button type="button" data-act="clear" disabled>清空</button>
      </div>
      <div class="pad-wrap">
        <canvas class="slide-pad" data-role="pad" aria-label="手写区"></canvas>
        <p class="pad-hint" data-role="pad-hint">在这里写公式</p>
      </div>
      <div class="preview" data-role="preview"><span class="muted">公式预览</span></div>
      <label class="latex-label">LaTeX（可以直接输入或修改）
        <textarea data-role="latex" rows="2" spellcheck="false" autocapitalize="off" autocomplete="off"></textarea>
      </label>
      <div class="slide-actions">
        <button type="button" data-act="recognize" disabled>识别</button>
        <button type="button" data-act="insert" class="primary">插入到幻灯片</button>
        <div class="slide-last" role="group" aria-label="刚插入的公式">
          <button type="button" data-act="smaller" aria-label="刚插入的公式变小" disabled>A−</button>
          <button type="button" data-act="larger" aria-label="刚插入的公式变大" disabled>A+</button>
          <button type="button" data-act="undo" disabled>撤销公式</button>
        </div>
      </div>
    </div>`;

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  let section = null, ctx = null, q = null;
  let generation = 0; // a poll of an older start stops at its next turn
  let built = false;
  let pad = null;

  // What the tablet shows and has picked.
  let snap = null; // the slide state shown
  let revision = ""; // the newest slide state's
  let shown = ""; // the revision of the picture on the screen, which edits are checked against
  let target = null; // the spot the next formula goes to
  let tapPoint = null; // where that spot is, as fractions of the slide
  let last = null; // { kind, size } of the formula inserted last, which undo takes back
  let lastSetAt = 0; // when an action of the tablet last changed it
  let mode = "tap";
  let list = null; // the slide's shapes when the lasso started
  let selection = []; // ids of the caught shapes
  let lasso = null; // points of the lasso being drawn (px of the stage)
  let drag = null; // { x0, y0, dx, dy } of a drag of the selection
  const busy = new Set();

  // ---- requests ----

  function problem(e) {
    // an edit meant for a picture the PC has redrawn since: the tablet catches up first
    if (e && e.code === "stale") {
      ctx.showStatus("warn", "电脑上的幻灯片刚变过，平板已刷新：看一下再操作一次");
      if (selection.length) refreshShapes().catch(() => {});
      return;
    }
    ctx.showError(e);
  }

  // One user action: one request id, the buttons of that action held while it runs.
  async function act(name, fn) {
    if (busy.has(name)) return;
    busy.add(name);
    updateButtons();
    try {
      await fn(window.QblCall.newRequestId());
    } catch (e) {
      problem(e);
    } finally {
      busy.delete(name);
      updateButtons();
    }
  }

  // ---- the slide and its long poll ----

  function stageRect() {
    return q("img").getBoundingClientRect();
  }

  function showEmpty(text) {
    const el = q("empty");
    el.textContent = text;
    el.hidden = false;
    q("img").hidden = true;
    q("overlay").hidden = true;
  }

  function imageUrl() {
    const p = new URLSearchParams();
    if (ctx.token) p.set("token", ctx.token);
    p.set("rev", revision);
    return "/api/ppt/image?" + p.toString();
  }

  // What the PC holds as the last insertion, from wherever it came (this mirror, the photo
  // page), unless the tablet changed it after the poll began.
  function followLast(s, startedAt) {
    if (startedAt <= lastSetAt || !("last" in s)) return;
    const l = s.last;
    if (!l || !l.kind) last = null;
    else if (!last || last.kind !== l.kind) last = { kind: l.kind, size: typeof l.size === "number" ? l.size : null };
    else if (typeof l.size === "number") last.size = l.size;
  }

  function setLast(value) {
    last = value;
    lastSetAt = performance.now();
  }

  function applySnapshot(s, gen, startedAt) {
    const turned = !snap || s.slide !== snap.slide || s.name !== snap.name;
    snap = s;
    followLast(s, startedAt);
    q("page").textContent = "第 " + s.slide + " / " + s.count + " 页";
    updateButtons();
    if (turned) {
      clearTarget();
      clearSelection();
    }
    if (s.revision === revision && !q("img").hidden) return;
    revision = s.revision;
    // the new picture replaces the old one once loaded, so the slide never blinks
    const next = new Image();
    next.onload = () => {
      if (gen !== generation) return;
      const img = q("img");
      img.src = next.src;
      img.hidden = false;
      q("overlay").hidden = false;
      q("empty").hidden = true;
      shown = next.dataset.revision;
      section.dataset.revision = shown;
      drawOverlay();
    };
    next.onerror = () => {
      if (gen !== generation) return;
      revision = ""; // fetched again at the next turn of the poll
    };
    next.dataset.revision = revision;
    next.src = imageUrl();
    if (selection.length) refreshShapes().catch(() => {});
  }

  async function poll(gen) {
    while (gen === generation) {
      try {
        const p = new URLSearchParams({ revision, wait: revision ? String(POLL_WAIT_MS) : "0" });
        const startedAt = performance.now();
        const s = await ctx.send("GET", "/api/ppt/state?" + p.toString());
        if (gen !== generation) return;
        applySnapshot(s, gen, startedAt);
      } catch (e) {
        if (gen !== generation) return;
        if (e.status === 304) continue;
        snap = null;
        revision = "";
        showEmpty(ctx.errorText(e));
        await sleep(RETRY_MS);
      }
    }
  }

  // ---- the overlay: the tapped spot, the lasso, the caught shapes ----

  function drawOverlay() {
    const cv = q("overlay");
    const r = stageRect();
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
    if (cv.width !== w || cv.height !== h) {
      cv.width = w;
      cv.height = h;
    }
    const c = cv.getContext("2d");
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, cv.width, cv.height);
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (tapPoint && mode === "tap") {
      const x = tapPoint.x * r.width, y = tapPoint.y * r.height;
      c.strokeStyle = "#2563eb";
      c.fillStyle = "rgba(37, 99, 235, .25)";
      c.lineWidth = 2;
      c.beginPath();
      c.arc(x, y, 11, 0, Math.PI * 2);
      c.fill();
      c.stroke();
      c.beginPath();
      c.moveTo(x - 18, y);
      c.lineTo(x + 18, y);
      c.moveTo(x, y - 18);
      c.lineTo(x, y + 18);
      c.stroke();
    }
    if (lasso && lasso.length > 1) {
      c.strokeStyle = "#a15c07";
      c.fillStyle = "rgba(161, 92, 7, .08)";
      c.lineWidth = 2;
      c.setLineDash([6, 4]);
      c.beginPath();
      c.moveTo(lasso[0].x, lasso[0].y);
      for (const p of lasso.slice(1)) c.lineTo(p.x, p.y);
      c.closePath();
      c.fill();
      c.stroke();
      c.setLineDash([]);
    }
    const sel = selectedShapes();
    if (sel.length && list) {
      const k = r.width / list.w;
      const off = drag ? { x: drag.dx, y: drag.dy } : { x: 0, y: 0 };
      c.strokeStyle = "#b42318";
      c.fillStyle = "rgba(180, 35, 24, .10)";
      c.lineWidth = 2;
      for (const s of sel) {
        c.fillRect(s.l * k + off.x, s.t * k + off.y, s.w * k, s.h * k);
        c.strokeRect(s.l * k + off.x, s.t * k + off.y, s.w * k, s.h * k);
      }
    }
  }

  // The slide and its page row back in sight below the bar, where a phone's page had scrolled
  // down to the pad and its buttons: the user sees what went in.
  function bringSlideIntoView() {
    const bar = document.querySelector("body > header.bar");
    const top = bar ? bar.getBoundingClientRect().bottom : 0;
    const r = q("stage").getBoundingClientRect();
    if (r.top >= top && r.bottom <= window.innerHeight) return;
    const from = section.querySelector(".slide-top").getBoundingClientRect().top;
    window.scrollBy(0, from - top - 8);
  }

  function pointIn(ev) {
    const r = stageRect();
    return { x: ev.clientX - r.left, y: ev.clientY - r.top, w: r.width, h: r.height };
  }

  // ---- tap: the spot for the next formula ----

  function clearTarget() {
    target = null;
    tapPoint = null;
    if (q) {
      q("target").textContent = "点一下幻灯片，选公式放的位置";
      q("target").dataset.kind = "";
    }
  }

  function describeTarget(t) {
    if (t.kind === "text") return "插到文字里：" + (t.preview || "");
    return "插到" + (t.preview || "空白处");
  }

  function locate(p) {
    const x = Math.min(1, Math.max(0, p.x / p.w)), y = Math.min(1, Math.max(0, p.y / p.h));
    return act("locate", async () => {
      const reply = await ctx.send("POST", "/api/ppt/locate", { x, y });
      const { ok, ...t } = reply;
      target = t;
      tapPoint = { x, y };
      q("target").textContent = describeTarget(t);
      q("target").dataset.kind = t.kind || "";
      drawOverlay();
    });
  }

  // ---- lasso: shapes caught, dragged and deleted ----

  function selectedShapes() {
    if (!list) return [];
    return list.shapes.filter((s) => selection.some((id) => id === s.id));
  }

  // Every change of the selection offers the buttons that now apply.
  function clearSelection() {
    selection = [];
    drag = null;
    lasso = null;
    if (q) {
      q("select").hidden = true;
      drawOverlay();
      updateButtons();
    }
  }

  function showSelection() {
    const n = selectedShapes().length;
    q("select").hidden = n === 0;
    q("select-text").textContent = "圈中了 " + n + " 个图形，拖动红框可以移动";
    drawOverlay();
    updateButtons();
  }

  async function refreshShapes() {
    const reply = await ctx.send("GET", "/api/ppt/shapes");
    list = reply;
    const ids = new Set(reply.shapes.map((s) => s.id));
    selection = selection.filter((id) => ids.has(id));
    showSelection();
    return reply;
  }

  // Whether point p lies inside the polygon (even-odd rule).
  function inside(p, poly) {
    let hit = false;
    for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
      const a = poly[i], b = poly[j];
      if (a.y > p.y !== b.y > p.y && p.x < ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x) hit = !hit;
    }
    return hit;
  }

  // A shape is caught when its centre lies inside the lasso.
  async function finishLasso(poly, shapesPromise) {
    let reply;
    try {
      reply = await shapesPromise;
    } catch (e) {
      lasso = null;
      drawOverlay();
      problem(e);
      return;
    }
    const r = stageRect();
    const k = r.width / reply.w;
    selection = reply.shapes.filter((s) => inside({ x: (s.l + s.w / 2) * k, y: (s.t + s.h / 2) * k }, poly)).map((s) => s.id);
    lasso = null;
    showSelection();
    if (!selection.length) ctx.showStatus("warn", "没有圈到图形：把要选的图形整个圈起来");
    else ctx.showStatus(null);
  }

  function onSelection(p) {
    if (!list) return false;
    const k = p.w / list.w;
    return selectedShapes().some((s) => p.x >= s.l * k - 8 && p.x <= (s.l + s.w) * k + 8 && p.y >= s.t * k - 8 && p.y <= (s.t + s.h) * k + 8);
  }

  function moveSelection(dxPx, dyPx) {
    const k = list.w / stageRect().width;
    const body = { ids: selection, dx: Math.round(dxPx * k * 10) / 10, dy: Math.round(dyPx * k * 10) / 10, slide: list.slide, revision: shown };
    return act("move", async (id) => {
      try {
        const reply = await ctx.send("POST", "/api/ppt/move", body, id);
        ctx.showStatus("ok", "已移动 " + reply.moved + " 个图形");
      } finally {
        drag = null;
        await refreshShapes().catch(() => drawOverlay());
      }
    });
  }

  function deleteSelection() {
    if (!selection.length || !list) return;
    const body = { ids: selection, slide: list.slide, revision: shown };
    return act("delete", async (id) => {
      const reply = await ctx.send("POST", "/api/ppt/delete", body, id);
      ctx.showStatus("ok", "已删除 " + reply.deleted + " 个图形");
      // a formula of its own among them can no longer be resized; the next poll tells whether
      // the last insertion is still there
      setLast(null);
      clearSelection();
    });
  }

  // ---- the stage's pointer ----

  let press = null;
  function onStageDown(ev) {
    if (q("img").hidden || (ev.pointerType === "mouse" && ev.button !== 0)) return;
    const p = pointIn(ev);
    press = { id: ev.pointerId, x: p.x, y: p.y };
    if (mode !== "lasso") return;
    ev.preventDefault();
    q("stage").setPointerCapture && q("stage").setPointerCapture(ev.pointerId);
    if (selection.length && onSelection(p)) {
      drag = { x0: p.x, y0: p.y, dx: 0, dy: 0 };
    } else {
      clearSelection();
      lasso = [{ x: p.x, y: p.y }];
      press.shapes = ctx.send("GET", "/api/ppt/shapes").then((reply) => (list = reply));
      press.shapes.catch(() => {});
    }
    drawOverlay();
  }
  function onStageMove(ev) {
    if (!press || press.id !== ev.pointerId || mode !== "lasso") return;
    ev.preventDefault();
    const p = pointIn(ev);
    if (drag) {
      drag.dx = p.x - drag.x0;
      drag.dy = p.y - drag.y0;
    } else if (lasso) {
      const l = lasso[lasso.length - 1];
      if (Math.abs(p.x - l.x) + Math.abs(p.y - l.y) >= 3) lasso.push({ x: p.x, y: p.y });
    }
    drawOverlay();
  }
  function onStageUp(ev) {
    if (!press || press.id !== ev.pointerId) return;
    const p = pointIn(ev);
    const started = press;
    press = null;
    if (ev.type === "pointercancel") {
      drag = null;
      lasso = null;
      drawOverlay();
      return;
    }
    if (mode === "tap") {
      if (Math.abs(p.x - started.x) + Math.abs(p.y - started.y) <= TAP_SLOP) locate(p);
      return;
    }
    if (drag) {
      const { dx, dy } = drag;
      if (Math.abs(dx) + Math.abs(dy) < 3) {
        drag = null;
        drawOverlay();
      } else moveSelection(dx, dy);
      return;
    }
    if (lasso) {
      const poly = lasso;
      if (poly.length < 3) {
        lasso = null;
        drawOverlay();
        return;
      }
      finishLasso(poly, started.shapes);
    }
  }

  function setMode(m) {
    mode = m;
    for (const b of section.querySelectorAll("[data-mode]")) b.classList.toggle("on", b.dataset.mode === m);
    section.dataset.mode = m;
    if (m === "tap") clearSelection();
    q("target").hidden = m !== "tap";
    drawOverlay();
  }

  // ---- the formula: pad, LaTeX field, preview ----

  function renderPreview() {
    window.QblPad.preview(q("preview"), q("latex").value.trim(), "公式预览");
  }

  function setLatex(tex) {
    q("latex").value = tex == null ? "" : String(tex);
    renderPreview();
  }

  function doneText(what, reply) {
    let text = DONE[what];
    if (reply.engine_note) text += "。" + reply.engine_note;
    if (reply.warning) text += "。" + reply.warning;
    return text;
  }

  // A new drawing goes out as a picture; otherwise the LaTeX of the field (as recognised or as
  // edited) does. Recognition alone only fills the field.
  function sendFormula(insert) {
    const fromDrawing = pad.changed || !insert;
    if (fromDrawing && pad.count === 0) {
      ctx.showStatus("err", "还没有写公式：先在手写区写好");
      return;
    }
    if (!fromDrawing && !q("latex").value.trim()) {
      ctx.showStatus("err", "还没有公式：先在手写区写好，或在 LaTeX 框里输入");
      return;
    }
    const what = insert ? "insert" : "recognize";
    return act("formula", async (id) => {
      ctx.showStatus("info", fromDrawing ? "正在识别…" : "正在插入…");
      const spot = target;
      let reply;
      try {
        if (fromDrawing) {
          const fields = { target: JSON.stringify(spot || {}), insert: insert ? "1" : "0" };
          reply = await pad.sendDrawing(ctx.send, "/api/ppt/insert", fields, id, setLatex);
        } else {
          reply = await ctx.send("POST", "/api/ppt/insert", { latex: q("latex").value.trim(), target: spot || {} }, id);
        }
      } catch (e) {
        if (!insert || !spot || !e || !SPOT_REFUSED.has(e.code)) throw e;
        // a spot tapped since then stays; the slide comes into sight for the new tap
        if (target === spot) {
          clearTarget();
          drawOverlay();
          bringSlideIntoView();
        }
        if (e.code === "stale") ctx.showStatus("warn", "电脑上的幻灯片刚变过，刚才点的位置已作废：看一下新的幻灯片，再点一下要放公式的位置");
        else ctx.showError(e);
        return;
      }
      if (insert) {
        setLast({ kind: reply.kind, size: typeof reply.size === "number" ? reply.size : null });
        // the text moved on: the next formula needs a spot of its own
        clearTarget();
        drawOverlay();
        bringSlideIntoView();
      }
      ctx.showStatus(reply.engine_note || reply.warning ? "warn" : "ok", doneText(what, reply));
    });
  }

  function resize(step) {
    const size = Math.max(8, Math.min(200, (last && last.size ? last.size : DEFAULT_SIZE) + step));
    return act("last", async (id) => {
      const reply = await ctx.send("POST", "/api/ppt/resize", { size }, id);
      setLast({ kind: reply.kind, size: reply.size });
      ctx.showStatus("ok", "公式字号改成了 " + reply.size + " 磅");
    });
  }

  function undoLast() {
    return act("last", async (id) => {
      let reply;
      try {
        reply = await ctx.send("POST", "/api/ppt/undo", {}, id);
      } catch (e) {
        // gone, too old or never there: nothing is left to take back; a busy PC or another
        // presentation in front leaves it as it was
        if (e && NOTHING_TO_UNDO.has(e.code)) setLast(null);
        throw e;
      }
      setLast(null);
      ctx.showStatus("ok", reply.deleted === "picture" ? "已撤销刚放上去的照片" : "已撤销刚插入的公式");
    });
  }

  function turn(delta) {
    return act("turn", async (id) => {
      await ctx.send("POST", "/api/ppt/goto", { delta }, id);
    });
  }

  function updateButtons() {
    if (!pad) return;
    const empty = pad.isEmpty();
    const b = (name) => section.querySelector('[data-act="' + name + '"]');
    b("undo-stroke").disabled = pad.count === 0;
    b("clear").disabled = empty;
    q("pad-hint").hidden = !empty;
    b("recognize").disabled = empty || busy.has("formula");
    b("insert").disabled = busy.has("formula");
    const canEdit = !!last && !busy.has("last");
    b("smaller").disabled = b("larger").disabled = !canEdit || last.kind === "picture";
    b("undo").disabled = !canEdit;
    b("prev").disabled = busy.has("turn") || !snap || snap.slide <= 1;
    b("next").disabled = busy.has("turn") || !snap || snap.slide >= snap.count;
    b("delete").disabled = busy.has("delete") || !selection.length;
  }

  // ---- building and wiring, once ----

  function build() {
    section.innerHTML = VIEW_HTML;
    q = (role) => section.querySelector('[data-role="' + role + '"]');
    pad = window.QblPad.create(q("pad"), () => updateButtons());
    const on = (name, fn) => section.querySelector('[data-act="' + name + '"]').addEventListener("click", fn);
    on("prev", () => turn(-1));
    on("next", () => turn(1));
    on("undo-stroke", () => pad.undo());
    on("clear", () => pad.clear());
    on("recognize", () => sendFormula(false));
    on("insert", () => sendFormula(true));
    on("smaller", () => resize(-SIZE_STEP));
    on("larger", () => resize(SIZE_STEP));
    on("undo", () => undoLast());
    on("delete", () => deleteSelection());
    on("deselect", () => clearSelection());
    for (const b of section.querySelectorAll("[data-mode]")) b.addEventListener("click", () => setMode(b.dataset.mode));
    window.QblPad.widthButtons(section.querySelector(".widths"), (w) => pad.setWidth(w));
    q("latex").addEventListener("input", renderPreview);
    const stage = q("stage");
    stage.addEventListener("pointerdown", onStageDown);
    stage.addEventListener("pointermove", onStageMove);
    stage.addEventListener("pointerup", onStageUp);
    stage.addEventListener("pointercancel", onStageUp);
    new ResizeObserver(() => drawOverlay()).observe(q("img"));
    setMode("tap");
    renderPreview();
    built = true;
  }

  (window.QblMirrorViews = window.QblMirrorViews || {}).slide = {
    start(sec, c) {
      section = sec;
      ctx = c;
      if (!built) build();
      pad.fit();
      const gen = ++generation;
      revision = shown = "";
      snap = null;
      last = null;
      lastSetAt = 0;
      updateButtons();
      poll(gen);
    },
    stop() {
      ++generation;
      press = null;
      clearSelection();
    },
  };
})();
