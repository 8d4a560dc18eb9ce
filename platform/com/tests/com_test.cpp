/*
 * Exercises the client side of the automation layer against simulated objects. Each test sets up
 * objects, tables or a server on the control side, then goes through the client's values,
 * references and calls and checks results, error kinds and HRESULTs. The fixture clears the shared
 * state around each test and gives the test's thread the apartment the calls need.
 */
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/win/desktop.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qbl::com;
namespace errors = qbl::errors;

namespace {

class Com : public ::testing::Test {
protected:
  void SetUp() override {
    // Has to come before CoInitialize(), which would otherwise still answer a failure set by an
    // earlier test.
    sim::reset();
    qbl::win::desktop::reset();
    ASSERT_FALSE(FAILED(CoInitialize()));
  }
  void TearDown() override {
    CoUninitialize();
    sim::reset();
    qbl::win::desktop::reset();
  }
};

} // namespace

TEST_F(Com, VariantConversionsRaiseWrongTypeOrBadValue) {
  EXPECT_EQ(Variant(7).as_int(), 7);
  EXPECT_EQ(Variant(true).as_int(), 1);
  // Fractions are cut off, not rounded.
  EXPECT_EQ(Variant(3.9).as_int(), 3);
  EXPECT_EQ(Variant(" 12 ").as_int(), 12);
  EXPECT_DOUBLE_EQ(Variant("2.5").as_double(), 2.5);
  EXPECT_EQ(Variant("abc").as_text(), "abc");
  EXPECT_FALSE(Variant().as_object());
  // Text of the right kind that does not read as a number is a bad value; a value of the wrong
  // kind, such as the empty one below, is a wrong type.
  EXPECT_THROW(Variant("12a").as_int(), errors::BadValueError);
  EXPECT_THROW(Variant("").as_double(), errors::BadValueError);
  EXPECT_THROW(Variant().as_int(), errors::WrongTypeError);
  EXPECT_THROW(Variant(5).as_text(), errors::WrongTypeError);
  EXPECT_THROW(Variant("x").as_object(), errors::WrongTypeError);
  EXPECT_THROW(Variant(Object()).as_bool(), errors::WrongTypeError);
}

TEST_F(Com, MembersByNameWithoutCaseAndPresenceTest) {
  auto doc = sim::make_object();
  doc->value("Name", "a.docx", false).value("Saved", true);
  doc->method("Range", [](const Args &a) {
    const Variant *start = a.find(0, "Start");
    const Variant *end = a.find(1, "End");
    // A -1 in the result would show an argument that was not found.
    return Variant(std::to_string(start ? start->as_int() : -1) + ":" +
                   std::to_string(end ? end->as_int() : -1));
  });
  Object o = doc->object();
  EXPECT_TRUE(o.has("name"));
  EXPECT_FALSE(o.has("OMaths"));
  EXPECT_EQ(o.get("NAME").as_text(), "a.docx");
  o.put("Saved", false);
  EXPECT_FALSE(o.get("Saved").as_bool());
  EXPECT_EQ(o.call("Range", {3, 9}).as_text(), "3:9");
  // Nothing is positional here, so both lookups fall back to the names, and the order in which
  // they are given does not matter.
  EXPECT_EQ(o.call("Range", {}, {{"End", 4}, {"Start", 1}}).as_text(), "1:4");
  EXPECT_THROW(o.get("OMaths"), errors::MissingMemberError);
  try {
    // The member exists but has no setter, so this is a ComError and not the MissingMemberError of
    // an unknown name.
    o.put("Name", "b.docx");
    FAIL();
  } catch (const errors::ComError &e) {
    EXPECT_EQ(e.hresult, DISP_E_MEMBERNOTFOUND);
  }
  EXPECT_THROW(Object().get("Name"), errors::MissingMemberError);
  EXPECT_FALSE(Object().has("Name"));
}

TEST_F(Com, CollectionsAreOneBasedThroughTheDefaultMember) {
  auto a = sim::make_object(), b = sim::make_object();
  std::vector<Object> items{a->object(), b->object()};
  auto docs = sim::make_collection([items] { return items; });
  auto app = sim::make_object();
  app->value("Documents", docs->object());
  Object o = app->object();
  Object coll = o.get("Documents").as_object();
  EXPECT_EQ(coll.get("Count").as_int(), 2);
  EXPECT_TRUE(coll.item(1).same(a->object()));
  EXPECT_TRUE(coll.call("Item", {2}).as_object().same(b->object()));
  // Documents is a property, so the argument goes on to the default member of the collection it
  // returns.
  EXPECT_TRUE(o.call("Documents", {2}).as_object().same(b->object()));
  EXPECT_FALSE(coll.item(1).same(coll.item(2)));
  // The nearest indexes outside the valid range 1..2.
  for (int bad : {0, 3}) {
    try {
      coll.item(bad);
      FAIL() << bad;
    } catch (const errors::ComError &e) {
      EXPECT_EQ(e.hresult, DISP_E_BADINDEX);
    }
  }
}

TEST_F(Com, ReferencesAreCountedAndReleasedByTheirOwners) {
  auto obj = sim::make_object();
  {
    Object a = obj->object();
    Object b = a;
    // A move hands the reference over without counting: a and c make two, and the emptied b
    // releases nothing when the scope ends.
    Object c = std::move(b);
    EXPECT_EQ(obj->refs(), 2u);
  }
  EXPECT_EQ(obj->refs(), 0u);
  EXPECT_EQ(obj->releases(), 2u);
}

TEST_F(Com, RunningObjectTableAndStartingByProgId) {
  auto app = sim::make_object();
  EXPECT_THROW(GetActiveObject("kwps.Application"), errors::ComError);
  int started = 0;
  sim::register_class("kwps.Application", [&] {
    ++started;
    // The start function enters the running table itself, so it must be called without the state
    // lock held, or this would deadlock.
    sim::set_active("kwps.Application", app->object());
    return app->object();
  });
  // The class is known by now but nothing runs, which gives MK_E_UNAVAILABLE.
  try {
    GetActiveObject("kwps.Application");
    FAIL();
  } catch (const errors::ComError &e) {
    EXPECT_EQ(e.hresult, MK_E_UNAVAILABLE);
  }
  EXPECT_TRUE(CoCreateInstanceEx("KWPS.Application").same(app->object()));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(GetActiveObject("kwps.application").same(app->object()));
  sim::revoke_active("kwps.Application");
  EXPECT_THROW(GetActiveObject("kwps.Application"), errors::ComError);
  EXPECT_THROW(CoCreateInstanceEx("nope.Application"), errors::ComError);
}

TEST_F(Com, CallsNeedAnApartmentOnTheThread) {
  sim::set_active("Word.Application", sim::make_object()->object());
  // The fixture's apartment belongs to the main thread, so this one starts with none and the
  // lookup fails although the application is registered.
  std::thread([] {
    EXPECT_THROW(GetActiveObject("Word.Application"), errors::ComError);
    sim::set_co_initialize_result(RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitialize(), RPC_E_CHANGED_MODE);
    // A refused CoInitialize() adds no apartment, so it needs no CoUninitialize().
    EXPECT_EQ(sim::apartments_on_this_thread(), 0);
  }).join();
}

TEST_F(Com, NativeObjectOfAWindowMaySucceedWithNothing) {
  namespace desk = qbl::win::desktop;
  auto view = desk::create_window({.cls = "_WwG"});
  auto empty = desk::create_window({.cls = "_WwG"});
  auto refused = desk::create_window({.cls = "_WwG"});
  auto window = sim::make_object();
  // Three outcomes: an object, success with a null object, and a refusal.
  sim::set_native_object(view, window->object());
  sim::set_native_object(empty, Object());
  sim::set_native_object(refused, Object(), E_FAIL);
  GUID iid;
  ASSERT_EQ(CLSIDFromString("{00020400-0000-0000-C000-000000000046}", &iid), S_OK);
  EXPECT_EQ(iid.Data1, 0x00020400u);
  // Data4 takes the last two groups byte by byte: C000 starts it with 0xC0, and the final 46 lands
  // in Data4[7].
  EXPECT_EQ(iid.Data4[0], 0xC0);
  EXPECT_EQ(iid.Data4[7], 0x46);
  EXPECT_EQ(CLSIDFromString("{00020400-0000}", &iid), CO_E_CLASSSTRING);
  // Parsed again so the calls below do not depend on what the failed parse left in iid.
  ASSERT_EQ(CLSIDFromString("{00020400-0000-0000-C000-000000000046}", &iid), S_OK);
  Object out;
  EXPECT_EQ(AccessibleObjectFromWindow(view, OBJID_NATIVEOM, iid, &out), S_OK);
  EXPECT_TRUE(out.same(window->object()));
  out = Object();
  EXPECT_EQ(AccessibleObjectFromWindow(empty, OBJID_NATIVEOM, iid, &out), S_OK);
  EXPECT_FALSE(out);
  EXPECT_EQ(AccessibleObjectFromWindow(refused, OBJID_NATIVEOM, iid, &out), E_FAIL);
  desk::destroy_window(view);
  // The table still has an entry for this window, but a destroyed window fails all the same.
  EXPECT_TRUE(FAILED(AccessibleObjectFromWindow(view, OBJID_NATIVEOM, iid, &out)));
  // Failed calls count too: view, empty, refused, and view again once destroyed.
  EXPECT_EQ(sim::calls("AccessibleObjectFromWindow"), 4u);
}

TEST_F(Com, HungServerHoldsCallsUntilReleased) {
  auto server = std::make_shared<sim::Server>();
  auto obj = sim::make_object(server);
  obj->value("Count", 3);
  Object o = obj->object();
  server->hang();
  std::thread caller([&] { EXPECT_EQ(o.get("Count").as_int(), 3); });
  // Waits until the caller is really inside the gate; releasing sooner could let it through
  // without ever being held.
  while (server->waiting() == 0)
    std::this_thread::yield();
  server->release();
  caller.join();
  std::vector<unsigned> slept;
  // Records the delay instead of sleeping, so the test neither takes 250 ms nor depends on timing.
  sim::set_sleep([&](unsigned ms) { slept.push_back(ms); });
  server->set_delay(250);
  o.get("Count");
  EXPECT_EQ(slept, std::vector<unsigned>{250});
}
