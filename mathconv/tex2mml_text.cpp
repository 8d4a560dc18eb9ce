// Text mode: \text and kin, with accents, text symbols and math between $ or \( \).
#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// ------------------------------------------------------------------------------ text mode

std::vector<Node> Parser::parse_text_arg(std::string_view variant, size_t at) {
  // Spaces before the argument do not count, as in TeX. A missing argument is reported at the
  // command, while an unclosed brace is reported at the brace, whose place is kept in open.
  skip_space();
  std::vector<Node> out;
  if (eof() || cur() == '}')
    fail(at, "缺少文字参数");
  if (cur() != '{') {
    // one character, as TeX reads an argument without braces
    if (cur() == '\\')
      fail(at, "文字参数要用 { } 括起来");
    Node t = token("mtext", text::encode(src_[pos_++]));
    if (!variant.empty())
      t.set("mathvariant", std::string(variant));
    out.push_back(std::move(t));
    return out;
  }
  const size_t open = pos_++;
  Deeper guard(*this, open);
  parse_text_body(out, variant, open);
  return out;
}

// Reads up to the } that matches open. Plain characters gather in buf, and whatever becomes a node
// of its own first calls flush, so text, math and spaces come out in source order.
void Parser::parse_text_body(std::vector<Node> &out, std::string_view variant, size_t open) {
  std::u32string buf;
  auto flush = [&] {
    if (buf.empty())
      return;
    std::string s;
    // MathML trims and collapses ordinary spaces in a token, which would join words to the math
    // beside them, so they are written as no-break spaces.
    for (char32_t ch : buf)
      s += ch == ' ' ? std::string(NBSP) : text::encode(ch);
    Node t = token("mtext", std::move(s));
    if (!variant.empty())
      t.set("mathvariant", std::string(variant));
    out.push_back(std::move(t));
    buf.clear();
  };
  // Runs of blanks count as one space, as in TeX. After a flush buf is empty, so a space that
  // follows math is kept.
  auto add_space = [&] {
    if (buf.empty() || buf.back() != ' ')
      buf += ' ';
  };
  int nested = 0;
  while (true) {
    if (eof())
      fail(open, "花括号不配对：{ 没有对应的 }");
    const char32_t c = cur();
    if (c == '}') {
      ++pos_;
      if (nested == 0)
        break;
      // Inner braces leave no trace in the output, but they raised depth_, which has to be lowered
      // again for each one closed.
      --nested;
      --depth_;
      continue;
    }
    if (c == '{') {
      // an inner group counts as a level of nesting until its } is read
      if (++depth_ > MAX_DEPTH)
        fail(pos_, "嵌套太深：最多 " + std::to_string(MAX_DEPTH) + " 层");
      ++pos_;
      ++nested;
      continue;
    }
    // math inside the text, between $ and $ or \( and \)
    const bool paren = c == '\\' && peek_cs()->name == "(";
    if (c == '$' || paren) {
      flush();
      const size_t open_at = pos_;
      pos_ = paren ? peek_cs()->end : pos_ + 1;
      // The formula gets modes of its own, and the surrounding ones come back after its closer.
      // Without the restore, the text's outer row would go on with the wrong stop characters or
      // font.
      const bool saved = dollar_stop_, saved_paren = paren_stop_, saved_bracket = bracket_stop_;
      const std::string_view saved_variant = variant_;
      const bool saved_merge = merge_;
      // Exactly one of the two closers is armed, so $ ends only a formula begun with $, and \)
      // only one begun with \(.
      dollar_stop_ = !paren;
      paren_stop_ = paren;
      bracket_stop_ = false;
      // The math starts without a font variant; the text's own travels in the variant parameter
      // instead.
      variant_ = "";
      merge_ = false;
      std::vector<Node> math = parse_row();
      if (paren && (cur() != '\\' || peek_cs()->name != ")"))
        fail(open_at, "\\( 没有对应的 \\)");
      if (!paren && cur() != '$')
        bad_stop(Expect::Dollar, open_at);
      pos_ = paren ? peek_cs()->end : pos_ + 1;
      dollar_stop_ = saved;
      paren_stop_ = saved_paren;
      bracket_stop_ = saved_bracket;
      variant_ = saved_variant;
      merge_ = saved_merge;
      for (Node &m : math)
        out.push_back(std::move(m));
      continue;
    }
    if (c == '\\') {
      // The name is looked up among accents, literals, the control space, and then the nested text
      // and spacing commands. A name found in none of them is an error, so nothing is dropped
      // silently.
      Cs cs = *peek_cs();
      static constexpr std::pair<std::string_view, std::string_view> LITERALS[] = {
          {"{", "{"},
          {"}", "}"},
          {"%", "%"},
          {"&", "&"},
          {"#", "#"},
          {"$", "$"},
          {"_", "_"},
          {"textbackslash", "\\"},
          {"ldots", "…"},
          {"dots", "…"},
          {"textasciitilde", "~"},
          {"textasciicircum", "^"},
          {"textdegree", "°"},
          {"textbar", "|"},
          {"textbardbl", "‖"},
          {"textbraceleft", "{"},
          {"textbraceright", "}"},
          {"textdagger", "†"},
          {"textdaggerdbl", "‡"},
          {"textdollar", "$"},
          {"textellipsis", "…"},
          {"textgreater", ">"},
          {"textless", "<"},
          {"textunderscore", "_"},
          {"textendash", "–"},
          {"textemdash", "—"},
          {"textquoteleft", "‘"},
          {"textquoteright", "’"},
          {"textquotedblleft", "“"},
          {"textquotedblright", "”"},
          {"textregistered", "®"},
          {"textcopyright", "©"},
          {"copyright", "©"},
          {"textsterling", "£"},
          {"pounds", "£"},
          {"S", "§"},
          {"P", "¶"},
          {"ss", "ß"},
          {"o", "ø"},
          {"O", "Ø"},
          {"i", "ı"},
          {"j", "ȷ"},
          {"l", "ł"},
          {"L", "Ł"},
          {"ae", "æ"},
          {"AE", "Æ"},
          {"oe", "œ"},
          {"OE", "Œ"},
          {"aa", "å"},
          {"AA", "Å"},
      };
      // accents over the next letter, written as the letter and its combining mark
      static constexpr std::pair<std::string_view, std::string_view> ACCENTS[] = {
          {"'", "\u0301"}, {"`", "\u0300"}, {"^", "\u0302"}, {"\"", "\u0308"},
          {"~", "\u0303"}, {"=", "\u0304"}, {".", "\u0307"}, {"u", "\u0306"},
          {"v", "\u030C"}, {"H", "\u030B"}, {"c", "\u0327"}, {"r", "\u030A"},
      };
      auto accent = std::find_if(std::begin(ACCENTS), std::end(ACCENTS),
                                 [&](const auto &a) { return a.first == cs.name; });
      if (accent != std::end(ACCENTS)) {
        pos_ = cs.end;
        // Lets an accent stand apart from its letter, so \' e reads like \'e.
        skip_space();
        std::u32string letter;
        if (cur() == '{') {
          const size_t open = pos_++;
          while (!eof() && cur() != '}')
            letter += src_[pos_++];
          if (eof())
            fail(open, "花括号不配对：{ 没有对应的 }");
          ++pos_;
        } else if (!eof() && cur() != '\\' && cur() != '}') {
          letter += src_[pos_++];
        }
        // A command as the letter, as in \'{\i}, is refused: the loop above collects raw
        // characters and would put its backslash into the text.
        if (letter.empty() || letter.find(U'\\') != std::u32string::npos)
          fail(cs.start, "\\" + cs.name + " 后面要跟一个字母");
        // Unicode puts a combining mark after its base, so \'e becomes e followed by U+0301.
        buf += letter + text::decode(accent->second);
        continue;
      }
      auto lit = std::find_if(std::begin(LITERALS), std::end(LITERALS),
                              [&](const auto &l) { return l.first == cs.name; });
      if (lit != std::end(LITERALS)) {
        pos_ = cs.end;
        // TeX drops spaces after a command spelled with letters but keeps them after a symbol:
        // "\ldots a" gives "…a", while "\% a" keeps its space.
        if (ascii_letter(cs.name[0]))
          skip_space();
        buf += text::decode(lit->second);
        continue;
      }
      if (cs.name == " ") {
        pos_ = cs.end;
        add_space();
        continue;
      }
      const Command *cmd = find_command(cs);
      if (cmd && cmd->handler == &Parser::h_text) {
        flush();
        pos_ = cs.end;
        // A command without a variant of its own inherits the surrounding one, so the font carries
        // into the nested group.
        const std::string_view v = cmd->data.empty() ? variant : cmd->data;
        for (Node &n : parse_text_arg(v, cs.start))
          out.push_back(std::move(n));
        continue;
      }
      if (cmd && (cmd->handler == &Parser::h_space || cmd->handler == &Parser::h_hspace ||
                  cmd->handler == &Parser::h_kern)) {
        flush();
        // These handlers read their width from the source, so pos_ has to stand past the command
        // name before the call. A plain space command has its width in data and needs no handler.
        if (cmd->handler != &Parser::h_space) {
          pos_ = cs.end;
          out.push_back(*(this->*(cmd->handler))(*cmd, cs.start));
          continue;
        }
        pos_ = cs.end;
        if (ascii_letter(cs.name[0]))
          skip_space();
        out.push_back(space(std::string(cmd->data)));
        continue;
      }
      fail(cs.start, "文字里不支持命令 \\" + cs.name);
    }
    ++pos_;
    if (text::is_space(c)) {
      add_space();
    } else if (c == '~') {
      // The no-break space is not the ' ' that add_space looks for, so a blank beside a tie is
      // kept as well.
      buf += 0xA0;
    } else if (c == '-' && cur() == '-') {
      // the ligatures of text: -- and --- are dashes, ` and ' quotation marks
      ++pos_;
      // Two hyphens are already consumed; a third makes the em dash. Four hyphens give an em dash
      // and then a plain hyphen.
      const bool em = cur() == '-';
      pos_ += em;
      buf += em ? U'—' : U'–';
    } else if (c == '`' || c == '\'') {
      const bool twice = cur() == c;
      // Takes the second mark of a pair. Three backquotes therefore give a double quotation mark
      // followed by a single one.
      pos_ += twice;
      buf += c == '`' ? (twice ? U'“' : U'‘') : (twice ? U'”' : U'’');
    } else {
      buf += c;
    }
  }
  flush();
}

} // namespace qbl::tex2mml::detail
