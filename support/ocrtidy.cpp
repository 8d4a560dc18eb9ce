/*
 * Cuts images to their dark pixels and rewrites LaTeX strings; the functions keep no state between
 * calls. Cropping thresholds a grey version into a mask and boxes its nonzero pixels. Both text
 * functions decode to code points, build the output in one left-to-right pass and encode it again,
 * so a CJK character is tested as one element.
 */
#include "support/ocrtidy.h"

#include <opencv2/imgproc.hpp>

#include "support/text.h"

namespace qbl::ocrtidy {
namespace {

constexpr int INK_LEVEL = 160; // grey below this counts as a stroke
constexpr int MARGIN = 8;

// Commands whose braced argument is already text.
constexpr std::u32string_view TEXT_COMMANDS[] = {U"\\text", U"\\mathrm", U"\\textrm",
                                                 U"\\mbox", U"\\textbf", U"\\operatorname"};

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

} // namespace

cv::Mat crop_to_ink(const cv::Mat &image) {
  if (image.empty())
    return image;
  cv::Mat grey;
  switch (image.channels()) {
  case 1:
    // Shares the caller's pixels; the threshold below writes to a separate mask, so the input
    // stays untouched.
    grey = image;
    break;
  case 3:
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    break;
  case 4:
    cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    break;
  default:
    return image;
  }
  if (grey.depth() != CV_8U)
    grey.convertTo(grey, CV_8U);
  cv::Mat ink;
  cv::threshold(grey, ink, INK_LEVEL, 255, cv::THRESH_BINARY_INV);
  std::vector<cv::Point> points;
  cv::findNonZero(ink, points);
  if (points.empty())
    return image;
  cv::Rect box = cv::boundingRect(points);
  box.x -= MARGIN, box.y -= MARGIN, box.width += 2 * MARGIN, box.height += 2 * MARGIN;
  // Clips the margin to the image: ink at x 3, width 20, grows to x -5, width 36, and ends as x 0,
  // width 31 if the image is wide enough.
  box &= cv::Rect(0, 0, image.cols, image.rows);
  return image(box).clone();
}

std::string fix_cjk(std::string_view latex) {
  const std::u32string in = text::decode(latex);
  std::u32string out;
  int text_depth = 0; // brace depth inside a text-like group, 0 outside
  int depth = 0;
  std::vector<int> text_opened_at; // brace depths at which text groups began
  bool pending_text = false;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == U'\\') {
      // A letter after the name means a longer command, so \textstyle is not taken for \text.
      for (auto cmd : TEXT_COMMANDS)
        if (in.compare(i, cmd.size(), cmd) == 0 &&
            (i + cmd.size() >= in.size() || !is_ascii_letter(in[i + cmd.size()]))) {
          pending_text = true;
          out += cmd;
          i += cmd.size();
          goto next;
        }
      // Copies the backslash with its next character, so \{ and \} leave the depth alone.
      out += in[i++];
      if (i < in.size())
        out += in[i++];
      continue;
    }
    if (in[i] == U'{') {
      ++depth;
      if (pending_text) {
        text_opened_at.push_back(depth);
        ++text_depth;
      }
      pending_text = false;
      out += in[i++];
      continue;
    }
    if (in[i] == U'}') {
      // Only the brace at the recorded depth ends the group: in \text{a{b}c} the inner one closes
      // depth 2, not 1.
      if (!text_opened_at.empty() && text_opened_at.back() == depth) {
        text_opened_at.pop_back();
        --text_depth;
      }
      --depth;
      out += in[i++];
      continue;
    }
    // White space may stand between command and brace; anything else cancels the wait.
    if (!text::is_space(in[i]))
      pending_text = false;
    if (text_depth == 0 && is_cjk(in[i])) {
      size_t j = i;
      while (j < in.size() && is_cjk(in[j]))
        ++j;
      out += U"\\text{" + in.substr(i, j - i) + U"}";
      i = j;
      continue;
    }
    out += in[i++];
  next:;
  }
  return text::encode(out);
}

std::string tidy_spaces(std::string_view latex) {
  const std::u32string in = text::decode(latex);
  std::u32string out;
  bool space = false;
  for (char32_t c : in) {
    if (text::is_space(c)) {
      space = true;
      continue;
    }
    // Written only before a later character, so trailing space never appears.
    if (space && !out.empty())
      out += U' ';
    space = false;
    out += c;
  }
  return text::encode(out);
}

} // namespace qbl::ocrtidy
