#pragma once

// A failed property ends the run like a crash, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      std::fprintf(stderr, "fuzz property failed: %s\n", #cond); \
      std::abort();                                              \
    }                                                            \
  } while (0)

// An accepted text must be one well-formed JSON document on its own terms.
inline bool plain_json(std::string_view text) {
  return nlohmann::json::accept(text.begin(), text.end());
}

// Independent of the readers' own check: walks the document with the SAX interface and reports
// an object that names a key twice.
inline bool has_duplicate_keys(std::string_view text) {
  struct Walker : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> objects;
    bool duplicate = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      objects.emplace_back();
      return true;
    }
    bool key(string_t& k) override {
      duplicate |= !objects.back().insert(k).second;
      return true;
    }
    bool end_object() override {
      objects.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } walker;
  nlohmann::json::sax_parse(text.begin(), text.end(), &walker);
  return walker.duplicate;
}

// What every accepted text must be.
inline bool well_formed(std::string_view text) {
  return plain_json(text) && !has_duplicate_keys(text);
}
