// JSON text for the reports scripts read (vuro info --json, vuro check --json): compact,
// keys in the order written, strings escaped so that any parser reads them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "movie_reader.h"

namespace vuro::cli {

class JsonWriter {
 public:
  explicit JsonWriter(std::string* out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value in an object.
  JsonWriter& Key(const char* key);

  JsonWriter& String(const std::string& text);
  JsonWriter& Number(uint64_t n);
  JsonWriter& Number(int64_t n);
  JsonWriter& Number(uint32_t n) { return Number(uint64_t{n}); }
  JsonWriter& Number(int32_t n) { return Number(int64_t{n}); }
  JsonWriter& Real(double x);  // 3 decimals; null when not finite
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  JsonWriter& StringArray(const std::vector<std::string>& items);

 private:
  void Value();  // a comma before every value of a container but its first
  std::string* out_;
  std::vector<bool> first_;  // per open container: no value yet
  bool afterKey_ = false;
};

// A string as a JSON string literal. Valid UTF-8 is kept; any byte that is not part of a
// valid UTF-8 sequence becomes \u00XX, the code point of its value (so a Latin-1 path
// reads back as Latin-1 text, except for byte pairs that happen to be valid UTF-8).
std::string JsonQuoted(const std::string& text);

// A compression for scripts: its four characters ("cvid"), or its number ("1").
std::string CompressionName(FourCC compression);

// The "damage" object of info and check: {"cut": null or {"afterFrame", "of", "offset",
// "what"}, "brokenIndex": null or {"afterFrame", "offset", "what"}}.
void WriteDamage(JsonWriter* json, const MovieDamage& damage, uint32_t declared, uint32_t frames);

}  // namespace vuro::cli
