// The equation of the clipboard copy made ready for the slide it is pasted onto: its box fits
// the formula, and it stands where the slide it will land on leaves room, since the
// presentation programs paste a shape where it stood when it was copied.
#include "office/slidepaste.h"

#include "foundation/logsetup.h"
#include "support/errors.h"
#include "support/freespot.h"

#include <vector>

namespace qbl::slidepaste::detail {
namespace {

using com::Object;

logsetup::Logger &log() { return logsetup::get("qbl.slidepaste"); }

constexpr long long PLACEHOLDER = 14; // the shape Type of a layout's placeholder

template <class F> bool com_ok(F &&f) {
  try {
    f();
    return true;
  } catch (const errors::ComError &) {
  } catch (const errors::Win32Error &) {
  } catch (const errors::MissingMemberError &) {
  } catch (const errors::WrongTypeError &) {
  } catch (const errors::BadValueError &) {
  }
  return false;
}

Object member(const Object &o, const char *name) { return o.get(name).as_object(); }

// The boxes of the slide's shapes a formula keeps off; a shape whose box cannot be read stands
// nowhere.
std::vector<freespot::Box> boxes_to_keep_off(const Object &slide, double slide_w, double slide_h) {
  std::vector<freespot::Box> out;
  Object shapes = member(slide, "Shapes");
  const long long n = shapes.get("Count").as_int();
  for (long long i = 1; i <= n; ++i) {
    freespot::Box b;
    bool empty_placeholder = false;
    if (!com_ok([&] {
          Object s = shapes.item(i);
          b = {s.get("Left").as_double(), s.get("Top").as_double(), s.get("Width").as_double(),
               s.get("Height").as_double()};
          bool placeholder = false;
          com_ok([&] { placeholder = s.get("Type").as_int() == PLACEHOLDER; });
          if (placeholder) {
            bool has_text = false;
            com_ok([&] {
              has_text = s.get("HasTextFrame").as_bool() &&
                         member(s, "TextFrame").get("HasText").as_bool();
            });
            empty_placeholder = !has_text;
          }
        }))
      continue;
    if (freespot::in_the_way(b, slide_w, slide_h, empty_placeholder))
      out.push_back(b);
  }
  return out;
}

} // namespace

void _fit_and_place(const Object &shape, const Object &target_window) {
  if (!com_ok([&] {
        Object frame = member(shape, "TextFrame");
        frame.put("WordWrap", 0);
        frame.put("AutoSize", 1);
      }))
    log().debug("公式框没能随公式缩放，按模板的大小粘贴");
  if (!target_window)
    return;
  if (!com_ok([&] {
        Object slide = member(member(target_window, "View"), "Slide");
        Object setup = member(member(target_window, "Presentation"), "PageSetup");
        const double sw = setup.get("SlideWidth").as_double();
        const double sh = setup.get("SlideHeight").as_double();
        const double w = shape.get("Width").as_double(), h = shape.get("Height").as_double();
        const auto [left, top] = freespot::keep_off(w, h, sw, sh, boxes_to_keep_off(slide, sw, sh));
        shape.put("Left", left);
        shape.put("Top", top);
      }))
    log().debug("读不到要粘贴的那一页，公式按模板的位置粘贴");
}

} // namespace qbl::slidepaste::detail
