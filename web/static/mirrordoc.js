// The document view of the mirror page: the writer's open document drawn from its model
// (headings, paragraphs, lists, tables, equations from their LaTeX, pictures by key), kept
// current by a long poll, with the writer's caret; a tap places the caret, a handwritten or
// typed formula goes in there, and undo and backspace act in the writer. Scrolling follows
// both ways: the writer's own moves scroll the mirror, the mirror's scrolls move the writer,
// and neither side's move comes back to it.
(function () {
  "use strict";

  const POLL_WAIT_MS = 2000;
  const RETRY_MS = 2000;
  const SCROLL_EVERY_MS = 90;
  const USER_SCROLL_HOLD_MS = 1500; // the user's finger wins over the writer's moves
  const MOMENTUM_MS = 2500; // a flung page goes on scrolling after the finger lifts
  const MIN_FONT_PX = 12;
  const CARET_MARGIN_PX = 40; // room kept between the caret and the edge of the view
  const HEADING_PT = [0, 16, 15, 14, 13, 12, 11, 11, 11, 11];
  const ALIGN = ["left", "center", "right", "justify", "justify"];

  const cpLen = (s) => Array.from(s).length;
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // The words for the failures of the writer's view; the pairing and the mirror switch in the
  // words every tablet page has, every other failure in the program's words.
  const OWN_FAILURES = {
    no_writer: "电脑上没有打开文档：先在电脑的 WPS 文字里打开要写公式的文档",
    stale: "文档刚在电脑上变过，平板正在同步：请再点一次",
    empty_latex: "还没有公式：先在写字板上写一个公式，或在 LaTeX 框里输入",
  };
  function errorText(e) {
    const code = (e && e.code) || "";
    if (Object.hasOwn(OWN_FAILURES, code)) return OWN_FAILURES[code];
    const text = window.QblLink.errorText(e);
    if (/^识别失败/.test(text)) return text + "。可以重写一遍写得清楚些，或在 LaTeX 框里直接输入";
    return text;
  }

  let ctx = null;
  let ui = null;
  let running = false;
  let pollAbort = null;
  let generation = 0;

  // What the view holds: the model shown, the writer's caret, the view handshake.
  let model = null;
  let revision = "";
  let vseq = null; // view sequence number last followed; null before the first view
  let caret = null; // { para, index, skip }
  let caretSetAt = 0; // when the tablet last placed the caret itself
  const NOTHING_TO_UNDO = new Set(["no_last", "expired", "gone"]);
  let canUndo = false; // the writer holds a formula the tablet inserted that undo takes back
  let undoSetAt = 0; // when an action of the tablet last changed that
  let forceNext = false;
  let pollFailed = "";

  // ---- drawing the model ----

  let scale = 1; // CSS pixels per point

  function fontPx(pt) {
    return Math.max(MIN_FONT_PX, pt * scale) + "px";
  }

  function imageUrl(key) {
    const q = ctx.token ? "?token=" + encodeURIComponent(ctx.token) : "";
    return "/api/doc/image/" + encodeURIComponent(key) + q;
  }

  function picture(key, w, h) {
    const img = el("img", "mdoc-img");
    img.alt = "图片";
    img.src = imageUrl(key);
    img.style.width = Math.max(1, w * scale) + "px";
    img.style.aspectRatio = w > 0 && h > 0 ? w + " / " + h : "";
    img.draggable = false;
    return img;
  }

  function mathItem(item) {
    const span = el("span", "mdoc-math o");
    span.dataset.latex = item.latex || "";
    if (window.katex && item.latex && !item.error) {
      // Inline first, as the equation sits in its line; a numbered one (\tag) typesets only
      // as a display equation.
      for (const displayMode of [false, true]) {
        try {
          katex.render(item.latex, span, { displayMode, throwOnError: true, strict: "ignore", trust: false });
          return span;
        } catch (e) {
          // the next mode, or shown as its text below
        }
      }
    }
    span.classList.add("bad");
    span.textContent = item.text || item.latex || "公式";
    return span;
  }

  function textItem(item, para) {
    const span = el("span", item.auto ? "mdoc-auto" : "t", item.s || "");
    const st = span.style;
    if (item.b) st.fontWeight = "bold";
    if (item.i) st.fontStyle = "italic";
    const deco = [item.u ? "underline" : "", item.st ? "line-through" : ""].filter(Boolean).join(" ");
    if (deco) st.textDecoration = deco;
    if (item.sz && item.sz !== para.sz) st.fontSize = fontPx(item.sz);
    if (typeof item.c === "string" && /^[0-9a-f]{6}$/i.test(item.c)) st.color = "#" + item.c;
    if (typeof item.hl === "string" && /^[a-z]+$/i.test(item.hl) && item.hl !== "none") st.backgroundColor = item.hl;
    // raised or lowered and smaller (note marks too), from the run's own size
    if (item.va === "sup" || item.va === "sub") {
      st.verticalAlign = item.va === "sup" ? "super" : "sub";
      st.fontSize = item.sz && item.sz !== para.sz ? item.sz * scale * 0.65 + "px" : "0.65em";
      st.lineHeight = "0";
    }
    return span;
  }

  function paragraph(p) {
    const level = p.heading >= 1 && p.heading <= 9 ? p.heading : 0;
    const e = el("p", "mdoc-para" + (level ? " mdoc-h" + Math.min(level, 3) : "") + (p.list ? " mdoc-list" : ""));
    if (typeof p.pi === "number" && p.pi >= 0) e.dataset.pi = String(p.pi);
    const sz = p.sz || (level ? HEADING_PT[level] : 0) || (model && model.default_sz) || 10.5;
    const st = e.style;
    st.fontSize = fontPx(sz);
    if (p.bold) st.fontWeight = "bold";
    st.textAlign = ALIGN[p.align] || "left";
    if (p.ind_left) st.paddingLeft = Math.max(0, p.ind_left * scale) + "px";
    if (p.ind_right) st.paddingRight = Math.max(0, p.ind_right * scale) + "px";
    if (p.ind_first) st.textIndent = p.ind_first * scale + "px";
    if (p.sp_before) st.marginTop = p.sp_before * scale + "px";
    if (p.sp_after) st.marginBottom = p.sp_after * scale + "px";
    if (p.line_pt && p.line_exact) st.lineHeight = Math.max(p.line_pt * scale, parseFloat(st.fontSize)) + "px";
    for (const band of Array.isArray(p.bands) ? p.bands : []) {
      const b = el("span", "mdoc-band " + (band.side === "right" ? "right" : "left"));
      for (const pic of band.items || []) b.append(picture(pic.key, pic.w, pic.h));
      e.append(b);
    }
    for (const item of p.items || []) {
      if (item.t === "text") e.append(textItem(item, p));
      else if (item.t === "math") e.append(mathItem(item));
      else if (item.key) {
        const img = picture(item.key, item.w, item.h);
        img.classList.add("o");
        e.append(img);
      }
    }
    if (!e.querySelector(".t, .o")) e.append(el("span", "t", ""));
    return e;
  }

  function table(t) {
    const tab = el("table", "mdoc-table");
    const body = el("tbody");
    const above = []; // column -> the cell a vertical merge continues
    for (const row of t.rows || []) {
      const tr = el("tr");
      let col = 0;
      for (const cell of row.cells || []) {
        const span = Math.max(1, cell.span | 0);
        if (cell.vm === "continue" && above[col]) {
          above[col].rowSpan += 1;
          col += span;
          continue;
        }
        const td = el("td");
        if (span > 1) td.colSpan = span;
        if (typeof cell.bg === "string" && /^[0-9a-f]{6}$/i.test(cell.bg)) td.style.background = "#" + cell.bg;
        if (cell.va === "center" || cell.va === "bottom") td.style.verticalAlign = cell.va === "center" ? "middle" : "bottom";
        for (const p of cell.paras || []) td.append(p.t === "table" ? table(p) : paragraph(p));
        tr.append(td);
        above[col] = cell.vm === "restart" ? td : null;
        col += span;
      }
      body.append(tr);
    }
    tab.append(body);
    return tab;
  }

  function render() {
    const page = ui.page;
    const width = ui.scroll.clientWidth - 2 * parseFloat(getComputedStyle(page).paddingLeft || "0") - 2;
    scale = model.page_pt > 0 ? Math.max(0.2, width / model.page_pt) : 1.5;
    const out = [];
    for (const p of Array.isArray(model.header) ? model.header : []) {
      const e = paragraph(p);
      e.classList.add("mdoc-hf");
      out.push(e);
    }
    for (const b of model.blocks || []) out.push(b.t === "table" ? table(b) : paragraph(b));
    if (!(model.blocks || []).length) out.push(el("p", "mdoc-empty", "这个文档还是空的"));
    for (const p of Array.isArray(model.footer) ? model.footer : []) {
      const e = paragraph(p);
      e.classList.add("mdoc-hf");
      out.push(e);
    }
    page.replaceChildren(...out);
    ui.title.textContent = model.doc_name || "文档";
    showCaret();
  }

  // Redraws the model keeping the paragraph at the top of the view where it was.
  function redraw() {
    if (!model) return;
    const top = topPosition();
    render();
    if (top) scrollToPara(top.para, -1, 0, top.frac);
    keepCaretInSight();
  }

  // ---- places in the document: tablet coordinates and the drawn page ----

  const paraEl = (pi) => ui.page.querySelector('[data-pi="' + Number(pi) + '"]');
  const partsOf = (p) => Array.from(p.querySelectorAll(".t, .o")).filter((e) => e.closest("[data-pi]") === p);

  // The (para, index, skip) of a point in the drawn page: characters before it in its
  // paragraph, and the objects directly before it.
  function coordOf(p, node, offset) {
    let index = 0, skip = 0;
    for (const part of partsOf(p)) {
      if (part.classList.contains("o")) {
        if (part === node || part.contains(node)) return { para: Number(p.dataset.pi), index, skip: skip + offset };
        skip += 1;
        continue;
      }
      if (part.contains(node)) {
        const r = document.createRange();
        r.setStart(part, 0);
        r.setEnd(node, offset);
        const n = cpLen(r.toString());
        return n > 0 ? { para: Number(p.dataset.pi), index: index + n, skip: 0 } : { para: Number(p.dataset.pi), index, skip };
      }
      const n = cpLen(part.textContent);
      if (n > 0) {
        index += n;
        skip = 0;
      }
    }
    return { para: Number(p.dataset.pi), index, skip };
  }

  // The DOM point of a tablet coordinate: { node, offset } for a range.
  function pointOf(p, index, skip) {
    const parts = partsOf(p);
    let count = 0, j = 0, point = null;
    for (; j < parts.length; j++) {
      const part = parts[j];
      if (part.classList.contains("o")) {
        if (count >= index) break;
        continue;
      }
      const n = cpLen(part.textContent);
      if (count + n >= index) {
        const want = index - count;
        point = textPoint(part, want);
        if (want < n) return point;
        j += 1;
        break;
      }
      count += n;
    }
    // behind `skip` objects that directly follow the characters
    let k = j, left = Math.max(0, skip | 0);
    while (left > 0 && k < parts.length) {
      const part = parts[k];
      if (part.classList.contains("o")) left -= 1;
      else if (cpLen(part.textContent) > 0) break;
      k += 1;
    }
    if (k > j || !point) {
      if (k < parts.length) return { before: parts[k] };
      if (k > j && k > 0) return { after: parts[k - 1] };
      if (!point) return parts.length ? { after: parts[parts.length - 1] } : { inside: p };
    }
    return point;
  }

  function textPoint(span, chars) {
    const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
    let left = chars, node;
    while ((node = walker.nextNode())) {
      const cps = Array.from(node.data);
      if (left <= cps.length) return { node, offset: cps.slice(0, left).join("").length };
      left -= cps.length;
    }
    return { node: span, offset: span.childNodes.length };
  }

  function rangeOf(point) {
    const r = document.createRange();
    if (point.node) r.setStart(point.node, point.offset);
    else if (point.before) r.setStartBefore(point.before);
    else if (point.after) r.setStartAfter(point.after);
    else r.setStart(point.inside, point.inside.childNodes.length);
    r.collapse(true);
    return r;
  }

  function showCaret() {
    const old = ui.page.querySelector(".mdoc-caret");
    if (old) {
      const parent = old.parentNode;
      old.remove();
      parent.normalize();
    }
    if (!caret) return;
    const p = paraEl(caret.para);
    if (!p) return;
    const mark = el("span", "mdoc-caret");
    mark.setAttribute("aria-label", "光标");
    rangeOf(pointOf(p, caret.index, caret.skip)).insertNode(mark);
  }

  // The caret the tablet placed (a tap, an edit's reply): polls already under way do not undo it.
  function placeCaret(c) {
    caretSetAt = performance.now();
    setCaret(c);
  }

  function setCaret(c) {
    const before = caret;
    if (c && typeof c === "object" && Number.isInteger(Number(c.para)) && Number(c.para) >= 0) {
      caret = { para: Number(c.para), index: Math.max(0, Number(c.index) | 0), skip: Math.max(0, Number(c.skip) | 0) };
    } else caret = null;
    if (!sameCaret(before, caret)) caretMovedAt = performance.now();
    if (ui) {
      showCaret();
      updateButtons();
      keepCaretInSight();
    }
  }

  // With the formula editor open the page has less room, and the caret (with the formula just
  // put in before it) must stay in what is left: where the next formula goes is what the user
  // looks at. A finger that scrolled the page since the caret last moved wins.
  function keepCaretInSight() {
    if (!ui || ui.editor.hidden || userScrollAt > caretMovedAt) return;
    const mark = ui.page.querySelector(".mdoc-caret");
    if (!mark) return;
    const box = ui.scroll.getBoundingClientRect();
    const r = mark.getBoundingClientRect();
    const margin = Math.min(CARET_MARGIN_PX, box.height / 4);
    let dy = 0;
    if (r.top < box.top + margin) dy = r.top - box.top - margin;
    else if (r.bottom > box.bottom - margin) dy = r.bottom - box.bottom + margin;
    if (Math.abs(dy) < 1) return;
    ui.scroll.scrollTop += dy;
    ownTop = lastTop = ui.scroll.scrollTop;
  }

  // The tapped place: the character boundary nearest to the finger, or beside the tapped
  // object on the side the finger is on.
  function coordAt(x, y, target) {
    const obj = target && target.closest && target.closest(".o");
    if (obj && obj.closest("[data-pi]")) {
      const r = obj.getBoundingClientRect();
      return coordOf(obj.closest("[data-pi]"), obj, x > r.left + r.width / 2 ? 1 : 0);
    }
    let node = null, offset = 0;
    if (document.caretRangeFromPoint) {
      const r = document.caretRangeFromPoint(x, y);
      if (r) ({ startContainer: node, startOffset: offset } = r);
    } else if (document.caretPositionFromPoint) {
      const c = document.caretPositionFromPoint(x, y);
      if (c) ({ offsetNode: node, offset } = c);
    }
    const start = node && (node.nodeType === 1 ? node : node.parentElement);
    let p = start && start.closest("[data-pi]");
    if (p && ui.page.contains(p)) {
      const o = start.closest(".o");
      if (o) return coordOf(p, o, x > o.getBoundingClientRect().left + o.getBoundingClientRect().width / 2 ? 1 : 0);
      if (node.nodeType === 1 && !node.closest(".t")) {
        // between the parts of a paragraph: behind the last part before the point
        const at = document.createRange();
        at.setStart(node, offset);
        const before = partsOf(p).filter((q) => at.comparePoint(q, q.childNodes.length) <= 0);
        return behind(p, before[before.length - 1]);
      }
      return coordOf(p, node, offset);
    }
    // outside every paragraph: the end of the nearest one above the finger
    p = null;
    for (const q of ui.page.querySelectorAll("[data-pi]")) {
      if (q.getBoundingClientRect().top <= y) p = q;
    }
    if (!p) p = ui.page.querySelector("[data-pi]");
    if (!p) return null;
    const parts = partsOf(p);
    return behind(p, parts[parts.length - 1]);
  }

  // The place right behind a part of a paragraph (its start when there is no part).
  function behind(p, part) {
    if (!part) return { para: Number(p.dataset.pi), index: 0, skip: 0 };
    return part.classList.contains("o") ? coordOf(p, part, 1) : coordOf(p, part, part.childNodes.length);
  }

  // ---- the long poll ----

  function header(res, name) {
    return res.headers.get(name) || "";
  }

  function readView(text) {
    const f = text.split(",");
    if (f.length !== 7) return null;
    return { seq: Number(f[0]), para: Number(f[1]), index: Number(f[2]), skip: Number(f[3]), frac: Number(f[4]), src: f[5], state: f[6] };
  }

  function readCaret(text) {
    const f = text.split(",").map(Number);
    return f.length === 3 && f.every(Number.isInteger) ? { para: f[0], index: f[1], skip: f[2] } : null;
  }

  async function pollOnce(gen) {
    const q = new URLSearchParams();
    if (revision) q.set("revision", revision);
    q.set("vseq", vseq == null ? "" : String(vseq));
    if (forceNext) q.set("force", "1");
    else if (revision) q.set("wait", String(POLL_WAIT_MS));
    forceNext = false;
    // a caret read before the tablet placed its own is older than that one
    const startedAt = performance.now();
    const caretFresh = () => startedAt > caretSetAt;
    // a poll that began before the tablet's last edit may not know of it yet
    const followUndo = () => {
      if (startedAt <= undoSetAt) return;
      canUndo = header(res, "X-Undo") === "1";
      updateButtons();
    };
    const headers = ctx.token ? { "X-QBL-Token": ctx.token } : {};
    pollAbort = new AbortController();
    let res;
    try {
      res = await fetch("/api/doc/model?" + q, { headers, cache: "no-store", signal: pollAbort.signal });
    } catch (e) {
      if (gen !== generation) return;
      ctx.setConn("offline");
      throw new QblCall.ApiError(window.QblLink.TEXT.offline, null, 0);
    }
    if (gen !== generation) return;
    if (res.status === 304 || res.ok) ctx.setConn("online");
    if (res.status === 304) {
      followUndo();
      ui.stale.hidden = true;
      const c = readCaret(header(res, "X-Caret"));
      if (c && caretFresh() && !sameCaret(c, caret)) setCaret(c);
      followView(readView(header(res, "X-View")));
      return;
    }
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    if (gen !== generation) return;
    if (!res.ok || !body || body.ok === false) {
      if (res.status === 401) ctx.setConn("unpaired");
      else ctx.setConn("online");
      throw new QblCall.ApiError(QblCall.failureText(body, res.status), body, res.status);
    }
    followUndo();
    const fresh = body.revision !== revision || !model;
    model = body;
    revision = body.revision || "";
    ui.stale.hidden = !body.stale;
    if (fresh) redraw();
    if (!body.stale && caretFresh()) setCaret(readCaret(header(res, "X-Caret")) || body.caret);
    followView(readView(header(res, "X-View")));
    ui.empty.hidden = true;
  }

  async function pollLoop(gen) {
    while (running && gen === generation) {
      try {
        await pollOnce(gen);
        if (pollFailed) {
          pollFailed = "";
          ctx.showStatus("ok", "已重新连上电脑，文档已同步");
        }
      } catch (e) {
        if (!running || gen !== generation) return;
        const text = errorText(e);
        if (text !== pollFailed) ctx.showStatus("err", text);
        pollFailed = text;
        if (!model) {
          ui.empty.hidden = false;
          ui.empty.textContent = text;
        }
        await sleep(RETRY_MS);
      }
    }
  }

  const sameCaret = (a, b) => !!a && !!b && a.para === b.para && a.index === b.index && a.skip === b.skip;

  // ---- scroll following ----

  let ownTop = null; // the scroll position the page set itself
  let lastTop = 0;
  let inputAt = -Infinity; // last finger or wheel on the page
  let touching = false;
  let userScrollAt = -Infinity;
  let caretMovedAt = 0; // when the caret last moved, or the editor opened
  let scrollTimer = 0;
  let scrollSeq = 0;
  let busyRetries = 0;

  // The writer moved by itself (its sequence number moved): the mirror follows, unless the
  // user is scrolling the mirror right now.
  function followView(v) {
    if (!v || v.state !== "ok" || !Number.isFinite(v.seq)) return;
    if (vseq === v.seq) return;
    vseq = v.seq;
    if (performance.now() - userScrollAt < USER_SCROLL_HOLD_MS) return;
    scrollToPara(v.para, v.index, v.skip, v.frac);
    keepCaretInSight();
  }

  function scrollToPara(pi, index, skip, frac) {
    const p = paraEl(pi);
    if (!p) return;
    const box = ui.scroll.getBoundingClientRect();
    let y;
    if (index >= 0) {
      const r = rangeOf(pointOf(p, index, skip));
      const rects = r.getClientRects();
      const rect = rects.length ? rects[0] : r.getBoundingClientRect();
      y = rect.height || rect.top ? rect.top : p.getBoundingClientRect().top;
      // a point in the first line stands for the paragraph's top
      if (y - p.getBoundingClientRect().top < parseFloat(getComputedStyle(p).fontSize)) y = p.getBoundingClientRect().top;
    } else {
      const pr = p.getBoundingClientRect();
      y = pr.top + Math.min(1, Math.max(0, frac || 0)) * pr.height;
    }
    const target = Math.round(ui.scroll.scrollTop + y - box.top);
    ui.scroll.scrollTop = target;
    ownTop = lastTop = ui.scroll.scrollTop;
  }

  // The paragraph at the top of the mirror's view, with the fraction of it scrolled past.
  function topPosition() {
    if (!ui) return null;
    const top = ui.scroll.getBoundingClientRect().top;
    let best = null;
    for (const p of ui.page.querySelectorAll("[data-pi]")) {
      const r = p.getBoundingClientRect();
      if (r.height <= 0) continue;
      if (r.top <= top + 1) best = { p, r };
      else if (!best) {
        best = { p, r };
        break;
      } else break;
    }
    if (!best) return null;
    const frac = best.r.height > 0 ? Math.min(1, Math.max(0, (top - best.r.top) / best.r.height)) : 0;
    return { para: Number(best.p.dataset.pi), frac: Math.round(frac * 1000) / 1000 };
  }

  function onScroll() {
    // a layout change can fire without moving anything
    const t = ui.scroll.scrollTop;
    if (Math.abs(t - lastTop) < 1) return;
    lastTop = t;
    if (ownTop !== null && Math.abs(t - ownTop) < 2) return;
    // only a finger (or wheel) moves the writer; pictures loading and redraws shift the
    // page by themselves
    if (!touching && performance.now() - inputAt > MOMENTUM_MS) return;
    ownTop = null;
    userScrollAt = performance.now();
    if (!scrollTimer) scrollTimer = setTimeout(sendScroll, SCROLL_EVERY_MS);
  }

  // The mirror's view top goes to the writer; a command number that only grows, also across
  // reloads of the page, so the writer never takes an old command for a new one.
  function sendScroll() {
    scrollTimer = 0;
    if (!running || !model) return;
    const top = topPosition();
    if (!top) return;
    scrollSeq = Math.max(Math.floor(Date.now() / 10), scrollSeq + 1);
    const seq = scrollSeq;
    const body = { para: top.para, index: -1, skip: 0, frac: top.frac, seq, revision };
    ctx
      .send("POST", "/api/doc/scroll", body)
      .then((r) => {
        // The writer was busy and dropped it: when no later position follows, this one would
        // be the writer's last word, so it goes again (a few times, then the next scroll).
        const dropped = r && r.applied === false && r.reason === "busy";
        if (!dropped) busyRetries = 0;
        else if (seq === scrollSeq && !scrollTimer && busyRetries < 10) {
          busyRetries++;
          scrollTimer = setTimeout(sendScroll, 300);
        }
      })
      .catch(() => {
        // a dropped position is replaced by the next
      });
  }

  // ---- taps and edits ----

  let busy = false;
  let pad = null;

  function updateButtons() {
    if (!ui || !pad) return;
    ui.backspace.disabled = busy || !caret;
    ui.undo.disabled = busy || !canUndo;
    ui.insert.disabled = busy;
    ui.recognize.disabled = busy || pad.isEmpty();
    ui.padUndo.disabled = pad.count === 0;
    ui.padClear.disabled = pad.isEmpty();
    ui.padHint.hidden = !pad.isEmpty();
  }

  // One user action: a request id of its own, the buttons held while it runs.
  async function act(work) {
    if (busy) return;
    busy = true;
    updateButtons();
    try {
      await work(QblCall.newRequestId());
    } catch (e) {
      ctx.showStatus("err", errorText(e));
      if (e && e.code === "stale") forceRefresh();
    } finally {
      busy = false;
      updateButtons();
    }
  }

  function forceRefresh() {
    forceNext = true;
    if (pollAbort) pollAbort.abort();
  }

  function caretFields() {
    return caret ? { para: caret.para, index: caret.index, skip: caret.skip, revision } : {};
  }

  // A tap the writer moved elsewhere (into a table of contents, whose next update rewrites
  // it): the caret stands where the formula goes, and an insertion or a backspace names the
  // place tapped, so the writer makes the formula's own paragraph, keeps the contents and never
  // deletes beside them.
  let movedTap = null;
  function tapFields() {
    if (movedTap && sameCaret(caret, movedTap.caret)) return { ...movedTap.at, revision };
    return caretFields();
  }

  function onTap(ev) {
    if (!model || ev.button > 0) return;
    const c = coordAt(ev.clientX, ev.clientY, ev.target);
    if (!c) return;
    const before = caret;
    placeCaret(c);
    act(async (rid) => {
      try {
        const r = await ctx.send("POST", "/api/doc/locate", { para: c.para, index: c.index, skip: c.skip, revision }, rid);
        // a place the formula cannot stay (a table of contents) comes back with where it goes
        if (sameCaret(caret, c)) {
          placeCaret(r.caret || { para: r.para, index: r.text_index, skip: r.skip });
          movedTap = r.caret ? { caret, at: { para: c.para, index: c.index, skip: c.skip } } : null;
        }
        if (r.place === "after_contents") ctx.showStatus("info", "这里是目录：公式会单独成一段，放在目录后面");
        else ctx.showStatus("info", "光标已放到「" + (r.preview || "").slice(0, 24) + "」这里，公式会插在这里");
      } catch (e) {
        if (sameCaret(caret, c)) placeCaret(before);
        throw e;
      }
    });
  }

  function renderPreview() {
    QblPad.preview(ui.preview, ui.latex.value.trim(), "写好后点「识别」，或直接输入 LaTeX");
  }

  function setLatex(tex) {
    ui.latex.value = tex == null ? "" : String(tex);
    renderPreview();
  }

  // The drawing goes as a picture when it changed since it was last recognised; otherwise
  // the LaTeX of the field does.
  function insertFormula(insert) {
    const fromDrawing = !insert || pad.changed;
    if (!fromDrawing && !ui.latex.value.trim()) {
      ctx.showStatus("err", errorText({ code: "empty_latex" }));
      return;
    }
    if (fromDrawing && pad.isEmpty()) return;
    act(async (rid) => {
      ctx.showStatus("info", fromDrawing ? "正在识别…" : "正在插入…");
      const at = tapFields();
      let reply;
      if (fromDrawing) {
        reply = await pad.sendDrawing(ctx.send, "/api/mirror/insert", { insert: insert ? "1" : "0", ...at }, rid, setLatex);
      } else {
        reply = await ctx.send("POST", "/api/mirror/insert", { latex: ui.latex.value.trim(), ...at }, rid);
      }
      if (insert) {
        canUndo = true;
        undoSetAt = performance.now();
        if (reply.caret) placeCaret(reply.caret);
        pad.clear();
        pad.markSent();
      }
      let text = insert ? "公式已插入到光标处" : "识别完成：可以修改 LaTeX，再点「插入到光标处」";
      if (reply.engine_note) text += "。" + reply.engine_note;
      if (reply.warning) text += "。" + reply.warning;
      ctx.showStatus(reply.engine_note || reply.warning ? "warn" : "ok", text);
    });
  }

  // What backspace leaves where it stands, in the page's words.
  const KEPT_TEXT = {
    contents: "这里是目录，平板上不改目录（要改就在电脑上更新目录）",
    footnote: "这里是脚注标记，平板上不删脚注（要删就在电脑上删）",
    endnote: "这里是尾注标记，平板上不删尾注（要删就在电脑上删）",
    note: "这里是脚注或尾注的标记，平板上不删（要删就在电脑上删）",
    comment: "这里是批注标记，平板上不删批注（要删就在电脑上删）",
  };

  function backspace() {
    if (!caret) return;
    act(async (rid) => {
      const r = await ctx.send("POST", "/api/doc/backspace", tapFields(), rid);
      // it may have taken the inserted formula: the next poll tells
      undoSetAt = performance.now();
      if (r.caret) placeCaret(r.caret);
      const kept = KEPT_TEXT[r.kept] || "光标前没有可以删的内容（不会把两段连起来）";
      ctx.showStatus("ok", r.deleted === "none" ? kept : r.deleted === "object" ? "已删掉光标前的公式或图片" : "已删掉光标前的一个字");
    });
  }

  function undo() {
    act(async (rid) => {
      try {
        await ctx.send("POST", "/api/mirror/undo", {}, rid);
      } catch (e) {
        // the formula is gone, too old or in another document: nothing is left to take back;
        // a busy writer or a lost link leaves it as it was
        if (e && NOTHING_TO_UNDO.has(e.code)) {
          canUndo = false;
          undoSetAt = performance.now();
        }
        throw e;
      }
      canUndo = false;
      undoSetAt = performance.now();
      ctx.showStatus("ok", "已撤销刚才插入的公式");
    });
  }

  // ---- the view's elements ----

  function button(cls, text, onClick) {
    const b = el("button", cls, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function build(section) {
    const u = {};
    u.root = el("div", "mdoc");
    const bar = el("div", "mdoc-bar");
    u.title = el("span", "mdoc-title", "文档");
    u.stale = el("span", "mdoc-stale", "电脑端正忙，画面稍后更新");
    u.stale.hidden = true;
    u.write = button("mdoc-write primary", "写公式", () => toggleEditor());
    u.backspace = button("mdoc-backspace", "退格", backspace);
    u.undo = button("mdoc-undo", "撤销公式", undo);
    bar.append(u.title, u.stale, u.write, u.backspace, u.undo);

    u.scroll = el("div", "mdoc-scroll");
    u.page = el("div", "mdoc-page");
    u.empty = el("p", "mdoc-empty", "正在读取电脑上的文档…");
    u.scroll.append(u.empty, u.page);

    u.editor = el("div", "mdoc-editor");
    u.editor.hidden = true;
    const tools = el("div", "mdoc-tools");
    const widths = el("div", "mdoc-widths");
    widths.setAttribute("role", "group");
    widths.setAttribute("aria-label", "笔的粗细");
    QblPad.widthButtons(widths, (w) => pad.setWidth(w));
    u.padUndo = button("mdoc-pad-undo", "撤销一笔", () => pad.undo());
    u.padClear = button("mdoc-pad-clear", "清空", () => pad.clear());
    tools.append(widths, el("span", "grow"), u.padUndo, u.padClear);
    const wrap = el("div", "mdoc-pad-wrap");
    u.canvas = el("canvas", "mdoc-pad");
    u.canvas.setAttribute("aria-label", "手写区");
    u.padHint = el("p", "mdoc-pad-hint", "用手指或笔在这里写公式");
    wrap.append(u.canvas, u.padHint);
    u.preview = el("div", "mdoc-preview");
    u.latex = el("textarea", "mdoc-latex");
    u.latex.rows = 1;
    u.latex.spellcheck = false;
    u.latex.setAttribute("autocapitalize", "off");
    u.latex.setAttribute("autocomplete", "off");
    u.latex.setAttribute("aria-label", "LaTeX（可以修改）");
    u.latex.placeholder = "LaTeX（可以修改或直接输入）";
    u.latex.addEventListener("input", renderPreview);
    const acts = el("div", "mdoc-acts");
    u.recognize = button("mdoc-recognize", "识别", () => insertFormula(false));
    u.insert = button("mdoc-insert primary", "插入到光标处", () => insertFormula(true));
    u.close = button("mdoc-close", "收起", () => toggleEditor(false));
    acts.append(u.recognize, u.insert, u.close);
    u.editor.append(tools, wrap, u.preview, u.latex, acts);

    u.root.append(bar, u.scroll, u.editor);
    section.append(u.root);
    return u;
  }

  function toggleEditor(on) {
    const show = on === undefined ? ui.editor.hidden : on;
    ui.editor.hidden = !show;
    ui.root.classList.toggle("editing", show);
    ui.write.classList.toggle("on", show);
    if (show) pad.fit();
    fitHeight();
    if (show) {
      caretMovedAt = performance.now();
      keepCaretInSight();
    }
  }

  // The view fills the screen below whatever the page puts above it, and no more: a page that
  // scrolls by a few pixels would slide the bar at the top over the view's own buttons.
  function fitHeight() {
    if (!ui) return;
    const top = Math.max(0, ui.root.getBoundingClientRect().top + window.scrollY);
    const main = ui.root.closest("main");
    const below = main ? parseFloat(getComputedStyle(main).paddingBottom) || 0 : 0;
    ui.root.style.height = Math.max(320, window.innerHeight - top - below) + "px";
  }

  let lastWidth = 0;
  function onResize() {
    fitHeight();
    if (pad) pad.fit();
    const w = ui.scroll.clientWidth;
    if (model && w !== lastWidth) redraw();
    lastWidth = w;
  }

  // ---- start and stop ----

  function start(section, context) {
    if (running) return;
    ctx = context;
    if (!ui) {
      ui = build(section);
      pad = QblPad.create(ui.canvas, updateButtons);
      ui.scroll.addEventListener("scroll", onScroll, { passive: true });
      const input = (down) => () => {
        inputAt = performance.now();
        if (down !== undefined) touching = down;
      };
      ui.scroll.addEventListener("touchstart", input(true), { passive: true });
      ui.scroll.addEventListener("touchmove", input(), { passive: true });
      ui.scroll.addEventListener("touchend", input(false), { passive: true });
      ui.scroll.addEventListener("touchcancel", input(false), { passive: true });
      ui.scroll.addEventListener("wheel", input(), { passive: true });
      ui.page.addEventListener("click", onTap);
      window.addEventListener("resize", onResize);
      renderPreview();
    }
    running = true;
    generation += 1;
    model = null;
    revision = "";
    vseq = null;
    canUndo = false;
    undoSetAt = 0;
    ui.page.replaceChildren();
    ui.empty.hidden = false;
    ui.empty.textContent = "正在读取电脑上的文档…";
    fitHeight();
    lastWidth = ui.scroll.clientWidth;
    updateButtons();
    pollLoop(generation);
  }

  function stop() {
    running = false;
    generation += 1;
    if (pollAbort) pollAbort.abort();
    clearTimeout(scrollTimer);
    scrollTimer = 0;
  }

  window.QblMirrorViews = window.QblMirrorViews || {};
  window.QblMirrorViews.doc = { start, stop };
})();
