/*
 * Turns the fake server's text into DeviceState and AppStream values, and selectors and levels
 * back into request words. A reply is first cut at spaces by SplitWords, then each word is cut at
 * commas and its text fields are URI-decoded. Decoding must come after both cuts, because an id or
 * name may itself hold a space or a comma. The parsers fill the caller's object as they go, so
 * after a false result its contents are not to be used.
 */
#include "device_record.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace volknob {
namespace {

// Any thread. -1 for a character that is not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any thread. False when `text` holds a broken %XX escape.
bool DecodeUri(const std::string& text, std::string* decoded) {
  decoded->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded->push_back(text[i]);
      continue;
    }
    // Both digits must be inside the text: "%4" fails here, while "%41" passes with i + 2 equal to
    // 2 and a size of 3.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return true;
}

// Any thread. Every byte but a letter, a digit and -_.!~*'() as %XX, as
// the server's encodeURIComponent writes it.
std::string EncodeUri(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // isalnum needs a non-negative value, and the shifts below need one too; a plain char may be
    // negative for bytes above 127.
    const auto byte = static_cast<unsigned char>(c);
    if (isalnum(byte) != 0 || std::strchr("-_.!~*'()", c) != nullptr) {
      encoded.push_back(c);
    } else {
      encoded += {'%', kDigits[byte >> 4], kDigits[byte & 15]};
    }
  }
  return encoded;
}

// Any thread. The fields of a record, split at commas.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Empty fields are kept, so "a,,b" gives three and positions stay fixed. At the last field
    // comma is npos, and substr cuts the oversized count at the end of the text.
    fields.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Any thread. The float whose bits are 8 hex digits; false for another text.
bool LevelFromHex(const std::string& hex, float* level) {
  if (hex.size() != 8) return false;
  const uint32_t bits = static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16));
  // Copies the bits unchanged, so 3f000000 becomes exactly 0.5.
  std::memcpy(level, &bits, sizeof bits);
  return true;
}

}  // namespace

bool ParseDeviceRecord(const std::string& text, DeviceState* device) {
  const std::vector<std::string> fields = SplitFields(text);
  // The count is tested first, since the indexing that follows relies on six fields.
  if (fields.size() != 6 || !LevelFromHex(fields[3], &device->level)) return false;
  if (fields[1] != "output" && fields[1] != "input") return false;
  if (!DecodeUri(fields[0], &device->id) || !DecodeUri(fields[5], &device->name)) return false;
  device->kind = fields[1] == "output" ? DeviceKind::Output : DeviceKind::Input;
  device->isDefault = fields[2] == "1";
  device->muted = fields[4] == "1";
  return true;
}

bool ParseStreamRecord(const std::string& text, AppStream* stream) {
  const std::vector<std::string> fields = SplitFields(text);
  if (fields.size() != 9 || fields[0].empty() || !LevelFromHex(fields[3], &stream->level)) return false;
  if (!DecodeUri(fields[1], &stream->device) || !DecodeUri(fields[6], &stream->name) ||
      !DecodeUri(fields[7], &stream->executable) || !DecodeUri(fields[8], &stream->icon)) {
    return false;
  }
  stream->key = fields[0];
  // Must follow the decoding above, as it copies the decoded name.
  stream->appKey = stream->name;
  stream->pid = static_cast<uint32_t>(strtoul(fields[2].c_str(), nullptr, 10));
  stream->muted = fields[4] == "1";
  // The field tells whether the stream is corked, so the sense is inverted: "0" means active.
  stream->active = fields[5] == "0";
  return true;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < line.size()) {
    const size_t space = line.find(' ', start);
    const size_t end = space == std::string::npos ? line.size() : space;
    // Repeated spaces give no empty words, and an empty line gives an empty list, which the
    // directories take as no entries.
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string SelectorWord(const DeviceSelector& device) {
  // A set id wins over the kind. Encoding turns @ into %40, so an id spelled "@output" cannot be
  // mistaken for the default selector.
  if (!device.id.empty()) return EncodeUri(device.id);
  return device.kind == DeviceKind::Output ? "@output" : "@input";
}

std::string HexFromLevel(float level) {
  uint32_t bits = 0;
  std::memcpy(&bits, &level, sizeof bits);
  char hex[9];
  // Padded with zeros because LevelFromHex accepts only eight characters: 0.0 becomes 00000000.
  // The ninth byte holds the terminator.
  snprintf(hex, sizeof hex, "%08x", bits);
  return hex;
}

}  // namespace volknob
