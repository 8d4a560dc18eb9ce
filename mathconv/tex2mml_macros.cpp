// \newcommand, \def, \let and the expansion of what they define.
#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// ------------------------------------------------------------------------------ macros

// A macro argument: a braced group without its braces, a control sequence, or one character.
std::u32string Parser::read_macro_arg(size_t at) {
  skip_space();
  if (eof() || cur() == '}')
    fail(at, "宏缺少参数");
  const size_t from = pos_;
  if (cur() == '{') {
    int nested = 0;
    while (true) {
      if (eof())
        fail(from, "花括号不配对：{ 没有对应的 }");
      const char32_t ch = src_[pos_++];
      if (ch == '\\' && !eof()) {
        ++pos_;
        continue;
      }
      if (ch == '{')
        ++nested;
      if (ch == '}' && --nested == 0)
        break;
    }
    return src_.substr(from + 1, pos_ - from - 2);
  }
  if (cur() == '\\') {
    Cs cs = *peek_cs();
    pos_ = cs.end;
    return src_.substr(from, pos_ - from);
  }
  return std::u32string(1, src_[pos_++]);
}

// The name a definition defines: \name or {\name}.
std::string Parser::read_macro_name(size_t at, std::string_view what) {
  skip_space();
  const bool braced = cur() == '{';
  if (braced) {
    ++pos_;
    skip_space();
  }
  std::string name;
  if (cur() == '\\') {
    Cs cs = *peek_cs();
    pos_ = cs.end;
    name = cs.name;
  } else {
    // a character can be given a meaning too: \renewcommand{x}{y}
    const char32_t ch = cur();
    if (eof() || text::is_space(ch) ||
        std::u32string_view(U"{}#%^_&$~").find(ch) != std::u32string_view::npos)
      fail(at, "\\" + std::string(what) + " 后面要跟命令名");
    ++pos_;
    name = active_name(ch);
    active_ = true;
  }
  if (braced) {
    skip_space();
    if (cur() != '}')
      fail(at, "\\" + std::string(what) + " 后面要跟命令名");
    ++pos_;
  }
  return name;
}

// Replaces src_[from, to) by text, as a group where one item is expected.
void Parser::splice(size_t from, size_t to, std::u32string text, bool single) {
  if (++expansions_ > MAX_EXPANSIONS)
    fail(from, "宏展开太多：最多展开 " + std::to_string(MAX_EXPANSIONS) + " 次");
  check_grown(src_.size() - (to - from) + text.size() + (single ? 2 : 0));
  if (single)
    text = U"{" + text + U"}";
  src_.replace(from, to - from, text);
  pos_ = from;
}

// The formula grown to `size` characters by expansion: refused past its budget, as a formula
// typed too long is.
void Parser::check_grown(size_t size) const {
  if (size > MAX_EXPANDED_CHARS)
    throw errors::LatexTooLongError("公式太长：宏展开后最多 " + std::to_string(MAX_EXPANDED_CHARS) +
                                        " 个字符",
                                    MAX_EXPANDED_CHARS);
}

// Expands a macro the formula defined or one of the aliases; false for any other command.
bool Parser::expand_macro(const Cs &cs, bool single) {
  const Macro *user = nullptr;
  if (auto it = macros_.find(cs.name); it != macros_.end())
    user = &it->second;
  const Alias *alias = user ? nullptr : find_alias(cs.name);
  if (!user && !alias)
    return false;
  const Macro m = user ? *user : Macro{alias->args, std::nullopt, text::decode(alias->body)};
  pos_ = cs.end;
  std::u32string out = expand_body(m, cs.start);
  splice(cs.start, pos_, std::move(out), single);
  return true;
}

// The macro's body with its arguments, read from here on, put in.
std::u32string Parser::expand_body(const Macro &m, size_t at) {
  std::vector<std::u32string> args;
  if (m.first_default)
    args.push_back(read_bracketed().value_or(*m.first_default));
  while (static_cast<int>(args.size()) < m.args)
    args.push_back(read_macro_arg(at));
  std::u32string out;
  for (size_t i = 0; i < m.body.size(); ++i) {
    const char32_t ch = m.body[i];
    if (ch == '#' && i + 1 < m.body.size()) {
      const char32_t n = m.body[i + 1];
      if (n == '#') {
        out += '#';
        ++i;
        continue;
      }
      if (n >= '1' && n <= '9' && static_cast<int>(n - '0') <= m.args) {
        // a body that repeats its argument grows fastest: checked at each copy, before it
        // is made
        check_grown(out.size() + args[n - '1'].size());
        out += args[n - '1'];
        ++i;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

// [n][default] after the name of a definition: the number of arguments and the default of the
// first.
void Parser::read_arg_spec(Macro &m, size_t at, const std::string &what) {
  if (std::optional<std::u32string> raw = read_bracketed()) {
    const std::string count = text::strip(text::encode(*raw));
    if (count.size() != 1 || count[0] < '0' || count[0] > '9')
      fail(at, "\\" + what + " 的参数个数只能是 0 到 9");
    m.args = count[0] - '0';
    if (std::optional<std::u32string> opt = read_bracketed()) {
      if (m.args == 0)
        fail(at, "\\" + what + " 没有参数，不能有默认值");
      m.first_default = std::move(*opt);
    }
  }
}

// \expandafter\a\b: \b is expanded once before \a is read.
std::optional<Node> Parser::h_expandafter(const Command &, size_t at) {
  skip_space();
  if (eof())
    return std::nullopt;
  const size_t first = pos_;
  const std::u32string held = read_macro_arg(at);
  skip_space();
  if (std::optional<Cs> next = peek_cs(); next && !eof())
    expand_macro(*next, false);
  const std::u32string braced = src_[first] == '{' ? U"{" + held + U"}" : held;
  splice(first, pos_, braced, false);
  return std::nullopt;
}

// \newcommand{\name}[n][default]{body}, \renewcommand, \providecommand, \def\name#1#2{body},
// \let\name\other (or \let\name=\other).
std::optional<Node> Parser::h_define(const Command &c, size_t at) {
  const std::string what(c.name);
  const std::string name = read_macro_name(at, what);
  const bool own_word = name == "begin" || name == "end" || name == "left" || name == "right";
  // whatever the name means already: the formula's definitions, the vocabulary's commands,
  // symbols, shorthands and environments (LaTeX makes an environment a command of its name),
  // the parser's own words; every character already stands for itself
  const bool defined = macros_.count(name) || find_symbol(name) || command_named(name) ||
                       find_alias(name) || find_env(name) || envs_.count(name) || own_word ||
                       is_active_name(name);
  if (own_word && c.data != "provide")
    fail(at, "不能重新定义 \\" + name);
  // what LaTeX would refuse to define anew: its own names and the formula's; a name only the
  // vocabulary has is one a paper defines for itself, and its definition wins
  const bool taken = macros_.count(name) || latex_defines(name) || is_active_name(name);
  Macro m;
  if (c.data == "futurelet") {
    // \futurelet\name A B: \name stands for B, then A and B are read as they are
    skip_space();
    const size_t first = pos_;
    const std::u32string held = read_macro_arg(at);
    // what follows the held token stays as it stands: a control word keeps its space
    const size_t held_end = pos_;
    skip_space();
    m.body = eof() ? std::u32string() : read_macro_arg(at);
    // looking ahead at the name itself keeps what it meant; a name that meant nothing yet
    // stands for nothing, as \relax would
    if (m.body != U"\\" + text::decode(name))
      macros_[name] = std::move(m);
    else if (!defined)
      macros_[name] = Macro{};
    splice(first, held_end, src_[first] == '{' ? U"{" + held + U"}" : held, false);
    return std::nullopt;
  }
  if (c.data.starts_with("operator")) {
    // \DeclareMathOperator{\name}{text}: \name is \operatorname{text}, starred with limits
    if (taken)
      fail(at, "\\" + what + " 不能重新定义已有的命令 \\" + name);
    skip_space();
    if (eof())
      fail(at, "\\" + what + " 缺少运算符的名字");
    m.body = (c.data == "operator*" ? U"\\operatorname*{" : U"\\operatorname{") +
             read_macro_arg(at) + U"}";
    macros_[name] = std::move(m);
    return std::nullopt;
  }
  if (c.data == "let") {
    skip_space();
    if (cur() == '=')
      ++pos_;
    skip_space();
    // \let\name=x makes \name stand for the character, as \let\name=\other for the command
    if (eof() || cur() == '}')
      fail(at, "\\let 后面要跟命令名和它代表的命令或字符");
    m.body = read_macro_arg(at);
    if (m.body == U"\\" + text::decode(name))
      return std::nullopt;
  } else if (c.data == "def") {
    skip_space();
    while (cur() == '#') {
      if (this->at(pos_ + 1) != static_cast<char32_t>('1' + m.args))
        fail(at, "\\" + what + " 只支持 #1#2… 这样的参数");
      pos_ += 2;
      ++m.args;
      skip_space();
    }
    if (cur() != '{')
      fail(at, "\\" + what + " 缺少定义的内容");
    m.body = read_macro_arg(at);
  } else {
    read_arg_spec(m, at, what);
    skip_space();
    if (cur() != '{')
      fail(at, "\\" + what + " 缺少定义的内容");
    m.body = read_macro_arg(at);
    // the shorthands KaTeX adds (\R, \set ...) stay definable as they were
    if (c.data == "new" && taken && !find_alias(name))
      fail(at, "\\newcommand 不能重新定义已有的命令 \\" + name + "，请用 \\renewcommand");
    // \providecommand defines only a name that means nothing yet
    if (c.data == "provide" && defined)
      return std::nullopt;
  }
  macros_[name] = std::move(m);
  return std::nullopt;
}

// \newenvironment{name}[n][default]{begin}{end} and \renewenvironment: \begin{name} ... \end{name}
// then reads as a group of the begin code, the body and the end code.
std::optional<Node> Parser::h_define_env(const Command &c, size_t at) {
  const std::string what(c.name);
  const std::string name = read_env_name(at, "\\" + what);
  if (name.empty())
    fail(at, "\\" + what + " 后面缺少环境名");
  if (c.data == "new" && (envs_.count(name) || find_env(name) || name == "CD"))
    fail(at, "\\newenvironment 不能重新定义已有的环境 " + name + "，请用 \\renewenvironment");
  UserEnv env;
  read_arg_spec(env.begin, at, what);
  for (std::u32string *code : {&env.begin.body, &env.end}) {
    skip_space();
    if (cur() != '{')
      fail(at, "\\" + what + " 缺少环境开头和结尾的内容");
    *code = read_macro_arg(at);
  }
  envs_[name] = std::move(env);
  return std::nullopt;
}

bool Parser::expand_env(const std::string &name, size_t at) {
  auto it = envs_.find(name);
  if (it == envs_.end())
    return false;
  const UserEnv env = it->second;
  std::u32string out = U"{" + expand_body(env.begin, at);
  // the body runs to the \end that closes this \begin
  const std::u32string open = U"\\begin{" + text::decode(name) + U"}";
  const std::u32string close = U"\\end{" + text::decode(name) + U"}";
  size_t from = pos_, depth = 0, stop = std::u32string::npos;
  for (size_t i = pos_; i < src_.size(); ++i) {
    if (src_.compare(i, open.size(), open) == 0) {
      ++depth;
      i += open.size() - 1;
    } else if (src_.compare(i, close.size(), close) == 0) {
      if (depth-- == 0) {
        stop = i;
        break;
      }
      i += close.size() - 1;
    }
  }
  if (stop == std::u32string::npos)
    fail(at, "\\begin{" + name + "} 缺少对应的 \\end{" + name + "}");
  out += src_.substr(from, stop - from) + env.end + U"}";
  splice(at, stop + close.size(), std::move(out), false);
  return true;
}

} // namespace qbl::tex2mml::detail
