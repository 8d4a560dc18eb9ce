// Environments: matrices, arrays, cases, aligned rows and commutative diagrams.
#include <algorithm>

#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// A commutative diagram as the matrix of its objects and arrows: @>a>b> and @<a<b< are
// arrows between the objects of a row, @VaVbV and @AaAbA the arrows of the row between two
// object rows, @= and @| equals signs, @. no arrow.
std::u32string Parser::diagram_as_matrix(size_t at) {
  // The body runs to the first \end{CD} after pos_, and pos_ then moves past it, so the diagram's
  // text is consumed here as raw characters and never reaches parse_rows in its own notation.
  const std::u32string end = U"\\end{CD}";
  const size_t stop = src_.find(end, pos_);
  if (stop == std::u32string::npos)
    fail(at, "\\begin{CD} 缺少对应的 \\end{CD}");
  const std::u32string body = src_.substr(pos_, stop - pos_);
  pos_ = stop + end.size();
  auto bad = [&] { fail(at, "CD 里的箭头写法有误：@ 后面要跟 > < V A = | ."); };
  std::u32string out = U"\\begin{matrix}";
  size_t i = 0;
  while (i <= body.size()) {
    // one row: the text between arrows, and the arrows
    std::vector<std::u32string> objects(1), arrows;
    bool vertical = false;
    for (; i < body.size() && body.compare(i, 2, U"\\\\") != 0; ++i) {
      if (body[i] == U'&') {
        // a column break among the objects: an arrow cell left empty
        arrows.emplace_back();
        // Arrows and objects grow together, which keeps objects one longer than arrows. The
        // alternating layout below indexes by that rule.
        objects.emplace_back();
        continue;
      }
      if (body[i] != U'@') {
        objects.back() += body[i];
        continue;
      }
      if (++i == body.size())
        bad();
      const char32_t kind = body[i];
      std::u32string label[2];
      if (kind == U'>' || kind == U'<' || kind == U'V' || kind == U'A') {
        // Both labels are delimited by the arrow's own letter. For @>a>b> i starts on the first >,
        // label[0] becomes a with i on the second, and label[1] becomes b with i on the third,
        // which the loop's ++i then passes.
        for (std::u32string &l : label) {
          const size_t close = body.find(kind, i + 1);
          if (close == std::u32string::npos)
            bad();
          l = body.substr(i + 1, close - i - 1);
          i = close;
        }
      } else if (kind != U'=' && kind != U'|' && kind != U'.') {
        bad();
      }
      // One @V, @A or @| turns the whole row into an arrow row. @= and @. say nothing about
      // direction, so a row made of those alone is laid out as an object row.
      vertical = vertical || kind == U'V' || kind == U'A' || kind == U'|';
      std::u32string arrow;
      if (kind == U'>' || kind == U'<')
        arrow = (kind == U'>' ? U"\\xrightarrow" : U"\\xleftarrow") +
                (label[1].empty() ? U"" : U"[" + label[1] + U"]") + U"{" + label[0] + U"}";
      else if (kind == U'V' || kind == U'A')
        arrow = U"{\\scriptstyle " + label[0] + U"}" +
                (kind == U'V' ? U"\\downarrow" : U"\\uparrow") + U"{\\scriptstyle " + label[1] +
                U"}";
      else if (kind == U'=')
        arrow = U"=";
      else if (kind == U'|')
        arrow = U"\\Vert";
      // For @. the arrow is still empty here. It is pushed all the same, because the blank cell
      // keeps the later arrows in their columns.
      arrows.push_back(std::move(arrow));
      objects.emplace_back();
    }
    // objects and arrows alternate; an arrow row sets its arrows under the objects
    std::vector<std::u32string> cells;
    if (vertical)
      for (size_t k = 0; k < arrows.size(); ++k) {
        // Arrow k lands in column 2k, the column of object k in the row above. With A @>f>> B over
        // @VVV @VVV the cells are A, f-arrow, B and then down, blank, down.
        if (k > 0)
          cells.emplace_back();
        cells.push_back(arrows[k]);
      }
    else
      for (size_t k = 0; k < objects.size(); ++k) {
        if (k > 0)
          cells.push_back(arrows[k - 1]);
        cells.push_back(U"{" + objects[k] + U"}");
      }
    for (size_t k = 0; k < cells.size(); ++k)
      out += (k > 0 ? U"&" : U"") + cells[k];
    if (i >= body.size())
      break;
    out += U"\\\\";
    i += 2;
  }
  return out + U"\\end{matrix}";
}

// Gives a node for an environment built here. For a name that expand_env takes, and for CD, it
// returns nullopt instead: those are rewritten as source text, and parsing goes on from there.
// expand_env is asked first, so it wins over the built-in names.
std::optional<Node> Parser::h_begin(const Command &, size_t at) {
  const std::string name = read_env_name(at, "\\begin");
  if (expand_env(name, at))
    return std::nullopt;
  if (name == "CD") {
    splice(at, pos_, diagram_as_matrix(at), true);
    return std::nullopt;
  }
  const Env *env = find_env(name);
  if (!env)
    fail(at, "未知环境 " + name);
  std::string spec;
  // Both flags mean a braced argument that must be read off before the cells begin. With E_COUNT
  // the argument is dropped, so build_table never tries to read it as column letters.
  if (env->flags & (E_SPEC | E_COUNT)) {
    static constexpr Command BEGIN{"begin", nullptr, ""};
    spec = read_raw_arg(BEGIN, at);
    if (env->flags & E_COUNT)
      spec.clear();
  }
  if (env->flags & E_OPTALIGN) {
    // The alignment only places cells; the cells themselves are all kept.
    read_bracketed();
  }
  Deeper guard(*this, at);
  std::vector<Row> rows = parse_rows(Expect::End, name, at, env->flags & E_TAGS);
  return build_table(*env, std::move(rows), spec, at);
}
// ------------------------------------------------------------------------------ tables

// Column alignments of an array spec, and whether a rule stands before each column:
// l c r, | and :, p{..} m{..} b{..} (left), @{..} and !{..} (skipped), *{n}{spec}.
struct Columns {
  // The views point at string literals handed to push, so they outlive this struct.
  std::vector<std::string_view> align;
  // Runs parallel to align: solid[k] is the rule to the left of column k.
  std::vector<bool> solid;
  // Set by a rule and spent by the next column. A rule after the last column stays pending and
  // appears in neither vector.
  bool pending = false;
  size_t steps = 0; // bounds the work of nested repeats such as *{999}{*{999}{@{}}}
};

// The 257th column makes push return false, which ends the reading. Repeats that add no column
// never reach this limit, hence the separate limit on steps.
constexpr size_t MAX_COLUMNS = 256;
constexpr size_t MAX_SPEC_STEPS = 8192;

// The text inside the {...} that starts at or after i (spaces skipped); i ends on its }.
bool read_braced(std::u32string_view s, size_t &i, std::u32string_view &inner) {
  while (i < s.size() && text::is_space(s[i]))
    ++i;
  if (i >= s.size() || s[i] != '{')
    return false;
  // Counts nesting so that inner braces stay part of the text: for {a{b}c} inner is a{b}c. Callers
  // rely on i resting on the closing brace, because their own ++i steps over it.
  int nest = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] == '{')
      ++nest;
    if (s[j] == '}' && --nest == 0) {
      inner = s.substr(i + 1, j - i - 1);
      i = j;
      return true;
    }
  }
  return false;
}

// Appends to out, also from the recursive calls for repeats, so a rule pending before a repeat
// applies to its first column. The top call has nest 0, which allows repeats three deep. After
// false, out may be partly filled and is not to be used.
bool read_columns(std::u32string_view s, Columns &out, int nest) {
  if (nest > 3 || ++out.steps > MAX_SPEC_STEPS)
    return false;
  auto push = [&](std::string_view a) {
    out.align.push_back(a);
    out.solid.push_back(out.pending);
    out.pending = false;
    return out.align.size() <= MAX_COLUMNS;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t ch = s[i];
    std::u32string_view inner;
    if (++out.steps > MAX_SPEC_STEPS)
      return false;
    if (text::is_space(ch))
      continue;
    // Several marks in a row, as in ||, leave the same single pending rule.
    if (ch == '|' || ch == ':') {
      out.pending = true;
      continue;
    }
    bool ok = true;
    if (ch == 'l')
      ok = push("left");
    else if (ch == 'c')
      ok = push("center");
    else if (ch == 'r')
      ok = push("right");
    else if (ch == 'p' || ch == 'm' || ch == 'b')
      ok = read_braced(s, ++i, inner) && push("left");
    else if (ch == '@' || ch == '!')
      ok = read_braced(s, ++i, inner);
    else if (ch == '*') {
      std::u32string_view count, sub;
      // After the count i rests on its }, so the second ++i moves to the repeated spec.
      ok = read_braced(s, ++i, count) && read_braced(s, ++i, sub);
      const std::string digits = text::strip(text::encode(count));
      // At most three digits keep std::stoi in range. A count of 0 is accepted and adds nothing.
      ok = ok && !digits.empty() && digits.size() <= 3 &&
           std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
      // For *{2}{c|} the first round adds a center column and leaves a rule pending, and the
      // second adds a center column with that rule before it, so solid is false, true and one rule
      // is left over.
      for (int k = ok ? std::stoi(digits) : 0; ok && k > 0; --k)
        ok = read_columns(sub, out, nest + 1);
    } else
      ok = false;
    if (!ok)
      return false;
  }
  return true;
}

// Rows of cells up to \end{name} (or the closing } of \substack, or the end of the formula).
std::vector<Row> Parser::parse_rows(Expect expect, std::string_view name, size_t open, bool tags) {
  std::vector<Row> rows;
  // A cell can hold another table, which comes back into this method, so the tag slot and stop
  // flags of the surrounding parse are kept and restored after the last row.
  std::optional<Node> *saved_slot = tag_slot_;
  const bool saved_bracket = bracket_stop_, saved_dollar = dollar_stop_;
  // Inside a cell a ] or $ must not count as the end of a bracket or formula opened outside the
  // table.
  bracket_stop_ = dollar_stop_ = false;
  Row row;
  while (true) {
    // A tag found in any cell is stored with its whole row. Environments without tags give
    // parse_row a null slot.
    tag_slot_ = tags ? &row.tag : nullptr;
    row.cells.push_back(parse_row());
    // Going round again adds a cell even when nothing follows, so "a &" has two cells, the second
    // empty.
    if (cur() == '&') {
      ++pos_;
      continue;
    }
    std::optional<Cs> cs = cur() == '\\' ? peek_cs() : std::nullopt;
    if (cs && is_line_break(cs->name)) {
      pos_ = cs->end;
      if (cur() == '*') // \\* only forbids a page break
        ++pos_;
      read_bracketed(); // row spacing
      rows.push_back(std::move(row));
      row = Row{};
      continue;
    }
    if (expect == Expect::End && cs && cs->name == "end") {
      pos_ = cs->end;
      const std::string closing = read_env_name(cs->start, "\\end");
      if (closing != name)
        fail(cs->start, "\\end{" + closing + "} 与 \\begin{" + std::string(name) + "} 不匹配");
      break;
    }
    if (expect == Expect::Brace && cur() == '}') {
      ++pos_;
      break;
    }
    if (expect == Expect::Top && eof())
      break;
    // Reached when parse_row stopped at something that neither goes on with the table nor ends it
    // in the way this caller expects.
    bad_stop(expect, open, name);
  }
  rows.push_back(std::move(row));
  tag_slot_ = saved_slot;
  bracket_stop_ = saved_bracket;
  dollar_stop_ = saved_dollar;
  // a trailing \\ leaves an empty last row
  if (rows.size() > 1 && rows.back().cells.size() == 1 && rows.back().cells[0].empty() &&
      !rows.back().tag)
    rows.pop_back();
  return rows;
}

Node Parser::build_table(const Env &env, std::vector<Row> rows, std::string_view spec, size_t at) {
  Node table = element("mtable");
  if (env.flags & E_DISPLAY)
    table.set("displaystyle", "true");
  if (env.kind == EnvKind::Cases)
    table.set("columnalign", "left left");
  if (env.kind == EnvKind::Array && !spec.empty()) {
    Columns cols;
    if (!read_columns(text::decode(spec), cols, 0))
      fail(at, "array 的列格式有误");
    std::string align, lines;
    // columnlines describes the gaps between columns, so it has one entry fewer than columnalign.
    // The spec l|cr gives "left center right" and "solid none"; a rule before the first column has
    // no gap to stand in.
    for (size_t k = 0; k < cols.align.size(); ++k) {
      align += (k ? " " : "") + std::string(cols.align[k]);
      if (k)
        lines += (k > 1 ? " " : "") + std::string(cols.solid[k] ? "solid" : "none");
    }
    if (!align.empty())
      table.set("columnalign", align);
    // Skips the first column's rule for that reason, and starts at begin() when there are no
    // columns, since one past it would be out of range. Without an inner rule the attribute is
    // left out.
    if (std::find(cols.solid.begin() + (cols.solid.empty() ? 0 : 1), cols.solid.end(), true) !=
        cols.solid.end())
      table.set("columnlines", lines);
  }
  for (Row &row : rows) {
    std::vector<Node> cells;
    if (env.kind == EnvKind::Align || env.kind == EnvKind::Gather) {
      // one cell per row; each & is an alignment point
      Node cell = element("mtd");
      for (size_t k = 0; k < row.cells.size(); ++k) {
        // For "a & b & c" two marks go in, one before b and one before c; with E_ONEMARK only the
        // one before b. The contents are joined into the one cell either way.
        if (k > 0 && (k == 1 || !(env.flags & E_ONEMARK)))
          cell.kids.push_back(element("malignmark"));
        for (Node &n : row.cells[k])
          cell.kids.push_back(std::move(n));
      }
      cells.push_back(std::move(cell));
    } else {
      for (auto &c : row.cells)
        cells.push_back(element("mtd", std::move(c)));
    }
    Node tr = element("mtr");
    if (row.tag && cells.size() == 1)
      add_tag(cells[0].kids, std::move(*row.tag));
    for (Node &c : cells)
      tr.kids.push_back(std::move(c));
    table.kids.push_back(std::move(tr));
  }
  Node body = std::move(table);
  // The style wraps the table before the fences are added, so the fences keep the outer script
  // level.
  if (env.flags & E_SMALL) {
    Node style = el("mstyle", std::move(body));
    style.set("scriptlevel", "1");
    body = std::move(style);
  }
  if (env.open.empty() && env.close.empty())
    return body;
  Node row = element("mrow");
  if (!env.open.empty()) {
    Node o = token("mo", std::string(env.open), Cls::Open);
    o.set("fence", "true").set("stretchy", "true");
    row.kids.push_back(std::move(o));
  }
  row.kids.push_back(std::move(body));
  if (!env.close.empty()) {
    Node cl = token("mo", std::string(env.close), Cls::Close);
    cl.set("fence", "true").set("stretchy", "true");
    row.kids.push_back(std::move(cl));
  }
  // Without the flag row_items would take this for a plain group and spill the fences and table
  // into a parent row.
  row.flags |= F_FENCE;
  return row;
}

} // namespace qbl::tex2mml::detail
