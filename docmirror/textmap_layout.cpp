// Paragraph coordinates from the writer, and the continuous page flow the tablet scrolls.
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "support/text.h"

#include <algorithm>

namespace qbl::textmap::detail {

std::vector<long> _page_starts(const com::Object &doc) {
  std::vector<long> out;
  long n = 0;
  try {
    n = doc.call("ComputeStatistics", {2}).as_int();
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return out;
  }
  for (long p = 2; p <= n; ++p) {
    try {
      out.push_back(doc.call("GoTo", {1, 1, p}).as_object().get("Start").as_int());
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
      break;
    }
  }
  return out;
}

std::vector<Start> _paragraph_starts(const com::Object &doc, bool with_layout) {
  std::vector<Start> out;
  std::vector<long> pages = with_layout ? _page_starts(doc) : std::vector<long>{};
  try {
    com::Enumerator walk(doc.get("Paragraphs").as_object());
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
  return out;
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

namespace {

bool blank(const Json &p) {
  if (!p.contains("items"))
    return true;
  for (const auto &it : p["items"]) {
    if (it.value("t", "") != "text")
      return false;
    if (!text::strip(it.value("s", "")).empty())
      return false;
  }
  return true;
}

} // namespace

void _mark_page_breaks(Json &blocks, const std::vector<long> &starts) {
  if (starts.empty() || !blocks.is_array())
    return;
  size_t k = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Json &b = blocks[i];
    if (b.value("t", "") != "para" || !b.contains("start") || !b["start"].is_number())
      continue;
    long start = b["start"].get<long>();
    if (start < 0)
      continue;
    while (k < starts.size() && start >= starts[k]) {
      b["page_break"] = static_cast<long>(k + 2);
      ++k;
      for (size_t j = i; j-- > 0;) {
        Json &q = blocks[j];
        if (q.value("t", "") != "para")
          break;
        if (q.contains("bands") && q["bands"].is_array() && !q["bands"].empty())
          break;
        if (!blank(q))
          break;
        q["absorbed"] = true;
      }
    }
  }
}

} // namespace qbl::textmap::detail
