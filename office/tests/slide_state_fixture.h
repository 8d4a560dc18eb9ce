#pragma once
// The simulated presentation program with the slide state on a fake clock that the program
// shares, nothing cached from an earlier test; the test writes and opens its deck with
// open_deck.
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/tests/deck_fixture.h"
#include "office/tests/slide_sim.h"
#include "support/clock.h"

#include <string>
#include <vector>

namespace qbl::deckfixture {

class SlideStateTest : public SimPresentationTest {
protected:
  using SimPresentationTest::SimPresentationTest;
  void SetUp() override {
    SimPresentationTest::SetUp();
    slidestate::set_clock(&clock_);
    slidestate::abandon_cache();
    app_->set_clock(&clock_);
  }
  void TearDown() override {
    slidestate::set_clock(nullptr);
    SimPresentationTest::TearDown();
  }
  // slides: the shapes of each slide, as write_deck takes them.
  void open_deck(const std::vector<std::vector<std::string>> &slides) {
    write_deck(slidepaste::TEMPLATE(), deck_.string(), slides);
    name_ = app_->open(deck_.string());
  }

  clock::FakeClock clock_;
};

} // namespace qbl::deckfixture
