#pragma once
// The tablet's mirror of the writer document: the model with writer coordinates, revisions and
// caches, taps to document positions and back, caret, backspace and the two directions of
// scroll synchronisation. Everything but cached_model and view_off runs on the COM worker.
#include "platform/com/com.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbl::textmap {

using Json = nlohmann::ordered_json;

namespace detail {
struct Model;
}

// JSON text kept in pieces of some ten kilobytes, so a large one is never grown nor copied whole.
using JsonPieces = std::vector<std::string>;

// A DocModelReply as it is sent: the JSON text before and after the block list, and the block
// list of the build it comes from, shared by every reply that sends it, never copied.
struct ModelReply {
  std::string head;
  std::shared_ptr<const JsonPieces> blocks;
  std::string tail;
  Json view; // the view record the reply holds
  size_t size() const;
  std::string text() const;
  // The reply's text in order: head, the pieces of the block list, tail.
  std::vector<std::string_view> pieces() const;
  // One more field at the end.
  void append(std::string_view key, const Json &value);
};

// One answer of the model: the completed build it comes from, shared and never changed, with
// the caret and view read for this call. The reply's JSON is made only when it is sent.
struct ModelAnswer {
  std::shared_ptr<const detail::Model> model;
  bool cached = false;
  std::string doc_name;
  Json caret, view;
  const std::string &revision() const;
  ModelReply body() const; // DocModelReply
  Json reply() const;      // the same, read back
};

// The document model: a fresh build, or the cached one when nothing changed; nothing when a
// build stuck in a hung writer holds the model past the wait. A document past what the mirror
// holds is refused (NotReady) before it is read.
std::optional<ModelAnswer> poll_model(bool force = false, bool want_view = false);
// The same as its reply (DocModelReply); Busy when the model is held.
Json build_fast(bool force = false, bool want_view = false);
// The last built model without COM; nothing before the first build.
std::optional<ModelReply> cached_body();
std::optional<Json> cached_model(); // the same, read back
// The "off" view record with the real sequence number.
Json view_off();
// (media type, bytes) of a picture of the model; nothing when the key names none.
std::optional<std::pair<std::string, std::string>> image_bytes(const std::string &key);

// A tablet coordinate: caret moved there and the anchor set (LocateResult).
Json locate_by_text(long para_index, long text_index, long skip = 0,
                    const Json &revision = nullptr);
// A writer position where a tap puts the caret: out of a field's shown result, to the field's
// nearer edge, as a tap on the tablet's model is; pos itself when the writer cannot say.
long out_of_field_results(const com::Object &doc, long pos);
// The tablet's backspace key (BackspaceResult).
Json backspace_at(long para_index, long text_index, long skip = 0, const Json &revision = nullptr);
// The writer's view follows the tablet (ScrollResult); a writer that does not answer is a
// refusal, other failures are raised.
Json apply_scroll(long para, long index = 0, long skip = 0, double frac = 0.0, long seq = 0,
                  const Json &revision = nullptr);
// The CaretTriple of a writer position, null when it lies in no paragraph of the model.
Json caret_of_pos(const com::Object &doc, long pos);
// The CaretTriple of a position in the tablet's paragraph para_index, counted over the
// writer's own range of it, so right after an edit too; a position outside it (a formula put
// at the far edge of a table of contents) in the writer's paragraph that holds it. Null when
// the model has no such paragraph.
Json caret_in(const com::Object &doc, long para_index, long pos);
// Makes the next reading of the PC caret convert again (after an insertion).
void forget_pc_caret();
// After the tablet's own edit of the mirrored document (an insertion, a replacement, an undo):
// the document as it left it still counts as the model the tablet holds, so the next tap made
// before the model is built again is not refused as stale.
void note_own_edit();

// The reset callback for a replaced COM worker.
void abandon_view_cache();
// A document was closed under the tablet (its file left the folder): the model, its pictures
// and the text probe go with it, and a build begun before publishes nothing, so no reply reads
// what it held. From any thread.
void forget_document();

} // namespace qbl::textmap
