#pragma once
// The parser: command and environment tables, and the class that reads a formula.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mathconv/tex2mml.h"
#include "mathconv/tex2mml_symbols.h"
#include "support/text.h"

namespace qbl::tex2mml::detail {

inline bool xml_allowed(char32_t c) {
  if (c < 0x20)
    return c == 0x09 || c == 0x0A || c == 0x0D || text::is_space(c);
  return !(c == 0xFFFE || c == 0xFFFF || (c >= 0xD800 && c <= 0xDFFF));
}

class Parser;
struct Command;
using Handler = std::optional<Node> (Parser::*)(const Command &, size_t at);

constexpr unsigned C_LIMITS = 1u << 0; // function names and operators with limits under and over
constexpr unsigned C_MERGE = 1u << 1;  // font in which letters run together into one identifier
constexpr unsigned C_INFIX = 1u << 2;  // \over and kin: splits the group it stands in
constexpr unsigned C_UNDER = 1u << 3;  // accent or brace under the base
constexpr unsigned C_STRETCH = 1u << 4;
constexpr unsigned C_NOACCENT = 1u << 5;

struct Command {
  std::string_view name;
  Handler handler;
  std::string_view data;
  unsigned flags = 0;
};

enum class EnvKind : unsigned char { Matrix, Array, Cases, Align, Gather };

constexpr unsigned E_DISPLAY = 1u << 0; // cells in display style
constexpr unsigned E_SMALL = 1u << 1;   // script size (smallmatrix)
constexpr unsigned E_TAGS = 1u << 2;    // rows may carry \tag
constexpr unsigned E_SPEC = 1u << 3;    // takes a column spec argument
constexpr unsigned E_COUNT = 1u << 4;   // takes a column count argument (alignat)
constexpr unsigned E_ONEMARK =
    1u << 5; // only the first & of a row is an alignment point (eqnarray)
constexpr unsigned E_OPTALIGN = 1u << 6; // takes an optional [l|c|r] column alignment (matrix*)

struct Env {
  std::string_view name;
  EnvKind kind;
  std::string_view open, close;
  unsigned flags = 0;
};

const Env *find_env(std::string_view name);

// Where an unexpected stop was met, and what the construct being read expected.
enum class Expect : unsigned char { Top, Brace, Bracket, Right, End, Dollar };

struct Cs {
  std::string name;
  size_t start, end;
};

struct Row {
  std::vector<std::vector<Node>> cells;
  std::optional<Node> tag;
};

inline std::string where(size_t pos, size_t len) {
  if (pos >= len)
    return "（公式末尾）";
  return "（第 " + std::to_string(pos + 1) + " 个字符）";
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
public:
  Parser(std::u32string src, bool display) : src_(std::move(src)), display_(display) {}

  // The formula's top-level elements, the children of its math element.
  std::vector<Node> run();

  // handlers (the command table points at them)
  std::optional<Node> h_frac(const Command &, size_t);
  std::optional<Node> h_binom(const Command &, size_t);
  std::optional<Node> h_sqrt(const Command &, size_t);
  std::optional<Node> h_accent(const Command &, size_t);
  std::optional<Node> h_brace(const Command &, size_t);
  std::optional<Node> h_font(const Command &, size_t);
  std::optional<Node> h_font_switch(const Command &, size_t);
  std::optional<Node> h_text(const Command &, size_t);
  std::optional<Node> h_operatorname(const Command &, size_t);
  std::optional<Node> h_func(const Command &, size_t);
  std::optional<Node> h_space(const Command &, size_t);
  std::optional<Node> h_hspace(const Command &, size_t);
  std::optional<Node> h_tmspace(const Command &, size_t);
  std::optional<Node> h_show(const Command &, size_t);
  std::optional<Node> h_style(const Command &, size_t);
  std::optional<Node> h_color(const Command &, size_t);
  std::optional<Node> h_textcolor(const Command &, size_t);
  std::optional<Node> h_enclose(const Command &, size_t);
  std::optional<Node> h_fbox(const Command &, size_t);
  std::optional<Node> h_phantom(const Command &, size_t);
  std::optional<Node> h_smash(const Command &, size_t);
  std::optional<Node> h_overset(const Command &, size_t);
  std::optional<Node> h_xarrow(const Command &, size_t);
  std::optional<Node> h_left(const Command &, size_t);
  std::optional<Node> h_big(const Command &, size_t);
  std::optional<Node> h_begin(const Command &, size_t);
  std::optional<Node> h_substack(const Command &, size_t);
  std::optional<Node> h_not(const Command &, size_t);
  std::optional<Node> h_prescript(const Command &, size_t);
  std::optional<Node> h_mathclass(const Command &, size_t);
  std::optional<Node> h_mod(const Command &, size_t);
  std::optional<Node> h_tag(const Command &, size_t);
  std::optional<Node> h_skip_arg(const Command &, size_t);
  std::optional<Node> h_nothing(const Command &, size_t);
  std::optional<Node> h_misplaced(const Command &, size_t);
  std::optional<Node> h_size(const Command &, size_t);
  std::optional<Node> h_kern(const Command &, size_t);
  std::optional<Node> h_lap(const Command &, size_t);
  std::optional<Node> h_raisebox(const Command &, size_t);
  std::optional<Node> h_rule(const Command &, size_t);
  std::optional<Node> h_colorbox(const Command &, size_t);
  std::optional<Node> h_fcolorbox(const Command &, size_t);
  std::optional<Node> h_named_color(const Command &, size_t);
  std::optional<Node> h_genfrac(const Command &, size_t);
  std::optional<Node> h_char(const Command &, size_t);
  std::optional<Node> h_verb(const Command &, size_t);
  std::optional<Node> h_mathchoice(const Command &, size_t);
  std::optional<Node> h_group(const Command &, size_t);
  std::optional<Node> h_define(const Command &, size_t);
  std::optional<Node> h_define_env(const Command &, size_t);
  std::optional<Node> h_expandafter(const Command &, size_t);

private:
  friend struct Deeper;

  [[noreturn]] void fail(size_t pos, const std::string &what) const {
    throw LatexSyntaxError(what + where(pos, src_.size()), pos);
  }

  bool eof() const { return pos_ >= src_.size(); }
  char32_t cur() const { return eof() ? 0 : src_[pos_]; }
  char32_t at(size_t i) const { return i < src_.size() ? src_[i] : 0; }
  void skip_space() {
    while (!eof() && text::is_space(src_[pos_]))
      ++pos_;
  }

  void strip_comments();
  std::optional<Cs> peek_cs() const;
  const Command *find_command(Cs &cs) const;
  bool is_row_stop() const;
  [[noreturn]] void bad_stop(Expect expect, size_t open, std::string_view name = {});

  std::vector<Node> parse_row();
  void parse_item(std::vector<Node> &items);
  std::optional<Node> parse_base(bool single);
  std::optional<Node> parse_command(bool single);
  Node parse_char(bool single);
  Node parse_scripts(Node base);
  Node parse_script_arg(char32_t which, size_t at);
  Node parse_arg(const Command &c, size_t at);
  Node parse_group();
  std::vector<Node> parse_group_items(size_t open);
  std::optional<Node> parse_optional();
  std::optional<std::u32string> read_bracketed();
  std::string read_raw_arg(const Command &c, size_t at);
  std::string read_env_name(size_t at, std::string_view what);
  std::u32string diagram_as_matrix(size_t at);
  Node read_delim(std::string_view cmd, size_t at);
  std::string read_color(size_t at);
  std::string read_length(size_t at);
  std::string width_of(const std::string &raw, size_t at) const;
  std::u32string read_macro_arg(size_t at);
  std::string read_macro_name(size_t at, std::string_view what);
  bool expand_macro(const Cs &cs, bool single);
  void splice(size_t from, size_t to, std::u32string text, bool single);
  void check_grown(size_t size) const;
  std::vector<Node> parse_text_arg(std::string_view variant, size_t at);
  void parse_text_body(std::vector<Node> &out, std::string_view variant, size_t open);
  std::vector<Row> parse_rows(Expect expect, std::string_view name, size_t open, bool tags);
  Node build_table(const Env &env, std::vector<Row> rows, std::string_view spec, size_t at);

  Node symbol_node(const Symbol &s) const;
  Node letter_node(std::string text) const;
  Node number_node(std::string text) const;

  void post_process(std::vector<Node> &items) const;
  void pair_brackets(std::vector<Node> &items) const;
  void apply_prescripts(std::vector<Node> &items) const;
  void apply_functions(std::vector<Node> &items) const;
  void group_operands(std::vector<Node> &items) const;

  struct Macro {
    int args = 0;
    std::optional<std::u32string> first_default; // \newcommand's optional first argument
    std::u32string body;
  };
  struct UserEnv {
    Macro begin; // its arguments are the environment's
    std::u32string end;
  };
  std::u32string expand_body(const Macro &m, size_t at);
  void read_arg_spec(Macro &m, size_t at, const std::string &what);
  bool expand_env(const std::string &name, size_t at);
  std::u32string src_; // grows in place as macros expand
  std::unordered_map<std::string, Macro> macros_;
  bool active_ = false; // some character was given a meaning of its own
  std::unordered_map<std::string, UserEnv> envs_;
  int expansions_ = 0;
  size_t pos_ = 0;
  int depth_ = 0;
  bool display_;
  bool dollar_stop_ = false;  // inside $...$ of a \text
  bool paren_stop_ = false;   // inside \(...\) of a \text
  bool bracket_stop_ = false; // inside the [...] of an optional argument
  std::string_view variant_;  // mathvariant of the font command in force
  bool merge_ = false;        // letters run together (\mathrm and kin)
  std::optional<Node> *tag_slot_ = nullptr;
};

// Counts one level of nesting; refuses to go deeper than MAX_DEPTH.
struct Deeper {
  Parser &p;
  Deeper(Parser &parser, size_t at) : p(parser) {
    if (++p.depth_ > MAX_DEPTH)
      p.fail(at, "嵌套太深：最多 " + std::to_string(MAX_DEPTH) + " 层");
  }
  ~Deeper() { --p.depth_; }
  Deeper(const Deeper &) = delete;
  Deeper &operator=(const Deeper &) = delete;
};

// Commands that stand for a piece of LaTeX, with the number of arguments they take.
struct Alias {
  std::string_view name;
  int args;
  std::string_view body;
};

const Alias *find_alias(std::string_view name);
// Whether LaTeX itself (kernel and amsmath) defines a name of the vocabulary.
bool latex_defines(std::string_view name);

// Expansions allowed in one formula, and how long the formula may grow by them: no longer than
// a formula typed out, so that what follows the expansion never sees more.
inline constexpr int MAX_EXPANSIONS = 1000;
inline constexpr size_t MAX_EXPANDED_CHARS = MAX_INPUT_CHARS;

const Command *command_named(std::string_view name);
// The mark of an accent command over its base (⏜ of \overparen, ˙ of \dot ...).
bool is_accent_mark(std::string_view mark);
void add_tag(std::vector<Node> &cell, Node tag);

// The macro name of a character given a meaning of its own: no control sequence is named so,
// since control sequence names are letters only or a single character.
inline std::string active_name(char32_t c) { return "@" + text::encode(c); }
inline bool is_active_name(std::string_view name) { return name.size() > 1 && name[0] == '@'; }

inline bool is_line_break(std::string_view name) {
  return name == "\\" || name == "cr" || name == "newline";
}

} // namespace qbl::tex2mml::detail
