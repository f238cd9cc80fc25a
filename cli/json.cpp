#include "json.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace vuro::cli {

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0.
size_t Utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (const size_t len = Utf8Length(p + i, n - i); len != 0) {
      out.append(text, i, len);
      i += len;
    } else {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    }
  }
  out += '"';
  return out;
}

void JsonWriter::Value() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) *out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Value();
  *out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  *out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Value();
  *out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  *out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const char* key) {
  Value();
  *out_ += JsonQuoted(key) + ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& text) {
  Value();
  *out_ += JsonQuoted(text);
  return *this;
}

JsonWriter& JsonWriter::Number(uint64_t n) {
  Value();
  *out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Number(int64_t n) {
  Value();
  *out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::Real(double x) {
  if (!isfinite(x)) return Null();
  Value();
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", x);
  *out_ += buf;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  Value();
  *out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Value();
  *out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::StringArray(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& s : items) String(s);
  return EndArray();
}

std::string CompressionName(FourCC compression) {
  return compression < 0x10000 ? std::to_string(compression) : FourCCText(compression);
}

void WriteDamage(JsonWriter* json, const MovieDamage& damage, uint32_t declared, uint32_t frames) {
  json->BeginObject().Key("cut");
  if (const MovieDamage::Event& cut = damage.cut; cut.happened)
    json->BeginObject()
        .Key("afterFrame").Number(cut.framesBefore)
        .Key("of").Number(std::max(declared, std::max(frames, cut.framesBefore)))
        .Key("offset").Number(cut.offset)
        .Key("what").String(cut.what)
        .EndObject();
  else
    json->Null();
  json->Key("brokenIndex");
  if (const MovieDamage::Event& broken = damage.brokenIndex; broken.happened)
    json->BeginObject()
        .Key("afterFrame").Number(broken.framesBefore)
        .Key("offset").Number(broken.offset)
        .Key("what").String(broken.what)
        .EndObject();
  else
    json->Null();
  json->EndObject();
}

}  // namespace vuro::cli
