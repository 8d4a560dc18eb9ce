/*
 * Turns bytes into Base64 text and back, in the standard and the URL-safe alphabet. The encoders
 * share one routine. The strict decoders share a pass that collects bits and counts data
 * characters and "=", then judge those counts by their own padding rules. The lenient decoder
 * keeps its bits and counts between pieces, so a quad may be split across two feed calls; finish
 * comes last, since it alone checks for an unfinished quad.
 */
#include "support/base64.h"

#include <array>

#include "support/errors.h"

namespace qbl::base64 {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URLSAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Filled with -1 first, because 0 is a real value, that of "A". The index goes through unsigned
// char, as a plain char may be negative.
constexpr std::array<int, 256> reverse_table(std::string_view alphabet) {
  std::array<int, 256> t{};
  for (auto &v : t)
    v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = int(i);
  return t;
}
constexpr auto STANDARD_REV = reverse_table(STANDARD);
constexpr auto URLSAFE_REV = reverse_table(URLSAFE);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0)
    return out;
  // With one byte left, "A" (0x41), v is 0x410000, both characters have the value 16 and the
  // result is "QQ==". Two bytes left give three characters and one "=".
  uint32_t v = uint8_t(bytes[i]) << 16;
  if (rest == 2)
    v |= uint8_t(bytes[i + 1]) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2)
    out += alphabet[(v >> 6) & 63];
  if (pad)
    out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

// Collects 6-bit values into bytes.
struct Sink {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  void put(int six) {
    // After "QQ" acc is 1040 with 12 bits: 1040 >> 4 gives 65, "A", and 4 bits wait. Bits already
    // put out stay above them until the shift drops them; the mask keeps them out of the byte.
    acc = (acc << 6) | uint32_t(six);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
};

[[noreturn]] void fail(const std::string &why) { throw errors::BadValueError(why); }

void check_quads(size_t data_chars, size_t pads) {
  const size_t rem = data_chars % 4;
  // A lone character carries 6 bits, too few for a byte, so no padding can complete it. Surplus
  // "=" pass here; decode compares the exact count itself.
  if (rem == 1)
    fail("Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
         ") cannot be 1 more than a multiple of 4");
  if (rem != 0 && rem + pads < 4)
    fail("Incorrect padding");
}

} // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, STANDARD, true); }

std::string encode_urlsafe(std::string_view bytes, bool pad) {
  return encode_with(bytes, URLSAFE, pad);
}

namespace {
// The strict decoders' pass: every character is of the alphabet or a trailing "=".
void strict_pass(std::string_view text, const auto &rev, Sink &sink, size_t &data, size_t &pads) {
  for (char c : text) {
    if (c == '=') {
      ++pads;
      continue;
    }
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0)
      fail("Non-base64 character in text");
    if (pads)
      fail("Discontinuous padding not allowed");
    sink.put(v);
    ++data;
  }
}
} // namespace

std::string decode(std::string_view text) {
  Sink sink;
  size_t data = 0, pads = 0;
  strict_pass(text, STANDARD_REV, sink, data, pads);
  check_quads(data, pads);
  const size_t rem = data % 4;
  if (pads != (rem == 0 ? 0 : 4 - rem))
    fail("Incorrect padding");
  return sink.out;
}

std::string decode_lenient(std::string_view text) {
  LenientDecoder d;
  d.reserve(text.size());
  d.feed(text);
  return d.finish();
}

void LenientDecoder::reserve(size_t text_size) {
  out_.reserve(out_.size() + text_size / 4 * 3 + 3);
}

void LenientDecoder::feed(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end && !done_) {
    // Whole quads of the alphabet, the bulk of any picture, three bytes at a time.
    while (bits_ == 0 && end - p >= 4) {
      const int a = STANDARD_REV[p[0]], b = STANDARD_REV[p[1]], c = STANDARD_REV[p[2]],
                d = STANDARD_REV[p[3]];
      // -1 has every bit set, so the OR is negative as soon as one of the four is outside the
      // alphabet. Nothing is consumed then: the path below takes one character, and this loop
      // resumes at the next quad boundary.
      if ((a | b | c | d) < 0)
        break;
      const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 |
                              std::uint32_t(c) << 6 | std::uint32_t(d);
      const char bytes[3] = {char(v >> 16), char(v >> 8 & 0xFF), char(v & 0xFF)};
      out_.append(bytes, 3);
      data_ += 4;
      pads_ = 0;
      p += 4;
    }
    if (p == end)
      break;
    const unsigned char u = *p++;
    // Must come before the table lookup, which would give -1 and skip the character like a line
    // break.
    if (u >= 0x80)
      fail("string argument should contain only ASCII characters");
    if (u == '=') {
      // A padding completes the quad once at least two data characters are in it.
      if (data_ % 4 >= 2 && data_ % 4 + ++pads_ >= 4)
        done_ = true;
      continue;
    }
    const int v = STANDARD_REV[u];
    if (v < 0)
      continue;
    // Data after an incomplete padding cancels it: "QU=JD" decodes like "QUJD".
    pads_ = 0;
    acc_ = (acc_ << 6) | std::uint32_t(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_ += char((acc_ >> bits_) & 0xFF);
    }
    ++data_;
  }
}

std::string LenientDecoder::finish() {
  // Without a completed padding, "QQ" or "QUI" throws here. The counts are not reset, so a decoder
  // serves one text.
  if (!done_)
    check_quads(data_, 0);
  return std::move(out_);
}

std::string decode_urlsafe(std::string_view text) {
  Sink sink;
  size_t data = 0, pads = 0;
  strict_pass(text, URLSAFE_REV, sink, data, pads);
  if (data % 4 == 1)
    check_quads(data, 0);
  // "QQ" and "QQ==" pass; "QQ=" does not, nor does "=" after whole quads.
  if (pads && (data % 4 == 0 || data % 4 + pads != 4))
    fail("Incorrect padding");
  return sink.out;
}

} // namespace qbl::base64
