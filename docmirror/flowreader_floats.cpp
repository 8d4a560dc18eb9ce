// Floating pictures in rows: banding of one paragraph, row layout, and the passes that join
// rows of neighbouring paragraphs and mark empty paragraphs lying under pictures.
#include <algorithm>
#include <cfenv>
#include <cmath>

#include "docmirror/flowreader_internal.h"
#include "support/text.h"

namespace qbl::flowreader::detail {

// Anchored pictures are sorted and clustered by vertical position into bands that refer to items
// by index, while later steps work on rows that hold the pictures themselves. Both merging passes
// gather pictures from neighbouring paragraphs and put them through _lay_row, which either returns
// one joined row or refuses. The passes share state through each paragraph's bands and absorbed
// flag: a paragraph whose pictures moved away keeps an empty band list, and blocks are flagged
// rather than erased, so indexes stay valid.
static double or0(const std::optional<double> &v) { return v.value_or(0.0); }

std::vector<Band> _band_floats(const DocxContent &c, const std::vector<InlineItem> &items) {
  std::vector<size_t> sel;
  for (size_t k = 0; k < items.size(); ++k)
    if (items[k].flt && !items[k].flt->float_.empty())
      sel.push_back(k);
  if (sel.empty())
    return {};
  auto fy = [&](size_t k) { return items[k].flt->fy; };
  auto fx = [&](size_t k) { return or0(items[k].flt->fx); };
  // Halves go to the even neighbour, as the writer's own rounding does.
  std::stable_sort(sel.begin(), sel.end(), [&](size_t a, size_t b) {
    double ra = std::nearbyint(fy(a)), rb = std::nearbyint(fy(b));
    if (ra != rb)
      return ra < rb;
    return fx(a) < fx(b);
  });
  // y is the smallest top and h the greatest height among the members, so both can shift as
  // pictures join.
  struct Group {
    double y, h;
    std::vector<size_t> items;
  };
  std::vector<Group> groups;
  for (size_t k : sel) {
    double y = fy(k), h = items[k].h;
    bool joined = false;
    for (auto &g : groups) {
      // The tolerance is half the smaller height but at least 12. With heights 40 and 100 it is
      // 20, so tops at 100 and 118 join, while 100 and 125 do not. The first group that fits takes
      // the picture.
      double tol = std::max(12.0, 0.5 * std::min(g.h, h));
      if (std::fabs(g.y - y) <= tol) {
        g.items.push_back(k);
        g.y = std::min(g.y, y);
        g.h = std::max(g.h, h);
        joined = true;
        break;
      }
    }
    if (!joined)
      groups.push_back(Group{y, h, {k}});
  }
  std::vector<Band> bands;
  for (auto &g : groups) {
    Band b;
    b.items = g.items;
    std::stable_sort(b.items.begin(), b.items.end(),
                     [&](size_t a, size_t bb) { return fx(a) < fx(bb); });
    // Only pictures with a stated x set the left edge; one without counts as 0 when the right edge
    // is measured.
    std::optional<double> x0;
    double right = -INFINITY;
    bool center = false;
    for (size_t k : b.items) {
      const auto &f = *items[k].flt;
      if (f.fx)
        x0 = x0 ? std::min(*x0, *f.fx) : *f.fx;
      right = std::max(right, fx(k) + items[k].w);
      center = center || f.float_ == "center" || f.float_ == "block";
      b.db = std::max(b.db, f.db);
    }
    b.x = x0.value_or(0.0);
    b.w = right - b.x > 0 ? right - b.x : 0.0;
    // Centred pictures, or a band wider than 72% of the page, take the full width. On a 400 pt
    // page that means above 288 pt; otherwise a left edge beyond 160 pt puts the band on the
    // right.
    if (center || (c.page_pt > 0 && b.w > 0.72 * c.page_pt))
      b.side = "block";
    else if (b.x > 0.4 * c.page_pt)
      b.side = "right";
    else
      b.side = "left";
    b.y = g.y;
    b.h = g.h;
    bands.push_back(std::move(b));
  }
  return bands;
}

// Returns nothing for an empty list, for a row wider than a known page, or for overlapping
// pictures when allow_overlap is false. The caller's list is left untouched, and db starts at 0,
// so callers must carry over the room below themselves.
std::optional<FloatBand> _lay_row(const DocxContent &c, const std::vector<BandPicture> &items,
                                  double y, bool allow_overlap) {
  if (items.empty())
    return std::nullopt;
  std::vector<BandPicture> row = items;
  std::stable_sort(row.begin(), row.end(),
                   [](const BandPicture &a, const BandPicture &b) { return or0(a.x) < or0(b.x); });
  std::optional<double> edge;
  bool overlap = false;
  for (const auto &p : row) {
    double at = or0(p.x);
    // Half a point of overlap is tolerated, so small rounding differences do not count as a
    // collision.
    if (edge && at < *edge - 0.5) {
      overlap = true;
      break;
    }
    edge = at + p.w;
  }
  if (overlap) {
    if (!allow_overlap)
      return std::nullopt;
    // Overlapping x values cannot give a reliable order, so the pictures go back to the order in
    // which they were passed.
    row = items;
  }
  std::optional<double> x0;
  for (const auto &p : row)
    if (p.x)
      x0 = x0 ? std::min(*x0, *p.x) : *p.x;
  double left0 = x0.value_or(0.0);
  double cursor = left0;
  for (const auto &p : row) {
    // A picture that would start before the cursor is pushed up against the previous one. Pictures
    // at x 0 and 50 with widths 100 and 80 therefore need 180, not 130. Only the row width
    // reflects this; the stored x values stay as they were.
    double left = !p.x || *p.x < cursor ? cursor : *p.x;
    cursor = left + p.w;
  }
  double w = cursor - left0;
  if (c.page_pt > 0 && w > c.page_pt)
    return std::nullopt;
  FloatBand band;
  band.merged = true;
  band.x = left0;
  band.w = w;
  band.y = y;
  for (const auto &p : row)
    band.h = std::max(band.h, p.h);
  band.side = row.size() >= 3 ? "block" : left0 > 0.4 * c.page_pt ? "right" : "left";
  band.db = 0.0;
  band.items = std::move(row);
  return band;
}

// Estimates height from the character count, taking an average character to be as wide as the font
// size. At size 10 on a 400 pt page, 40 characters fit a row, so 100 characters give 3 rows.
// Adding 0.999 before the floor rounds up part rows, and empty text still counts as one row.
double _para_text_height(const DocxContent &c, const ParagraphBlock &blk) {
  double sz = blk.sz && *blk.sz != 0 ? *blk.sz : c.default_sz;
  double line = blk.line_pt != 0 ? blk.line_pt : sz * 1.298;
  size_t chars = 0;
  for (const auto &it : blk.items)
    if (it.t == "text")
      chars += text::length(it.s);
  double width = c.page_pt != 0 ? c.page_pt : 415.0;
  double per_row = std::max(1.0, width / std::max(sz, 1.0));
  double rows = std::max(1.0, std::floor(static_cast<double>(chars) / per_row + 0.999));
  return rows * line;
}

static bool has_bands(const ParagraphBlock &p) { return p.bands && !p.bands->empty(); }

static bool has_visible_text(const ParagraphBlock &p) {
  return std::any_of(p.items.begin(), p.items.end(),
                     [](const InlineItem &i) { return i.t == "text" && !text::is_blank(i.s); });
}

// Joins the first row of base with all rows of nxt. base changes only on success, and nxt is never
// changed, so the caller must clear its bands or the pictures would appear twice.
bool _absorb_bands(const DocxContent &c, ParagraphBlock &base, const ParagraphBlock &nxt) {
  if (!has_bands(base))
    return false;
  const FloatBand &first = base.bands->front();
  std::vector<BandPicture> pics = first.items;
  double db = first.db;
  if (nxt.bands)
    for (const auto &b : *nxt.bands) {
      pics.insert(pics.end(), b.items.begin(), b.items.end());
      db = std::max(db, b.db);
    }
  auto row = _lay_row(c, pics, first.y, true);
  if (!row)
    return false;
  // The joined row keeps the room below that the joined rows asked for.
  row->db = std::max(row->db, db);
  // Rows after the first stay: dropping them would lose their pictures.
  std::vector<FloatBand> rows{std::move(*row)};
  // The remaining rows are copied before base.bands is replaced, since the assignment destroys the
  // old list.
  rows.insert(rows.end(), base.bands->begin() + 1, base.bands->end());
  base.bands = std::move(rows);
  return true;
}

static ParagraphBlock *para_at(std::vector<Block> &blocks, size_t i) {
  return std::get_if<ParagraphBlock>(&blocks[i]);
}

static bool float_only(const ParagraphBlock *p) {
  return p && has_bands(*p) && !has_visible_text(*p);
}

void _merge_float_only_paras(const DocxContent &c, std::vector<Block> &blocks) {
  size_t i = 0;
  while (i < blocks.size()) {
    ParagraphBlock *base = para_at(blocks, i);
    if (!float_only(base)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    // base grows with each success, so a run of several paragraphs can collapse into its first
    // one. A paragraph that is refused becomes the next base.
    while (j < blocks.size() && float_only(para_at(blocks, j)) &&
           _absorb_bands(c, *base, *para_at(blocks, j))) {
      ParagraphBlock *nxt = para_at(blocks, j);
      nxt->bands = std::vector<FloatBand>{};
      nxt->absorbed = true;
      ++j;
    }
    i = j;
  }
}

static bool one_band(const ParagraphBlock *p) {
  return p && p->bands && p->bands->size() == 1 && !p->bands->front().items.empty();
}

void _merge_side_by_side(const DocxContent &c, std::vector<Block> &blocks) {
  size_t n = blocks.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    ParagraphBlock *a = para_at(blocks, i), *b = para_at(blocks, i + 1);
    if (!one_band(a) || !one_band(b))
      continue;
    // These references point into the band lists replaced below, so everything needed from them
    // must be read before those assignments.
    const FloatBand &ra = a->bands->front(), &rb = b->bands->front();
    auto tallest = [](const FloatBand &r) {
      double h = 0.0;
      for (const auto &p : r.items)
        h = std::max(h, p.h);
      return h;
    };
    double ha = tallest(ra), hb = tallest(rb);
    if (ha <= 0 || hb <= 0)
      continue;
    // Heights 100 and 150 may share a row (ratio 1.5); 100 and 170 may not.
    if (std::max(ha, hb) / std::min(ha, hb) > 1.6)
      continue;
    // The picture of a must start near or below the end of its own text, at 70% of the estimated
    // height or lower, before it may move down to b.
    if (ra.y < 0.7 * _para_text_height(c, *a))
      continue;
    std::vector<BandPicture> pics = ra.items;
    pics.insert(pics.end(), rb.items.begin(), rb.items.end());
    auto row = _lay_row(c, pics, rb.y, false);
    if (!row || row->items.size() < 2)
      continue;
    row->db = std::max({row->db, ra.db, rb.db});
    // The joined row goes to the later paragraph, which is a in the next step, so a third
    // neighbour can still join.
    b->bands = std::vector<FloatBand>{std::move(*row)};
    a->bands = std::vector<FloatBand>{};
    if (!has_visible_text(*a))
      a->absorbed = true;
  }
}

void _absorb_blank_under_floats(const DocxContent &, std::vector<Block> &blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    ParagraphBlock *p = para_at(blocks, i);
    if (!p || !has_bands(*p))
      continue;
    if (!std::all_of(p->bands->begin(), p->bands->end(),
                     [](const FloatBand &b) { return b.side == "block"; }))
      continue;
    double cover = 0.0;
    for (const auto &b : *p->bands)
      cover = std::max(cover, b.y + b.h);
    // Visible text is counted as a single line, whatever its length.
    double used = has_visible_text(*p) ? p->line_pt : 0.0;
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      ParagraphBlock *q = para_at(blocks, j);
      if (!q || has_bands(*q))
        break;
      // Paragraphs already absorbed take up no height and do not end the scan.
      if (q->absorbed)
        continue;
      bool content = std::any_of(q->items.begin(), q->items.end(), [](const InlineItem &it) {
        return it.t != "text" || !text::is_blank(it.s);
      });
      if (content)
        break;
      double h = q->line_pt;
      // A blank line is absorbed while at least half of it lies under the pictures. With cover 50
      // and lines of 14, four are absorbed (56 is within 57) and the fifth, reaching 70, stops the
      // scan.
      if (used + h > cover + h * 0.5)
        break;
      q->absorbed = true;
      used += h;
    }
  }
}

} // namespace qbl::flowreader::detail
