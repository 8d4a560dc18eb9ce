// The handwriting pad the tablet pages share: strokes of finger and pen drawn as smooth curves,
// undo of the last stroke, clearing, the pen width, the drawing as a PNG cut to the ink and sent
// for recognition; and the KaTeX preview of a formula field, which the desktop page shares too.
(function () {
  "use strict";

  const MARGIN = 16;
  // The pen widths a pad offers (px), and the one it starts with.
  const WIDTHS = [[2, "细"], [4, "中"], [7, "粗"]];
  const START_WIDTH = 4;

  // A stroke as a smooth curve: quadratic pieces through the midpoints of its samples.
  function drawStroke(c, s, dx, dy) {
    const p = s.points;
    c.lineWidth = s.width;
    c.lineCap = "round";
    c.lineJoin = "round";
    c.strokeStyle = "#111";
    c.fillStyle = "#111";
    if (p.length === 1) {
      c.beginPath();
      c.arc(p[0].x - dx, p[0].y - dy, s.width / 2, 0, Math.PI * 2);
      c.fill();
      return;
    }
    c.beginPath();
    c.moveTo(p[0].x - dx, p[0].y - dy);
    for (let i = 1; i < p.length - 1; i++) {
      const mx = (p[i].x + p[i + 1].x) / 2, my = (p[i].y + p[i + 1].y) / 2;
      c.quadraticCurveTo(p[i].x - dx, p[i].y - dy, mx - dx, my - dy);
    }
    const last = p[p.length - 1];
    c.lineTo(last.x - dx, last.y - dy);
    c.stroke();
  }

  // canvas: the pad; onChange(): called whenever the strokes change (also while drawing).
  function create(canvas, onChange) {
    const ctx = canvas.getContext("2d");
    const strokes = [];
    const live = new Map(); // pointer id -> stroke being drawn
    let penWidth = START_WIDTH;
    let changed = false; // strokes differ from what was last taken with take()

    function redraw() {
      const dpr = window.devicePixelRatio || 1;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      for (const s of strokes) drawStroke(ctx, s, 0, 0);
      for (const s of live.values()) drawStroke(ctx, s, 0, 0);
      if (onChange) onChange();
    }

    function fit() {
      const r = canvas.getBoundingClientRect();
      const dpr = window.devicePixelRatio || 1;
      const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      redraw();
    }

    function pointOf(ev) {
      const r = canvas.getBoundingClientRect();
      return { x: ev.clientX - r.left, y: ev.clientY - r.top };
    }

    canvas.addEventListener("pointerdown", (ev) => {
      if (ev.pointerType === "mouse" && ev.button !== 0) return;
      ev.preventDefault();
      canvas.setPointerCapture && canvas.setPointerCapture(ev.pointerId);
      // a pen presses lighter or harder; a finger draws at the chosen width
      const width = ev.pointerType === "pen" && ev.pressure > 0 ? penWidth * (0.6 + ev.pressure * 0.8) : penWidth;
      live.set(ev.pointerId, { width, points: [pointOf(ev)] });
      redraw();
    });
    canvas.addEventListener("pointermove", (ev) => {
      const s = live.get(ev.pointerId);
      if (!s) return;
      ev.preventDefault();
      const events = typeof ev.getCoalescedEvents === "function" ? ev.getCoalescedEvents() : [];
      for (const e of events.length ? events : [ev]) {
        const p = pointOf(e), q = s.points[s.points.length - 1];
        if (Math.abs(p.x - q.x) + Math.abs(p.y - q.y) >= 1) s.points.push(p);
      }
      redraw();
    });
    function endStroke(ev) {
      const s = live.get(ev.pointerId);
      if (!s) return;
      live.delete(ev.pointerId);
      strokes.push(s);
      changed = true;
      redraw();
    }
    canvas.addEventListener("pointerup", endStroke);
    canvas.addEventListener("pointercancel", endStroke);

    // The drawing as a PNG: black ink on white, cut to the ink with a margin.
    function toPng() {
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (const s of strokes)
        for (const p of s.points) {
          x0 = Math.min(x0, p.x - s.width);
          y0 = Math.min(y0, p.y - s.width);
          x1 = Math.max(x1, p.x + s.width);
          y1 = Math.max(y1, p.y + s.width);
        }
      const dx = x0 - MARGIN, dy = y0 - MARGIN;
      const out = document.createElement("canvas");
      out.width = Math.ceil(x1 - x0 + 2 * MARGIN);
      out.height = Math.ceil(y1 - y0 + 2 * MARGIN);
      const c = out.getContext("2d");
      c.fillStyle = "#fff";
      c.fillRect(0, 0, out.width, out.height);
      for (const s of strokes) drawStroke(c, s, dx, dy);
      return new Promise((resolve, reject) =>
        out.toBlob((b) => (b ? resolve(b) : reject(new Error("画板导出不了图片"))), "image/png")
      );
    }

    // the caller fits the pad once its page is ready; later sizes follow by themselves
    new ResizeObserver(fit).observe(canvas);

    return {
      get count() {
        return strokes.length;
      },
      get drawing() {
        return live.size > 0;
      },
      isEmpty: () => strokes.length === 0 && live.size === 0,
      // whether strokes were added or removed since the drawing was last sent
      get changed() {
        return changed && strokes.length > 0;
      },
      markSent() {
        changed = false;
      },
      undo() {
        strokes.pop();
        changed = true;
        redraw();
      },
      clear() {
        strokes.length = 0;
        live.clear();
        changed = true;
        redraw();
      },
      setWidth(w) {
        penWidth = w;
      },
      toPng,
      fit,
      // Sends the drawing as handwriting.png with fields to path and resolves the reply. The
      // LaTeX recognised from it goes to setLatex also when what was to follow failed, so the
      // user can try again without writing the formula anew.
      async sendDrawing(send, path, fields, requestId, setLatex) {
        const form = new FormData();
        form.append("image", await toPng(), "handwriting.png");
        for (const [k, v] of Object.entries(fields)) form.append(k, v == null ? "" : String(v));
        let reply;
        try {
          reply = await send("POST", path, form, requestId);
        } catch (e) {
          if (e.reply && typeof e.reply.latex === "string" && e.reply.latex) {
            setLatex(e.reply.latex);
            changed = false;
          }
          throw e;
        }
        setLatex(reply.latex);
        changed = false;
        return reply;
      },
    };
  }

  // The pen width buttons of a pad, into group: a tap sets the width through setWidth(px) and
  // marks the button.
  function widthButtons(group, setWidth) {
    for (const [w, name] of WIDTHS) {
      const b = Object.assign(document.createElement("button"), { type: "button", className: "width" + (w === START_WIDTH ? " on" : ""), textContent: name });
      b.dataset.width = String(w);
      b.addEventListener("click", () => {
        setWidth(w);
        for (const o of group.querySelectorAll(".width")) o.classList.toggle("on", o === b);
      });
      group.append(b);
    }
    return group;
  }

  // The formula of a LaTeX field drawn into box by KaTeX; emptyText while the field is blank.
  // Resolves KaTeX's error when the formula cannot be drawn (the box then says so), else null.
  function preview(box, tex, emptyText) {
    box.classList.remove("bad");
    if (!tex) {
      box.replaceChildren(Object.assign(document.createElement("span"), { className: "muted", textContent: emptyText }));
      return null;
    }
    if (!window.katex) {
      box.textContent = "预览组件没有加载成功";
      return null;
    }
    try {
      katex.render(tex, box, { displayMode: true, throwOnError: true, strict: "ignore", trust: false });
      return null;
    } catch (e) {
      box.classList.add("bad");
      box.textContent = "预览不了：公式写法可能有误";
      return e;
    }
  }

  window.QblPad = { create, preview, widthButtons };
})();
