#pragma once
// Decks a test or benchmark makes itself: the shipped template with slides of many text boxes,
// a small file whose slides inflate to megabytes each, beside a plain deck of the same pages.
#include "office/tests/deck_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qbl::testdecks {

inline const std::string TEMPLATE = std::string(QBL_SOURCE_DIR) + "/web/template.pptx";

// A deck of `slides` pages, each of text boxes until its XML holds about slide_bytes (one box
// at the least); page n says which it is in its first box.
inline void text_boxes_deck(const std::filesystem::path &file, int slides,
                            std::size_t slide_bytes) {
  namespace df = deckfixture;
  std::vector<std::vector<std::string>> pages;
  for (int n = 1; n <= slides; ++n) {
    std::vector<std::string> shapes{
        df::text_box(2, "页码", 40, 20, 400, 60, {"第 " + std::to_string(n) + " 页"}, 28)};
    std::size_t bytes = shapes.front().size();
    for (int id = 3; bytes < slide_bytes; ++id) {
      shapes.push_back(df::text_box(id, "文字", 40 + id % 40 * 20, 100 + id % 20 * 20, 200, 40,
                                    {"很多形状的一页"}, 18));
      bytes += shapes.back().size();
    }
    pages.push_back(std::move(shapes));
  }
  df::write_deck(TEMPLATE, file.string(), pages);
}

} // namespace qbl::testdecks
