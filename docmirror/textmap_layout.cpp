// Paragraph coordinates from the writer, and the continuous page flow the tablet scrolls.
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"

#include <algorithm>

namespace qbl::textmap::detail {

namespace {

// Appends the page starts of pages `first` to the page count; a failed jump ends the list.
void read_pages(const com::Object &doc, long first, std::vector<long> &out) {
  long n = 0;
  try {
    n = doc.call("ComputeStatistics", {2}).as_int();
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return;
  }
  for (long p = first; p <= n; ++p) {
    try {
      out.push_back(doc.call("GoTo", {1, 1, p}).as_object().get("Start").as_int());
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
      break;
    }
  }
}

// Appends the paragraphs of a Paragraphs collection, walked with its enumerator; a failure of
// the walk itself ends it with the warning.
void walk_paragraphs(const com::Object &paragraphs, const std::vector<long> &pages,
                     bool with_layout, std::vector<Start> &out) {
  try {
    com::Enumerator walk(paragraphs);
    for (com::Object p = walk.next(); p; p = walk.next()) {
      com::Object r = p.get("Range").as_object();
      if (!with_layout) {
        out.push_back({r.get("Start").as_int(), r.get("End").as_int()});
        continue;
      }
      try {
        Start s{r.get("Start").as_int(), r.get("End").as_int()};
        s.y = r.call("Information", {6}).as_double();
        long last = std::max(s.start, s.end - 1);
        s.page = 1 + (std::upper_bound(pages.begin(), pages.end(), last) - pages.begin());
        s.has_layout = true;
        out.push_back(s);
      } catch (...) {
        if (!is_com_err(std::current_exception()))
          throw;
        out.push_back({r.get("Start").as_int(), r.get("End").as_int(), -1.0, 0, true});
      }
    }
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    logsetup::get("qbl.doc").exception(logsetup::Level::WARNING, std::current_exception(),
                                       "遍历段落坐标中断，已取到 %zu 段", out.size());
  }
}

} // namespace

std::vector<long> _page_starts(const com::Object &doc) {
  std::vector<long> out;
  read_pages(doc, 2, out);
  return out;
}

std::vector<Start> _paragraph_starts(const com::Object &doc, bool with_layout) {
  std::vector<Start> out;
  std::vector<long> pages = with_layout ? _page_starts(doc) : std::vector<long>{};
  try {
    walk_paragraphs(doc.get("Paragraphs").as_object(), pages, with_layout, out);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    logsetup::get("qbl.doc").exception(logsetup::Level::WARNING, std::current_exception(),
                                       "遍历段落坐标中断，已取到 %zu 段", out.size());
  }
  return out;
}

// A page that begins before an edit begins where it did: what comes before it is unchanged.
std::vector<long> _page_starts_from(const com::Object &doc, const std::vector<long> &old_pages,
                                    long keep_before) {
  std::vector<long> out;
  for (long at : old_pages) {
    if (at >= keep_before)
      break;
    out.push_back(at);
  }
  size_t kept = out.size();
  read_pages(doc, static_cast<long>(kept) + 2, out);
  // Pages the writer puts before the kept ones would mean the kept ones were wrong.
  if (out.size() > kept && out[kept] < keep_before)
    return _page_starts(doc);
  return out;
}

Layout _layout_from(const com::Object &doc, const std::vector<Start> &old,
                    const std::vector<long> &old_pages, size_t from, long doc_end, long paras) {
  auto full = [&] {
    Layout all;
    all.pages = _page_starts(doc);
    try {
      walk_paragraphs(doc.get("Paragraphs").as_object(), all.pages, true, all.starts);
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
      logsetup::get("qbl.doc").exception(logsetup::Level::WARNING, std::current_exception(),
                                         "遍历段落坐标中断，已取到 %zu 段", all.starts.size());
    }
    return all;
  };
  if (from == 0 || old.empty() || from > old.size())
    return full();
  // Where the first paragraph to read begins: an edit after it leaves it where it was.
  long at = from < old.size() ? old[from].start : old.back().end;
  Layout part;
  part.pages = _page_starts_from(doc, old_pages, at);
  part.starts.assign(old.begin(), old.begin() + static_cast<long>(from));
  if (at >= doc_end) {
    if (static_cast<long>(part.starts.size()) == paras)
      return part;
    return full();
  }
  std::vector<Start> tail;
  try {
    com::Object range = doc.call("Range", {at, doc_end}).as_object();
    walk_paragraphs(range.get("Paragraphs").as_object(), part.pages, true, tail);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return full();
  }
  // The writer's paragraphs must line up with the kept ones, or something before the edit
  // moved after all (a change the model does not show).
  if (tail.empty() || tail.front().start != at || static_cast<long>(from + tail.size()) != paras)
    return full();
  part.starts.insert(part.starts.end(), tail.begin(), tail.end());
  return part;
}

std::vector<std::optional<double>> _flow_y(const std::vector<Start> &starts, double top_margin,
                                           double text_h) {
  std::vector<std::optional<double>> out;
  for (const Start &s : starts) {
    if (!s.has_layout || s.page <= 0)
      out.push_back(std::nullopt);
    else
      out.push_back(static_cast<double>(s.page - 1) * text_h + (s.y - top_margin));
  }
  return out;
}

void _mark_page_breaks(const std::vector<Placed *> &blocks, const std::vector<long> &starts) {
  if (starts.empty())
    return;
  size_t k = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Placed *b = blocks[i];
    if (!b || b->start < 0)
      continue;
    while (k < starts.size() && b->start >= starts[k]) {
      b->page_break = static_cast<long>(k + 2);
      ++k;
      for (size_t j = i; j-- > 0;) {
        Placed *q = blocks[j];
        if (!q || q->bands || !q->blank)
          break;
        // the filler before this one was folded with it already, on an earlier page
        if (q->collapsed)
          break;
        q->collapsed = true;
      }
    }
  }
}

} // namespace qbl::textmap::detail
