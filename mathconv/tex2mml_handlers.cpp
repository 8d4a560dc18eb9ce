// What each command of the table builds.
#include <algorithm>
#include <cstdio>

#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// ------------------------------------------------------------------------------ handlers

// \dfrac and \tfrac set only displaystyle, for the same reason as the style switches.
std::optional<Node> Parser::h_frac(const Command &c, size_t at) {
  // The arguments are read in source order, numerator first, and each parse_arg moves the position
  // on, so these two calls must not be merged into the el() call, where C++ leaves the order of
  // evaluation open.
  Node num = parse_arg(c, at);
  Node den = parse_arg(c, at);
  Node frac = el("mfrac", std::move(num), std::move(den));
  // Empty data is the plain fraction, which keeps the surrounding style. "d" gives displaystyle
  // true and other data gives false.
  if (c.data.empty())
    return frac;
  Node style = el("mstyle", std::move(frac));
  style.set("displaystyle", c.data == "d" ? "true" : "false");
  return style;
}

// A fraction without its bar, set between parentheses. The row carries F_FENCE as a fenced group,
// and the style wrapper goes outside the row, so that it covers the parentheses as well as the
// fraction.
std::optional<Node> Parser::h_binom(const Command &c, size_t at) {
  Node top = parse_arg(c, at);
  Node bottom = parse_arg(c, at);
  Node frac = el("mfrac", std::move(top), std::move(bottom));
  frac.set("linethickness", "0");
  Node row = element("mrow");
  row.kids.push_back(token("mo", "(", Cls::Open));
  row.kids.push_back(std::move(frac));
  row.kids.push_back(token("mo", ")", Cls::Close));
  row.flags |= F_FENCE;
  if (c.data.empty())
    return row;
  Node style = el("mstyle", std::move(row));
  style.set("displaystyle", c.data == "d" ? "true" : "false");
  return style;
}

// The optional index comes before the radicand in the source but after it in MathML: \sqrt[3]{x}
// becomes mroot with x, then 3. mroot needs exactly two children, so the base stays one node
// there; msqrt takes a whole row, so its base is unpacked with row_items.
std::optional<Node> Parser::h_sqrt(const Command &c, size_t at) {
  std::optional<Node> index = parse_optional();
  Node base = parse_arg(c, at);
  if (index)
    return el("mroot", std::move(base), std::move(*index));
  return element("msqrt", row_items(std::move(base)));
}

// The mark comes from the table and the base from the source. C_STRETCH is for marks that grow
// with the base, and C_NOACCENT leaves the accent attribute off, so the mark is treated as an
// ordinary script over or under.
std::optional<Node> Parser::h_accent(const Command &c, size_t at) {
  Node base = parse_arg(c, at);
  Node mark = token("mo", std::string(c.data));
  if (c.flags & C_STRETCH)
    mark.set("stretchy", "true");
  Node n = el((c.flags & C_UNDER) ? "munder" : "mover", std::move(base), std::move(mark));
  if (!(c.flags & C_NOACCENT))
    n.set("accent", "true");
  return n;
}

std::optional<Node> Parser::h_brace(const Command &c, size_t at) {
  // \overbracket[rule][height]{x}: the bracket's measures do not change what it says
  if (c.name.ends_with("bracket") && read_bracketed())
    read_bracketed();
  Node base = parse_arg(c, at);
  Node mark = token("mo", std::string(c.data));
  mark.set("stretchy", "true");
  const bool under = c.flags & C_UNDER;
  Node n = el(under ? "munder" : "mover", std::move(base), std::move(mark));
  n.set(under ? "accentunder" : "accent", "true");
  n.flags |= F_LIMITS;
  return n;
}

// The font holds for one argument only. Both fields are saved and put back, so in
// \mathbf{a\mathrm{b}c} the c is bold again after the inner command returns.
std::optional<Node> Parser::h_font(const Command &c, size_t at) {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_;
  variant_ = c.data;
  merge_ = c.flags & C_MERGE;
  Node n = parse_arg(c, at);
  variant_ = saved_variant;
  merge_ = saved_merge;
  return n;
}

// The switch form reads no argument and restores nothing: the new variant and merge setting stay
// in force for what is parsed next, until other code changes them. Returning nullopt means the
// command itself adds no node.
std::optional<Node> Parser::h_font_switch(const Command &c, size_t) {
  variant_ = c.data;
  merge_ = c.flags & C_MERGE;
  return std::nullopt;
}

std::optional<Node> Parser::h_text(const Command &c, size_t at) {
  return wrap(parse_text_arg(c.data, at));
}

// The argument is parsed as upright, merged letters and then, if it holds only simple tokens,
// joined into a single mi. Otherwise its parts are kept as a row. Either way the result is flagged
// F_FUNC, and F_LIMITS is added when the command has C_LIMITS.
std::optional<Node> Parser::h_operatorname(const Command &c, size_t at) {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_;
  variant_ = "normal";
  merge_ = true;
  Node arg = parse_arg(c, at);
  variant_ = saved_variant;
  merge_ = saved_merge;
  std::vector<Node> parts = row_items(std::move(arg));
  std::string name;
  // An empty argument is not plain, so it ends up as an empty mrow and not as an mi without text.
  bool plain = !parts.empty();
  for (const Node &p : parts) {
    // a thin space belongs to the name, as in arg\,max: one name, as \argmax writes it
    if (p.tag == "mspace" && p.attrs.size() == 1 && p.attrs[0].second == "0.1667em" &&
        !name.empty()) {
      name += "\u2009";
      continue;
    }
    if (!(p.tag == "mi" || p.tag == "mn" || (p.tag == "mo" && p.cls == Cls::Ord)) ||
        !p.kids.empty()) {
      plain = false;
      break;
    }
    name += p.text;
  }
  Node n;
  if (plain) {
    n = token("mi", name);
    // MathML shows an mi of one character in italics by default and longer ones upright, so a
    // one-letter operator name has to say that it is normal.
    if (text::length(name) == 1)
      n.set("mathvariant", "normal");
  } else {
    // words are upright anyway; only single letters need saying so
    for (Node &p : parts)
      if (p.tag == "mi" && text::length(p.text) > 1)
        std::erase_if(p.attrs, [](const auto &a) { return a.first == "mathvariant"; });
    n = element("mrow", std::move(parts));
  }
  n.flags |= F_FUNC | ((c.flags & C_LIMITS) ? F_LIMITS : 0);
  return n;
}

// The name is the table's text, not the command's own name, so the two may differ. No argument is
// read; scripts and operands that follow are left to the caller.
std::optional<Node> Parser::h_func(const Command &c, size_t) {
  Node n = token("mi", std::string(c.data));
  n.flags |= F_FUNC | ((c.flags & C_LIMITS) ? F_LIMITS : 0);
  return n;
}

std::optional<Node> Parser::h_space(const Command &c, size_t) { return space(std::string(c.data)); }

// A length such as 1em, -0.5cm or 3mu (math units become em).
std::optional<Node> Parser::h_hspace(const Command &c, size_t at) {
  return space(width_of(text::strip(read_raw_arg(c, at)), at));
}

// \tmspace{sign}{math length}{text length}, the space behind \, \: and \; in amsmath.
std::optional<Node> Parser::h_tmspace(const Command &, size_t at) {
  const std::string sign = text::strip(text::encode(read_macro_arg(at)));
  const std::string math = text::strip(text::encode(read_macro_arg(at)));
  // The text length is read only to move past it; formulas use the math length.
  read_macro_arg(at);
  if (sign != "+" && sign != "-")
    fail(at, "\\tmspace 的第一个参数只能是 + 或 -");
  // The sign is put in front of the text before it is checked: "-" with 3mu gives -3mu, then
  // -0.1667em. A length with its own minus would become "--3mu", which width_of rejects because no
  // digit follows the first sign.
  return space(width_of(sign == "-" ? "-" + math : math, at));
}

// \show\name only reports the meaning of \name when TeX runs: nothing of either is drawn.
std::optional<Node> Parser::h_show(const Command &, size_t at) {
  skip_space();
  // At the end of the input or of a group there is no name to take, and the closing brace must
  // stay for whoever opened the group.
  if (!eof() && cur() != '}')
    read_macro_arg(at);
  return std::nullopt;
}

// Display and text style carry no scriptlevel: the OMML conversion would write an explicit
// level 0 into every script inside and show superscripts at full size.
std::optional<Node> Parser::h_style(const Command &c, size_t) {
  Node n = element("mstyle");
  // The node is returned without children. F_REST marks it as a switch that applies to what
  // follows it, unlike h_textcolor, which reads its own argument and fills the node at once.
  n.flags |= F_REST;
  if (c.data == "display")
    n.set("displaystyle", "true");
  if (c.data == "text")
    n.set("displaystyle", "false");
  if (c.data == "script")
    n.set("displaystyle", "false").set("scriptlevel", "1");
  if (c.data == "scriptscript")
    n.set("displaystyle", "false").set("scriptlevel", "2");
  return n;
}

// A colour: a name, #hex, or [HTML]{hex}.
std::string Parser::read_color(size_t at) {
  // A missing [model] counts as an empty one, which allows a name or #hex. The bracket has to be
  // read before the braces, as it stands first in the source.
  const std::string model = text::encode(read_bracketed().value_or(U""));
  static constexpr Command COLOR{"color", nullptr, ""};
  const std::string spec = text::strip(read_raw_arg(COLOR, at));
  // True only if at least one character is left from that index on, so an empty spec, or "#"
  // alone, does not pass as a match on no characters.
  auto all = [&](size_t from, auto pred) {
    return from < spec.size() &&
           std::all_of(spec.begin() + from, spec.end(), [&](char ch) { return pred(ch); });
  };
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  auto alpha = [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; };
  if (model.empty() && all(0, alpha))
    return spec;
  // The sizes count the "#": 4 is #abc and 7 is #aabbcc. When spec is empty, spec[0] is the
  // terminating null character, so the test fails without reading past the string.
  if (model.empty() && spec[0] == '#' && all(1, hex) && (spec.size() == 4 || spec.size() == 7))
    return spec;
  // The HTML model writes six digits without "#", so FF8000 is returned as #FF8000, the form that
  // the MathML colour attributes take.
  if (model == "HTML" && spec.size() == 6 && all(0, hex))
    return "#" + spec;
  fail(at, "不支持的颜色写法：" + spec);
}

// Works as a switch, like h_style: only the colour is read here, and F_REST marks the empty node
// for the content that follows.
std::optional<Node> Parser::h_color(const Command &, size_t at) {
  Node n = element("mstyle");
  n.set("mathcolor", read_color(at));
  n.flags |= F_REST;
  return n;
}

// The colour stands before the content in the source, so it must be read before parse_arg.
std::optional<Node> Parser::h_textcolor(const Command &c, size_t at) {
  std::string color = read_color(at);
  Node n = element("mstyle", row_items(parse_arg(c, at)));
  n.set("mathcolor", std::move(color));
  return n;
}

std::optional<Node> Parser::h_enclose(const Command &c, size_t at) {
  Node n = element("menclose", row_items(parse_arg(c, at)));
  n.set("notation", std::string(c.data));
  return n;
}

// Same element as in h_enclose, but the content is read as text and not as a formula.
std::optional<Node> Parser::h_fbox(const Command &c, size_t at) {
  Node n = element("menclose", parse_text_arg("", at));
  n.set("notation", std::string(c.data));
  return n;
}

// The content takes up room without being seen. Data "h" keeps only its width, by setting height
// and depth to 0; other non-empty data keeps the height and depth and sets the width to 0.
std::optional<Node> Parser::h_phantom(const Command &c, size_t at) {
  Node ph = element("mphantom", row_items(parse_arg(c, at)));
  if (c.data.empty())
    return ph;
  Node pad = el("mpadded", std::move(ph));
  if (c.data == "h")
    pad.set("height", "0").set("depth", "0");
  else
    pad.set("width", "0");
  return pad;
}

std::optional<Node> Parser::h_smash(const Command &c, size_t at) {
  skip_space();
  const size_t open = pos_;
  // Without an option both height and depth are dropped. "t" drops only the height and "b" only
  // the depth; the two find() tests below work on the letters in this string.
  std::string which = "tb";
  if (std::optional<std::u32string> opt = read_bracketed()) {
    which = text::strip(text::encode(*opt));
    if (which != "t" && which != "b")
      fail(open, "\\smash 的选项只能是 t 或 b");
  }
  Node pad = element("mpadded", row_items(parse_arg(c, at)));
  if (which.find('t') != std::string::npos)
    pad.set("height", "0");
  if (which.find('b') != std::string::npos)
    pad.set("depth", "0");
  return pad;
}

// The script is written first in TeX, but mover and munder want the base first, so the two are
// read in one order and passed on in the other.
std::optional<Node> Parser::h_overset(const Command &c, size_t at) {
  Node script = parse_arg(c, at);
  Node base = parse_arg(c, at);
  // an accent's own mark set over a base is that accent, as \overset{⏜}{AB} is \overparen{AB}
  if (c.data == "over" && script.tag == "mo" && is_accent_mark(script.text)) {
    Node n = el("mover", std::move(base), std::move(script));
    n.set("accent", "true");
    return n;
  }
  return el(c.data == "under" ? "munder" : "mover", std::move(base), std::move(script));
}

std::optional<Node> Parser::h_xarrow(const Command &c, size_t at) {
  std::optional<Node> below = parse_optional();
  Node above = parse_arg(c, at);
  Node arrow = token("mo", std::string(c.data), Cls::Rel);
  arrow.set("stretchy", "true");
  // An empty {} parses to an mrow without children. Then \xrightarrow[n]{} becomes a plain munder,
  // with no empty script above. If there is no lower label either, the mover is still built around
  // the empty row.
  const bool has_above = !(above.tag == "mrow" && above.kids.empty());
  Node n;
  if (below && has_above)
    n = el("munderover", std::move(arrow), std::move(*below), std::move(above));
  else if (below)
    n = el("munder", std::move(arrow), std::move(*below));
  else
    n = el("mover", std::move(arrow), std::move(above));
  // The class is set on the outer node as well as on the arrow, so that the labelled arrow as a
  // whole counts as a relation.
  n.cls = Cls::Rel;
  return n;
}

// The delimiter after \left, \right, \middle or \big; "." is the empty one.
Node Parser::read_delim(std::string_view cmd, size_t at) {
  skip_space();
  const std::string missing = "\\" + std::string(cmd) + " 后面缺少定界符";
  if (eof())
    fail(at, missing);
  std::string ch;
  // A "." leaves ch empty and skips the lookup in DELIMS below, so the result is an mo without
  // text. Callers can tell an empty delimiter by that.
  if (cur() == '.') {
    ++pos_;
  } else if (cur() == '\\') {
    // The position moves past the command only once its symbol is found. The symbol's character
    // then goes through the same DELIMS lookup as one typed directly, so a command that names a
    // symbol which is no delimiter is refused as well.
    Cs cs = *peek_cs();
    const Symbol *s = find_symbol(cs.name);
    if (!s)
      fail(cs.start, missing);
    ch = s->ch;
    pos_ = cs.end;
  } else {
    ch = text::encode(src_[pos_++]);
  }
  if (!ch.empty()) {
    auto d = std::find_if(std::begin(DELIMS), std::end(DELIMS),
                          [&](const Delim &x) { return x.in == ch; });
    if (d == std::end(DELIMS))
      fail(at, missing);
    // DELIMS both decides what may be a delimiter and maps the accepted form to the one that is
    // written out.
    ch = d->out;
  }
  Node mo = token("mo", ch);
  mo.set("fence", "true").set("stretchy", "true");
  return mo;
}

// Collects the content up to the matching \right, starting a new cell at each \middle, and leaves
// the layout to fenced(). There is always one more cell than there are middles:
// \left(a\middle|b\right) gives the cells a and b and one middle.
std::optional<Node> Parser::h_left(const Command &, size_t at) {
  std::string open = read_delim("left", at).text, close;
  std::vector<std::vector<Node>> cells(1);
  std::vector<std::string> middles;
  Deeper guard(*this, at);
  // The stops of an enclosing construct must not end a row in here, so both are switched off for
  // the body and put back after \right has been read. Nested \left pairs do the same and return
  // the values they found.
  const bool saved_bracket = bracket_stop_, saved_dollar = dollar_stop_;
  bracket_stop_ = dollar_stop_ = false;
  while (true) {
    for (Node &item : parse_row())
      cells.back().push_back(std::move(item));
    std::optional<Cs> cs = cur() == '\\' ? peek_cs() : std::nullopt;
    if (cs && cs->name == "middle") {
      pos_ = cs->end;
      middles.push_back(read_delim("middle", cs->start).text);
      cells.emplace_back();
      continue;
    }
    if (cs && cs->name == "right") {
      pos_ = cs->end;
      close = read_delim("right", cs->start).text;
      break;
    }
    // parse_row stopped at something that is neither \middle nor \right. This call must not
    // return: the loop would go round again at the same position.
    bad_stop(Expect::Right, at);
  }
  bracket_stop_ = saved_bracket;
  dollar_stop_ = saved_dollar;
  // one kind of \middle separates cells; different ones stand in a single cell
  if (std::any_of(middles.begin(), middles.end(), [&](const auto &m) { return m != middles[0]; })) {
    std::vector<Node> one;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (k > 0)
        one.push_back(token("mo", middles[k - 1], Cls::Rel));
      for (Node &n : cells[k])
        one.push_back(std::move(n));
    }
    cells.assign(1, std::move(one));
    middles.clear();
  }
  Node n = fenced(std::move(open), std::move(close), std::move(cells),
                  middles.empty() ? std::string() : middles[0]);
  n.cls = Cls::Inner;
  return n;
}

std::optional<Node> Parser::h_big(const Command &c, size_t at) {
  Node mo = read_delim(c.name, at);
  // read_delim sets fence to true for \left and \right. A \big delimiter has a fixed size and
  // needs no partner, so those attributes are dropped; equal minsize and maxsize then hold the
  // stretchy mark at the table's size.
  mo.attrs.clear();
  mo.set("fence", "false").set("stretchy", "true");
  mo.set("minsize", std::string(c.data)).set("maxsize", std::string(c.data));
  // The last letter of the name gives the class: \bigl opens, \bigr closes, \bigm is a relation.
  // Without such a letter the mark itself decides, so \big( opens, while \big| is ordinary.
  const char last = c.name.back();
  if (last == 'l')
    mo.cls = Cls::Open;
  else if (last == 'r')
    mo.cls = Cls::Close;
  else if (last == 'm')
    mo.cls = Cls::Rel;
  else if (mo.text == "(" || mo.text == "[" || mo.text == "{" || mo.text == "<")
    mo.cls = Cls::Open;
  else if (mo.text == ")" || mo.text == "]" || mo.text == "}" || mo.text == ">")
    mo.cls = Cls::Close;
  else
    mo.cls = Cls::Ord;
  // This comes last because it overrides the letter: \bigl. has no mark and must not count as an
  // opening.
  if (mo.text.empty())
    mo.cls = Cls::Ord;
  return mo;
}

std::optional<Node> Parser::h_substack(const Command &c, size_t at) {
  skip_space();
  if (cur() != '{')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  // Keeps the position of the brace for parse_rows and steps past it, since the rows start behind
  // it and run to the matching brace. They are then laid out as a table of one centred column.
  const size_t open = pos_++;
  Deeper guard(*this, at);
  std::vector<Row> rows = parse_rows(Expect::Brace, "", open, false);
  static constexpr Env SUBSTACK{"substack", EnvKind::Array, "", ""};
  return build_table(SUBSTACK, std::move(rows), "c", at);
}

std::optional<Node> Parser::h_not(const Command &, size_t at) {
  skip_space();
  if (is_row_stop())
    fail(at, "\\not 后面缺少关系符");
  // The relation has to be a single token with text and no children, because the negation is made
  // by changing its characters.
  std::optional<Node> next = parse_base(true);
  if (!next || !is_token(*next) || next->text.empty() || !next->kids.empty())
    fail(at, "\\not 后面缺少关系符");
  std::string negated;
  for (const auto &[plain, neg] : NEGATIONS)
    if (plain == next->text)
      negated = neg;
  // U+0338 is the combining long solidus overlay: put after the character, it strikes it through.
  // It serves the relations that NEGATIONS has no ready character for.
  if (negated.empty())
    negated = next->text + "\u0338";
  return token("mo", negated, Cls::Rel);
}

std::optional<Node> Parser::h_prescript(const Command &c, size_t at) {
  Node sup = parse_arg(c, at);
  Node sub = parse_arg(c, at);
  Node base = parse_arg(c, at);
  // The source gives superscript, subscript, base; mmultiscripts wants the base, then mprescripts,
  // then sub before sup. An empty argument becomes none() so that the pair stays complete and the
  // other script keeps its place.
  auto or_none = [](Node n) { return (n.tag == "mrow" && n.kids.empty()) ? none() : n; };
  return el("mmultiscripts", std::move(base), element("mprescripts"), or_none(std::move(sub)),
            or_none(std::move(sup)));
}

std::optional<Node> Parser::h_mathclass(const Command &c, size_t at) {
  Node n = parse_arg(c, at);
  static constexpr std::pair<std::string_view, Cls> CLASSES[] = {
      {"op", Cls::Op},     {"bin", Cls::Bin},     {"rel", Cls::Rel},     {"ord", Cls::Ord},
      {"open", Cls::Open}, {"close", Cls::Close}, {"punct", Cls::Punct}, {"inner", Cls::Inner},
  };
  for (const auto &[name, cls] : CLASSES)
    if (name == c.data)
      n.cls = cls;
  // An operator made this way also gets the flags of a large operator, so limits can be set above
  // and below it. The other classes change only cls.
  if (n.cls == Cls::Op)
    n.flags |= F_BIGOP | F_LIMITS;
  return n;
}

std::optional<Node> Parser::h_mod(const Command &c, size_t at) {
  Node word = token("mi", "mod");
  // "b" is the binary form and returns before any argument is read: a in "a \bmod b" and b stay
  // outside. The other forms take one: "m" writes mod and the argument without parentheses, "p"
  // puts both in parentheses, and the rest put only the argument there.
  if (c.data == "b") {
    Node n = el("mrow", space("0.2222em"), std::move(word), space("0.2222em"));
    n.cls = Cls::Bin;
    return n;
  }
  Node arg = parse_arg(c, at);
  if (c.data == "m")
    return el("mrow", space("1em"), std::move(word), space("0.3333em"), std::move(arg));
  std::vector<Node> inner;
  if (c.data == "p") {
    inner.push_back(std::move(word));
    inner.push_back(space("0.3333em"));
  }
  inner.push_back(std::move(arg));
  std::vector<std::vector<Node>> cells;
  cells.push_back(std::move(inner));
  return el("mrow", space("1em"), fenced("(", ")", std::move(cells)));
}

std::optional<Node> Parser::h_tag(const Command &c, size_t at) {
  // tag_slot_ points to where the current row or formula keeps its label. Null means that there is
  // no such place here; a slot already filled means a second tag. Both are checked before the
  // label is read.
  if (!tag_slot_)
    fail(at, "\\tag 只能用在公式顶层或对齐环境的行里");
  if (*tag_slot_)
    fail(at, "一行只能有一个 \\tag");
  std::vector<Node> label = parse_text_arg("", at);
  if (c.data == "()") {
    // A label of one plain text is changed in place, so 1 becomes the single text (1). Anything
    // else, including an empty label, gets the parentheses as separate texts around it.
    if (label.size() == 1 && label[0].tag == "mtext" && label[0].attrs.empty()) {
      label[0].text = "(" + label[0].text + ")";
    } else {
      label.insert(label.begin(), token("mtext", "("));
      label.push_back(token("mtext", ")"));
    }
  }
  *tag_slot_ = wrap(std::move(label));
  // The label travels through the slot and not through the return value, so nothing is drawn where
  // \tag stands.
  return std::nullopt;
}

// The argument is read raw and dropped, so it need not make sense as a formula.
std::optional<Node> Parser::h_skip_arg(const Command &c, size_t at) {
  read_raw_arg(c, at);
  return std::nullopt;
}

std::optional<Node> Parser::h_nothing(const Command &, size_t) { return std::nullopt; }

std::optional<Node> Parser::h_misplaced(const Command &c, size_t at) {
  if (c.data == "limits" || c.data == "nolimits")
    fail(at, "\\" + std::string(c.data) + " 只能紧跟在运算符后面");
  // Going back to the start of the command lets bad_stop look at the command itself and report it.
  // Like fail above, bad_stop must not return, as there is no value to return after it.
  pos_ = at;
  bad_stop(Expect::Top, at);
}

// ------------------------------------------------------------------------------ sizes, boxes

std::optional<Node> Parser::h_size(const Command &c, size_t) {
  Node n = element("mstyle");
  n.set("mathsize", std::string(c.data));
  n.flags |= F_REST;
  return n;
}

// A length as TeX reads it after \kern and kin: braced, or a number and its unit.
std::string Parser::read_length(size_t at) {
  skip_space();
  // The braced form takes the whole argument. Otherwise only as much as can belong to a length is
  // taken, and the check is left to width_of.
  if (cur() == '{') {
    static constexpr Command LENGTH{"kern", nullptr, ""};
    return text::strip(read_raw_arg(LENGTH, at));
  }
  std::string raw;
  if (cur() == '-' || cur() == '+')
    raw += static_cast<char>(src_[pos_++]);
  while (!eof() && (ascii_digit(cur()) || cur() == '.'))
    raw += static_cast<char>(src_[pos_++]);
  skip_space();
  // At most two letters are the unit, since the formula may go on right behind it: \kern3mux gives
  // 3mu and leaves the x.
  for (int i = 0; i < 2 && !eof() && ascii_letter(cur()); ++i)
    raw += static_cast<char>(src_[pos_++]);
  return raw;
}

// The MathML width of a TeX length; mu (eighteenths of an em) become em.
std::string Parser::width_of(const std::string &raw, size_t at) const {
  size_t i = 0;
  if (i < raw.size() && (raw[i] == '-' || raw[i] == '+'))
    ++i;
  const size_t digits_at = i;
  bool point = false;
  // Only one point belongs to the number. In 1.2.3em the scan stops at the second, the unit
  // becomes ".3em", and the length is refused as unknown.
  while (i < raw.size() &&
         (ascii_digit(static_cast<unsigned char>(raw[i])) || (raw[i] == '.' && !point))) {
    point = point || raw[i] == '.';
    ++i;
  }
  const std::string number = raw.substr(0, i);
  std::string unit = text::strip(raw.substr(i));
  static constexpr std::string_view UNITS[] = {"em", "ex", "pt", "pc", "mm", "cm",
                                               "in", "px", "bp", "dd", "mu"};
  const bool known = std::find(std::begin(UNITS), std::end(UNITS), unit) != std::end(UNITS);
  // i == digits_at means that nothing numeric follows the sign, as in "em" or "-em".
  if (i == digits_at || number == "." || number == "-." || !known)
    fail(at, "长度写法有误：" + raw);
  // MathML has no mu. -3mu gives -3 / 18, written as -0.1667em; the other units are passed on as
  // they stand, with any space before them removed.
  if (unit == "mu") {
    const double em = std::stod(number) / 18.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4gem", em);
    return buf;
  }
  return number + unit;
}

std::optional<Node> Parser::h_kern(const Command &, size_t at) {
  return space(width_of(read_length(at), at));
}

// \rlap and kin: content that takes no width, to the right, left or centre of where it stands.
std::optional<Node> Parser::h_lap(const Command &c, size_t at) {
  // Data longer than one letter marks the form whose content is text; the first letter gives the
  // direction in both forms. "r" needs no lspace, because content of zero width already runs out
  // to the right.
  const bool in_text = c.data.size() > 1;
  Node pad = element("mpadded", in_text ? parse_text_arg("", at) : row_items(parse_arg(c, at)));
  pad.set("width", "0");
  if (c.data[0] == 'l')
    pad.set("lspace", "-1width");
  if (c.data[0] == 'c')
    pad.set("lspace", "-0.5width");
  return pad;
}

// The lift is the first argument and may be negative, which lowers the text. voffset moves the
// content.
std::optional<Node> Parser::h_raisebox(const Command &c, size_t at) {
  std::string lift = width_of(text::strip(read_raw_arg(c, at)), at);
  Node pad = element("mpadded", parse_text_arg("", at));
  pad.set("voffset", lift);
  return pad;
}

std::optional<Node> Parser::h_rule(const Command &c, size_t at) {
  std::optional<std::string> lift;
  // The optional lift comes first in the source. It is kept until the end, because an mspace
  // cannot be shifted by itself and needs an mpadded around it.
  if (std::optional<std::u32string> raw = read_bracketed())
    lift = width_of(text::strip(text::encode(*raw)), at);
  std::string width = width_of(text::strip(read_raw_arg(c, at)), at);
  std::string height = width_of(text::strip(read_raw_arg(c, at)), at);
  Node n = element("mspace");
  n.set("width", std::move(width)).set("height", std::move(height));
  // The rule is an empty space of the given size whose background is painted.
  n.set("mathbackground", "black");
  if (!lift)
    return n;
  Node pad = el("mpadded", std::move(n));
  pad.set("voffset", *lift);
  return pad;
}

std::optional<Node> Parser::h_colorbox(const Command &, size_t at) {
  std::string color = read_color(at);
  Node n = element("mstyle", parse_text_arg("", at));
  n.set("mathbackground", std::move(color));
  return n;
}

// The frame colour is read first and the fill second, as they stand in the source, and the text
// comes last.
std::optional<Node> Parser::h_fcolorbox(const Command &, size_t at) {
  std::string frame = read_color(at);
  std::string color = read_color(at);
  Node box = element("menclose", parse_text_arg("", at));
  box.set("notation", "box").set("mathcolor", std::move(frame));
  box.set("mathbackground", std::move(color));
  return box;
}

// Like h_textcolor, but the colour is fixed by the table and only the content is read.
std::optional<Node> Parser::h_named_color(const Command &c, size_t at) {
  Node n = element("mstyle", row_items(parse_arg(c, at)));
  n.set("mathcolor", std::string(c.data));
  return n;
}

// \genfrac{left}{right}{thickness}{style}{numerator}{denominator}
std::optional<Node> Parser::h_genfrac(const Command &c, size_t at) {
  std::string fences[2];
  for (std::string &f : fences) {
    f = text::strip(text::encode(read_macro_arg(at)));
    // A command such as \langle is looked up without its backslash. A delimiter of one character
    // is used as it is, and "." becomes empty, which leaves that side open.
    if (f.size() > 1 && f[0] == '\\') {
      const Symbol *s = find_symbol(f.substr(1));
      f = s ? std::string(s->ch) : f.substr(1, 1); // \{ and \} stand for the brace itself
    }
    if (f == ".")
      f.clear();
  }
  std::string thickness = text::strip(read_raw_arg(c, at));
  // a bare number is read in points, as TeX does after its complaint ({0} for no rule)
  if (!thickness.empty() && thickness.find_first_not_of("0123456789.") == std::string::npos)
    thickness += "pt";
  const std::string style = text::strip(read_raw_arg(c, at));
  if (!style.empty() && (style.size() != 1 || style[0] < '0' || style[0] > '3'))
    fail(at, "\\genfrac 的样式只能是 0 到 3");
  Node top = parse_arg(c, at);
  Node bottom = parse_arg(c, at);
  Node frac = el("mfrac", std::move(top), std::move(bottom));
  if (!thickness.empty())
    frac.set("linethickness", width_of(thickness, at));
  Node n = std::move(frac);
  // A single fence is enough for a row; the missing side simply gets no token. With neither, the
  // fraction is not wrapped.
  if (!fences[0].empty() || !fences[1].empty()) {
    Node row = element("mrow");
    if (!fences[0].empty())
      row.kids.push_back(token("mo", fences[0], Cls::Open));
    row.kids.push_back(std::move(n));
    if (!fences[1].empty())
      row.kids.push_back(token("mo", fences[1], Cls::Close));
    row.flags |= F_FENCE;
    n = std::move(row);
  }
  if (style.empty())
    return n;
  Node st = el("mstyle", std::move(n));
  st.set("displaystyle", style == "0" ? "true" : "false");
  // The style is one digit by now, so comparing strings is comparing digits. 0 is display and 1 is
  // text, both without a scriptlevel; 2 gives level 1 and 3 gives level 2.
  if (style > "1")
    st.set("scriptlevel", style == "2" ? "1" : "2");
  return st;
}

// \char65, \char"41, \char'101: the character of that code.
std::optional<Node> Parser::h_char(const Command &, size_t at) {
  skip_space();
  int base = 10;
  if (cur() == '"' || cur() == '\'') {
    base = cur() == '"' ? 16 : 8;
    ++pos_;
  }
  uint32_t code = 0;
  size_t digits = 0;
  while (!eof()) {
    const char32_t d = cur();
    // Characters that are no digits count as 99, above any base, so they end the number, as does
    // an 8 after \char'. For \char"41 the code is 4 * 16 + 1 = 65, the letter A.
    int v = d >= '0' && d <= '9'   ? int(d - '0')
            : d >= 'a' && d <= 'f' ? int(d - 'a' + 10)
            : d >= 'A' && d <= 'F' ? int(d - 'A' + 10)
                                   : 99;
    if (v >= base)
      break;
    code = code * base + v;
    ++pos_;
    // Checked at each digit, so code is at most 0x10FFFF before the next multiplication and cannot
    // overflow 32 bits. The digit limit also stops long runs of leading zeros.
    if (++digits > 8 || code > 0x10FFFF)
      fail(at, "\\char 的字符编码太大");
  }
  // Surrogates are refused because they are no characters by themselves and have no valid UTF-8
  // form.
  if (digits == 0 || !xml_allowed(code) || (code >= 0xD800 && code <= 0xDFFF))
    fail(at, "\\char 后面要跟一个有效的字符编码");
  return token("mi", text::encode(static_cast<char32_t>(code)));
}

// \verb|...|: the characters between the two marks, as they stand.
std::optional<Node> Parser::h_verb(const Command &, size_t at) {
  // No space is skipped before the mark, since the character right behind the command, or behind
  // its star, is the mark.
  if (cur() == '*')
    ++pos_;
  if (eof() || text::is_space(cur()))
    fail(at, "\\verb 后面缺少分隔符");
  const char32_t mark = src_[pos_++];
  std::u32string body;
  while (!eof() && cur() != mark)
    body += src_[pos_++];
  if (eof())
    fail(at, "\\verb 的内容没有结束");
  ++pos_;
  std::string s;
  // Plain spaces become no-break spaces, because MathML trims and collapses ordinary white space
  // in a text and the layout would be lost.
  for (char32_t ch : body)
    s += ch == ' ' ? std::string(NBSP) : text::encode(ch);
  Node t = token("mtext", std::move(s));
  t.set("mathvariant", "monospace");
  return t;
}

// \mathchoice{display}{text}{script}{scriptscript}: the formula's own style picks one.
std::optional<Node> Parser::h_mathchoice(const Command &c, size_t at) {
  // A braced list is evaluated from left to right, so the four arguments are read in order. All
  // four must be read even though one is used, or the rest would show up in the formula. Only the
  // first two can be picked, by display_.
  Node choices[4] = {parse_arg(c, at), parse_arg(c, at), parse_arg(c, at), parse_arg(c, at)};
  return std::move(choices[display_ ? 0 : 1]);
}

std::optional<Node> Parser::h_group(const Command &c, size_t at) { return parse_arg(c, at); }

} // namespace qbl::tex2mml::detail
