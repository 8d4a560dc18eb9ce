// The command, alias and environment tables the parser looks names up in.
#include <algorithm>
#include <unordered_set>

#include "mathconv/tex2mml_parser.h"

namespace qbl::tex2mml::detail {

// Each row binds a name, written without its backslash, to a Parser method, a data string and
// optional flags. Commands that share a method are told apart by the last two: dfrac and tfrac
// both go to h_frac, with "d" and "t", and widehat is hat plus C_STRETCH. What data means depends
// on the handler, so it may be a mark, a length, a colour or a mode word. The C_INFIX rows, such
// as over and choose, have a null handler, so test for that before calling through a row. A
// starred form needs its own row, because the star is part of the name.
constexpr Command COMMANDS[] = {
    // fractions and roots
    {"frac", &Parser::h_frac, ""},
    {"dfrac", &Parser::h_frac, "d"},
    {"tfrac", &Parser::h_frac, "t"},
    {"cfrac", &Parser::h_frac, "d"},
    {"binom", &Parser::h_binom, ""},
    {"dbinom", &Parser::h_binom, "d"},
    {"tbinom", &Parser::h_binom, "t"},
    {"over", nullptr, "over", C_INFIX},
    {"choose", nullptr, "choose", C_INFIX},
    {"atop", nullptr, "atop", C_INFIX},
    {"brace", nullptr, "brace", C_INFIX},
    {"brack", nullptr, "brack", C_INFIX},
    {"above", nullptr, "above", C_INFIX},
    {"genfrac", &Parser::h_genfrac, ""},
    {"sqrt", &Parser::h_sqrt, ""},
    // accents and bars
    {"hat", &Parser::h_accent, "^"},
    {"widehat", &Parser::h_accent, "^", C_STRETCH},
    {"tilde", &Parser::h_accent, "~"},
    {"widetilde", &Parser::h_accent, "~", C_STRETCH},
    {"vec", &Parser::h_accent, "→"},
    {"overrightarrow", &Parser::h_accent, "→", C_STRETCH},
    {"overleftarrow", &Parser::h_accent, "←", C_STRETCH},
    {"overleftrightarrow", &Parser::h_accent, "↔", C_STRETCH},
    {"Overrightarrow", &Parser::h_accent, "⇒", C_STRETCH},
    {"overleftharpoon", &Parser::h_accent, "↼", C_STRETCH},
    {"overrightharpoon", &Parser::h_accent, "⇀", C_STRETCH},
    {"overlinesegment", &Parser::h_accent, "¯", C_STRETCH},
    {"dot", &Parser::h_accent, "˙"},
    {"ddot", &Parser::h_accent, "¨"},
    {"dddot", &Parser::h_accent, "⃛"},
    {"ddddot", &Parser::h_accent, "⃜"},
    {"bar", &Parser::h_accent, "¯"},
    {"overline", &Parser::h_accent, "¯", C_STRETCH},
    {"underline", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underbar", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    {"breve", &Parser::h_accent, "˘"},
    {"check", &Parser::h_accent, "ˇ"},
    {"acute", &Parser::h_accent, "´"},
    {"grave", &Parser::h_accent, "`"},
    {"mathring", &Parser::h_accent, "˚"},
    {"overparen", &Parser::h_accent, "⏜", C_STRETCH},
    {"wideparen", &Parser::h_accent, "⏜", C_STRETCH},
    {"underparen", &Parser::h_accent, "⏝", C_UNDER | C_STRETCH | C_NOACCENT},
    {"widecheck", &Parser::h_accent, "ˇ", C_STRETCH},
    {"overgroup", &Parser::h_accent, "⏠", C_STRETCH},
    {"undergroup", &Parser::h_accent, "⏡", C_UNDER | C_STRETCH | C_NOACCENT},
    {"utilde", &Parser::h_accent, "~", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underrightarrow", &Parser::h_accent, "→", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underleftarrow", &Parser::h_accent, "←", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underleftrightarrow", &Parser::h_accent, "↔", C_UNDER | C_STRETCH | C_NOACCENT},
    {"underlinesegment", &Parser::h_accent, "_", C_UNDER | C_STRETCH | C_NOACCENT},
    // text accents; in text they combine with their letter
    {"'", &Parser::h_accent, "´"},
    {"`", &Parser::h_accent, "`"},
    {"^", &Parser::h_accent, "^"},
    {"\"", &Parser::h_accent, "¨"},
    {"~", &Parser::h_accent, "~"},
    {"=", &Parser::h_accent, "¯"},
    {".", &Parser::h_accent, "˙"},
    {"u", &Parser::h_accent, "˘"},
    {"v", &Parser::h_accent, "ˇ"},
    {"H", &Parser::h_accent, "˝"},
    {"r", &Parser::h_accent, "˚"},
    {"c", &Parser::h_accent, "¸", C_UNDER | C_NOACCENT},
    {"overbrace", &Parser::h_brace, "⏞"},
    {"underbrace", &Parser::h_brace, "⏟", C_UNDER},
    {"overbracket", &Parser::h_brace, "⎴"},
    {"underbracket", &Parser::h_brace, "⎵", C_UNDER},
    {"overset", &Parser::h_overset, "over"},
    {"stackrel", &Parser::h_overset, "over"},
    {"underset", &Parser::h_overset, "under"},
    {"xrightarrow", &Parser::h_xarrow, "→"},
    {"xleftarrow", &Parser::h_xarrow, "←"},
    {"xleftrightarrow", &Parser::h_xarrow, "↔"},
    {"xRightarrow", &Parser::h_xarrow, "⇒"},
    {"xLeftarrow", &Parser::h_xarrow, "⇐"},
    {"xLeftrightarrow", &Parser::h_xarrow, "⇔"},
    {"xrightleftharpoons", &Parser::h_xarrow, "⇌"},
    {"xleftrightharpoons", &Parser::h_xarrow, "⇋"},
    {"xmapsto", &Parser::h_xarrow, "↦"},
    {"xlongequal", &Parser::h_xarrow, "="},
    {"xhookleftarrow", &Parser::h_xarrow, "↩"},
    {"xhookrightarrow", &Parser::h_xarrow, "↪"},
    {"xleftequilibrium", &Parser::h_xarrow, "⇋"},
    {"xrightequilibrium", &Parser::h_xarrow, "⇌"},
    {"xleftharpoondown", &Parser::h_xarrow, "↽"},
    {"xleftharpoonup", &Parser::h_xarrow, "↼"},
    {"xrightharpoondown", &Parser::h_xarrow, "⇁"},
    {"xrightharpoonup", &Parser::h_xarrow, "⇀"},
    {"xrightleftarrows", &Parser::h_xarrow, "⇄"},
    {"xtofrom", &Parser::h_xarrow, "⇄"},
    {"xtwoheadleftarrow", &Parser::h_xarrow, "↞"},
    {"xtwoheadrightarrow", &Parser::h_xarrow, "↠"},
    // fonts
    {"mathbb", &Parser::h_font, "double-struck"},
    {"Bbb", &Parser::h_font, "double-struck"},
    {"mathcal", &Parser::h_font, "script"},
    {"mathscr", &Parser::h_font, "script"},
    {"mathfrak", &Parser::h_font, "fraktur"},
    {"mathsf", &Parser::h_font, "sans-serif", C_MERGE},
    {"mathsfit", &Parser::h_font, "sans-serif-italic"},
    {"mathtt", &Parser::h_font, "monospace", C_MERGE},
    {"mathbf", &Parser::h_font, "bold", C_MERGE},
    {"mathit", &Parser::h_font, "italic", C_MERGE},
    {"mathrm", &Parser::h_font, "normal", C_MERGE},
    {"mathup", &Parser::h_font, "normal", C_MERGE},
    {"boldsymbol", &Parser::h_font, "bold-italic"},
    {"bm", &Parser::h_font, "bold-italic"},
    {"pmb", &Parser::h_font, "bold-italic"},
    {"bold", &Parser::h_font, "bold", C_MERGE},
    {"frak", &Parser::h_font, "fraktur"},
    {"mathnormal", &Parser::h_font, "italic"},
    // the alphabets of unicode-math, by name and as symbol fonts
    {"mathbfup", &Parser::h_font, "bold", C_MERGE},
    {"mathbfit", &Parser::h_font, "bold-italic"},
    {"mathsfup", &Parser::h_font, "sans-serif", C_MERGE},
    {"mathbfsfup", &Parser::h_font, "bold-sans-serif", C_MERGE},
    {"mathbfsfit", &Parser::h_font, "sans-serif-bold-italic"},
    {"mathbfsf", &Parser::h_font, "bold-sans-serif", C_MERGE},
    {"mathbfcal", &Parser::h_font, "bold-script"},
    {"mathbfscr", &Parser::h_font, "bold-script"},
    {"mathbffrak", &Parser::h_font, "bold-fraktur"},
    {"mathbbit", &Parser::h_font, "double-struck"},
    {"symup", &Parser::h_font, "normal", C_MERGE},
    {"symrm", &Parser::h_font, "normal", C_MERGE},
    {"symit", &Parser::h_font, "italic"},
    {"symbf", &Parser::h_font, "bold", C_MERGE},
    {"symbfup", &Parser::h_font, "bold", C_MERGE},
    {"symbfit", &Parser::h_font, "bold-italic"},
    {"symsf", &Parser::h_font, "sans-serif", C_MERGE},
    {"symsfup", &Parser::h_font, "sans-serif", C_MERGE},
    {"symsfit", &Parser::h_font, "sans-serif-italic"},
    {"symbfsf", &Parser::h_font, "bold-sans-serif", C_MERGE},
    {"symbfsfup", &Parser::h_font, "bold-sans-serif", C_MERGE},
    {"symbfsfit", &Parser::h_font, "sans-serif-bold-italic"},
    {"symtt", &Parser::h_font, "monospace", C_MERGE},
    {"symbb", &Parser::h_font, "double-struck"},
    {"symbbit", &Parser::h_font, "double-struck"},
    {"symcal", &Parser::h_font, "script"},
    {"symscr", &Parser::h_font, "script"},
    {"symbfcal", &Parser::h_font, "bold-script"},
    {"symbfscr", &Parser::h_font, "bold-script"},
    {"symfrak", &Parser::h_font, "fraktur"},
    {"symbffrak", &Parser::h_font, "bold-fraktur"},
    {"ensuremath", &Parser::h_group, ""},
    {"rm", &Parser::h_font_switch, "normal", C_MERGE},
    {"bf", &Parser::h_font_switch, "bold", C_MERGE},
    {"it", &Parser::h_font_switch, "italic", C_MERGE},
    {"sf", &Parser::h_font_switch, "sans-serif", C_MERGE},
    {"tt", &Parser::h_font_switch, "monospace", C_MERGE},
    {"cal", &Parser::h_font_switch, "script"},
    {"text", &Parser::h_text, ""},
    {"textrm", &Parser::h_text, ""},
    {"textnormal", &Parser::h_text, ""},
    {"textup", &Parser::h_text, ""},
    {"mbox", &Parser::h_text, ""},
    {"textbf", &Parser::h_text, "bold"},
    {"textit", &Parser::h_text, "italic"},
    {"emph", &Parser::h_text, "italic"},
    {"texttt", &Parser::h_text, "monospace"},
    {"textsf", &Parser::h_text, "sans-serif"},
    {"textmd", &Parser::h_text, ""},
    {"hbox", &Parser::h_text, ""},
    // function names
    {"operatorname", &Parser::h_operatorname, ""},
    {"operatorname*", &Parser::h_operatorname, "", C_LIMITS},
    {"operatornamewithlimits", &Parser::h_operatorname, "", C_LIMITS},
    {"cosec", &Parser::h_func, "cosec"},
    {"cotg", &Parser::h_func, "cotg"},
    {"cth", &Parser::h_func, "cth"},
    {"plim", &Parser::h_func, "plim", C_LIMITS},
    {"argmin", &Parser::h_func, "arg\u2009min", C_LIMITS},
    {"argmax", &Parser::h_func, "arg\u2009max", C_LIMITS},
    {"sin", &Parser::h_func, "sin"},
    {"cos", &Parser::h_func, "cos"},
    {"tan", &Parser::h_func, "tan"},
    {"cot", &Parser::h_func, "cot"},
    {"sec", &Parser::h_func, "sec"},
    {"csc", &Parser::h_func, "csc"},
    {"arcsin", &Parser::h_func, "arcsin"},
    {"arccos", &Parser::h_func, "arccos"},
    {"arctan", &Parser::h_func, "arctan"},
    {"sinh", &Parser::h_func, "sinh"},
    {"cosh", &Parser::h_func, "cosh"},
    {"tanh", &Parser::h_func, "tanh"},
    {"coth", &Parser::h_func, "coth"},
    {"tg", &Parser::h_func, "tg"},
    {"ctg", &Parser::h_func, "ctg"},
    {"arctg", &Parser::h_func, "arctg"},
    {"arcctg", &Parser::h_func, "arcctg"},
    {"sh", &Parser::h_func, "sh"},
    {"ch", &Parser::h_func, "ch"},
    {"th", &Parser::h_func, "th"},
    {"exp", &Parser::h_func, "exp"},
    {"log", &Parser::h_func, "log"},
    {"ln", &Parser::h_func, "ln"},
    {"lg", &Parser::h_func, "lg"},
    {"ker", &Parser::h_func, "ker"},
    {"dim", &Parser::h_func, "dim"},
    {"deg", &Parser::h_func, "deg"},
    {"arg", &Parser::h_func, "arg"},
    {"hom", &Parser::h_func, "hom"},
    {"det", &Parser::h_func, "det", C_LIMITS},
    {"gcd", &Parser::h_func, "gcd", C_LIMITS},
    {"Pr", &Parser::h_func, "Pr", C_LIMITS},
    {"max", &Parser::h_func, "max", C_LIMITS},
    {"min", &Parser::h_func, "min", C_LIMITS},
    {"sup", &Parser::h_func, "sup", C_LIMITS},
    {"inf", &Parser::h_func, "inf", C_LIMITS},
    {"lim", &Parser::h_func, "lim", C_LIMITS},
    {"limsup", &Parser::h_func, "lim\u2009sup", C_LIMITS},
    {"liminf", &Parser::h_func, "lim\u2009inf", C_LIMITS},
    {"injlim", &Parser::h_func, "inj\u2009lim", C_LIMITS},
    {"projlim", &Parser::h_func, "proj\u2009lim", C_LIMITS},
    // spaces
    {",", &Parser::h_space, "0.1667em"},
    {"thinspace", &Parser::h_space, "0.1667em"},
    {":", &Parser::h_space, "0.2222em"},
    {">", &Parser::h_space, "0.2222em"},
    {"medspace", &Parser::h_space, "0.2222em"},
    {";", &Parser::h_space, "0.2778em"},
    {"thickspace", &Parser::h_space, "0.2778em"},
    {"enspace", &Parser::h_space, "0.5em"},
    {"enskip", &Parser::h_space, "0.5em"},
    {"quad", &Parser::h_space, "1em"},
    {"qquad", &Parser::h_space, "2em"},
    {"!", &Parser::h_space, "-0.1667em"},
    {"negthinspace", &Parser::h_space, "-0.1667em"},
    {"negmedspace", &Parser::h_space, "-0.2222em"},
    {"negthickspace", &Parser::h_space, "-0.2778em"},
    {" ", &Parser::h_space, "0.3333em"},
    {"space", &Parser::h_space, "0.3333em"},
    {"nobreakspace", &Parser::h_space, "0.3333em"},
    {"hspace", &Parser::h_hspace, ""},
    {"hspace*", &Parser::h_hspace, ""},
    {"tmspace", &Parser::h_tmspace, ""},
    {"kern", &Parser::h_kern, ""},
    {"mkern", &Parser::h_kern, ""},
    {"hskip", &Parser::h_kern, ""},
    {"mskip", &Parser::h_kern, ""},
    {"rlap", &Parser::h_lap, "r text"},
    {"llap", &Parser::h_lap, "l text"},
    {"clap", &Parser::h_lap, "c text"},
    {"mathrlap", &Parser::h_lap, "r"},
    {"mathllap", &Parser::h_lap, "l"},
    {"mathclap", &Parser::h_lap, "c"},
    {"raisebox", &Parser::h_raisebox, ""},
    {"rule", &Parser::h_rule, ""},
    // styles and colours
    {"displaystyle", &Parser::h_style, "display"},
    {"textstyle", &Parser::h_style, "text"},
    {"scriptstyle", &Parser::h_style, "script"},
    {"scriptscriptstyle", &Parser::h_style, "scriptscript"},
    {"tiny", &Parser::h_size, "0.5em"},
    {"sixptsize", &Parser::h_size, "0.6em"},
    {"scriptsize", &Parser::h_size, "0.7em"},
    {"footnotesize", &Parser::h_size, "0.8em"},
    {"small", &Parser::h_size, "0.9em"},
    {"normalsize", &Parser::h_size, "1em"},
    {"large", &Parser::h_size, "1.2em"},
    {"Large", &Parser::h_size, "1.44em"},
    {"LARGE", &Parser::h_size, "1.728em"},
    {"huge", &Parser::h_size, "2.074em"},
    {"Huge", &Parser::h_size, "2.488em"},
    {"color", &Parser::h_color, ""},
    {"textcolor", &Parser::h_textcolor, ""},
    {"colorbox", &Parser::h_colorbox, ""},
    {"fcolorbox", &Parser::h_fcolorbox, ""},
    // the named colours of the KaTeX palette
    {"blue", &Parser::h_named_color, "#6495ed"},
    {"blueA", &Parser::h_named_color, "#ccfaff"},
    {"blueB", &Parser::h_named_color, "#80f6ff"},
    {"blueC", &Parser::h_named_color, "#63d9ea"},
    {"blueD", &Parser::h_named_color, "#11accd"},
    {"blueE", &Parser::h_named_color, "#0c7f99"},
    {"goldA", &Parser::h_named_color, "#ffd0a9"},
    {"goldB", &Parser::h_named_color, "#ffbb71"},
    {"goldC", &Parser::h_named_color, "#ff9c39"},
    {"goldD", &Parser::h_named_color, "#e07d10"},
    {"goldE", &Parser::h_named_color, "#a75a05"},
    {"gray", &Parser::h_named_color, "gray"},
    {"grayA", &Parser::h_named_color, "#f6f7f7"},
    {"grayB", &Parser::h_named_color, "#f0f1f2"},
    {"grayC", &Parser::h_named_color, "#e3e5e6"},
    {"grayD", &Parser::h_named_color, "#d6d8da"},
    {"grayE", &Parser::h_named_color, "#babec2"},
    {"grayF", &Parser::h_named_color, "#888d93"},
    {"grayG", &Parser::h_named_color, "#626569"},
    {"grayH", &Parser::h_named_color, "#3b3e40"},
    {"grayI", &Parser::h_named_color, "#21242c"},
    {"green", &Parser::h_named_color, "#28ae7b"},
    {"greenA", &Parser::h_named_color, "#b6ffb0"},
    {"greenB", &Parser::h_named_color, "#8af281"},
    {"greenC", &Parser::h_named_color, "#74cf70"},
    {"greenD", &Parser::h_named_color, "#1fab54"},
    {"greenE", &Parser::h_named_color, "#0d923f"},
    {"kaBlue", &Parser::h_named_color, "#314453"},
    {"kaGreen", &Parser::h_named_color, "#71B307"},
    {"maroonA", &Parser::h_named_color, "#ffbde0"},
    {"maroonB", &Parser::h_named_color, "#ff92c6"},
    {"maroonC", &Parser::h_named_color, "#ed5fa6"},
    {"maroonD", &Parser::h_named_color, "#ca337c"},
    {"maroonE", &Parser::h_named_color, "#9e034e"},
    {"mintA", &Parser::h_named_color, "#f5f9e8"},
    {"mintB", &Parser::h_named_color, "#edf2df"},
    {"mintC", &Parser::h_named_color, "#e0e5cc"},
    {"orange", &Parser::h_named_color, "#ffa500"},
    {"pink", &Parser::h_named_color, "#ff00af"},
    {"purple", &Parser::h_named_color, "#9d38bd"},
    {"purpleA", &Parser::h_named_color, "#ddd7ff"},
    {"purpleB", &Parser::h_named_color, "#c6b9fc"},
    {"purpleC", &Parser::h_named_color, "#aa87ff"},
    {"purpleD", &Parser::h_named_color, "#7854ab"},
    {"purpleE", &Parser::h_named_color, "#543b78"},
    {"red", &Parser::h_named_color, "#df0030"},
    {"redA", &Parser::h_named_color, "#fca9a9"},
    {"redB", &Parser::h_named_color, "#ff8482"},
    {"redC", &Parser::h_named_color, "#f9685d"},
    {"redD", &Parser::h_named_color, "#e84d39"},
    {"redE", &Parser::h_named_color, "#bc2612"},
    {"tealA", &Parser::h_named_color, "#94fff5"},
    {"tealB", &Parser::h_named_color, "#26edd5"},
    {"tealC", &Parser::h_named_color, "#01d1c1"},
    {"tealD", &Parser::h_named_color, "#01a995"},
    {"tealE", &Parser::h_named_color, "#208170"},
    // enclosures and phantoms
    {"boxed", &Parser::h_enclose, "box"},
    {"fbox", &Parser::h_fbox, "box"},
    {"cancel", &Parser::h_enclose, "updiagonalstrike"},
    {"bcancel", &Parser::h_enclose, "downdiagonalstrike"},
    {"xcancel", &Parser::h_enclose, "updiagonalstrike downdiagonalstrike"},
    {"sout", &Parser::h_enclose, "horizontalstrike"},
    {"textcircled", &Parser::h_fbox, "circle"},
    {"angl", &Parser::h_enclose, "actuarial"},
    {"phase", &Parser::h_enclose, "phasorangle"},
    {"phantom", &Parser::h_phantom, ""},
    {"hphantom", &Parser::h_phantom, "h"},
    {"vphantom", &Parser::h_phantom, "v"},
    {"smash", &Parser::h_smash, ""},
    // delimiters
    {"left", &Parser::h_left, ""},
    {"right", &Parser::h_misplaced, "right"},
    {"middle", &Parser::h_misplaced, "middle"},
    {"big", &Parser::h_big, "1.2em"},
    {"Big", &Parser::h_big, "1.8em"},
    {"bigg", &Parser::h_big, "2.4em"},
    {"Bigg", &Parser::h_big, "3em"},
    {"bigl", &Parser::h_big, "1.2em"},
    {"Bigl", &Parser::h_big, "1.8em"},
    {"biggl", &Parser::h_big, "2.4em"},
    {"Biggl", &Parser::h_big, "3em"},
    {"bigr", &Parser::h_big, "1.2em"},
    {"Bigr", &Parser::h_big, "1.8em"},
    {"biggr", &Parser::h_big, "2.4em"},
    {"Biggr", &Parser::h_big, "3em"},
    {"bigm", &Parser::h_big, "1.2em"},
    {"Bigm", &Parser::h_big, "1.8em"},
    {"biggm", &Parser::h_big, "2.4em"},
    {"Biggm", &Parser::h_big, "3em"},
    // environments and tables
    {"begin", &Parser::h_begin, ""},
    {"end", &Parser::h_misplaced, "end"},
    {"substack", &Parser::h_substack, ""},
    {"hline", &Parser::h_nothing, ""},
    {"vline", &Parser::h_nothing, ""},
    {"hdashline", &Parser::h_nothing, ""},
    {"cline", &Parser::h_skip_arg, ""},
    {"tag", &Parser::h_tag, "()"},
    {"tag*", &Parser::h_tag, ""},
    {"label", &Parser::h_skip_arg, ""},
    {"nonumber", &Parser::h_nothing, ""},
    {"notag", &Parser::h_nothing, ""},
    // the rest
    {"not", &Parser::h_not, ""},
    {"prescript", &Parser::h_prescript, ""},
    {"mathop", &Parser::h_mathclass, "op"},
    {"mathbin", &Parser::h_mathclass, "bin"},
    {"mathrel", &Parser::h_mathclass, "rel"},
    {"mathord", &Parser::h_mathclass, "ord"},
    {"mathopen", &Parser::h_mathclass, "open"},
    {"mathclose", &Parser::h_mathclass, "close"},
    {"mathpunct", &Parser::h_mathclass, "punct"},
    {"mathinner", &Parser::h_mathclass, "inner"},
    {"bmod", &Parser::h_mod, "b"},
    {"pmod", &Parser::h_mod, "p"},
    {"mod", &Parser::h_mod, "m"},
    {"pod", &Parser::h_mod, "o"},
    {"limits", &Parser::h_misplaced, "limits"},
    {"nolimits", &Parser::h_misplaced, "nolimits"},
    {"\\", &Parser::h_misplaced, "\\"},
    {"cr", &Parser::h_misplaced, "\\"},
    {"newline", &Parser::h_misplaced, "\\"},
    {"char", &Parser::h_char, ""},
    {"verb", &Parser::h_verb, ""},
    {"mathchoice", &Parser::h_mathchoice, ""},
    {"vcenter", &Parser::h_group, ""},
    {"relax", &Parser::h_nothing, ""},
    {"global", &Parser::h_nothing, ""},
    {"long", &Parser::h_nothing, ""},
    {"message", &Parser::h_skip_arg, ""},
    {"errmessage", &Parser::h_skip_arg, ""},
    {"show", &Parser::h_show, ""},
    {"allowbreak", &Parser::h_nothing, ""},
    {"nobreak", &Parser::h_nothing, ""},
    {"DOTSB", &Parser::h_nothing, ""},
    {"DOTSI", &Parser::h_nothing, ""},
    {"DOTSX", &Parser::h_nothing, ""},
    {"noexpand", &Parser::h_nothing, ""},
    {"expandafter", &Parser::h_expandafter, ""},
    // definitions, kept for the rest of the formula
    {"newcommand", &Parser::h_define, "new"},
    {"renewcommand", &Parser::h_define, "renew"},
    {"providecommand", &Parser::h_define, "provide"},
    // the starred forms only refuse paragraphs in their arguments, which a formula has none of
    {"newcommand*", &Parser::h_define, "new"},
    {"renewcommand*", &Parser::h_define, "renew"},
    {"providecommand*", &Parser::h_define, "provide"},
    {"def", &Parser::h_define, "def"},
    {"gdef", &Parser::h_define, "def"},
    {"edef", &Parser::h_define, "def"},
    {"xdef", &Parser::h_define, "def"},
    {"let", &Parser::h_define, "let"},
    {"futurelet", &Parser::h_define, "futurelet"},
    {"DeclareMathOperator", &Parser::h_define, "operator"},
    {"DeclareMathOperator*", &Parser::h_define, "operator*"},
    {"newenvironment", &Parser::h_define_env, "new"},
    {"renewenvironment", &Parser::h_define_env, "renew"},
    {"newenvironment*", &Parser::h_define_env, "new"},
    {"renewenvironment*", &Parser::h_define_env, "renew"},
};

// Each row holds a name, the number of arguments it takes, and the LaTeX that stands for it, with
// #1 and #2 marking where arguments go. With x as its argument, bra stands for \mathinner{\langle
// x|}. The number must cover the highest mark in the body, though a body may leave an argument
// out: TextOrMath takes two and keeps only the second. No body here uses another alias, so one
// replacement leaves no alias behind except those inside the arguments. No name here is also a row
// of COMMANDS, so it makes no difference which of the two tables is asked first.
constexpr Alias ALIASES[] = {
    {"R", 0, "\\mathbb{R}"},
    {"Reals", 0, "\\mathbb{R}"},
    {"reals", 0, "\\mathbb{R}"},
    {"N", 0, "\\mathbb{N}"},
    {"natnums", 0, "\\mathbb{N}"},
    {"Z", 0, "\\mathbb{Z}"},
    {"Complex", 0, "\\mathbb{C}"},
    {"cnums", 0, "\\mathbb{C}"},
    {"TeX", 0, "\\text{TeX}"},
    {"LaTeX", 0, "\\text{LaTeX}"},
    {"KaTeX", 0, "\\text{KaTeX}"},
    {"angln", 0, "\\angl{n}"},
    {"bra", 1, "\\mathinner{\\langle #1|}"},
    {"ket", 1, "\\mathinner{|#1\\rangle}"},
    {"braket", 1, "\\mathinner{\\langle #1\\rangle}"},
    {"Bra", 1, "\\left\\langle #1\\right|"},
    {"Ket", 1, "\\left|#1\\right\\rangle"},
    {"Braket", 1, "\\left\\langle #1\\right\\rangle"},
    {"set", 1, "\\{#1\\}"},
    {"Set", 1, "\\left\\{\\:#1\\:\\right\\}"},
    {"varlimsup", 0, "\\mathop{\\overline{\\mathrm{lim}}}"},
    {"varliminf", 0, "\\mathop{\\underline{\\mathrm{lim}}}"},
    {"varinjlim", 0, "\\mathop{\\underrightarrow{\\mathrm{lim}}}"},
    {"varprojlim", 0, "\\mathop{\\underleftarrow{\\mathrm{lim}}}"},
    {"TextOrMath", 2, "#2"},
    {"Bbbk", 0, "\\mathbb{k}"},
    {"mathstrut", 0, "\\vphantom{(}"},
};

// Looks a name up by walking ALIASES from the top, so the cost grows with the table, unlike the
// hashed lookup in command_named. The result points into the constant table: it stays valid for
// the whole run, and the caller must neither free nor change it. The name is given without its
// backslash and is needed only during the call.
const Alias *find_alias(std::string_view name) {
  // The comparison covers the whole name and minds case, which matters because the table holds
  // pairs that differ only in case: bra has fixed bars, while Bra uses \left and \right so that
  // they grow with the content. If a name were entered twice, the upper row would win and the
  // lower one would never be reached.
  for (const Alias &a : ALIASES)
    if (a.name == name)
      return &a;
  // Null is the ordinary answer for a name that is no alias, the empty name included, so callers
  // must test the result before reading the row.
  return nullptr;
}

// The names of the vocabulary that LaTeX itself defines (its kernel, with the article class,
// and amsmath), parted by spaces; every control symbol of the vocabulary (\, \! \{ ...) is
// LaTeX's too. LaTeX refuses to define any of them anew, while the vocabulary's other names
// (\argmax, \R, \bra ... that KaTeX adds) are the ones a paper defines for itself in its
// preamble, where its own definition takes effect. A name the vocabulary gains that LaTeX
// defines belongs here too.
constexpr std::string_view LATEX_NAMES =
    "AA aa above acute aleph allowbreak alpha amalg And angle approx arccos arcsin arctan arg "
    "ast asymp atop backslash bar begin beta bf Big big bigcap bigcirc bigcup Bigg bigg Biggl "
    "biggl Biggm biggm Biggr biggr Bigl bigl Bigm bigm bigodot bigoplus bigotimes Bigr bigr "
    "bigsqcup bigtriangledown bigtriangleup biguplus bigvee bigwedge binom bmod boldsymbol bot "
    "bowtie Box boxed brace brack breve bullet c cal cap cdot cdotp cdots cfrac char check chi "
    "choose circ clap cline clubsuit colon cong coprod copyright cos cosh cot coth cr csc cup "
    "dag dagger dashv dbinom ddag ddagger ddddot dddot ddot ddots DeclareMathOperator def deg "
    "Delta delta det dfrac Diamond diamond diamondsuit dim displaystyle div dot doteq dots dotsb "
    "dotsc dotsi dotsm dotso Downarrow downarrow edef ell emph empty emptyset end enskip enspace "
    "ensuremath epsilon equiv errmessage eta exists exp expandafter fbox flat footnotesize "
    "forall frac frown futurelet Gamma gamma gcd gdef ge genfrac geq gets gg global grave H hat "
    "hbar hbox heartsuit hline hom hookleftarrow hookrightarrow hphantom hskip hspace Huge huge "
    "iff iiiint iiint iint Im imath impliedby implies in inf infty injlim int intop iota it "
    "jmath Join kappa ker kern label Lambda lambda land langle LARGE Large large LaTeX lbrace "
    "lbrack lceil ldotp ldots le leadsto left Leftarrow leftarrow leftharpoondown leftharpoonup "
    "Leftrightarrow leftrightarrow leq let lfloor lg lgroup lhd lim liminf limits limsup ll llap "
    "lmoustache ln lnot log long Longleftarrow longleftarrow Longleftrightarrow "
    "longleftrightarrow longmapsto Longrightarrow longrightarrow lor lq lVert lvert mapsto "
    "mathbf mathbin mathcal mathchoice mathclose mathellipsis mathinner mathit mathnormal mathop "
    "mathopen mathord mathpunct mathrel mathring mathrm mathsf mathsterling mathstrut mathtt max "
    "mbox medspace message mho mid middle min mkern mod models mp mskip mu nabla natural ne "
    "nearrow neg negmedspace negthickspace negthinspace neq newcommand newenvironment newline ni "
    "nobreak nobreakspace noexpand nolimits nonumber normalsize not notag notin nu nwarrow odot "
    "oint Omega omega ominus operatorname operatornamewithlimits oplus oslash otimes over "
    "overbrace overleftarrow overleftrightarrow overline overrightarrow overset owns P parallel "
    "partial perp phantom Phi phi Pi pi pm pmb pmod pod pounds Pr prec preceq prime prod projlim "
    "propto providecommand Psi psi qquad quad r raisebox rangle rbrace rbrack rceil Re relax "
    "renewcommand renewenvironment rfloor rgroup rhd rho right Rightarrow rightarrow "
    "rightharpoondown rightharpoonup rightleftharpoons rlap rm rmoustache rq rule rVert rvert S "
    "scriptscriptstyle scriptsize scriptstyle searrow sec setminus sf sharp show Sigma sigma sim "
    "simeq sin sinh small smallint smash smile space spadesuit sqcap sqcup sqrt sqsubset "
    "sqsubseteq sqsupset sqsupseteq stackrel star subset subseteq substack succ succeq sum sup "
    "supset supseteq surd swarrow tag tan tanh tau tbinom TeX text textbf textcircled "
    "textcopyright textit textmd textnormal TextOrMath textregistered textrm textsf textstyle "
    "texttt textup tfrac th Theta theta thickspace thinspace tilde times tiny tmspace to top "
    "triangle triangleleft triangleright tt u underbar underbrace underleftarrow "
    "underleftrightarrow underline underrightarrow underset unlhd unrhd Uparrow uparrow "
    "Updownarrow updownarrow uplus Upsilon upsilon v varDelta varepsilon varGamma varinjlim "
    "varLambda varliminf varlimsup varOmega varPhi varphi varPi varpi varprojlim varPsi varrho "
    "varSigma varsigma varTheta vartheta varUpsilon varXi vcenter vdash vdots vec vee verb Vert "
    "vert vline vphantom wedge widehat widetilde wp wr xdef Xi xi xleftarrow xrightarrow zeta ";

// Tells whether a name belongs to LaTeX itself, from two sources: a rule for one-character symbols
// and the word list in LATEX_NAMES. It does not consult COMMANDS or ALIASES, so being in the
// vocabulary is not enough to be reserved. For instance mathstrut and bra are both aliases, but
// only mathstrut is on the list, so the first gives true and the second false. A new row in either
// table therefore changes nothing here until its name is also put on the list.
bool latex_defines(std::string_view name) {
  // The list is split once, on the first call, and the set is kept for the rest of the run. The
  // language makes the initialisation of a local static safe against several threads arriving
  // together, and afterwards the set is const and only read, so no lock is needed. This is part of
  // what lets the converter be called from many threads at once.
  static const auto names = [] {
    // The set holds views, not copies of the words. That works because they point into the string
    // literal behind LATEX_NAMES, which lives as long as the program; a list put together at run
    // time would have to outlive the set in the same way.
    std::unordered_set<std::string_view> set;
    // At the top of each round, from is the index of the first letter of the next word. Words must
    // be parted by exactly one space, since a second one would put the empty name into the set.
    // The list is written as adjacent literals that the compiler joins with nothing between them,
    // so each piece needs its closing space: without it, the arg that ends the first piece and the
    // ast that starts the second would become the single word argast, and neither name would be
    // found.
    for (size_t from = 0; from < LATEX_NAMES.size();) {
      // When no space is left, find gives npos, and min turns that into the end of the list. The
      // clamp is needed for more than the length of the last word: npos + 1 wraps round to 0, so
      // without it the loop would start again from the first word and never finish. With it, the
      // list may end with or without a space.
      const size_t to = std::min(LATEX_NAMES.find(' ', from), LATEX_NAMES.size());
      // For the opening "AA aa above", the first round has from 0 and to 2 and stores "AA"; the
      // second has from 3 and to 5 and stores "aa". A word that is listed twice does no harm,
      // because the set keeps one of it.
      set.insert(LATEX_NAMES.substr(from, to - from));
      // Steps over the space to the next word. After the last word, zeta, to is the index of the
      // closing space, so from becomes exactly the size of the list and the loop ends. Had that
      // space been missing, from would be one past the size, which ends the loop just as well, and
      // this is why the condition is "less than" and not "not equal".
      from = to + 1;
    }
    // Handing the set out of the lambda leaves its entries valid, since the views refer to the
    // literal and not to anything local to the lambda.
    return set;
  }();
  // Control symbols are not on the word list, so a one-byte name that is no letter, such as the
  // comma of \, or the brace of \{, is settled here. The size test comes first, so name[0] is
  // never read from an empty name. The cast matters where plain char is signed: a byte of 0x80 or
  // above would otherwise reach ascii_letter as a negative value. One-letter names go on to the
  // list, which has c, H and v but not R, N or Z; those three therefore stay free for a formula to
  // define.
  if (name.size() == 1 && !ascii_letter(static_cast<unsigned char>(name[0])))
    return true;
  // Whole names are matched, with case: Big and big are separate entries on the list, and leaving
  // one out would free only that one. The empty name gives false, since it passes the test above
  // and the list has no empty word. A character that takes several bytes in UTF-8 also ends up
  // here, because its size is not 1, and gives false as well.
  return names.count(name) > 0;
}

// Tells whether a mark is one that some command sets over its base as an accent or a brace. The
// answer is read from COMMANDS instead of a second list, so adding or changing an h_accent or
// h_brace row changes it too, and any code that relies on it. The mark is compared with the data
// of a row and not with its name: "=" gives false, although there is a text accent named =,
// because the data of that row is "¯".
bool is_accent_mark(std::string_view mark) {
  // A row counts only if it passes three tests: its handler is h_accent or h_brace, it has neither
  // C_UNDER nor C_NOACCENT, and its data equals the mark. The handler test is needed because other
  // rows hold similar characters: "⇌" is found only in h_xarrow rows and must not count. One
  // fitting row is enough, so "→" is accepted through vec even though underrightarrow has the same
  // mark with C_UNDER. Likewise "⏞" is accepted through overbrace, which goes to h_brace.
  for (const Command &c : COMMANDS)
    if ((c.handler == &Parser::h_accent || c.handler == &Parser::h_brace) &&
        !(c.flags & (C_UNDER | C_NOACCENT)) && c.data == mark)
      return true;
  // This is reached by marks that only lower rows use, such as "_" of underline, "⏟" of underbrace
  // and "¸" of the cedilla accent, as well as by text that is no mark. The empty string ends here
  // too, since no accent or brace row has empty data.
  return false;
}

// Finds the row for a command name through a hash map built from COMMANDS, so the cost of a lookup
// does not grow with the table. There are two different nulls to check: the result is null when
// the name is unknown, and a row that is found may still have a null handler, as "over" does. The
// row belongs to the constant table and stays valid for the whole run. Commands that a formula
// defines for itself cannot be found here, because nothing is added to the map after it is built.
const Command *command_named(std::string_view name) {
  // Built on the first call and never changed after that, under the same guarantee for local
  // statics that latex_defines relies on. Later calls only read the map, so threads may look names
  // up side by side without a lock.
  static const auto by_name = [] {
    // The map owns neither names nor rows. Its keys are views of the names in the table and its
    // values are addresses of the rows themselves, which is sound only because COMMANDS is a
    // constant at namespace scope and outlives every lookup.
    std::unordered_map<std::string_view, const Command *> m;
    // The row has to be taken by reference, because its address is stored: with a copy in c, every
    // entry would point at a loop variable that no longer exists. Since emplace leaves an entry
    // that is already there alone, a name listed twice would keep its first row, and the second
    // would be ignored without any error.
    for (const Command &c : COMMANDS)
      m.emplace(c.name, &c);
    // Moving the map into the static does not disturb the stored pointers, which lead to COMMANDS
    // and not into the map.
    return m;
  }();
  // The name is looked up as it stands, without its backslash but with its star if it has one:
  // "tag" and "tag*" are separate keys that lead to rows with different data, "()" and "". Nothing
  // here falls back from a starred name to the plain one, so a caller that wants the starred form
  // must include the star in the name.
  auto it = by_name.find(name);
  // The end iterator must not be dereferenced, so the missing case is turned into null before
  // second is read. Null says only that COMMANDS lacks the name; it may still be an alias or a
  // symbol, which are kept in other tables.
  return it == by_name.end() ? nullptr : it->second;
}

// Each row gives a name, the kind of layout, the opening and closing delimiters, and optional
// flags joined with |. An empty delimiter means that side has none: cases has only "{" on the left
// and rcases only "}" on the right. Several names share one kind and differ just in flags: aligned
// and align are both Align, but align adds E_TAGS, and alignat adds E_COUNT to that. Equation and
// multline are rows of the Gather kind, so a change to how that kind is handled reaches them as
// well. Starred names have rows of their own.
constexpr Env ENVIRONMENTS[] = {
    {"matrix", EnvKind::Matrix, "", ""},
    {"pmatrix", EnvKind::Matrix, "(", ")"},
    {"bmatrix", EnvKind::Matrix, "[", "]"},
    {"Bmatrix", EnvKind::Matrix, "{", "}"},
    {"vmatrix", EnvKind::Matrix, "|", "|"},
    {"Vmatrix", EnvKind::Matrix, "‖", "‖"},
    {"smallmatrix", EnvKind::Matrix, "", "", E_SMALL},
    {"matrix*", EnvKind::Matrix, "", "", E_OPTALIGN},
    {"pmatrix*", EnvKind::Matrix, "(", ")", E_OPTALIGN},
    {"bmatrix*", EnvKind::Matrix, "[", "]", E_OPTALIGN},
    {"Bmatrix*", EnvKind::Matrix, "{", "}", E_OPTALIGN},
    {"vmatrix*", EnvKind::Matrix, "|", "|", E_OPTALIGN},
    {"Vmatrix*", EnvKind::Matrix, "‖", "‖", E_OPTALIGN},
    {"array", EnvKind::Array, "", "", E_SPEC},
    {"subarray", EnvKind::Array, "", "", E_SPEC},
    {"darray", EnvKind::Array, "", "", E_SPEC | E_DISPLAY},
    {"cases", EnvKind::Cases, "{", ""},
    {"dcases", EnvKind::Cases, "{", "", E_DISPLAY},
    {"rcases", EnvKind::Cases, "", "}"},
    {"drcases", EnvKind::Cases, "", "}", E_DISPLAY},
    {"aligned", EnvKind::Align, "", "", E_DISPLAY},
    {"align", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"align*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"alignat", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_COUNT},
    {"alignat*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_COUNT},
    {"alignedat", EnvKind::Align, "", "", E_DISPLAY | E_COUNT},
    {"flalign", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"flalign*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS},
    {"split", EnvKind::Align, "", "", E_DISPLAY},
    {"eqnarray", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_ONEMARK},
    {"eqnarray*", EnvKind::Align, "", "", E_DISPLAY | E_TAGS | E_ONEMARK},
    {"gather", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"gather*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"gathered", EnvKind::Gather, "", "", E_DISPLAY},
    {"multline", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"multline*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"equation", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
    {"equation*", EnvKind::Gather, "", "", E_DISPLAY | E_TAGS},
};

// Looks an environment up by the name between the braces of \begin, with the star included where
// there is one. As with find_alias, the result is a pointer into a constant table that the caller
// does not own. Environments that a formula defines with newenvironment cannot be in this table,
// since it is fixed when the program is compiled.
const Env *find_env(std::string_view name) {
  // Equality is on the whole name, never on a beginning of it, so the order of the rows is free.
  // Looking for "align*" passes over "aligned" and "align", which differ from it, and stops at its
  // own row. Case counts too: "bmatrix" has square brackets and "Bmatrix" has braces.
  for (const Env &e : ENVIRONMENTS)
    if (e.name == name)
      return &e;
  // Null means that the name is not built in, so the caller must test for it before it reads the
  // kind or the delimiters.
  return nullptr;
}

} // namespace qbl::tex2mml::detail
