// Reading a formula: control sequences, rows, scripts and arguments, and the passes over a
// finished row (big-operator operands, pre-scripts, function arguments).
#include <algorithm>

#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// ------------------------------------------------------------------------------ lexing

std::optional<Cs> Parser::peek_cs() const {
  if (cur() != '\\')
    return std::nullopt;
  size_t i = pos_ + 1;
  if (i >= src_.size())
    fail(pos_, "命令不完整：\\ 后面缺少命令名");
  Cs cs{{}, pos_, 0};
  if (ascii_letter(src_[i])) {
    while (i < src_.size() && ascii_letter(src_[i]))
      cs.name += static_cast<char>(src_[i++]);
    cs.end = i;
    return cs;
  }
  cs.name = text::encode(src_[i]);
  cs.end = i + 1;
  return cs;
}

// The command a control sequence names; a starred form when one follows and exists.
const Command *Parser::find_command(Cs &cs) const {
  if (at(cs.end) == '*') {
    if (const Command *c = command_named(cs.name + "*")) {
      cs.end += 1;
      return c;
    }
  }
  return command_named(cs.name);
}

bool Parser::is_row_stop() const {
  if (eof())
    return true;
  const char32_t c = cur();
  if (c == '}' || c == '&')
    return true;
  if (c == ']' && bracket_stop_)
    return true;
  if (c == '$' && dollar_stop_)
    return true;
  if (c != '\\')
    return false;
  auto cs = peek_cs();
  return cs->name == "right" || cs->name == "middle" || cs->name == "end" ||
         (paren_stop_ && cs->name == ")") || is_line_break(cs->name);
}

void Parser::bad_stop(Expect expect, size_t open, std::string_view name) {
  const char32_t c = cur();
  std::optional<Cs> cs = c == '\\' ? peek_cs() : std::nullopt;
  const bool at_end = cs && cs->name == "end";
  if (eof() || (at_end && (expect == Expect::Brace || expect == Expect::Right ||
                           expect == Expect::Bracket))) {
    switch (expect) {
    case Expect::Brace:
      fail(open, "花括号不配对：{ 没有对应的 }");
    case Expect::Bracket:
      fail(open, "方括号不配对：[ 没有对应的 ]");
    case Expect::Right:
      fail(open, "\\left 缺少对应的 \\right");
    case Expect::Dollar:
      fail(open, "$ 没有对应的结束 $");
    case Expect::End:
      fail(open, "\\begin{" + std::string(name) + "} 缺少对应的 \\end{" + std::string(name) + "}");
    case Expect::Top:
      break;
    }
  }
  if (expect == Expect::Right)
    fail(open, "\\left 缺少对应的 \\right");
  if (expect == Expect::Dollar)
    fail(open, "$ 没有对应的结束 $");
  if (c == '}')
    fail(pos_, "花括号不配对：多余的 }");
  if (c == '&')
    fail(pos_, "& 只能用在矩阵、cases 或对齐环境里");
  if (c == '$')
    fail(pos_, "$ 只能用在 \\text 里");
  if (cs && is_line_break(cs->name))
    fail(pos_, "换行 \\\\ 只能用在环境里或公式顶层");
  if (cs && cs->name == "right")
    fail(pos_, "\\right 缺少对应的 \\left");
  if (cs && cs->name == "middle")
    fail(pos_, "\\middle 只能用在 \\left 和 \\right 之间");
  if (at_end)
    fail(pos_, "\\end 缺少对应的 \\begin");
  fail(pos_, "这里不该结束");
}

// ------------------------------------------------------------------------------ rows

std::vector<Node> Parser::parse_row() {
  Deeper guard(*this, pos_);
  std::vector<Node> items;
  std::optional<std::vector<Node>> numerator;
  std::string_view infix;
  std::string thickness;
  while (true) {
    skip_space();
    if (is_row_stop())
      break;
    if (cur() == '\\') {
      Cs cs = *peek_cs();
      const Command *c = find_command(cs);
      if (c && (c->flags & C_INFIX)) {
        if (numerator)
          fail(cs.start, "一个组里只能有一个 \\" + cs.name);
        pos_ = cs.end;
        post_process(items);
        numerator = std::move(items);
        items.clear();
        infix = c->data;
        if (infix == "above")
          thickness = width_of(read_length(cs.start), cs.start);
        continue;
      }
    }
    parse_item(items);
  }
  post_process(items);
  if (!numerator)
    return items;
  Node frac = el("mfrac", wrap(std::move(*numerator)), wrap(std::move(items)));
  std::vector<Node> out;
  if (infix == "over") {
    out.push_back(std::move(frac));
    return out;
  }
  frac.set("linethickness", infix == "above" ? thickness : "0");
  if (infix == "atop" || infix == "above") {
    out.push_back(std::move(frac));
    return out;
  }
  const bool brace = infix == "brace", brack = infix == "brack";
  Node row = element("mrow");
  row.kids.push_back(token("mo", brace ? "{" : brack ? "[" : "(", Cls::Open));
  row.kids.push_back(std::move(frac));
  row.kids.push_back(token("mo", brace ? "}" : brack ? "]" : ")", Cls::Close));
  row.flags |= F_FENCE;
  out.push_back(std::move(row));
  return out;
}

void Parser::parse_item(std::vector<Node> &items) {
  std::optional<Node> base = parse_base(false);
  if (!base)
    return;
  if (base->flags & F_REST) {
    base->flags &= ~F_REST;
    base->kids = parse_row();
    // OMML sets a script size on an argument only: \scriptstyle text stands in an invisible
    // delimiter, whose one cell carries the size
    const bool sized = std::any_of(base->attrs.begin(), base->attrs.end(),
                                   [](const auto &a) { return a.first == "scriptlevel"; });
    if (sized && !base->kids.empty()) {
      std::vector<std::vector<Node>> cells;
      cells.push_back(std::move(base->kids));
      base->kids.clear();
      base->kids.push_back(fenced("", "", std::move(cells)));
    }
    items.push_back(std::move(*base));
    return;
  }
  items.push_back(parse_scripts(std::move(*base)));
}

std::optional<Node> Parser::parse_base(bool single) {
  const char32_t c = cur();
  if (c == '{')
    return parse_group();
  if (c == '^' || c == '_') {
    Node empty = element("mrow");
    empty.flags |= F_EMPTY;
    return empty;
  }
  if (c == '\'') {
    ++pos_;
    return token("mo", "′");
  }
  if (c == '\\')
    return parse_command(single);
  if (active_ && macros_.count(active_name(c))) {
    expand_macro(Cs{active_name(c), pos_, pos_ + 1}, single);
    if (!single)
      return std::nullopt;
    return wrap(parse_group_items(pos_));
  }
  return parse_char(single);
}

std::optional<Node> Parser::parse_command(bool single) {
  Cs cs = *peek_cs();
  // \bgroup and \begingroup open a group as { does, \egroup and \endgroup close it
  const bool grouping = cs.name.size() >= 6 && (cs.name[0] == 'b' || cs.name[0] == 'e') &&
                        cs.name.ends_with("group") &&
                        (cs.name == "bgroup" || cs.name == "begingroup" || cs.name == "egroup" ||
                         cs.name == "endgroup");
  if (grouping) {
    const bool opens = cs.name[0] == 'b';
    splice(cs.start, cs.end, opens ? U"{" : U"}", false);
    if (single && opens)
      return wrap(parse_group_items(pos_));
    return std::nullopt;
  }
  if (expand_macro(cs, single)) {
    if (!single)
      return std::nullopt;
    return wrap(parse_group_items(pos_)); // as an argument in braces reads
  }
  if (const Symbol *s = find_symbol(cs.name)) {
    pos_ = cs.end;
    return symbol_node(*s);
  }
  const Command *c = find_command(cs);
  if (!c || !c->handler)
    fail(cs.start, "未知命令 \\" + cs.name);
  if (single && (c->handler == &Parser::h_style || c->handler == &Parser::h_color ||
                 c->handler == &Parser::h_font_switch))
    fail(cs.start, "\\" + cs.name + " 不能用作参数");
  pos_ = cs.end;
  return (this->*(c->handler))(*c, cs.start);
}

Node Parser::parse_char(bool single) {
  const size_t start = pos_;
  const char32_t c = src_[pos_++];
  if (ascii_digit(c) || (!single && c == '.' && ascii_digit(at(pos_)))) {
    std::string num(1, static_cast<char>(c));
    if (single)
      return number_node(num);
    bool point = c == '.';
    while (!eof()) {
      const char32_t d = cur();
      if (ascii_digit(d)) {
        num += static_cast<char>(d);
      } else if (d == '.' && !point && ascii_digit(at(pos_ + 1))) {
        point = true;
        num += '.';
      } else {
        break;
      }
      ++pos_;
    }
    return number_node(num);
  }
  if (ascii_letter(c)) {
    std::string word(1, static_cast<char>(c));
    if (merge_ && !single) {
      size_t end = pos_;
      while (end < src_.size() && ascii_letter(src_[end]))
        ++end;
      // the last letter keeps its own scripts
      const char32_t after = at(end);
      if (end > pos_ && (after == '^' || after == '_' || after == '\''))
        --end;
      while (pos_ < end)
        word += static_cast<char>(src_[pos_++]);
    }
    return letter_node(word);
  }
  if (c < 0x80) {
    if (c == '~')
      return space("0.3333em");
    if (c == '$')
      fail(start, "$ 只能用在 \\text 里");
    if (c == '#')
      fail(start, "不支持 # 参数");
    for (const AsciiOp &op : ASCII_OPS)
      if (op.ch == static_cast<char>(c))
        return token("mo", std::string(op.text), op.cls);
    fail(start, "不能识别的字符");
  }
  if (const Symbol *s = symbol_of_char(c))
    return symbol_node(*s);
  if (in_ranges(CJK_LETTERS, c)) {
    std::u32string run(1, c);
    while (!single && !eof() && in_ranges(CJK_LETTERS, cur()))
      run += src_[pos_++];
    return token("mi", text::encode(run));
  }
  if (in_ranges(LETTERS, c))
    return letter_node(text::encode(c));
  if (in_ranges(DIGITS, c))
    return token("mn", text::encode(c));
  Cls cls = Cls::Ord;
  if (c == 0x2212)
    cls = Cls::Bin;
  if (c == 0xFF0C || c == 0xFF1B || c == 0x3001 || c == 0x3002 || c == 0xFF1A)
    cls = Cls::Punct;
  if (c == 0xFF08 || c == 0x3010 || c == 0x300C)
    cls = Cls::Open;
  if (c == 0xFF09 || c == 0x3011 || c == 0x300D)
    cls = Cls::Close;
  return token("mo", text::encode(c), cls);
}

Node Parser::symbol_node(const Symbol &s) const {
  if (s.tok == Tok::Mo) {
    Node n = token("mo", std::string(s.ch), s.cls);
    if (s.cls == Cls::Op)
      n.flags |= F_BIGOP | (s.limits ? F_LIMITS : 0);
    return n;
  }
  Node n = token("mi", std::string(s.ch));
  // bold fonts reach Greek too; other fonts leave it as it is
  if (variant_ == "bold-italic" || (variant_ == "bold" && s.tok == Tok::MiUp))
    n.set("mathvariant", std::string(variant_));
  else if (s.tok == Tok::MiUp)
    n.set("mathvariant", "normal");
  return n;
}

Node Parser::letter_node(std::string text) const {
  Node n = token("mi", std::move(text));
  if (!variant_.empty())
    n.set("mathvariant", std::string(variant_));
  return n;
}

Node Parser::number_node(std::string text) const {
  Node n = token("mn", std::move(text));
  if (variant_ == "bold-italic")
    n.set("mathvariant", "bold");
  else if (!variant_.empty() && variant_ != "normal" && variant_ != "italic")
    n.set("mathvariant", std::string(variant_));
  return n;
}

// Scripts, primes and \limits after a base.
Node Parser::parse_scripts(Node base) {
  std::optional<Node> sub, sup;
  size_t primes = 0;
  bool explicit_limits = false;
  while (true) {
    skip_space();
    const char32_t c = cur();
    if (c == '\\') {
      Cs cs = *peek_cs();
      if (cs.name != "limits" && cs.name != "nolimits")
        break;
      if (!(base.flags & (F_BIGOP | F_FUNC)) || sub || sup || primes)
        fail(cs.start, "\\" + cs.name + " 只能紧跟在运算符后面");
      if (cs.name == "limits")
        base.flags |= F_LIMITS;
      else
        base.flags &= ~F_LIMITS;
      explicit_limits = true;
      pos_ = cs.end;
      continue;
    }
    if (c == '\'') {
      if (sup)
        fail(pos_, "重复的上标");
      ++primes;
      ++pos_;
      continue;
    }
    if (c == '^') {
      if (sup)
        fail(pos_, "重复的上标");
      const size_t at = pos_++;
      sup = parse_script_arg('^', at);
      continue;
    }
    if (c == '_') {
      if (sub)
        fail(pos_, "重复的下标");
      const size_t at = pos_++;
      sub = parse_script_arg('_', at);
      continue;
    }
    break;
  }
  if (primes) {
    static constexpr std::string_view PRIMES[] = {"′", "″", "‴", "⁗"};
    std::string mark;
    for (size_t left = primes; left > 0; left -= std::min<size_t>(left, 4))
      mark += PRIMES[std::min<size_t>(left, 4) - 1];
    Node p = token("mo", mark);
    if (sup)
      sup = el("mrow", std::move(p), std::move(*sup));
    else
      sup = std::move(p);
  }
  if (!sub && !sup)
    return base;
  if (explicit_limits && base.tag == "mo" && (base.flags & F_LIMITS))
    base.set("movablelimits", "false");
  const bool under = base.flags & F_LIMITS;
  std::string_view tag;
  if (sub && sup)
    tag = under ? "munderover" : "msubsup";
  else if (sub)
    tag = under ? "munder" : "msub";
  else
    tag = under ? "mover" : "msup";
  Node n = element(tag);
  n.flags = base.flags & (F_FUNC | F_BIGOP);
  if (base.flags & F_EMPTY)
    n.flags |= F_PRESCRIPT;
  n.kids.push_back(std::move(base));
  if (sub)
    n.kids.push_back(std::move(*sub));
  if (sup)
    n.kids.push_back(std::move(*sup));
  return n;
}

Node Parser::parse_script_arg(char32_t which, size_t at) {
  skip_space();
  if (is_row_stop() || cur() == '^' || cur() == '_')
    fail(at, which == '^' ? "^ 后面缺少上标" : "_ 后面缺少下标");
  if (cur() == '{')
    return wrap(parse_group_items(pos_));
  Deeper guard(*this, pos_);
  std::optional<Node> n = parse_base(true);
  if (!n)
    fail(at, which == '^' ? "^ 后面缺少上标" : "_ 后面缺少下标");
  return std::move(*n);
}

// One argument of a command: a group, or a single character or command.
Node Parser::parse_arg(const Command &c, size_t at) {
  skip_space();
  if (is_row_stop() || cur() == '^' || cur() == '_' || cur() == ']')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  if (cur() == '{')
    return wrap(parse_group_items(pos_));
  Deeper guard(*this, pos_);
  std::optional<Node> n = parse_base(true);
  if (!n)
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  return std::move(*n);
}

Node Parser::parse_group() {
  const size_t open = pos_;
  std::vector<Node> items = parse_group_items(open);
  if (items.size() >= 2)
    return group_row(std::move(items));
  // a function name alone in braces, as {\log_2}8 writes it, still takes what follows
  if (items.size() == 1 && (items[0].flags & F_FUNC))
    return std::move(items[0]);
  Node row = element("mrow", std::move(items));
  if (row.kids.empty())
    row.flags |= F_EMPTY;
  return row;
}

// The items between { and the matching }; fonts set inside stay inside.
std::vector<Node> Parser::parse_group_items(size_t open) {
  ++pos_; // {
  const std::string_view saved_variant = variant_;
  const bool saved_merge = merge_, saved_dollar = dollar_stop_, saved_bracket = bracket_stop_;
  bracket_stop_ = false;
  dollar_stop_ = false;
  std::vector<Node> items = parse_row();
  if (cur() != '}')
    bad_stop(Expect::Brace, open);
  ++pos_;
  variant_ = saved_variant;
  merge_ = saved_merge;
  dollar_stop_ = saved_dollar;
  bracket_stop_ = saved_bracket;
  return items;
}

// [ ... ] after a command, read as math; nullopt when there is none.
std::optional<Node> Parser::parse_optional() {
  skip_space();
  if (cur() != '[')
    return std::nullopt;
  const size_t open = pos_++;
  const bool saved = bracket_stop_;
  bracket_stop_ = true;
  std::vector<Node> items = parse_row();
  if (cur() != ']')
    bad_stop(Expect::Bracket, open);
  ++pos_;
  bracket_stop_ = saved;
  return wrap(std::move(items));
}

// The raw text of a [...] option after a command; nullopt when there is none.
std::optional<std::u32string> Parser::read_bracketed() {
  skip_space();
  if (cur() != '[')
    return std::nullopt;
  const size_t open = pos_++;
  std::u32string raw;
  while (!eof() && cur() != ']')
    raw += src_[pos_++];
  if (eof())
    fail(open, "方括号不配对：[ 没有对应的 ]");
  ++pos_;
  return raw;
}

// The raw text of a {...} argument (labels, lengths, colour names, column specs).
std::string Parser::read_raw_arg(const Command &c, size_t at) {
  skip_space();
  if (cur() != '{')
    fail(at, "\\" + std::string(c.name) + " 缺少参数");
  const size_t open = pos_++;
  std::u32string raw;
  int nested = 0;
  while (true) {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    const char32_t ch = src_[pos_++];
    if (ch == '{')
      ++nested;
    if (ch == '}' && nested-- == 0)
      break;
    raw += ch;
  }
  return text::encode(raw);
}

std::string Parser::read_env_name(size_t at, std::string_view what) {
  skip_space();
  if (cur() != '{')
    fail(at, std::string(what) + " 后面缺少环境名");
  const size_t open = pos_++;
  std::string name;
  while (!eof() && (ascii_letter(cur()) || cur() == '*'))
    name += static_cast<char>(src_[pos_++]);
  skip_space();
  if (cur() != '}') {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    fail(pos_, "环境名写法有误");
  }
  ++pos_;
  return name;
}

// ------------------------------------------------------------------------------ post-processing

void Parser::post_process(std::vector<Node> &items) const {
  pair_brackets(items);
  apply_prescripts(items);
  apply_functions(items);
  group_operands(items);
}

namespace {

bool is_script(const Node &n) {
  return n.tag.size() >= 4 && n.tag[1] == 's' && n.tag[0] == 'm' && !n.kids.empty() &&
         (n.tag == "msub" || n.tag == "msup" || n.tag == "msubsup");
}

// The bracket or bar a row item is, or carries scripts on. \big and kin keep their own size,
// but for bars, which are paired whatever their size.
const Node *bracket_of(const Node &n) {
  const Node *mo = is_script(n) ? &n.kids[0] : &n;
  if (mo->tag != "mo" || !mo->kids.empty())
    return nullptr;
  if (mo->text != "|" && mo->text != "‖")
    for (const auto &a : mo->attrs)
      if (a.first == "maxsize")
        return nullptr;
  return mo;
}

} // namespace

// The operand of a big operator, when it is more than one item, becomes one row: it runs to
// the next relation, punctuation or + and - outside brackets, so that the OMML side takes all
// of it as the body of its n-ary. Inner operators are grouped first.
void Parser::group_operands(std::vector<Node> &items) const {
  auto is_operator = [](const Node &n) { return (n.flags & F_BIGOP) && !(n.flags & F_FUNC); };
  if (std::none_of(items.begin(), items.end(), is_operator))
    return;
  // Built from the end: `rest` holds the items after the one looked at, the nearest last, so
  // that an operand becomes its row without shifting the items after it.
  std::vector<Node> rest;
  rest.reserve(items.size());
  for (size_t i = items.size(); i-- > 0;) {
    // a chain of operators (\sum\sum) is read as a chain: only its last takes the operand
    if (!is_operator(items[i]) || rest.empty() || is_operator(rest.back())) {
      rest.push_back(std::move(items[i]));
      continue;
    }
    size_t taken = 0;
    int depth = 0;
    for (; taken < rest.size(); ++taken) {
      // a closing bracket that carries a script, as in (a+b)^2, still closes its bracket
      const Node &item = rest[rest.size() - 1 - taken];
      const bool scripted = (item.tag == "msup" || item.tag == "msub" || item.tag == "msubsup") &&
                            !item.kids.empty() && item.kids[0].cls == Cls::Close;
      const Node &nd = scripted ? item.kids[0] : item;
      if (nd.tag != "mo")
        continue;
      if (nd.cls == Cls::Open)
        ++depth;
      if (nd.cls == Cls::Close && depth-- == 0)
        break;
      if (depth > 0)
        continue;
      const bool sign = nd.cls == Cls::Bin && (nd.text == "−" || nd.text == "+" || nd.text == "±" ||
                                               nd.text == "∓" || nd.text == "-");
      if (nd.cls == Cls::Rel || nd.cls == Cls::Punct || (sign && taken > 0))
        break;
    }
    // a lone operand is a row too when more follows, so that the relation after it stays outside
    if (taken > 0 && !(taken == 1 && rest.size() == 1)) {
      Node row = element("mrow");
      row.kids.reserve(taken);
      for (size_t k = 0; k < taken; ++k)
        row.kids.push_back(std::move(rest[rest.size() - 1 - k]));
      rest.resize(rest.size() - taken);
      // an operand in brackets, as in \sum_i(a-b), is the bracket group
      if (is_bracket_pair(row.kids))
        row = bracket_group(std::move(row.kids));
      rest.push_back(std::move(row));
    }
    rest.push_back(std::move(items[i]));
  }
  std::reverse(rest.begin(), rest.end());
  items = std::move(rest);
}

// Pairs of brackets whose closing one carries scripts, as in (x+1)^2, and pairs of bars, as in
// |x-1| or \lvert x\rvert, become one fenced group, the scripts over the whole group: the
// structure Word gives them, where the OMML delimiter holds the whole bracket. Bars left open
// inside a pair of brackets were no fences, as in P(B|A).
void Parser::pair_brackets(std::vector<Node> &items) const {
  auto is_bar = [](const Node &mo) { return mo.text == "|" || mo.text == "‖"; };
  // most rows hold neither a bar nor a closing bracket with scripts: looked at cheaply first
  bool any = false;
  for (const Node &n : items) {
    const Node &mo = is_script(n) ? n.kids[0] : n;
    if ((mo.cls == Cls::Close && &mo != &n) || is_bar(mo)) {
      any = true;
      break;
    }
  }
  if (!any)
    return;
  struct Open {
    size_t at;
    std::string_view bar; // a bar that opened (| or ‖), empty for a bracket
    bool always;          // paired whether or not the closing one carries scripts
  };
  std::vector<Open> opens; // innermost last
  std::vector<Node> out;
  out.reserve(items.size());
  auto close_group = [&](size_t at, Node item) {
    const bool scripted = is_script(item);
    std::vector<Node> group;
    group.assign(std::make_move_iterator(out.begin() + static_cast<long>(at)),
                 std::make_move_iterator(out.end()));
    out.resize(at);
    group.push_back(scripted ? std::move(item.kids[0]) : std::move(item));
    if (!scripted) {
      out.push_back(bracket_group(std::move(group)));
      return;
    }
    item.kids[0] = bracket_group(std::move(group));
    out.push_back(std::move(item));
  };
  for (Node &item : items) {
    const Node *mo = bracket_of(item);
    const bool scripted = is_script(item);
    if (!mo) {
      out.push_back(std::move(item));
      continue;
    }
    if (mo->cls == Cls::Ord && is_bar(*mo)) {
      const std::string_view bar = mo->text == "|" ? "|" : "‖";
      if (!opens.empty() && opens.back().bar == bar) {
        const size_t at = opens.back().at;
        opens.pop_back();
        close_group(at, std::move(item));
        continue;
      }
      if (!scripted)
        opens.push_back({out.size(), bar, true});
      out.push_back(std::move(item));
      continue;
    }
    if (!scripted && mo->cls == Cls::Open && (one_of(OPENING, mo->text) || is_bar(*mo))) {
      opens.push_back({out.size(), "", is_bar(*mo)});
      out.push_back(std::move(item));
      continue;
    }
    if (mo->cls == Cls::Close && (one_of(CLOSING, mo->text) || is_bar(*mo))) {
      while (!opens.empty() && !opens.back().bar.empty())
        opens.pop_back();
      if (!opens.empty()) {
        const Open o = opens.back();
        opens.pop_back();
        if (scripted || o.always) {
          close_group(o.at, std::move(item));
          continue;
        }
      }
    }
    out.push_back(std::move(item));
  }
  items = std::move(out);
}

bool takes_prescript(const Node &n) {
  if (n.flags & (F_PRESCRIPT | F_SPACE | F_EMPTY))
    return false;
  if (n.tag == "mo" && n.cls != Cls::Ord)
    return false;
  return true;
}

// Scripts on an empty base followed by a base, as in {}^{14}_{6}C, become pre-scripts.
void Parser::apply_prescripts(std::vector<Node> &items) const {
  if (std::none_of(items.begin(), items.end(), [](const Node &n) { return n.flags & F_PRESCRIPT; }))
    return;
  std::vector<Node> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Node &pre = items[i];
    if (!(pre.flags & F_PRESCRIPT) || i + 1 >= items.size() || !takes_prescript(items[i + 1])) {
      out.push_back(std::move(pre));
      continue;
    }
    Node &next = items[++i];
    auto scripts = [](Node &s, Node &sub, Node &sup) {
      if (s.tag == "msub" || s.tag == "msubsup")
        sub = std::move(s.kids[1]);
      if (s.tag == "msup")
        sup = std::move(s.kids[1]);
      if (s.tag == "msubsup")
        sup = std::move(s.kids[2]);
    };
    Node pre_sub = none(), pre_sup = none();
    scripts(pre, pre_sub, pre_sup);
    Node multi = element("mmultiscripts");
    if (next.tag == "msub" || next.tag == "msup" || next.tag == "msubsup") {
      Node post_sub = none(), post_sup = none();
      scripts(next, post_sub, post_sup);
      multi.kids.push_back(std::move(next.kids[0]));
      multi.kids.push_back(std::move(post_sub));
      multi.kids.push_back(std::move(post_sup));
    } else {
      multi.kids.push_back(std::move(next));
    }
    multi.kids.push_back(element("mprescripts"));
    multi.kids.push_back(std::move(pre_sub));
    multi.kids.push_back(std::move(pre_sup));
    out.push_back(std::move(multi));
  }
  items = std::move(out);
}

// Function names take their argument: the following ordinary atoms, or one parenthesised
// group, up to the next operator, relation, punctuation, space or function. Walked from the
// right so that nested functions are applied first; each item is moved once.
void Parser::apply_functions(std::vector<Node> &items) const {
  if (std::none_of(items.begin(), items.end(), [](const Node &n) { return n.flags & F_FUNC; }))
    return;
  const size_t n = items.size();
  constexpr size_t NONE = static_cast<size_t>(-1);
  std::vector<size_t> match(n, NONE);
  std::vector<size_t> open;
  for (size_t i = 0; i < n; ++i) {
    if (items[i].tag != "mo")
      continue;
    if (items[i].cls == Cls::Open)
      open.push_back(i);
    if (items[i].cls == Cls::Close && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
  }
  struct Entry {
    Node node;
    size_t first, last;
  };
  std::vector<Entry> rest; // items after the cursor, nearest at the back
  rest.reserve(n);
  for (size_t i = n; i-- > 0;) {
    if (!(items[i].flags & F_FUNC)) {
      rest.push_back({std::move(items[i]), i, i});
      continue;
    }
    std::vector<Node> arg;
    size_t last = i;
    while (!rest.empty()) {
      Entry &e = rest.back();
      const Node &nd = e.node;
      const bool first = arg.empty();
      if (first && nd.tag == "mo" && nd.cls == Cls::Open && match[e.first] != NONE) {
        const size_t close = match[e.first];
        std::vector<Node> group;
        while (!rest.empty() && rest.back().first <= close) {
          group.push_back(std::move(rest.back().node));
          last = rest.back().last;
          rest.pop_back();
        }
        arg.push_back(bracket_group(std::move(group)));
        break;
      }
      if (nd.flags & (F_FUNC | F_APPLIED)) {
        if (first) {
          arg.push_back(std::move(e.node));
          last = e.last;
          rest.pop_back();
        }
        break;
      }
      if (nd.flags & (F_SPACE | F_BIGOP))
        break;
      if (nd.tag == "mo" && nd.cls != Cls::Ord) {
        const bool sign =
            nd.cls == Cls::Bin && (nd.text == "−" || nd.text == "+" || nd.text == "±");
        if (!(first && sign))
          break;
      }
      const bool fence = nd.flags & F_FENCE;
      arg.push_back(std::move(e.node));
      last = e.last;
      rest.pop_back();
      if (fence)
        break;
    }
    if (arg.empty()) {
      // nothing to apply to here: a bare name, or one that the enclosing row applies, as in
      // \mathop{\lim}\limits_{x\to0}
      rest.push_back({std::move(items[i]), i, i});
      continue;
    }
    Node head = std::move(items[i]);
    head.flags &= ~(F_FUNC | F_LIMITS | F_BIGOP);
    Node applied = element("mrow");
    applied.kids.push_back(std::move(head));
    applied.kids.push_back(token("mo", std::string(FUNCTION_APPLICATION)));
    applied.kids.push_back(wrap(std::move(arg)));
    applied.flags |= F_APPLIED;
    rest.push_back({std::move(applied), i, last});
  }
  items.clear();
  for (size_t k = rest.size(); k-- > 0;)
    items.push_back(std::move(rest[k].node));
}

// ------------------------------------------------------------------------------ entry

// A row's \tag as Word numbers an equation: its label after "#" at the end of the row of an
// equation array. The empty row before "#" keeps "#" a run of its own.
void add_tag(std::vector<Node> &cell, Node tag) {
  cell.push_back(element("mrow"));
  cell.push_back(token("mo", "#"));
  for (Node &n : row_items(std::move(tag)))
    cell.push_back(std::move(n));
}

// In a formula of several lines, as LaTeX source is written, % starts a comment that runs to
// the end of its line and takes the line break and the next line's indent with it, as in TeX.
// A formula of one line keeps % as the percent sign it was typed as ("50%").
void Parser::strip_comments() {
  constexpr size_t npos = std::u32string::npos;
  if (src_.find(U'%') == npos || src_.find_first_of(U"\r\n") == npos)
    return;
  std::u32string out;
  out.reserve(src_.size());
  for (size_t i = 0; i < src_.size(); ++i) {
    const char32_t c = src_[i];
    if (c == '\\' && i + 1 < src_.size()) {
      out += c;
      out += src_[++i];
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    i = src_.find_first_of(U"\r\n", i);
    if (i == npos)
      break;
    if (src_[i] == '\r' && at(i + 1) == '\n')
      ++i;
    while (at(i + 1) == ' ' || at(i + 1) == '\t')
      ++i;
  }
  src_ = std::move(out);
}

std::vector<Node> Parser::run() {
  strip_comments();
  std::optional<Node> tag;
  std::vector<Row> rows = parse_rows(Expect::Top, "", 0, true);
  std::vector<Node> top;
  if (rows.size() == 1 && rows[0].cells.size() == 1) {
    if (!rows[0].tag) {
      top = std::move(rows[0].cells[0]);
    } else {
      std::vector<Node> cell = std::move(rows[0].cells[0]);
      add_tag(cell, std::move(*rows[0].tag));
      top.push_back(el("mtable", el("mtr", element("mtd", std::move(cell)))));
    }
  } else {
    // line breaks or & outside an environment: the formula is an aligned block
    static constexpr Env IMPLICIT{"aligned", EnvKind::Align, "", "", E_DISPLAY};
    top.push_back(build_table(IMPLICIT, std::move(rows), "", 0));
  }
  return top;
}

} // namespace qbl::tex2mml::detail
