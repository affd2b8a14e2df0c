#include "kb/tokenizer.hpp"

#include <algorithm>
#include <bitset>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace orbitane::kb {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

constexpr std::size_t kDefaultMaxLength = 512;

// White space as the reference tokenizer's `char::is_whitespace` sees it (Unicode White_Space).
bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Control, format, surrogate and private-use characters, except tab and line breaks. Unassigned
// code points are not among them: they stay in the text, as the reference tokenizer keeps them.
bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  int cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
         cat == UTF8PROC_CATEGORY_CO;
}

// The CJK ideograph blocks that BERT tokenizers surround with spaces.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ASCII punctuation (symbols such as "$" and "+" included) and every Unicode P* character.
bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  int cat = category(c);
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  int cat = category(c);
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
         (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) || cat == UTF8PROC_CATEGORY_PC;
}

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;

  void push(std::u32string& out, char32_t c) const {
    if (c < 0x80) {
      if (lowercase && c >= 'A' && c <= 'Z') c |= 0x20;
      out.push_back(c);
      return;
    }
    if (strip_accents) {
      utf8proc_int32_t parts[8];
      int last_boundclass = 0;
      utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8,
                                                   UTF8PROC_DECOMPOSE, &last_boundclass);
      if (n > 0 && n <= 8) {
        for (utf8proc_ssize_t i = 0; i < n; ++i) {
          if (utf8proc_category(parts[i]) == UTF8PROC_CATEGORY_MN) continue;
          out.push_back(lowercase ? static_cast<char32_t>(utf8proc_tolower(parts[i]))
                                  : static_cast<char32_t>(parts[i]));
        }
        return;
      }
    }
    if (lowercase && c == 0x130) {
      // Full Unicode lower-casing: the one character whose lower case is two, "i" and a combining dot.
      out.push_back('i');
      out.push_back(0x307);
      return;
    }
    out.push_back(lowercase ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))) : c);
  }

  void normalize(std::u32string_view in, std::u32string& out) const {
    out.reserve(out.size() + in.size());
    for (char32_t c : in) {
      if (clean_text) {
        if (c == 0 || c == 0xFFFD || is_control(c)) continue;
        if (is_whitespace(c)) c = ' ';
      }
      if (handle_chinese_chars && is_chinese_char(c)) {
        out.push_back(' ');
        push(out, c);
        out.push_back(' ');
      } else {
        push(out, c);
      }
    }
  }
};

struct AddedToken {
  std::u32string content;  // normalized already when `normalized`
  std::int64_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
};

// Splits a text on a set of added tokens, leftmost and longest match first.
class AddedTokenSplitter {
 public:
  void add(AddedToken t) {
    if (t.content.empty()) return;
    char32_t first = t.content.front();
    if (first < 128) ascii_first_.set(first); else any_wide_first_ = true;
    tokens_.push_back(std::move(t));
  }
  bool empty() const { return tokens_.empty(); }

  // Calls text(range) for every stretch between matches and token(id) for every match, in order,
  // and stops early once stop() answers true after one of them.
  void split(std::u32string_view s, const std::function<void(std::u32string_view)>& text,
             const std::function<void(std::int64_t)>& token, const std::function<bool()>& stop) const {
    std::size_t done = 0;  // end of the last match
    std::size_t i = 0;
    while (i < s.size()) {
      char32_t c = s[i];
      bool may_start = c < 128 ? ascii_first_.test(c) : any_wide_first_;
      const AddedToken* best = nullptr;
      if (may_start) {
        for (const auto& t : tokens_) {
          if (t.content.size() > s.size() - i || (best && t.content.size() <= best->content.size())) continue;
          if (s.compare(i, t.content.size(), t.content) != 0) continue;
          std::size_t e = i + t.content.size();
          if (t.single_word && ((i > 0 && is_word_char(s[i - 1])) || (e < s.size() && is_word_char(s[e])))) continue;
          best = &t;
        }
      }
      if (!best) { ++i; continue; }
      std::size_t start = i, end = i + best->content.size();
      if (best->lstrip) while (start > done && is_whitespace(s[start - 1])) --start;
      if (best->rstrip) while (end < s.size() && is_whitespace(s[end])) ++end;
      if (start > done) {
        text(s.substr(done, start - done));
        if (stop()) return;
      }
      token(best->id);
      if (stop()) return;
      done = i = end;
    }
    if (done < s.size()) text(s.substr(done));
  }

  // Whether some token's content holds a character for which pred is true, or is single-word.
  bool any(const std::function<bool(const AddedToken&)>& pred) const {
    return std::any_of(tokens_.begin(), tokens_.end(), pred);
  }

 private:
  std::vector<AddedToken> tokens_;
  std::bitset<128> ascii_first_;
  bool any_wide_first_ = false;
};

struct TemplatePiece {
  bool sequence = false;             // the text's own tokens
  std::vector<std::int64_t> ids;     // special tokens otherwise
  std::int64_t type_id = 0;
};

const char* type_of(const Json& j) {
  if (!j.is_object()) return "(none)";
  auto it = j.find("type");
  return (it != j.end() && it->is_string()) ? it->get_ref<const std::string&>().c_str() : "(none)";
}

bool opt_bool(const Json& obj, const char* key, bool dflt) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return dflt;
  return it->get<bool>();
}

// A number of the file that is not a whole number of T's range: refused, never converted (a
// fraction would be cut, a huge float has no integer value at all).
struct NotAnInteger : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T integer(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (std::is_signed_v<T> ? i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) : i >= 0) {
      return static_cast<T>(i);
    }
  }
  throw NotAnInteger(fmt::format("{} is not an integer in range: {}", what, v.dump()));
}

// The integer under `key`, `dflt` when the key is missing.
template <class T>
T opt_integer(const Json& obj, const char* key, T dflt, std::string_view what) {
  if (!obj.is_object()) return dflt;
  auto it = obj.find(key);
  return it == obj.end() ? dflt : integer<T>(*it, what);
}

}  // namespace

struct Tokenizer::Impl {
  std::optional<BertNormalizer> normalizer;
  bool bert_pre_tokenizer = false;
  Vocab vocab;         // whole-word pieces
  Vocab continuation;  // pieces after the continuation prefix, stored without it
  std::string prefix = "##";
  std::int64_t unk_id = 0;
  std::size_t max_chars_per_word = 100;
  AddedTokenSplitter raw_added;         // matched in the text as given
  AddedTokenSplitter normalized_added;  // matched in the normalized text
  std::vector<TemplatePiece> single;
  std::size_t special_count = 0;
  std::size_t max_length = kDefaultMaxLength;
  bool truncate_left = false;
  std::uint64_t vocabulary_size = 0;

  void word_piece(std::u32string_view word, std::string& scratch, std::vector<std::size_t>& offsets,
                  std::vector<std::int64_t>& out) const {
    if (word.size() > max_chars_per_word) { out.push_back(unk_id); return; }
    scratch.clear();
    offsets.clear();
    for (char32_t c : word) {
      offsets.push_back(scratch.size());
      utf8::append(scratch, c);
    }
    offsets.push_back(scratch.size());
    std::size_t first_out = out.size();
    std::size_t n = word.size(), start = 0;
    while (start < n) {
      const Vocab& table = (start == 0 || prefix.empty()) ? vocab : continuation;
      std::size_t end = n;
      std::int64_t found = -1;
      for (; end > start; --end) {
        auto it = table.find(std::string_view(scratch).substr(offsets[start], offsets[end] - offsets[start]));
        if (it != table.end()) { found = it->second; break; }
      }
      if (found < 0) {
        out.resize(first_out);
        out.push_back(unk_id);
        return;
      }
      out.push_back(found);
      start = end;
    }
  }

  // Appends the word pieces of text to out, stopping at the word that brings out to `limit`.
  void pieces(std::u32string_view text, std::vector<std::int64_t>& out, std::size_t limit) const {
    std::string scratch;
    std::vector<std::size_t> offsets;
    if (!bert_pre_tokenizer) {
      if (!text.empty()) word_piece(text, scratch, offsets, out);
      return;
    }
    std::size_t word_start = 0;
    for (std::size_t i = 0; i < text.size() && out.size() < limit; ++i) {
      char32_t c = text[i];
      bool space = is_whitespace(c);
      if (space || is_punctuation(c)) {
        if (i > word_start) word_piece(text.substr(word_start, i - word_start), scratch, offsets, out);
        if (!space && out.size() < limit) word_piece(text.substr(i, 1), scratch, offsets, out);
        word_start = i + 1;
      }
    }
    if (text.size() > word_start && out.size() < limit) word_piece(text.substr(word_start), scratch, offsets, out);
  }

  void normalized_text(std::u32string_view raw, std::vector<std::int64_t>& out, std::size_t limit) const {
    std::u32string norm;
    std::u32string_view text = raw;
    if (normalizer) {
      normalizer->normalize(raw, norm);
      text = norm;
    }
    if (normalized_added.empty()) { pieces(text, out, limit); return; }
    normalized_added.split(
        text, [&](std::u32string_view piece) { pieces(piece, out, limit); },
        [&](std::int64_t id) { out.push_back(id); }, [&] { return out.size() >= limit; });
  }

  // Tokens of one stretch of the raw text, until out holds `limit` of them.
  void raw_text(std::string_view utf8_text, std::vector<std::int64_t>& out, std::size_t limit) const {
    std::u32string raw = utf8::decode(utf8_text);
    if (raw_added.empty()) { normalized_text(raw, out, limit); return; }
    raw_added.split(
        raw, [&](std::u32string_view piece) { normalized_text(piece, out, limit); },
        [&](std::int64_t id) { out.push_back(id); }, [&] { return out.size() >= limit; });
  }

  // Where the text may be cut into stretches that tokenize apart exactly as they do together:
  // the first place at or after `from` that follows a space, tab or line break, or (with CJK
  // spacing) precedes a CJK ideograph; the text's end when there is none. Both kinds of place are
  // word boundaries after normalization, and cut_at_spaces / cut_before_cjk say whether an added
  // token could still reach across them.
  std::size_t next_cut(std::string_view s, std::size_t from) const {
    for (std::size_t i = from; i < s.size(); ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return i + 1;
      if (cut_before_cjk && b >= 0xE3 && b <= 0xF0 && i + 2 < s.size()) {
        std::size_t len = b >= 0xF0 ? 4 : 3;
        if (i + len <= s.size() && utf8::is_valid(s.substr(i, len))) {
          std::u32string cp = utf8::decode(s.substr(i, len));
          if (cp.size() == 1 && is_chinese_char(cp[0])) return i;
        }
      }
    }
    return s.size();
  }
  bool cut_at_spaces = false;
  bool cut_before_cjk = false;
  std::int64_t pad_id = 0;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::size_t Tokenizer::max_length() const { return impl_->max_length; }

std::uint64_t Tokenizer::vocabulary_size() const { return impl_->vocabulary_size; }

std::int64_t Tokenizer::pad_id() const { return impl_->pad_id; }

Encoding Tokenizer::encode(std::string_view text) const {
  const Impl& m = *impl_;
  std::size_t room = m.max_length > m.special_count ? m.max_length - m.special_count : 0;
  // Cut on the right: the text is read only until it has given `room` tokens, stretch by stretch.
  std::size_t limit = m.truncate_left ? std::numeric_limits<std::size_t>::max() : room;
  std::vector<std::int64_t> content;
  content.reserve(std::min(limit, text.size() / 3 + 8));
  constexpr std::size_t kStretch = 2048;  // bytes per stretch, before moving on to the next cut
  if (m.cut_at_spaces && !m.truncate_left) {
    for (std::size_t pos = 0; pos < text.size() && content.size() < limit;) {
      std::size_t end = text.size() - pos > kStretch ? m.next_cut(text, pos + kStretch) : text.size();
      m.raw_text(text.substr(pos, end - pos), content, limit);
      pos = end;
    }
  } else {
    m.raw_text(text, content, limit);
  }

  if (content.size() > room) {
    if (m.truncate_left) content.erase(content.begin(), content.end() - static_cast<std::ptrdiff_t>(room));
    else content.resize(room);
  }

  Encoding enc;
  if (m.single.empty()) {
    enc.ids = std::move(content);
    enc.type_ids.assign(enc.ids.size(), 0);
    return enc;
  }
  enc.ids.reserve(content.size() + m.special_count);
  enc.type_ids.reserve(content.size() + m.special_count);
  for (const auto& p : m.single) {
    const auto& src = p.sequence ? content : p.ids;
    enc.ids.insert(enc.ids.end(), src.begin(), src.end());
    enc.type_ids.insert(enc.type_ids.end(), src.size(), p.type_id);
  }
  return enc;
}

Result<Tokenizer> Tokenizer::from_json(std::string_view tokenizer_json, std::string_view tokenizer_config_json,
                                       std::optional<std::uint64_t> vocabulary_size) {
  auto parsed = parse_json(tokenizer_json);
  if (!parsed) return fail("tokenizer.json: {}", parsed.error());
  return from_parsed(*parsed, tokenizer_config_json, vocabulary_size);
}

Result<Tokenizer> Tokenizer::from_parsed(const Json& root, std::string_view tokenizer_config_json,
                                         std::optional<std::uint64_t> vocabulary_size) {
  if (!root.is_object()) return fail("tokenizer.json: not a JSON object");
  auto impl = std::make_unique<Impl>();
  // Every id the encodings can hold, checked once the vocabulary's size is known: the model looks
  // ids up by position, so one outside its table (a negative one counts from the end) would embed
  // as another token.
  std::vector<std::pair<std::int64_t, std::string_view>> ids;
  try {
    // Model first: the normalizer and the added tokens are read against it.
    const Json& model = root.contains("model") ? root["model"] : Json();
    if (std::string_view(type_of(model)) != "WordPiece")
      return fail("tokenizer.json: unsupported tokenizer model: {}", type_of(model));
    if (!model.contains("vocab") || !model["vocab"].is_object())
      return fail("tokenizer.json: WordPiece model has no vocabulary");
    impl->prefix = model.value("continuing_subword_prefix", std::string("##"));
    impl->max_chars_per_word = opt_integer<std::size_t>(model, "max_input_chars_per_word", 100, "max_input_chars_per_word");
    for (const auto& [token, id] : model["vocab"].items()) {
      const std::int64_t v = integer<std::int64_t>(id, "vocabulary id");
      ids.emplace_back(v, "vocabulary id");
      impl->vocab.emplace(token, v);
      if (!impl->prefix.empty() && token.size() > impl->prefix.size() && token.starts_with(impl->prefix))
        impl->continuation.emplace(token.substr(impl->prefix.size()), v);
    }
    std::string unk = model.value("unk_token", std::string("[UNK]"));
    auto unk_it = impl->vocab.find(unk);
    if (unk_it == impl->vocab.end())
      return fail("tokenizer.json: unknown token \"{}\" is not in the vocabulary", unk);
    impl->unk_id = unk_it->second;

    const Json& norm = root.contains("normalizer") ? root["normalizer"] : Json();
    if (!norm.is_null()) {
      if (std::string_view(type_of(norm)) != "BertNormalizer")
        return fail("tokenizer.json: unsupported normalizer: {}", type_of(norm));
      BertNormalizer n;
      n.clean_text = opt_bool(norm, "clean_text", true);
      n.handle_chinese_chars = opt_bool(norm, "handle_chinese_chars", true);
      n.lowercase = opt_bool(norm, "lowercase", true);
      n.strip_accents = opt_bool(norm, "strip_accents", n.lowercase);
      impl->normalizer = n;
    }

    const Json& pre = root.contains("pre_tokenizer") ? root["pre_tokenizer"] : Json();
    if (!pre.is_null()) {
      if (std::string_view(type_of(pre)) != "BertPreTokenizer")
        return fail("tokenizer.json: unsupported pre-tokenizer: {}", type_of(pre));
      impl->bert_pre_tokenizer = true;
    }

    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
      for (const auto& t : root["added_tokens"]) {
        AddedToken a;
        std::string content = t.at("content").get<std::string>();
        a.id = integer<std::int64_t>(t.at("id"), "added token id");
        ids.emplace_back(a.id, "added token id");
        a.single_word = opt_bool(t, "single_word", false);
        a.lstrip = opt_bool(t, "lstrip", false);
        a.rstrip = opt_bool(t, "rstrip", false);
        bool normalized = opt_bool(t, "normalized", !opt_bool(t, "special", false));
        a.content = utf8::decode(content);
        if (normalized && impl->normalizer) {
          std::u32string n;
          impl->normalizer->normalize(a.content, n);
          a.content = std::move(n);
        }
        (normalized ? impl->normalized_added : impl->raw_added).add(std::move(a));
      }
    }

    auto has_space = [](const AddedToken& t) { return std::any_of(t.content.begin(), t.content.end(), is_whitespace); };
    impl->cut_at_spaces = impl->bert_pre_tokenizer && !impl->raw_added.any(has_space) && !impl->normalized_added.any(has_space);
    impl->cut_before_cjk = impl->cut_at_spaces && impl->normalizer && impl->normalizer->handle_chinese_chars &&
                           !impl->raw_added.any([](const AddedToken& t) {
                             return t.single_word || std::any_of(t.content.begin(), t.content.end(), is_chinese_char);
                           });

    const Json& pad = root.contains("padding") ? root["padding"] : Json();
    if (pad.is_object() && pad.contains("pad_id") && pad["pad_id"].is_number_integer()) {
      impl->pad_id = integer<std::int64_t>(pad["pad_id"], "pad_id");
      ids.emplace_back(impl->pad_id, "pad_id");
    } else if (auto it = impl->vocab.find("[PAD]"); it != impl->vocab.end()) {
      impl->pad_id = it->second;
    }

    const Json& post = root.contains("post_processor") ? root["post_processor"] : Json();
    if (!post.is_null()) {
      std::string_view kind = type_of(post);
      if (kind == "TemplateProcessing") {
        const Json& specials = post.contains("special_tokens") ? post["special_tokens"] : Json::object();
        for (const auto& item : post.at("single")) {
          TemplatePiece p;
          if (item.contains("Sequence")) {
            const Json& s = item["Sequence"];
            if (s.value("id", std::string("A")) != "A")
              return fail("tokenizer.json: the single template names sequence {}", s.value("id", std::string()));
            p.sequence = true;
            p.type_id = opt_integer<std::int64_t>(s, "type_id", 0, "type_id");
          } else if (item.contains("SpecialToken")) {
            const Json& s = item["SpecialToken"];
            std::string name = s.at("id").get<std::string>();
            p.type_id = opt_integer<std::int64_t>(s, "type_id", 0, "type_id");
            if (!specials.contains(name)) return fail("tokenizer.json: template token {} is not defined", name);
            const Json& ids_of = specials[name].at("ids");
            if (!ids_of.is_array()) return fail("tokenizer.json: the ids of template token {} are not a list", name);
            for (const auto& id : ids_of) {
              p.ids.push_back(integer<std::int64_t>(id, "template token id"));
              ids.emplace_back(p.ids.back(), "template token id");
            }
            impl->special_count += p.ids.size();
          } else {
            return fail("tokenizer.json: unsupported template piece: {}", item.dump());
          }
          impl->single.push_back(std::move(p));
        }
        // The text goes where the template names it, once: twice would double it past the
        // length, never would give every text the same encoding.
        auto sequences = std::count_if(impl->single.begin(), impl->single.end(), [](const TemplatePiece& p) { return p.sequence; });
        if (sequences != 1)
          return fail("tokenizer.json: the single template names the sequence {} times instead of once", sequences);
      } else if (kind == "BertProcessing") {
        TemplatePiece cls, seq, sep;
        cls.ids = {integer<std::int64_t>(post.at("cls").at(1), "cls id")};
        sep.ids = {integer<std::int64_t>(post.at("sep").at(1), "sep id")};
        ids.emplace_back(cls.ids[0], "cls id");
        ids.emplace_back(sep.ids[0], "sep id");
        seq.sequence = true;
        impl->single = {cls, seq, sep};
        impl->special_count = 2;
      } else {
        return fail("tokenizer.json: unsupported post-processor: {}", kind);
      }
    }

    const Json& trunc = root.contains("truncation") ? root["truncation"] : Json();
    if (!trunc.is_null()) {
      impl->max_length = integer<std::size_t>(trunc.at("max_length"), "truncation max_length");
      std::string dir = trunc.value("direction", std::string("Right"));
      if (dir != "Right" && dir != "Left") return fail("tokenizer.json: unsupported truncation direction: {}", dir);
      impl->truncate_left = dir == "Left";
    } else if (!tokenizer_config_json.empty()) {
      // Unset lengths are written as a huge float there; only a plausible integer counts.
      auto cfg = parse_json(tokenizer_config_json);
      if (cfg && cfg->is_object()) {
        auto it = cfg->find("model_max_length");
        if (it != cfg->end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0 &&
            it->get<std::uint64_t>() <= 1'000'000)
          impl->max_length = it->get<std::size_t>();
      }
    }
    // Without the model's own size, the vocabulary's: its entries and the added tokens beyond them.
    std::uint64_t size = impl->vocab.size();
    if (!vocabulary_size) {
      std::unordered_set<std::int64_t> known;
      for (const auto& [token, id] : impl->vocab) known.insert(id);
      for (const auto& [id, what] : ids) {
        if (what == "added token id" && known.insert(id).second) ++size;
      }
    }
    const std::uint64_t n = vocabulary_size.value_or(size);
    for (const auto& [id, what] : ids) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= n)
        return fail("tokenizer.json: {} {} is outside the vocabulary of {} ids (0 to {})", what, id, n, n == 0 ? 0 : n - 1);
    }
    impl->vocabulary_size = n;
    // The template's special tokens are always written: a length that holds no more than them
    // would give encodings longer than the model takes, or none of the text.
    if (impl->max_length <= impl->special_count)
      return fail("tokenizer.json: a max_length of {} leaves no room for text beside the {} special tokens",
                  impl->max_length, impl->special_count);
  } catch (const nlohmann::json::exception& e) {
    return fail("tokenizer.json: {}", e.what());
  } catch (const NotAnInteger& e) {
    return fail("tokenizer.json: {}", e.what());
  }
  return Tokenizer(std::move(impl));
}

}  // namespace orbitane::kb
