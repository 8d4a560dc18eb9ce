#pragma once
// How the simulated writers' frames paint themselves when captured (PrintWindow): title bar,
// ribbon, and the visible page with its text runs, equations as their linear text, pictures,
// the selection and the caret. Internal to officesim.
#include "support/zipfile.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbl::officesim::detail {

// Hands the frames' painter to the GDI stand-in, once for the process.
void install_painter();

// The package's parts the writer never parses (pictures, media, fonts), left in the file it
// opened: a save copies them as they are compressed, and one is inflated only when read.
class Unopened {
public:
  // kept: parts the writer holds as text but never changes, which a save copies too.
  Unopened(std::unique_ptr<zipfile::Reader> package, std::vector<std::size_t> parts,
           std::vector<std::size_t> kept = {});
  bool has(const std::string &name) const;
  std::vector<std::string> names() const;
  // Its size once inflated.
  std::uint64_t size(const std::string &name) const;
  // The part's bytes (its head alone past packageread::MEDIA_PART_BYTES; nothing of a damaged
  // one), read once; null when there is no such part.
  std::shared_ptr<const std::string> bytes(const std::string &name);
  // Its first n bytes, inflating no more than those and keeping none; empty for a damaged or
  // missing part.
  std::string head(const std::string &name, std::size_t n);
  // Writes members and these parts to path (zipfile::write).
  void write(const std::string &path, const std::vector<zipfile::Member> &members);

private:
  std::mutex mu_;
  std::unique_ptr<zipfile::Reader> package_;
  std::vector<std::size_t> parts_;
  std::map<std::string, std::size_t> by_name_;
  std::map<std::string, std::shared_ptr<const std::string>> read_;
};

// The image bytes of a picture run (its w:r with a:blip r:embed) of the main part, read from
// the package's parts through that part's relationships; empty when the run names no picture
// there.
std::shared_ptr<const std::string> picture_bytes(const std::string &run_xml,
                                                 const std::string &main_part,
                                                 const std::vector<zipfile::Member> &members,
                                                 Unopened *unopened = nullptr);

} // namespace qbl::officesim::detail
