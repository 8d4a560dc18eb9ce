/*
 * Builds byte strings for EMF and WMF pictures by appending little-endian fields to a growing
 * body. Record calls return the builder itself, so they chain, and each shape helper ends in the
 * generic record call, which works out the record's size. Headers hold totals that depend on the
 * body, so they are written only when the finished picture is asked for, together with the closing
 * record. Contents are not checked, which lets tests pass bad indices or counts on purpose.
 */
#pragma once
// Small EMF and WMF pictures written record by record, for the metafile tests and fuzzer seeds.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace metafile_build {

// Low byte first, and bits above 16 are dropped: 0x1234 appends 34 then 12.
inline void put16(std::string &s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8 & 0xff);
}
inline void put32(std::string &s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// EMF records after a header; the header's frame is in 0.01 mm, the reference device has
// 10 pixels a millimetre.
class Emf {
public:
  Emf(std::int32_t frame_w, std::int32_t frame_h, std::uint16_t handles = 8)
      : frame_w_(frame_w), frame_h_(frame_h), handles_(handles) {}
  Emf &record(std::uint32_t type, std::initializer_list<std::uint32_t> words,
              const std::string &tail = "") {
    std::string r;
    put32(r, type);
    // The size is in bytes and counts the type and size fields: a rectangle's four words give 8 +
    // 16 = 24. The tail is not padded.
    put32(r, static_cast<std::uint32_t>(8 + 4 * words.size() + tail.size()));
    for (auto w : words)
      put32(r, w);
    r += tail;
    body_ += r;
    ++count_;
    return *this;
  }
  // Red sits in the low byte of the color, so 0x0000FF is red.
  Emf &brush(std::uint32_t index, std::uint32_t color) { return record(39, {index, 0, color, 0}); }
  Emf &pen(std::uint32_t index, std::uint32_t style, std::uint32_t width, std::uint32_t color) {
    return record(38, {index, style, width, 0, color});
  }
  Emf &select(std::uint32_t index) { return record(37, {index}); }
  Emf &rect(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
    return record(43, {std::uint32_t(l), std::uint32_t(t), std::uint32_t(r), std::uint32_t(b)});
  }
  std::string bytes() const {
    std::string out;
    put32(out, 1);
    put32(out, 88);
    // Bounds come first, in pixels, then the frame: 2540 is 25.4 mm, or 254 pixels.
    for (std::int32_t v : {0, 0, frame_w_ / 10, frame_h_ / 10, 0, 0, frame_w_, frame_h_})
      put32(out, std::uint32_t(v));
    put32(out, 0x464D4520);
    put32(out, 0x10000);
    put32(out, static_cast<std::uint32_t>(88 + body_.size() + 20));
    // The header and the closing record count as records too.
    put32(out, count_ + 2);
    put16(out, handles_);
    put16(out, 0);
    put32(out, 0), put32(out, 0), put32(out, 0);
    put32(out, 1000), put32(out, 1000), put32(out, 100), put32(out, 100);
    out += body_;
    put32(out, 14), put32(out, 20), put32(out, 0), put32(out, 16), put32(out, 20);
    return out;
  }

private:
  std::int32_t frame_w_, frame_h_;
  std::uint16_t handles_;
  std::string body_;
  std::uint32_t count_ = 0;
};

// WMF records with an 18-byte header, optionally behind a placeable header.
class Wmf {
public:
  explicit Wmf(std::uint16_t objects = 4) : objects_(objects) {}
  Wmf &record(std::uint16_t fn, std::initializer_list<std::uint16_t> params,
              const std::string &tail = "") {
    std::string r;
    // WMF sizes are in 16-bit words, three of them for size and function, so a tail needs an even
    // length.
    put32(r, static_cast<std::uint32_t>(3 + params.size() + tail.size() / 2));
    put16(r, fn);
    for (auto p : params)
      put16(r, p);
    r += tail;
    body_ += r;
    return *this;
  }
  Wmf &window(std::int16_t w, std::int16_t h) {
    record(0x020B, {0, 0});
    // Height goes before width, as WMF stores parameters in reverse.
    return record(0x020C, {std::uint16_t(h), std::uint16_t(w)});
  }
  Wmf &brush(std::uint32_t color) {
    return record(0x02FC, {0, std::uint16_t(color & 0xffff), std::uint16_t(color >> 16), 0});
  }
  Wmf &pen(std::uint16_t style) { return record(0x02FA, {style, 0, 0, 0, 0}); }
  Wmf &select(std::uint16_t index) { return record(0x012D, {index}); }
  Wmf &rect(std::int16_t l, std::int16_t t, std::int16_t r, std::int16_t b) {
    return record(0x041B, {std::uint16_t(b), std::uint16_t(r), std::uint16_t(t), std::uint16_t(l)});
  }
  std::string records() const {
    std::string out;
    put16(out, 1), put16(out, 9), put16(out, 0x300);
    // In words again: 18 bytes of header and 6 of closing record around the body.
    put32(out, static_cast<std::uint32_t>((18 + body_.size() + 6) / 2));
    put16(out, objects_);
    put32(out, 64);
    put16(out, 0);
    out += body_;
    put32(out, 3), put16(out, 0);
    return out;
  }
  // With the placeable header: bounding box in logical units and units per inch.
  std::string placeable(std::int16_t l, std::int16_t t, std::int16_t r, std::int16_t b,
                        std::uint16_t inch) const {
    std::string out;
    put32(out, 0x9AC6CDD7);
    put16(out, 0);
    // Corners go out as given, so a box may run right to left.
    for (auto v : {l, t, r, b})
      put16(out, std::uint16_t(v));
    put16(out, inch);
    put32(out, 0);
    put16(out, 0);
    return out + records();
  }

private:
  std::uint16_t objects_;
  std::string body_;
};

} // namespace metafile_build
