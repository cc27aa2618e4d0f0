#include "tokenizers/metadata_json.h"

#include <charconv>
#include <tuple>

#include "tokenizers/utf8_text.h"

namespace wkz::tokenizers {
namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<MetadataJson, std::string> document() {
    MetadataJson value;
    if (auto r = parse_value(value, 0); !r) return std::unexpected(std::move(r).error());
    skip_ws();
    if (pos_ != text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(std::string(what) + " at line " + std::to_string(line) + " column " +
                           std::to_string(column));
  }

  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool consume(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<void, std::string> parse_value(MetadataJson& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    skip_ws();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    const char c = text_[pos_];
    if (c == '{') return parse_object(out, depth);
    if (c == '[') return parse_array(out, depth);
    if (c == '"') {
      out.kind = MetadataJson::Kind::kString;
      return parse_string(out.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
    for (auto [word, kind, value] : {std::tuple{"true", MetadataJson::Kind::kBool, true},
                                     std::tuple{"false", MetadataJson::Kind::kBool, false},
                                     std::tuple{"null", MetadataJson::Kind::kNull, false}}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += std::string_view(word).size();
        out.kind = kind;
        out.boolean = value;
        return {};
      }
    }
    return fail("expected value");
  }

  std::expected<void, std::string> parse_object(MetadataJson& out, int depth) {
    out.kind = MetadataJson::Kind::kObject;
    ++pos_;
    if (consume('}')) return {};
    while (true) {
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (auto r = parse_string(key); !r) return r;
      if (!consume(':')) return fail("expected `:`");
      MetadataJson value;
      if (auto r = parse_value(value, depth + 1); !r) return r;
      out.members.emplace_back(std::move(key), std::move(value));
      if (consume(',')) continue;
      if (consume('}')) return {};
      return fail("expected `,` or `}`");
    }
  }

  std::expected<void, std::string> parse_array(MetadataJson& out, int depth) {
    out.kind = MetadataJson::Kind::kArray;
    ++pos_;
    if (consume(']')) return {};
    while (true) {
      MetadataJson value;
      if (auto r = parse_value(value, depth + 1); !r) return r;
      out.items.push_back(std::move(value));
      if (consume(',')) continue;
      if (consume(']')) return {};
      return fail("expected `,` or `]`");
    }
  }

  std::expected<void, std::string> parse_number(MetadataJson& out) {
    out.kind = MetadataJson::Kind::kNumber;
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const size_t int_start = pos_;
    if (digits() == 0) return fail("invalid number");
    if (text_[int_start] == '0' && pos_ - int_start > 1) return fail("invalid number");
    bool integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integer = false;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integer = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    out.text = std::string(text_.substr(start, pos_ - start));
    if (integer && text_[start] != '-') {
      auto [ptr, ec] = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.u64);
      out.is_u64 = ec == std::errc() && ptr == out.text.data() + out.text.size();
    }
    return {};
  }

  std::expected<uint32_t, std::string> hex4() {
    if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::expected<void, std::string> parse_string(std::string& out) {
    ++pos_;  // opening quote
    const size_t start = pos_;
    while (true) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(std::move(cp).error());
          uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("lone trailing surrogate in hex escape");
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) return fail("invalid unicode code point");
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

const MetadataJson* MetadataJson::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::expected<MetadataJson, std::string> parse_metadata_json(std::string_view text) {
  return Parser(text).document();
}

std::expected<uint32_t, std::string> json_u32(const MetadataJson& value, std::string_view path) {
  if (value.kind != MetadataJson::Kind::kNumber || !value.is_u64 || value.u64 > 0xFFFFFFFFull) {
    return std::unexpected(std::string(path) + ": expected an unsigned 32-bit integer");
  }
  return static_cast<uint32_t>(value.u64);
}

std::expected<std::string_view, std::string> json_string(const MetadataJson& value, std::string_view path) {
  if (value.kind != MetadataJson::Kind::kString) return std::unexpected(std::string(path) + ": expected a string");
  return std::string_view(value.text);
}

std::expected<const MetadataJson*, std::string> json_required(const MetadataJson& object, std::string_view name,
                                                              std::string_view path) {
  if (object.kind != MetadataJson::Kind::kObject) return std::unexpected(std::string(path) + ": expected an object");
  const MetadataJson* value = object.member(name);
  if (value == nullptr) return std::unexpected(std::string(path) + ": missing field `" + std::string(name) + "`");
  return value;
}

}  // namespace wkz::tokenizers
