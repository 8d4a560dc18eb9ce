// The process-wide model state, the change probes and the digests.
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/json.h"
#include "support/text.h"

#include <atomic>

namespace qbl::textmap::detail {

namespace {

struct State {
  std::mutex mu; // guards the pointer only
  std::shared_ptr<const Model> model = std::make_shared<Model>();
  std::uint64_t epoch = 0;
  clock::Clock *clock = nullptr;
  // The text the last full-text probe read and its digest: an unchanged text is told by
  // comparing it, which costs a small part of hashing it again.
  std::mutex text_mu;
  std::optional<std::pair<std::string, std::string>> text_seen;
};

State &state() {
  static auto *s = new State; // never destroyed: worker threads may outlive main
  return *s;
}

long ci_of(const Json &p) {
  return p.contains("ci") && p["ci"].is_number() ? p["ci"].get<long>() : 0;
}

// The writer paragraph number of the first paragraph of a block, 0 when it has none.
long first_ci(const Json &b) {
  if (!b.is_object())
    return 0;
  if (b.value("t", "") == "para")
    return ci_of(b);
  if (b.value("t", "") != "table" || !b.contains("rows"))
    return 0;
  for (const auto &row : b["rows"]) {
    if (!row.contains("cells"))
      continue;
    for (const auto &cell : row["cells"]) {
      if (!cell.contains("paras"))
        continue;
      for (const auto &p : cell["paras"])
        return ci_of(p);
    }
  }
  return 0;
}

} // namespace

bool is_com_err(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const errors::ComError &) {
    return true;
  } catch (const errors::Win32Error &) {
    return true;
  } catch (const errors::MissingMemberError &) {
    return true;
  } catch (const errors::WrongTypeError &) {
    return true;
  } catch (const errors::BadValueError &) {
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<const Model> current() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.model;
}

void publish(std::shared_ptr<const Model> model) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.model = std::move(model);
}

std::uint64_t epoch() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.epoch;
}

bool publish_if(std::shared_ptr<const Model> model, std::uint64_t since) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  if (s.epoch != since)
    return false;
  s.model = std::move(model);
  return true;
}

void forget_model() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  ++s.epoch;
  s.model = std::make_shared<Model>();
}

void set_clock(clock::Clock *c) { state().clock = c; }

void reset_probes() {
  auto &s = state();
  std::lock_guard lock(s.text_mu);
  s.text_seen.reset();
}
clock::Clock &clk() { return state().clock ? *state().clock : clock::real(); }

std::string _hash(std::string_view text) {
  // Well-formed text (the JSON writer's is always) is hashed as it stands; bytes without a
  // UTF-8 form are mended first.
  return digest::md5_hex(text::valid(text) ? text : text::mend(text));
}

std::optional<Gate> _cheap_gate(const com::Object &doc, const std::string &doc_name) {
  try {
    Gate g;
    g.name = doc_name;
    g.end = doc.get("Content").as_object().get("End").as_int();
    g.paras = doc.get("Paragraphs").as_object().get("Count").as_int();
    g.chars = doc.call("ComputeStatistics", {3}).as_int();
    return g;
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return std::nullopt;
  }
}

std::optional<std::string> _text_digest(const com::Object &doc) {
  try {
    com::Variant t = doc.get("Content").as_object().get("Text");
    static const std::string none;
    const std::string &text = t.is_text() ? t.as_text() : none;
    auto &s = state();
    std::lock_guard lock(s.text_mu);
    if (!s.text_seen || s.text_seen->first != text)
      s.text_seen.emplace(text, _hash(text));
    return s.text_seen->second;
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return std::nullopt;
  }
}

std::string _model_digest(const Json &blocks) {
  if (!blocks.is_array())
    return _hash(json::dumps(blocks, true));
  ModelDigest d;
  for (const Json &b : blocks)
    d.add(b);
  return d.hex();
}

// The digest of the list's JSON text is fed block by block, so each block is written once and
// also gives its own digest.
void ModelDigest::add(const Json &b, std::vector<BlockSig> *sigs) {
  std::string text = json::dumps(b, true);
  if (first_)
    whole_.update("[");
  else
    whole_.update(", ");
  first_ = false;
  whole_.update(text);
  if (!sigs)
    return;
  BlockSig sig;
  const std::string hex = digest::md5_hex(text);
  sig.digest = {std::stoull(hex.substr(0, 16), nullptr, 16),
                std::stoull(hex.substr(16), nullptr, 16)};
  sig.one_para = b.is_object() && b.value("t", "") == "para";
  sig.first_ci = first_ci(b);
  sigs->push_back(std::move(sig));
}

std::string ModelDigest::hex() {
  if (first_)
    whole_.update("[");
  whole_.update("]");
  return whole_.hex();
}

std::string _clean(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.back() == '\r')
    s.pop_back();
  std::erase(s, '\a');
  return text::shown(s); // a carriage return a space, no control character
}

std::string _doc_tag(std::string_view doc_name) { return digest::doc_tag(doc_name); }

void _walk_paras(Json &blk, const std::function<void(Json &, bool)> &fn) {
  if (!blk.is_object())
    return;
  std::string t = blk.value("t", "");
  if (t == "para") {
    fn(blk, true);
    return;
  }
  if (t != "table" || !blk.contains("rows"))
    return;
  for (auto &row : blk["rows"]) {
    if (!row.contains("cells"))
      continue;
    for (auto &cell : row["cells"]) {
      if (!cell.contains("paras"))
        continue;
      for (auto &p : cell["paras"])
        fn(p, false);
    }
  }
}

} // namespace qbl::textmap::detail
