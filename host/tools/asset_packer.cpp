// Packs a built front end (a Vite dist directory) into generated C++ sources: a gperf keyword file
// for the perfect-hash path lookup and a data source holding every file (brotli-compressed, or as
// it is for fonts and images), the script hashes and the content security policy. The stored
// /index.html carries that policy in a meta element because the web view cannot receive it as a
// header.
//
// Usage: quorvane_asset_packer <dist_dir> <out_dir>
// Writes <out_dir>/assets.gperf, <out_dir>/assets_data.cpp (which includes the gperf output
// asset_lookup.h) and <out_dir>/index.stored.html (the served entry page, for inspection).

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/security_policy.h"
#include "support/result.h"

namespace quorvane::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "quorvane_asset_packer";
constexpr std::string_view kEntryPage = "/index.html";
constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;
// Source characters per line of the generated literal: keeps lines short enough for editors.
constexpr std::size_t kLiteralLineChars = 4096;

struct SourceFile {
  std::string path;  // "/assets/index.js"
  std::string bytes;
};

struct PackedFile {
  std::string path;
  std::string stored;  // what is served (differs from the dist file only for /index.html)
  std::string compressed;
  bool as_is = false;  // kept as it is: `compressed` stays empty
};

// Formats that carry their own compression: brotli would save next to nothing, and stored as they
// are they can be served straight from the program's data.
constexpr std::string_view kCompressedFormats[] = {".woff2", ".woff", ".png", ".jpg",
                                                   ".jpeg",  ".webp", ".gif", ".avif"};

bool already_compressed(std::string_view path) {
  return std::ranges::any_of(kCompressedFormats,
                             [path](std::string_view ext) { return path.ends_with(ext); });
}

// --- reading ------------------------------------------------------------------------------------

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"cannot open " + file.string()};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error{"cannot read " + file.string()};
  return bytes;
}

// Every regular file under `dist`, keyed by "/" + its relative path with forward slashes,
// sorted by key so the output is reproducible.
Result<std::vector<SourceFile>> collect(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    return Error{"front-end directory " + dist.string() +
                 " does not exist; build the front end first (npm run build)"};
  }
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(dist, fs::directory_options::follow_directory_symlink, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return Error{bytes.error()};
    std::string key = "/" + it->path().lexically_relative(dist).generic_string();
    files.push_back({std::move(key), std::move(bytes).value()});
  }
  if (ec) return Error{"cannot list " + dist.string() + ": " + ec.message()};
  std::ranges::sort(files, {}, &SourceFile::path);
  return files;
}

// --- hashes and policy --------------------------------------------------------------------------

// "'sha256-<standard base64>'", the CSP hash-source form.
std::string script_hash(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// --- a small HTML tag scanner (enough for a generated entry page) -------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (text.size() - std::min(pos, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[pos + i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ci(std::string_view text, std::string_view lower_case) {
  return text.size() == lower_case.size() && starts_with_ci(text, 0, lower_case);
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t pos = from; pos < text.size(); ++pos) {
    if (starts_with_ci(text, pos, needle)) return pos;
  }
  return std::string_view::npos;
}

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  std::size_t end = 0;  // one past the closing '>'

  const Attribute* find(std::string_view attribute) const {
    auto it = std::ranges::find(attributes, attribute, &Attribute::name);
    return it == attributes.end() ? nullptr : &*it;
  }
};

// Parses the start tag at `pos` (which holds '<' followed by a letter). Quoted attribute values
// may contain '>'.
Result<Tag> parse_tag(std::string_view html, std::size_t pos) {
  Tag tag;
  std::size_t i = pos + 1;
  while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') {
    tag.name += lower(html[i++]);
  }
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    Attribute attribute;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/') {
      attribute.name += lower(html[i++]);
    }
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        const std::size_t close = html.find(quote, i);
        if (close == std::string_view::npos) break;
        attribute.value = std::string(html.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>')
          attribute.value += html[i++];
      }
    }
    tag.attributes.push_back(std::move(attribute));
  }
  return Error{"index.html: unterminated <" + tag.name + "> tag"};
}

struct EntryPageScan {
  std::vector<std::string> inline_scripts;  // exact text between the tags
  std::size_t after_meta_charset = std::string_view::npos;
  std::size_t after_head = std::string_view::npos;
  bool has_policy_meta = false;
};

Result<EntryPageScan> scan_entry_page(std::string_view html) {
  EntryPageScan scan;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      const std::size_t close = html.find("-->", pos + 4);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    const bool opens_element =
        pos + 1 < html.size() && ((html[pos + 1] >= 'a' && html[pos + 1] <= 'z') ||
                                  (html[pos + 1] >= 'A' && html[pos + 1] <= 'Z'));
    if (!opens_element) {
      ++pos;
      continue;
    }
    auto tag = parse_tag(html, pos);
    if (!tag) return Error{tag.error()};
    pos = tag->end;
    if (tag->name == "script") {
      const std::size_t close = find_ci(html, "</script", pos);
      if (close == std::string_view::npos) return Error{"index.html: <script> without </script>"};
      if (tag->find("src") == nullptr) {
        scan.inline_scripts.emplace_back(html.substr(pos, close - pos));
      }
      pos = close;
    } else if (tag->name == "meta") {
      if (tag->find("charset") != nullptr && scan.after_meta_charset == std::string_view::npos) {
        scan.after_meta_charset = tag->end;
      }
      const Attribute* equiv = tag->find("http-equiv");
      if (equiv != nullptr && equals_ci(equiv->value, "content-security-policy")) {
        scan.has_policy_meta = true;
      }
    } else if (tag->name == "head" && scan.after_head == std::string_view::npos) {
      scan.after_head = tag->end;
    }
  }
  return scan;
}

// --- compression and output ---------------------------------------------------------------------

Result<std::string> compress(std::string_view bytes) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
  std::string out(size, '\0');
  if (BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    return Error{"brotli compression failed"};
  }
  out.resize(size);
  return out;
}

// Compresses every file on all cores; quality 11 is slow and the real front end is megabytes.
Status compress_all(std::vector<PackedFile>& files) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> failed = false;
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      if (files[i].as_is) continue;
      auto compressed = compress(files[i].stored);
      if (!compressed) {
        failed = true;
        return;
      }
      files[i].compressed = std::move(compressed).value();
    }
  };
  const unsigned workers = std::max(1U, std::min(std::thread::hardware_concurrency(), 16U));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  if (failed) return Error{"brotli compression failed"};
  return ok_status();
}

// Body of a C string literal. Octal escapes are never longer than three digits, so a following
// digit cannot join them; '?' is escaped so no trigraph can form.
void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kOctal[] = "01234567";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"' || byte == '?') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += '\\';
      out += kOctal[(byte >> 6) & 7];
      out += kOctal[(byte >> 3) & 7];
      out += kOctal[byte & 7];
    }
  }
}

std::string literal(std::string_view bytes) {
  std::string out = "\"";
  append_escaped(out, bytes);
  return out + "\"";
}

std::string gperf_input(const std::vector<PackedFile>& files) {
  std::string out =
      "%language=C++\n"
      "%struct-type\n"
      "%readonly-tables\n"
      "%compare-lengths\n"
      "%define class-name AssetIndex\n"
      "%define lookup-function-name find\n"
      "%define hash-function-name hash\n"
      "%define word-array-name kSlots\n"
      "%define length-table-name kSlotLengths\n"
      "%define initializer-suffix ,-1\n"
      "struct AssetSlot {\n"
      "  const char* name;\n"
      "  int index;\n"
      "};\n"
      "%%\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += literal(files[i].path) + ", " + std::to_string(i) + "\n";
  }
  return out + "%%\n";
}

std::string data_source(const std::vector<PackedFile>& files,
                        const std::vector<std::string>& hashes, std::string_view policy) {
  std::ostringstream out;
  out << "// Generated by " << kProgram << " from the built front end; do not edit.\n"
      << "#include <cstddef>\n#include <cstring>\n#include <iterator>\n#include <string_view>\n\n"
      << "#include \"shell/asset_table.h\"\n\n"
      << "namespace quorvane::shell {\nnamespace {\n\n"
      << "#include \"asset_lookup.h\"\n\n"
      << "// Every file's stored bytes (brotli, or as they are), one after another.\n"
      << "constexpr char kBlob[] =\n";
  std::size_t offset = 0;
  std::vector<std::size_t> offsets;
  std::string line;
  for (const auto& file : files) {
    const std::string_view bytes = file.as_is ? file.stored : file.compressed;
    offsets.push_back(offset);
    offset += bytes.size();
    for (std::size_t i = 0; i < bytes.size();) {
      line.clear();
      while (i < bytes.size() && line.size() < kLiteralLineChars) {
        append_escaped(line, bytes.substr(i, 1));
        ++i;
      }
      out << "    \"" << line << "\"\n";
    }
  }
  out << "    \"\";\n\n"
      << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PackedFile& file = files[i];
    out << "    {" << literal(file.path) << ", std::string_view(kBlob + " << offsets[i] << ", "
        << (file.as_is ? file.stored : file.compressed).size()
        << "), AssetEncoding::" << (file.as_is ? "kIdentity" : "kBrotli") << "},\n";
  }
  out << "};\n\n"
      << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : hashes) out << "    " << literal(hash) << ",\n";
  out << "};\n\n"
      << "constexpr std::string_view kPolicy = " << literal(policy) << ";\n\n"
      << "const EmbeddedAsset* lookup(std::string_view path) {\n"
      << "  const AssetSlot* slot = AssetIndex::find(path.data(), path.size());\n"
      << "  return slot == nullptr ? nullptr : &kAssets[slot->index];\n"
      << "}\n\n"
      << "constexpr AssetTable kTable{&lookup, kScriptHashes, kPolicy, std::size(kAssets)};\n\n"
      << "}  // namespace\n\n"
      << "const AssetTable& embedded_assets() { return kTable; }\n\n"
      << "}  // namespace quorvane::shell\n";
  return out.str();
}

Status write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return Error{"cannot write " + file.string()};
  return ok_status();
}

// --- the packing run ----------------------------------------------------------------------------

Status pack(const fs::path& dist, const fs::path& out_dir) {
  auto sources = collect(dist);
  if (!sources) return Error{sources.error()};

  auto entry = std::ranges::find(*sources, kEntryPage, &SourceFile::path);
  if (entry == sources->end()) {
    return Error{"front-end directory " + dist.string() + " has no index.html"};
  }
  auto scan = scan_entry_page(entry->bytes);
  if (!scan) return Error{scan.error()};
  if (scan->inline_scripts.size() != 1) {
    return Error{"index.html must hold exactly one inline <script> (the theme script), found " +
                 std::to_string(scan->inline_scripts.size())};
  }
  if (scan->has_policy_meta) {
    return Error{
        "index.html already has a Content-Security-Policy meta element; the packer "
        "writes it with the script hashes"};
  }
  std::size_t insert_at = scan->after_meta_charset;
  if (insert_at == std::string_view::npos) insert_at = scan->after_head;
  if (insert_at == std::string_view::npos) return Error{"index.html has no <head> element"};

  // The inline script first, then the script assets in path order.
  std::vector<std::string> hashes{script_hash(scan->inline_scripts.front())};
  for (const auto& file : *sources) {
    if (file.path.ends_with(".js")) hashes.push_back(script_hash(file.bytes));
  }
  const std::string policy = app::content_security_policy(hashes);

  std::vector<PackedFile> packed;
  packed.reserve(sources->size());
  for (auto& file : *sources) {
    std::string stored = std::move(file.bytes);
    if (file.path == kEntryPage) {
      stored.insert(insert_at,
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
    }
    const bool as_is = already_compressed(file.path);
    packed.push_back({std::move(file.path), std::move(stored), {}, as_is});
  }
  if (auto status = compress_all(packed); !status) return status;

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return Error{"cannot create " + out_dir.string() + ": " + ec.message()};
  const auto& stored_entry = *std::ranges::find(packed, kEntryPage, &PackedFile::path);
  for (const auto& [name, text] :
       {std::pair{"assets.gperf", gperf_input(packed)},
        std::pair{"assets_data.cpp", data_source(packed, hashes, policy)},
        std::pair{"index.stored.html", stored_entry.stored}}) {
    if (auto status = write_file(out_dir / name, text); !status) return status;
  }
  return ok_status();
}

}  // namespace
}  // namespace quorvane::tools

int main(int argc, char** argv) {
  using quorvane::tools::kProgram;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <dist_dir> <out_dir>\n", kProgram.data());
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "%s: error: libsodium failed to initialise\n", kProgram.data());
    return 1;
  }
  const auto status = quorvane::tools::pack(argv[1], argv[2]);
  if (!status) {
    std::fprintf(stderr, "%s: error: %s\n", kProgram.data(), status.error().c_str());
    return 1;
  }
  return 0;
}
