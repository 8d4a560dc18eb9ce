// The tablet's photo flow: a photo of a page (taken or picked), the program's proposed formula
// regions drawn as boxes the teacher moves and resizes by touch, recognition box by box, then
// the ticked formulas inserted onto the slide or into the writer in one go; or the photo itself
// put on the current slide, turned, cut to a box and cleaned to a scan as the teacher chose.
(function () {
  "use strict";

  const T = window.QblTablet;
  const $ = (id) => document.getElementById(id);
  const MIN_SIDE = 0.02; // a box narrower than this is no region the program takes
  const MAX_BOXES = 40;

  const state = {
    file: null, // the photo as picked, sent as it is: the program turns it by its EXIF tag
    url: "",
    scanUrl: "",
    showScan: false,
    aspect: 1, // width / height of the upright photo
    boxes: [], // [x0, y0, x1, y1] as fractions of the upright photo
    selected: -1,
    items: null, // recognition results, one per box, while the boxes are unchanged
    layout: "photo",
    busy: false,
  };

  // The message sits under the photo; after an insertion, tapped below the list, it is
  // brought into sight.
  function status(kind, text, reveal = false) {
    T.showStatus(kind, text, $("photo-status"));
    if (reveal) T.bringIntoSight($("photo-status"));
  }
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // ---- the text of the photo flow's failures ----

  function failure(e) {
    const code = e && e.code;
    if (code === "no_boxes") return "照片上没有框：用手指在照片上拖出框，框住要识别的公式";
    if (code === "not_ready") return "这台电脑不能自动找公式：用手指在照片上拖出框，框住每个公式";
    return T.errorText(e);
  }

  // ---- photo and boxes on screen ----

  const stage = $("photo-stage");
  const img = $("photo-img");
  const layer = $("photo-boxes");

  // Edge grips only on a box long enough that they leave room to take hold of the box itself.
  const EDGE_GRIP_MIN_PX = 110;
  // What a finger takes hold of, in px: a box at least this much each way, a grip as far round
  // its point as half of it, a number badge this square (its visible dot is half as wide).
  const TOUCH_PX = 44;
  const GRIP_REACH_PX = TOUCH_PX / 2;
  // A badge laid beside its box reaches this far into it, so its dot sits close to the box.
  const BADGE_INTO_BOX_PX = 9;

  const rect = (l, t, w, h) => ({ l, t, r: l + w, b: t + h });
  const meet = (a, c) => a.l < c.r && c.l < a.r && a.t < c.b && c.t < a.b;
  const overlap = (a, c) => Math.max(0, Math.min(a.r, c.r) - Math.max(a.l, c.l)) * Math.max(0, Math.min(a.b, c.b) - Math.max(a.t, c.t));
  const inside = (a, W, H) => a.l >= 0 && a.t >= 0 && a.r <= W && a.b <= H;

  // A box in px of the photo, W x H on the screen, and the area a finger takes it by.
  const boxRect = (b, W, H) => ({ l: b[0] * W, t: b[1] * H, r: b[2] * W, b: b[3] * H });
  function touchRect(b, W, H) {
    const p = boxRect(b, W, H);
    const w = Math.max(p.r - p.l, TOUCH_PX), h = Math.max(p.b - p.t, TOUCH_PX);
    const cx = (p.l + p.r) / 2, cy = (p.t + p.b) / 2;
    return rect(cx - w / 2, cy - h / 2, w, h);
  }

  // The grips of a selected box: [name, x, y] of each grip's point, in px.
  function gripsOf(b, W, H) {
    const p = boxRect(b, W, H);
    const x = { w: p.l, n: (p.l + p.r) / 2, e: p.r }, y = { n: p.t, w: (p.t + p.b) / 2, s: p.b };
    const out = [];
    for (const h of ["nw", "n", "ne", "e", "se", "s", "sw", "w"]) {
      if (h === "n" || h === "s" ? p.r - p.l < EDGE_GRIP_MIN_PX : (h === "e" || h === "w") && p.b - p.t < EDGE_GRIP_MIN_PX) continue;
      const gx = h.includes("w") ? x.w : h.includes("e") ? x.e : x.n;
      const gy = h.includes("n") ? y.n : h.includes("s") ? y.s : y.w;
      out.push([h, gx, gy]);
    }
    return out;
  }
  const gripRect = ([, x, y]) => rect(x - GRIP_REACH_PX, y - GRIP_REACH_PX, TOUCH_PX, TOUCH_PX);

  // Where each box's number badge goes, in px of the photo: beside its box on the photo, clear
  // of every other box, of the selected box's grips and of the badges placed before it, so a
  // tap on a badge picks its box and takes nothing from another; where no such spot is, the one
  // that covers least. Above the box and at its left first, as a reader looks for it.
  function badgeSpots(W, H) {
    const B = TOUCH_PX, k = BADGE_INTO_BOX_PX;
    const grips = state.selected >= 0 ? gripsOf(state.boxes[state.selected], W, H).map(gripRect) : [];
    const touch = state.boxes.map((b) => touchRect(b, W, H));
    const placed = [];
    return state.boxes.map((b, i) => {
      const { l, t, r, b: bt } = boxRect(b, W, H);
      const spots = [];
      // beside the box, or as far out again as clears the grips round it
      for (const d of [0, GRIP_REACH_PX + k])
        spots.push(
          [l, t - B + k - d], [l - B + k - d, t], [r - B, t - B + k - d], [r - k + d, t],
          [l, bt - k + d], [l - B + k - d, bt - B], [r - k + d, bt - B], [r - B, bt - k + d]
        );
      spots.push([l, t]);
      const blocked = grips.concat(touch.filter((_, j) => j !== i), placed);
      let best = null, least = Infinity;
      for (const [x, y] of spots) {
        const at = rect(Math.min(Math.max(x, 0), W - B), Math.min(Math.max(y, 0), H - B), B, B);
        const cost = blocked.reduce((sum, o) => sum + overlap(at, o), 0);
        if (cost < least) [best, least] = [at, cost];
        if (cost === 0) break;
      }
      placed.push(best);
      return best;
    });
  }

  function renderBoxes() {
    layer.replaceChildren();
    const { width: W, height: H } = layer.getBoundingClientRect();
    const badges = badgeSpots(W, H);
    state.boxes.forEach((b, i) => {
      const el = document.createElement("div");
      el.className = "box" + (i === state.selected ? " selected" : "");
      el.dataset.index = String(i);
      el.style.left = b[0] * 100 + "%";
      el.style.top = b[1] * 100 + "%";
      el.style.width = (b[2] - b[0]) * 100 + "%";
      el.style.height = (b[3] - b[1]) * 100 + "%";
      // the badge and the grips are placed from the box's outer corner (the style sees to it)
      const p = boxRect(b, W, H);
      const num = document.createElement("span");
      num.className = "box-num";
      num.textContent = String(i + 1);
      num.style.left = badges[i].l - p.l + "px";
      num.style.top = badges[i].t - p.t + "px";
      el.append(num);
      if (i === state.selected)
        for (const g of gripsOf(b, W, H)) {
          const grip = document.createElement("span");
          grip.className = "grip grip-" + g[0];
          grip.dataset.grip = g[0];
          const at = gripRect(g);
          grip.style.left = at.l - p.l + "px";
          grip.style.top = at.t - p.t + "px";
          el.append(grip);
        }
      layer.append(el);
    });
    updateButtons();
  }

  // A box added by the button goes where no box is, its grips clear of every box and on the
  // photo: the free spot nearest the middle of the photo, with room to spare round it where
  // there is, smaller where the photo has no room for the usual size. Null where no spot is
  // free at all.
  const ADD_SIZES = [[0.4, 0.1], [0.3, 0.07], [0.2, 0.05], [0.1, 0.03]];
  const ADD_STEPS = 40;
  function freeBox() {
    const { width: W, height: H } = layer.getBoundingClientRect();
    if (!W || !H) return null;
    const g = GRIP_REACH_PX;
    const taken = state.boxes.map((b) => touchRect(b, W, H));
    for (const [fw, fh] of ADD_SIZES)
      for (const spare of [TOUCH_PX, 0]) {
        const w = fw * W, h = fh * H, m = g + spare;
        // spots on a grid over the photo, right beside each box, and in the middle
        const steps = (room) => Array.from({ length: ADD_STEPS + 1 }, (_, i) => g + (room * i) / ADD_STEPS);
        const xs = steps(W - 2 * g - w).concat((W - w) / 2, ...taken.flatMap((o) => [o.r + m, o.l - m - w]));
        const ys = steps(H - 2 * g - h).concat((H - h) / 2, ...taken.flatMap((o) => [o.b + m, o.t - m - h]));
        let best = null, far = Infinity;
        for (const t of ys)
          for (const l of xs) {
            if (!inside(rect(l - g, t - g, w + 2 * g, h + 2 * g), W, H)) continue;
            const room = rect(l - m, t - m, w + 2 * m, h + 2 * m);
            if (taken.some((o) => meet(room, o))) continue;
            const d = Math.hypot(l + w / 2 - W / 2, t + h / 2 - H / 2);
            if (d < far) [best, far] = [[l / W, t / H, (l + w) / W, (t + h) / H], d];
          }
        if (best) return best;
      }
    return null;
  }

  function updateButtons() {
    const has = !!state.file;
    $("btn-scan").disabled = !has || state.busy;
    $("btn-box-add").disabled = !has || state.busy || state.boxes.length >= MAX_BOXES;
    $("btn-box-remove").disabled = state.selected < 0 || state.busy;
    $("btn-photo-recognize").disabled = !has || state.boxes.length === 0 || state.busy;
    for (const b of document.querySelectorAll("#photo-results button")) b.disabled = state.busy;
    $("btn-scan").setAttribute("aria-pressed", String(state.showScan));
    $("btn-scan").textContent = state.showScan ? "显示原图" : "扫描效果";
    renderPicture();
  }

  function setBusy(on) {
    state.busy = on;
    updateButtons();
  }

  // What the message says of the boxes: how many there are now, so it follows the list.
  function tellBoxes() {
    const n = state.boxes.length;
    if (n) status("info", "现在有 " + n + " 个框：拖动框或框的角和边来调整，再点「识别框里的公式」");
    else status("warn", "没有框了：用手指在照片上拖出框，框住要识别的公式");
  }

  // Any change of the boxes makes the recognised formulas stale; one that adds or removes a box
  // tells the new count.
  function boxesChanged(counted = false) {
    if (state.items) {
      state.items = null;
      $("photo-results").hidden = true;
      status("info", "框改过了：点「识别框里的公式」重新识别");
    } else if (counted) tellBoxes();
    renderBoxes();
  }

  // ---- touch on the photo: move a box, pull a corner or an edge, or draw a new box ----

  let drag = null;
  function fractionAt(ev) {
    const r = layer.getBoundingClientRect();
    return [clamp((ev.clientX - r.left) / r.width, 0, 1), clamp((ev.clientY - r.top) / r.height, 0, 1)];
  }
  layer.addEventListener("pointerdown", (ev) => {
    if (state.busy || drag) return;
    ev.preventDefault();
    layer.setPointerCapture && layer.setPointerCapture(ev.pointerId);
    const at = fractionAt(ev);
    const boxEl = ev.target.closest(".box");
    if (boxEl) {
      const i = Number(boxEl.dataset.index);
      drag = { id: ev.pointerId, kind: ev.target.dataset.grip || "move", index: i, from: at, start: state.boxes[i].slice(), moved: false };
      if (state.selected !== i) {
        state.selected = i;
        renderBoxes();
      }
    } else drag = { id: ev.pointerId, kind: "new", index: -1, from: at, moved: false };
  });
  layer.addEventListener("pointermove", (ev) => {
    if (!drag || ev.pointerId !== drag.id) return;
    ev.preventDefault();
    const [x, y] = fractionAt(ev);
    const dx = x - drag.from[0], dy = y - drag.from[1];
    if (!drag.moved && Math.abs(dx) < 0.005 && Math.abs(dy) < 0.005) return;
    drag.moved = true;
    if (drag.kind === "new") {
      if (drag.index < 0) {
        if (state.boxes.length >= MAX_BOXES) return;
        state.boxes.push([x, y, x, y]);
        drag.index = state.boxes.length - 1;
        state.selected = drag.index;
      }
      const [fx, fy] = drag.from;
      state.boxes[drag.index] = [Math.min(fx, x), Math.min(fy, y), Math.max(fx, x), Math.max(fy, y)];
    } else {
      const s = drag.start;
      let [x0, y0, x1, y1] = s;
      if (drag.kind === "move") {
        const mx = clamp(dx, -x0, 1 - x1), my = clamp(dy, -y0, 1 - y1);
        [x0, y0, x1, y1] = [x0 + mx, y0 + my, x1 + mx, y1 + my];
      } else {
        const k = drag.kind;
        if (k.includes("w")) x0 = clamp(s[0] + dx, 0, s[2] - MIN_SIDE);
        if (k.includes("e")) x1 = clamp(s[2] + dx, s[0] + MIN_SIDE, 1);
        if (k.includes("n")) y0 = clamp(s[1] + dy, 0, s[3] - MIN_SIDE);
        if (k.includes("s")) y1 = clamp(s[3] + dy, s[1] + MIN_SIDE, 1);
      }
      state.boxes[drag.index] = [x0, y0, x1, y1];
    }
    renderBoxes();
  });
  function endDrag(ev) {
    if (!drag || ev.pointerId !== drag.id) return;
    const d = drag;
    drag = null;
    if (d.kind === "new") {
      if (d.index >= 0) {
        const b = state.boxes[d.index];
        // a box too small to hold a formula was a slip of the finger
        if (b[2] - b[0] < MIN_SIDE || b[3] - b[1] < MIN_SIDE) {
          state.boxes.splice(d.index, 1);
          state.selected = -1;
          renderBoxes();
          return;
        }
        boxesChanged(true);
      } else if (state.selected >= 0) {
        state.selected = -1; // a tap beside the boxes lets go of the selected one
        renderBoxes();
      }
      return;
    }
    if (d.moved) boxesChanged();
  }
  // the badges and grips are laid out in px of the photo as it shows
  window.addEventListener("resize", () => state.file && renderBoxes());
  layer.addEventListener("pointerup", endDrag);
  layer.addEventListener("pointercancel", endDrag);

  $("btn-box-add").addEventListener("click", () => {
    if (state.boxes.length >= MAX_BOXES) return;
    const box = freeBox();
    if (!box) {
      status("warn", "照片上没有空地方放新框了：先挪开或删掉一个框");
      return;
    }
    state.boxes.push(box);
    state.selected = state.boxes.length - 1;
    boxesChanged(true);
  });
  $("btn-box-remove").addEventListener("click", () => {
    if (state.selected < 0) return;
    state.boxes.splice(state.selected, 1);
    state.selected = -1;
    boxesChanged(true);
  });

  // ---- the photo: picked, shown, regions proposed ----

  function showPhoto() {
    img.src = state.showScan && state.scanUrl ? state.scanUrl : state.url;
  }

  // ---- the photo itself on the slide: turned, cut to the selected box, as a scan or not ----

  const pic = { rot: 0, crop: false, scan: false };
  const TURNED = { 90: "向右转 90°", 180: "转 180°", 270: "向左转 90°" };
  const PREVIEW_EDGE = 480;
  let shown = null; // the picture the preview draws: the photo as picked

  // A box of the upright photo in fractions of the photo turned clockwise by rot.
  function turnBox([x0, y0, x1, y1], rot) {
    if (rot === 90) return [1 - y1, x0, 1 - y0, x1];
    if (rot === 180) return [1 - x1, 1 - y1, 1 - x0, 1 - y0];
    if (rot === 270) return [y0, 1 - x1, y1, 1 - x0];
    return [x0, y0, x1, y1];
  }
  function cropBox() {
    if (!pic.crop || state.selected < 0) return null;
    return turnBox(state.boxes[state.selected], pic.rot).map((v) => clamp(Math.round(v * 10000) / 10000, 0, 1));
  }

  // The program's own black-and-white scan of the photo, turned and cut (crop: fractions of the
  // turned photo, or null), as an image; one per way of turning and cutting, asked for once.
  const scans = new Map();
  function programScan(rot, crop) {
    const q = new URLSearchParams();
    if (rot) q.set("rot", String(rot));
    if (crop) q.set("crop", crop.join(","));
    const query = q.toString();
    if (!scans.has(query)) {
      const form = new FormData();
      form.append("image", state.file, state.file.name || "photo.jpg");
      form.append("action", "photo_scan_preview" + (query ? "?" + query : ""));
      const made = T.send("POST", "/api/mobile_action", form).then(
        (reply) =>
          new Promise((resolve, reject) => {
            const im = new Image();
            im.onload = () => resolve(im);
            im.onerror = () => reject(new Error("扫描件的预览打不开"));
            im.src = reply.preview;
          })
      );
      // a failed one is asked for again at the next look
      made.catch(() => scans.get(query) === made && scans.delete(query));
      scans.set(query, made);
    }
    return scans.get(query);
  }

  // What goes onto the slide, drawn small: the photo turned and cut as it will be; as a scan,
  // the program's own scan of it, for only that shows what the slide will get.
  let drawn = 0;
  function drawPicture() {
    const canvas = $("pic-preview");
    if (!shown || !shown.naturalWidth) return;
    const w = shown.naturalWidth, h = shown.naturalHeight;
    const [tw, th] = pic.rot % 180 ? [h, w] : [w, h];
    const crop = cropBox();
    const [x0, y0, x1, y1] = crop || [0, 0, 1, 1];
    const rw = (x1 - x0) * tw, rh = (y1 - y0) * th;
    const k = Math.min(1, PREVIEW_EDGE / Math.max(rw, rh));
    canvas.width = Math.max(1, Math.round(rw * k));
    canvas.height = Math.max(1, Math.round(rh * k));
    const g = canvas.getContext("2d");
    g.setTransform(k, 0, 0, k, -x0 * tw * k, -y0 * th * k);
    if (pic.rot === 90) g.transform(0, 1, -1, 0, h, 0);
    else if (pic.rot === 180) g.transform(-1, 0, 0, -1, w, h);
    else if (pic.rot === 270) g.transform(0, -1, 1, 0, 0, w);
    const turn = ++drawn;
    canvas.dataset.scan = "";
    // until the scan comes, the photo as it will be cut, faded
    g.globalAlpha = pic.scan ? 0.3 : 1;
    g.drawImage(shown, 0, 0, w, h);
    // a box being dragged asks for its scan once it is let go
    if (!pic.scan || drag) return;
    programScan(pic.rot, crop).then(
      (im) => {
        if (turn !== drawn) return;
        g.setTransform(1, 0, 0, 1, 0, 0);
        g.globalAlpha = 1;
        g.drawImage(im, 0, 0, canvas.width, canvas.height);
        canvas.dataset.scan = "1";
      },
      (e) => {
        if (turn === drawn) status("err", failure(e), true);
      }
    );
  }

  function renderPicture() {
    $("photo-picture").hidden = !state.file;
    if (state.selected < 0) pic.crop = false;
    $("btn-pic-crop").disabled = state.selected < 0 || state.busy;
    for (const id of ["btn-pic-left", "btn-pic-right", "btn-pic-scan", "btn-pic-insert"]) $(id).disabled = !state.file || state.busy;
    $("btn-pic-crop").setAttribute("aria-pressed", String(pic.crop));
    $("btn-pic-scan").setAttribute("aria-pressed", String(pic.scan));
    const parts = [TURNED[pic.rot], pic.crop ? "只要第 " + (state.selected + 1) + " 个框里的部分" : "", pic.scan ? "黑白扫描件" : "照片原样"];
    $("pic-note").textContent = "放上去的是：" + parts.filter(Boolean).join("，");
    drawPicture();
  }

  $("btn-pic-left").addEventListener("click", () => {
    pic.rot = (pic.rot + 270) % 360;
    renderPicture();
  });
  $("btn-pic-right").addEventListener("click", () => {
    pic.rot = (pic.rot + 90) % 360;
    renderPicture();
  });
  $("btn-pic-crop").addEventListener("click", () => {
    pic.crop = !pic.crop && state.selected >= 0;
    renderPicture();
  });
  $("btn-pic-scan").addEventListener("click", () => {
    pic.scan = !pic.scan;
    renderPicture();
  });

  // The photo goes as it was picked; the program turns, cuts and scans it as the action says.
  $("btn-pic-insert").addEventListener("click", async () => {
    if (!state.file || state.busy) return;
    const q = new URLSearchParams();
    if (pic.rot) q.set("rot", String(pic.rot));
    const crop = cropBox();
    if (crop) q.set("crop", crop.join(","));
    if (pic.scan) q.set("scan", "1");
    const query = q.toString();
    const action = "ppt_picture" + (query ? "?" + query : "");
    setBusy(true);
    status("info", "正在把照片放到幻灯片上…");
    try {
      const form = new FormData();
      form.append("image", state.file, state.file.name || "photo.jpg");
      form.append("action", action);
      const reply = await T.send("POST", "/api/mobile_action", form, window.QblCall.newRequestId());
      const what = reply.target && reply.target.detail === "扫描件" ? "扫描件" : "照片";
      const note = reply.meta && reply.meta.note ? "。" + reply.meta.note : "";
      status(note ? "warn" : "ok", "已把" + what + "放到演示第 " + reply.slide + " 页" + note, true);
    } catch (e) {
      status("err", failure(e), true);
    } finally {
      setBusy(false);
    }
  });

  async function takePhoto(file) {
    if (!file) return;
    if (state.url) URL.revokeObjectURL(state.url);
    Object.assign(state, { file, url: URL.createObjectURL(file), scanUrl: "", showScan: false, boxes: [], selected: -1, items: null });
    scans.clear();
    Object.assign(pic, { rot: 0, crop: false, scan: false });
    shown = new Image();
    shown.addEventListener("load", drawPicture, { once: true });
    shown.src = state.url;
    $("photo-results").hidden = true;
    stage.hidden = false;
    $("photo-empty").hidden = true;
    const loaded = new Promise((resolve) => img.addEventListener("load", resolve, { once: true }));
    showPhoto();
    renderBoxes();
    await loaded;
    if (img.naturalWidth && img.naturalHeight) state.aspect = img.naturalWidth / img.naturalHeight;
    setBusy(true);
    status("info", "正在找照片里的公式…");
    try {
      const form = new FormData();
      form.append("image", file, file.name || "photo.jpg");
      const reply = await T.send("POST", "/api/photo/detect", form);
      if (reply.w > 0 && reply.h > 0) state.aspect = reply.w / reply.h;
      state.boxes = (Array.isArray(reply.boxes) ? reply.boxes : []).map((b) => b.map(Number));
      if (state.boxes.length)
        status("info", "找到 " + state.boxes.length + " 个公式区域：拖动框或框的角和边来调整，再点「识别框里的公式」");
      else status("warn", "没有找到公式：用手指在照片上拖出框，框住要识别的公式");
    } catch (e) {
      status(e.code === "not_ready" ? "warn" : "err", failure(e));
    } finally {
      setBusy(false);
      renderBoxes();
    }
  }
  for (const id of ["photo-take", "photo-pick"]) {
    $(id).addEventListener("change", (ev) => {
      const f = ev.target.files && ev.target.files[0];
      ev.target.value = ""; // the same photo picked again is a new pick
      takePhoto(f);
    });
  }

  // The black-and-white scan the program would make of the photo, to read faint writing.
  $("btn-scan").addEventListener("click", async () => {
    if (!state.file) return;
    if (state.showScan || state.scanUrl) {
      state.showScan = !state.showScan;
      showPhoto();
      updateButtons();
      return;
    }
    setBusy(true);
    status("info", "正在生成扫描效果…");
    try {
      state.scanUrl = (await programScan(0, null)).src;
      state.showScan = true;
      showPhoto();
      status("ok", "这是扫描效果");
    } catch (e) {
      status("err", failure(e));
    } finally {
      setBusy(false);
    }
  });

  // ---- recognition and the list of formulas ----

  const rounded = (b) => b.map((v) => Math.round(v * 10000) / 10000);

  function renderItems() {
    const list = $("photo-items");
    list.replaceChildren();
    state.items.forEach((it, i) => {
      const li = document.createElement("li");
      li.className = "item" + (it.ok ? "" : " failed");
      const tick = document.createElement("label");
      tick.className = "tick";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = it.ticked;
      box.setAttribute("aria-label", "插入第 " + (i + 1) + " 个");
      box.addEventListener("change", () => (it.ticked = box.checked));
      const num = document.createElement("span");
      num.className = "box-num";
      num.textContent = String(i + 1);
      tick.append(box, num);
      const body = document.createElement("div");
      body.className = "item-body";
      const preview = document.createElement("div");
      preview.className = "item-preview";
      const field = document.createElement("input");
      field.type = "text";
      field.className = "item-latex";
      field.value = it.latex;
      field.spellcheck = false;
      field.setAttribute("autocapitalize", "off");
      field.setAttribute("aria-label", "第 " + (i + 1) + " 个公式的 LaTeX");
      const draw = () => {
        const tex = field.value.trim();
        preview.classList.remove("bad");
        if (!tex || !window.katex) return preview.replaceChildren();
        try {
          katex.render(tex, preview, { displayMode: false, throwOnError: true, strict: "ignore", trust: false });
        } catch (e) {
          preview.classList.add("bad");
          preview.textContent = "预览不了：公式写法可能有误";
        }
      };
      field.addEventListener("input", () => {
        it.latex = field.value;
        if (field.value.trim() && !it.ticked) box.checked = it.ticked = true;
        draw();
      });
      body.append(preview, field);
      if (!it.ok || it.text_like) {
        const note = document.createElement("p");
        note.className = "item-note";
        note.textContent = it.ok ? "像是普通文字，没有勾选" : "识别失败：" + (it.error || "没有结果") + "（可以自己输入 LaTeX）";
        body.append(note);
      }
      li.append(tick, body);
      list.append(li);
      draw();
    });
  }

  $("btn-photo-recognize").addEventListener("click", async () => {
    if (!state.file || !state.boxes.length) return;
    setBusy(true);
    status("info", "正在识别 " + state.boxes.length + " 个框…");
    try {
      const sent = state.boxes.map(rounded);
      const form = new FormData();
      form.append("image", state.file, state.file.name || "photo.jpg");
      form.append("boxes", JSON.stringify(sent));
      const reply = await T.send("POST", "/api/photo/recognize", form);
      const items = Array.isArray(reply.items) ? reply.items : [];
      // the program answers one result per box it took, in the order sent
      state.items = items.map((r, i) => ({
        ok: !!r.ok,
        latex: typeof r.latex === "string" ? r.latex : "",
        error: r.error || "",
        text_like: !!r.text_like,
        ticked: !!r.ok && !r.text_like && !!r.latex,
        box: items.length === sent.length ? sent[i] : null,
      }));
      renderItems();
      $("photo-results").hidden = false;
      const failed = state.items.filter((it) => !it.ok);
      if (failed.length === state.items.length) status("err", "识别失败：" + (failed[0] ? failed[0].error : "没有结果"));
      else if (failed.length) status("warn", "有 " + failed.length + " 个框没有识别出来，其余的已勾选");
      else status("ok", "识别了 " + state.items.length + " 个公式：勾选要插入的，再选插入到哪里");
      // the list to tick is what comes next: on a phone it lay below the screen
      T.bringIntoSight($("photo-status"), $("photo-results"));
    } catch (e) {
      status("err", failure(e), true);
    } finally {
      setBusy(false);
    }
  });

  // ---- insertion ----

  for (const b of document.querySelectorAll("#photo-layouts [data-layout]"))
    b.addEventListener("click", () => {
      state.layout = b.dataset.layout;
      for (const o of document.querySelectorAll("#photo-layouts [data-layout]")) {
        o.classList.toggle("on", o === b);
        o.setAttribute("aria-pressed", String(o === b));
      }
    });

  function doneText(target, reply) {
    if (target === "word") {
      // with several documents open on the PC, the file name says which one
      const doc = reply.target && reply.target.document ? "「" + reply.target.document + "」" : "";
      return "已插入 " + reply.count + " 个公式到文字" + doc + "，每个一行";
    }
    let text = "已插入 " + reply.count + " 个公式到演示第 " + reply.slide + " 页";
    if (state.layout === "photo" && reply.layout === "stack") text += "。有的公式没有框，改为依次排开";
    if (reply.crowded) text += "。幻灯片上空地方不够，有的公式放在了右下角，请挪一下";
    if (Array.isArray(reply.gone) && reply.gone.length) text += "。有 " + reply.gone.length + " 个公式贴上后不见了";
    return text;
  }

  async function insert(target) {
    if (!state.items) return;
    const items = state.items.filter((it) => it.ticked && it.latex.trim()).map((it) => (it.box ? { latex: it.latex.trim(), box: it.box } : { latex: it.latex.trim() }));
    if (!items.length) {
      status("err", "没有勾选公式：至少勾选一个", true);
      return;
    }
    setBusy(true);
    status("info", "正在插入 " + items.length + " 个公式…");
    try {
      const body = { target, layout: state.layout, items, photo_aspect: state.aspect };
      const reply = await T.send("POST", "/api/photo/insert", body, window.QblCall.newRequestId());
      const text = doneText(target, reply) + (reply.warning ? "。" + reply.warning : "");
      status(reply.crowded || reply.warning ? "warn" : "ok", text, true);
    } catch (e) {
      const kept = e.reply && Number.isInteger(e.reply.count) && e.reply.count > 0 ? "只插入了前 " + e.reply.count + " 个公式。" : "";
      status("err", kept + failure(e), true);
    } finally {
      setBusy(false);
    }
  }
  for (const b of document.querySelectorAll("[data-photo-target]")) b.addEventListener("click", () => insert(b.dataset.photoTarget));

  renderBoxes();
})();
