#pragma once
// Commands that stand for one character, and the characters typed directly.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "mathconv/tex2mml_tree.h"

namespace qbl::tex2mml::detail {

enum class Tok : unsigned char { Mi, MiUp, Mo };

struct Symbol {
  std::string_view name;
  std::string_view ch;
  Tok tok;
  Cls cls;
  bool limits = false; // big operators: limits under and over by default
};

const Symbol *find_symbol(std::string_view name);
// The symbol a character typed directly stands for (first table row wins).
const Symbol *symbol_of_char(char32_t c);

// Characters typed as themselves: ASCII operators and punctuation.
struct AsciiOp {
  char ch;
  std::string_view text;
  Cls cls;
};
inline constexpr AsciiOp ASCII_OPS[] = {
    {'+', "+", Cls::Bin},   {'-', "−", Cls::Bin},   {'*', "∗", Cls::Bin},   {'/', "/", Cls::Ord},
    {'=', "=", Cls::Rel},   {'<', "<", Cls::Rel},   {'>', ">", Cls::Rel},   {':', ":", Cls::Rel},
    {',', ",", Cls::Punct}, {';', ";", Cls::Punct}, {'(', "(", Cls::Open},  {'[', "[", Cls::Open},
    {')', ")", Cls::Close}, {']', "]", Cls::Close}, {'!', "!", Cls::Close}, {'?', "?", Cls::Close},
    {'|', "|", Cls::Ord},   {'.', ".", Cls::Ord},   {'@', "@", Cls::Ord},   {'"', "\"", Cls::Ord},
    {'`', "‘", Cls::Ord},   {'%', "%", Cls::Ord},
};

// Characters a \left, \right, \middle or \big may carry. The angle brackets become "<" and
// ">", the characters the delimiter rules of the OMML conversion recognise.
struct Delim {
  std::string_view in;
  std::string_view out;
};
inline constexpr Delim DELIMS[] = {
    {"(", "("}, {")", ")"}, {"[", "["},  {"]", "]"},   {"{", "{"}, {"}", "}"},
    {"|", "|"}, {"‖", "‖"}, {"/", "/"},  {"\\", "\\"}, {"<", "<"}, {">", ">"},
    {"⟨", "⟨"}, {"⟩", "⟩"}, {"〈", "⟨"}, {"〉", "⟩"},  {"⌊", "⌊"}, {"⌋", "⌋"},
    {"⌈", "⌈"}, {"⌉", "⌉"}, {"⟦", "⟦"},  {"⟧", "⟧"},   {"⟮", "⟮"}, {"⟯", "⟯"},
    {"⌜", "⌜"}, {"⌝", "⌝"}, {"⌞", "⌞"},  {"⌟", "⌟"},   {"↑", "↑"}, {"↓", "↓"},
    {"↕", "↕"}, {"⇑", "⇑"}, {"⇓", "⇓"},  {"⇕", "⇕"},   {"∣", "|"}, {"∥", "‖"},
};

// Negated relations that have a character of their own; others get U+0338.
inline constexpr std::pair<std::string_view, std::string_view> NEGATIONS[] = {
    {"=", "≠"}, {"<", "≮"}, {">", "≯"}, {"∈", "∉"}, {"∋", "∌"}, {"⊂", "⊄"}, {"⊃", "⊅"}, {"⊆", "⊈"},
    {"⊇", "⊉"}, {"≡", "≢"}, {"∼", "≁"}, {"≈", "≉"}, {"≅", "≇"}, {"≤", "≰"}, {"≥", "≱"}, {"∣", "∤"},
    {"∥", "∦"}, {"∃", "∄"}, {"≃", "≄"}, {"≺", "⊀"}, {"≻", "⊁"}, {"⊢", "⊬"}, {"⊨", "⊭"}, {"→", "↛"},
    {"←", "↚"}, {"↔", "↮"}, {"⇒", "⇏"}, {"⇐", "⇍"}, {"⇔", "⇎"}, {"≍", "≭"},
};

// Ranges of characters typed directly. Ideographs, kana and hangul run together into one
// identifier; other letters are identifiers of one character; digits are numbers.
struct Range {
  char32_t first, last;
};
inline constexpr Range CJK_LETTERS[] = {
    {0x3005, 0x3007}, {0x3040, 0x30FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0x20000, 0x3FFFF},
};
inline constexpr Range LETTERS[] = {
    {0x00AA, 0x00AA}, {0x00B5, 0x00B5},   {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6},
    {0x00F8, 0x02AF}, {0x0370, 0x03FF},   {0x0400, 0x052F}, {0x0531, 0x058F}, {0x05D0, 0x05EA},
    {0x0620, 0x064A}, {0x1E00, 0x1FFF},   {0x2100, 0x214F}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A},
    {0xFF66, 0xFF9F}, {0x1D400, 0x1D7CB},
};
inline constexpr Range DIGITS[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x0660, 0x0669},   {0x06F0, 0x06F9},
    {0x0966, 0x096F}, {0xFF10, 0xFF19}, {0x1D7CE, 0x1D7FF},
};

template <size_t N> inline bool in_ranges(const Range (&table)[N], char32_t c) {
  return std::any_of(std::begin(table), std::end(table),
                     [c](const Range &r) { return c >= r.first && c <= r.last; });
}

inline bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

} // namespace qbl::tex2mml::detail
