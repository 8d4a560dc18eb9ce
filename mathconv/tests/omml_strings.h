#pragma once
// Builders of expected OMML text for the golden tests, so each table row reads like the
// structure it expects.
#include <initializer_list>
#include <string>
#include <utility>

namespace omml_strings {

inline const std::string MML = "http://www.w3.org/1998/Math/MathML";
inline const std::string M = "http://schemas.openxmlformats.org/officeDocument/2006/math";

// <m:name>inner</m:name>, or <m:name/> when inner is empty.
inline std::string el(const std::string &name, const std::string &inner = "") {
  if (inner.empty())
    return "<m:" + name + "/>";
  return "<m:" + name + ">" + inner + "</m:" + name + ">";
}
inline std::string val(const std::string &name, const std::string &v) {
  return "<m:" + name + " m:val=\"" + v + "\"/>";
}
inline std::string om(const std::string &inner) {
  const std::string decl = " xmlns:m=\"" + M + "\"";
  if (inner.empty())
    return "<m:oMath" + decl + "/>";
  return "<m:oMath" + decl + ">" + inner + "</m:oMath>";
}
inline std::string para(const std::string &inner) {
  return "<m:oMathPara xmlns:m=\"" + M + "\">" + el("oMath", inner) + "</m:oMathPara>";
}
// Runs: plain, with m:sty, plain text (m:nor), with a given m:rPr body.
inline std::string r(const std::string &t) { return el("r", el("t", t)); }
inline std::string rpr(const std::string &props, const std::string &t) {
  return el("r", (props.empty() ? "<m:rPr/>" : el("rPr", props)) + el("t", t));
}
inline std::string rs(const std::string &sty, const std::string &t) {
  return rpr(val("sty", sty), t);
}
inline std::string nor(const std::string &t) { return rpr("<m:nor/>", t); }
inline std::string argpr(const std::string &lvl) { return el("argPr", val("scrLvl", lvl)); }

inline std::string frac(const std::string &type, const std::string &num, const std::string &den) {
  return el("f", el("fPr", val("type", type)) + el("num", num) + el("den", den));
}
inline std::string rad(bool hide, const std::string &deg, const std::string &e) {
  return el("rad", el("radPr", val("degHide", hide ? "on" : "off")) + el("deg", deg) + el("e", e));
}
inline std::string nary(const std::string &chr, const std::string &loc, const std::string &grow,
                        const std::string &sub_hide, const std::string &sup_hide,
                        const std::string &sub, const std::string &sup, const std::string &e) {
  return el("nary", el("naryPr", val("chr", chr) + val("limLoc", loc) + val("grow", grow) +
                                     val("subHide", sub_hide) + val("supHide", sup_hide)) +
                        el("sub", sub) + el("sup", sup) + el("e", e));
}
// A summation written with munderover (both limits shown).
inline std::string sum(const std::string &sub, const std::string &sup, const std::string &e) {
  return nary("\u2211", "undOvr", "1", "off", "off", sub, sup, e);
}
// A summation written with msub (subscript only).
inline std::string sum_sub(const std::string &sub, const std::string &e) {
  return nary("\u2211", "subSup", "1", "off", "on", sub, "", e);
}
// A delimiter with the given properties (name, value) and cells.
inline std::string d(std::initializer_list<std::pair<std::string, std::string>> props,
                     std::initializer_list<std::string> cells) {
  std::string pr;
  for (const auto &[n, v] : props)
    pr += val(n, v);
  std::string out = pr.empty() ? "" : el("dPr", pr);
  for (const std::string &c : cells)
    out += el("e", c);
  return el("d", out);
}

} // namespace omml_strings
