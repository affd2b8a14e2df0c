/*
 * Checks the WordPiece tokenizer against the tiny model's own tokenizer.json: which ids a text
 * gives, how long texts are cut, and which files are refused. Most tests copy the parsed file,
 * edit one setting, build a tokenizer from the dumped text and compare ids or an error fragment.
 * Expected ids are looked up by token in the unedited file, so they don't depend on the code under
 * test. A token that an edit adds is therefore written as a literal id.
 */
#include "kb/tokenizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::kb {
namespace {

using Ids = std::vector<std::int64_t>;

// The tiny model's tokenizer.json, read without the code under test.
const Json& tiny_json() {
  // Parsed once and shared by the whole program; a test that edits settings has to work on its own
  // copy.
  static const Json j = *parse_json(test::read_file(test::tiny_model() / "tokenizer.json"));
  return j;
}

// Ids of tokens looked up in the file's own vocabulary.
Ids vocab_ids(const std::vector<std::string>& tokens) {
  Ids out;
  for (const auto& t : tokens) {
    const auto& vocab = tiny_json()["model"]["vocab"];
    EXPECT_TRUE(vocab.contains(t)) << t;
    // A token missing from the vocabulary fails the test above and yields -1 here, so the lookup
    // goes on and a misspelt expectation shows up by name.
    out.push_back(vocab.value(t, -1));
  }
  return out;
}

// [CLS] tokens... [SEP]
Ids wrapped(std::vector<std::string> tokens) {
  // The two special tokens count toward every length limit, so a limit of 512 leaves 510 places
  // for text.
  tokens.insert(tokens.begin(), "[CLS]");
  tokens.push_back("[SEP]");
  return vocab_ids(tokens);
}

// For files that should be accepted: a refusal throws with its reason, which fails the calling
// test. Tests that expect a refusal call `Tokenizer::from_json` directly. An empty `config` is
// what a test passes when it sets nothing through tokenizer_config.json.
Tokenizer load(const Json& j, const std::string& config = {}) {
  auto t = Tokenizer::from_json(j.dump(), config);
  if (!t) throw std::runtime_error(t.error());
  return std::move(*t);
}

std::vector<std::string> repeat(const std::string& token, std::size_t n) { return std::vector<std::string>(n, token); }

// One text and the pieces it should split into. A `##` piece continues the word before it, and an
// empty list means that only the two special tokens remain.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> tokens;  // between [CLS] and [SEP]
};

TEST(Tokenizer, WordPieceCasesMatchTheAlgorithm) {
  // Builds the pieces of a word of 100 times x: one leading `x` and 99 continuations `##x`. This
  // is the longest word still split; one more character makes it a single `[UNK]`.
  std::vector<std::string> hundred = {"x"};
  auto more = repeat("##x", 99);
  hundred.insert(hundred.end(), more.begin(), more.end());
  // A word is matched piece by piece and is lost as a whole when a piece fails: `unwantedq` gets
  // through `un`, `##want` and `##ed`, then fails on `q` and becomes one `[UNK]`. `[sep]` is not
  // the special token, so its brackets are split off as punctuation and it gives three unknowns.
  // The text with a NUL passes its length of 10 bytes, since a plain C string would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"mixed CJK and Latin", "hello中文world", {"hello", "中", "文", "world"}},
      {"CJK with full-width punctuation", "你好，世界！我的语言。", {"你", "好", "，", "世", "界", "！", "我", "的", "语", "言", "。"}},
      {"accents stripped and lower-cased", "Café NAÏVE résumé", {"cafe", "naive", "resume"}},
      {"precomposed umlaut", "Über", {"uber"}},
      {"ASCII punctuation isolated", "hello,world!?", {"hello", ",", "world", "!", "?"}},
      {"symbols count as punctuation", "$1(2)", {"$", "1", "(", "2", ")"}},
      {"control and format characters removed", "hel\x01lo wor\u200Bld", {"hello", "world"}},
      {"NUL, U+FFFD and invalid bytes removed", std::string("he\0l\xEF\xBF\xBDl\xFFo", 10), {"hello"}},
      {"tabs and line breaks separate words", "\thello\r\nworld\x0b", {"hello", "world"}},
      {"continuation pieces", "unwanted running foobar barfoo", {"un", "##want", "##ed", "runn", "##ing", "foo", "##bar", "bar", "##foo"}},
      {"digits as pieces", "13 2", {"1", "##3", "2"}},
      {"unknown word", "hello zzz world", {"hello", "[UNK]", "world"}},
      {"a failed piece makes the whole word unknown", "unwantedq 123", {"[UNK]", "[UNK]"}},
      {"a word of exactly 100 characters is split", std::string(100, 'x'), hundred},
      {"a word over 100 characters is unknown", std::string(101, 'x') + " x", {"[UNK]", "x"}},
      {"special token in the text", "hello [SEP] world", {"hello", "[SEP]", "world"}},
      {"special token spelling is case-sensitive", "[sep]", {"[UNK]", "[UNK]", "[UNK]"}},
      {"empty text", "", {}},
      {"only white space and controls", " \x01\t\u3000 ", {}},
  };
  Tokenizer t = load(tiny_json());
  for (const auto& c : cases) {
    Encoding e = t.encode(c.text);
    EXPECT_EQ(e.ids, wrapped(c.tokens)) << c.name;
    // A single text has type id 0 at every position, the special tokens included.
    EXPECT_EQ(e.type_ids, Ids(e.ids.size(), 0)) << c.name;
  }
}

TEST(Tokenizer, TruncatesAtTheModelMaximumKeepingSpecialTokens) {
  Tokenizer t = load(tiny_json(), test::read_file(test::tiny_model() / "tokenizer_config.json"));
  EXPECT_EQ(t.max_length(), 512u);
  std::string text;
  // 600 words exceed the limit of 512, so the cut must happen: 510 times `hello` remain between
  // `[CLS]` and `[SEP]`.
  for (int i = 0; i < 600; ++i) text += "hello ";
  EXPECT_EQ(t.encode(text).ids, wrapped(repeat("hello", 510)));
  // Without any length in the files the limit is 512 all the same.
  EXPECT_EQ(load(tiny_json()).encode(text).ids.size(), 512u);
}

// Each setting comes from the file: a change there changes the result.
TEST(Tokenizer, ReadsEverySettingFromTheFile) {
  // `edit` changes a copy of tokenizer.json, while `config` stands for the text of
  // tokenizer_config.json.
  struct Variant {
    const char* name;
    std::function<void(Json&)> edit;
    std::string config;
    std::string text;
    Ids expected;
  };
  // Length limits include the two special tokens. With `max_length` 4, two of `hello world the a`
  // survive: the first two when cutting on the right, the last two when cutting on the left. A
  // `model_max_length` of 5 leaves three.
  const std::vector<Variant> variants = {
      {"no lower-casing keeps case and accents", [](Json& j) { j["normalizer"]["lowercase"] = false; }, "",
       "Hello über", wrapped({"[UNK]", "über"})},
      {"explicit accent stripping without lower-casing",
       [](Json& j) {
         // Accent stripping follows lower-casing while it is unset, as the first variant shows, so
         // it has to be switched on explicitly to be tested alone.
         j["normalizer"]["lowercase"] = false;
         j["normalizer"]["strip_accents"] = true;
       },
       "", "über café", wrapped({"uber", "cafe"})},
      {"lower-casing without accent stripping", [](Json& j) { j["normalizer"]["strip_accents"] = false; }, "",
       "Über", wrapped({"über"})},
      {"no CJK spacing", [](Json& j) { j["normalizer"]["handle_chinese_chars"] = false; }, "", "中文",
       wrapped({"[UNK]"})},
      {"no text cleaning", [](Json& j) { j["normalizer"]["clean_text"] = false; }, "", "hel\x01lo",
       wrapped({"[UNK]"})},
      {"no normalizer at all", [](Json& j) { j["normalizer"] = nullptr; }, "", "Hello 中文",
       wrapped({"[UNK]", "[UNK]"})},
      {"other continuation prefix", [](Json& j) { j["model"]["continuing_subword_prefix"] = "@@"; }, "",
       "unwanted un", wrapped({"[UNK]", "un"})},
      {"smaller word cap", [](Json& j) { j["model"]["max_input_chars_per_word"] = 5; }, "", "hello running",
       wrapped({"hello", "[UNK]"})},
      {"other unknown token", [](Json& j) { j["model"]["unk_token"] = "[MASK]"; }, "", "zzz",
       wrapped({"[MASK]"})},
      {"truncation from the tokenizer file",
       [](Json& j) { j["truncation"] = Json{{"max_length", 4}, {"direction", "Right"}, {"strategy", "LongestFirst"}, {"stride", 0}}; },
       "", "hello world the a", wrapped({"hello", "world"})},
      {"truncation from the left",
       [](Json& j) { j["truncation"] = Json{{"max_length", 4}, {"direction", "Left"}}; }, "",
       "hello world the a", wrapped({"the", "a"})},
      {"maximum from tokenizer_config.json", [](Json&) {}, R"({"model_max_length": 5})", "hello world the a",
       wrapped({"hello", "world", "the"})},
      {"an unset maximum in tokenizer_config.json is ignored", [](Json&) {},
       R"({"model_max_length": 1000000000000000019884624838656})", "hello", wrapped({"hello"})},
      {"BERT post-processor",
       [](Json& j) {
         // This form names its special tokens as pairs of text and id instead of a template, and
         // must wrap the text in the same way.
         j["post_processor"] = Json{{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}};
       },
       "", "hello", wrapped({"hello"})},
      {"no post-processor", [](Json& j) { j["post_processor"] = nullptr; }, "", "hello world",
       vocab_ids({"hello", "world"})},
      {"no pre-tokenizer: the text is one word", [](Json& j) { j["pre_tokenizer"] = nullptr; }, "", "hello world",
       wrapped({"[UNK]"})},
      {"full lower-casing of dotted capital I without accent stripping",
       [](Json& j) {
         // Lower-casing U+0130 gives two code points, an i and a combining dot. Accent stripping
         // would drop the dot, so it is off here to show that both reach the vocabulary lookup.
         j["normalizer"]["strip_accents"] = false;
         // 56 is the first id after the file's own, so the new entry widens the table and is
         // accepted. The same id given to an existing word is refused.
         j["model"]["vocab"]["i\u0307"] = 56;
       },
       "", "\u0130", [] { Ids ids = wrapped({}); ids.insert(ids.begin() + 1, 56); return ids; }()},
      {"dotted capital I with accent stripping loses its dot",
       [](Json& j) { j["model"]["vocab"]["i"] = 56; }, "", "\u0130",
       [] { Ids ids = wrapped({}); ids.insert(ids.begin() + 1, 56); return ids; }()},
      {"unassigned code points stay in the text", [](Json&) {}, "", "hello \u0378 world \U000E0080",
       wrapped({"hello", "[UNK]", "world", "[UNK]"})},
      {"normalized added token matched after normalization",
       [](Json& j) {
         // The token's content is normalized too: upper-case `HELLO WORLD` matches the lower-cased
         // text, and the match takes both words as one id.
         j["added_tokens"].push_back(Json{{"id", 56}, {"content", "HELLO WORLD"}, {"normalized", true}, {"special", false}});
       },
       "", "Hello World the", [] { Ids ids = wrapped({"the"}); ids.insert(ids.begin() + 1, 56); return ids; }()},
  };
  for (const auto& v : variants) {
    // A fresh copy for each variant keeps one edit from leaking into the next.
    Json j = tiny_json();
    v.edit(j);
    Tokenizer t = load(j, v.config);
    EXPECT_EQ(t.encode(v.text).ids, v.expected) << v.name;
  }
}

// A long text is read in stretches, and only until the tokens of the answer are there: the tokens
// must be exactly those of reading it whole (left truncation reads it whole), for every kind of
// added token that could reach across a stretch boundary.
TEST(Tokenizer, LongTextsGiveTheSameTokensAsReadingThemWhole) {
  std::string text;
  const char* parts[] = {"hello world ", "你好世界。", "unwanted\n", "running,foobar ", "[SEP]", "中文cafe!\t",
                         "x\r\n", "\xFF\xFE ", "HELLO WORLD ", "naïve ", "[MASK]中", "\u3000"};
  // Stepping by 5 through the 12 parts reaches them all, and `i / 7` shifts the order after every
  // seven. The part at index 6 is then followed by part 0 instead of part 11, so parts meet
  // different neighbours and boundaries fall in varied places.
  for (std::size_t i = 0; text.size() < 40'000; ++i) text += parts[(i * 5 + i / 7) % std::size(parts)];
  // Takes the JSON by value, so the three tokenizers built from one `j` below differ only in their
  // truncation.
  auto with = [](Json j, const char* direction, std::size_t max) {
    j["truncation"] = Json{{"max_length", max}, {"direction", direction}};
    return load(j);
  };
  // Each edit adds at most one token, under the free id 56, that a badly placed boundary could
  // split or wrongly match.
  std::vector<std::function<void(Json&)>> added = {
      [](Json&) {},
      [](Json& j) {  // a normalized token with a space inside: stretches must not cut it
        j["added_tokens"].push_back(Json{{"id", 56}, {"content", "HELLO WORLD"}, {"normalized", true}, {"special", false}});
      },
      [](Json& j) {  // a single-word raw token: its neighbours decide whether it matches
        j["added_tokens"].push_back(Json{{"id", 56}, {"content", "cafe"}, {"single_word", true}, {"normalized", false}});
      },
      [](Json& j) {  // a raw token holding a CJK ideograph
        j["added_tokens"].push_back(Json{{"id", 56}, {"content", "界。"}, {"normalized", false}});
      },
  };
  for (std::size_t k = 0; k < added.size(); ++k) {
    Json j = tiny_json();
    added[k](j);
    // The limit is far above what some 40,000 bytes can produce, so nothing is cut and this is the
    // complete token sequence to compare with.
    Ids whole = with(j, "Left", 10'000'000).encode(text).ids;
    EXPECT_EQ(with(j, "Right", 10'000'000).encode(text).ids, whole) << k;
    // Makes sure that the limit of 512 below really cuts, and that the first 511 ids exist before
    // they are copied.
    ASSERT_GT(whole.size(), 600u);
    // 511 ids are `[CLS]` and 510 tokens of text; the closing `[SEP]` brings the total to 512.
    Ids expected(whole.begin(), whole.begin() + 511);
    expected.push_back(whole.back());  // [SEP]
    EXPECT_EQ(with(j, "Right", 512).encode(text).ids, expected) << k;
  }
}

TEST(Tokenizer, PadIdFromTheFile) {
  EXPECT_EQ(load(tiny_json()).pad_id(), 0);
  Json j = tiny_json();
  // The padding object holds nothing but the id, so the other padding settings may be absent.
  j["padding"] = Json{{"pad_id", 4}};
  EXPECT_EQ(load(j).pad_id(), 4);
}

// A file that asks for something unsupported must fail on loading, with a message that names it,
// rather than give wrong ids later.
TEST(Tokenizer, RefusesWhatItDoesNotImplementByName) {
  struct Bad {
    std::function<void(Json&)> edit;
    const char* message_part;
  };
  // Entry 1 of the `single` template is the place of the text. Pushing a copy of it names the
  // sequence twice, and erasing it leaves a template without any text; both are refused.
  const std::vector<Bad> bad = {
      {[](Json& j) { j["model"]["type"] = "BPE"; }, "unsupported tokenizer model: BPE"},
      {[](Json& j) { j["model"]["type"] = "Unigram"; }, "unsupported tokenizer model: Unigram"},
      {[](Json& j) { j["normalizer"] = Json{{"type", "Sequence"}, {"normalizers", Json::array()}}; },
       "unsupported normalizer: Sequence"},
      {[](Json& j) { j["pre_tokenizer"] = Json{{"type", "Metaspace"}}; }, "unsupported pre-tokenizer: Metaspace"},
      {[](Json& j) { j["post_processor"] = Json{{"type", "RobertaProcessing"}}; },
       "unsupported post-processor: RobertaProcessing"},
      {[](Json& j) { j["model"]["unk_token"] = "[NOPE]"; }, "\"[NOPE]\" is not in the vocabulary"},
      {[](Json& j) { j["model"]["vocab"] = "words"; }, "no vocabulary"},
      {[](Json& j) { j["truncation"] = Json{{"max_length", "long"}}; }, "tokenizer.json: "},
      // [CLS] and [SEP] are written whatever the text: two tokens of length leave none for it.
      {[](Json& j) { j["truncation"] = Json{{"max_length", 2}}; }, "a max_length of 2 leaves no room for text beside the 2"},
      {[](Json& j) { j["truncation"] = Json{{"max_length", 0}}; }, "a max_length of 0 leaves no room"},
      {[](Json& j) { j["post_processor"]["single"].push_back(j["post_processor"]["single"][1]); },
       "the single template names the sequence 2 times instead of once"},
      {[](Json& j) { j["post_processor"]["single"].erase(1); }, "names the sequence 0 times"},
  };
  for (const auto& b : bad) {
    Json j = tiny_json();
    b.edit(j);
    auto t = Tokenizer::from_json(j.dump());
    // Stops the test if the file was accepted, because there is no error to read then.
    ASSERT_FALSE(t) << b.message_part;
    EXPECT_NE(t.error().find(b.message_part), std::string::npos) << t.error();
  }
  // The limit from tokenizer_config.json is held to the same minimum as the one in tokenizer.json.
  auto small = Tokenizer::from_json(tiny_json().dump(), R"({"model_max_length": 1})");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("a max_length of 1 leaves no room"), std::string::npos) << small.error();
  // Three is the smallest length that works with two special tokens: `hello world` is cut to one
  // token between them.
  Json three = tiny_json();
  three["truncation"] = Json{{"max_length", 3}};
  EXPECT_EQ(load(three).encode("hello world").ids.size(), 3u);
  // Text that breaks off inside the JSON must come back as an error naming the file, not as an
  // exception.
  auto broken = Tokenizer::from_json("{\"model\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("tokenizer.json: ")) << broken.error();
}

// A fraction, a negative count or a float beyond any integer in the file is refused, never cut or
// wrapped into another id or length.
TEST(Tokenizer, RefusesNumbersThatAreNotIntegersOfTheirRange) {
  // Each value has a plausible wrong reading. Cut to an integer, -0.5 would become the valid id 0;
  // 9223372036854775808 is one more than a signed 64-bit integer holds and would wrap to a
  // negative id. The first member is the setting's name, which the message must contain.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> bad = {
      {"vocabulary id", [](Json& j) { j["model"]["vocab"]["hello"] = 2.5; }},
      {"vocabulary id", [](Json& j) { j["model"]["vocab"]["hello"] = 1.1e85; }},
      {"vocabulary id", [](Json& j) { j["model"]["vocab"]["hello"] = 9223372036854775808ull; }},
      {"added token id", [](Json& j) { j["added_tokens"][0]["id"] = -0.5; }},
      {"max_input_chars_per_word", [](Json& j) { j["model"]["max_input_chars_per_word"] = -1; }},
      {"truncation max_length", [](Json& j) { j["truncation"] = Json{{"max_length", -1}}; }},
      {"truncation max_length", [](Json& j) { j["truncation"] = Json{{"max_length", 1e300}}; }},
      {"type_id", [](Json& j) { j["post_processor"]["single"][1]["Sequence"]["type_id"] = 0.5; }},
      {"template token id", [](Json& j) { j["post_processor"]["special_tokens"]["[CLS]"]["ids"] = {2.5}; }},
  };
  for (const auto& [what, edit] : bad) {
    Json j = tiny_json();
    edit(j);
    auto t = Tokenizer::from_json(j.dump());
    // Only the first 80 characters of the file are printed, since the whole vocabulary would bury
    // the message.
    ASSERT_FALSE(t) << what << ": " << j.dump().substr(0, 80);
    EXPECT_NE(t.error().find(what), std::string::npos) << t.error();
  }
  // An ordinary integer in one of the settings refused above is still taken.
  Json j = tiny_json();
  j["truncation"] = Json{{"max_length", 8}};
  EXPECT_EQ(load(j).max_length(), 8u);
}

// The model looks ids up by position: an id outside its table (a negative one counts from the end)
// would embed as another token, so every id of the file must be one of the table's.
TEST(Tokenizer, RefusesIdsOutsideTheVocabulary) {
  // Taken from the file rather than written as a number; the ids used in these tests fit a
  // vocabulary of 56 entries, 0 to 55.
  const std::size_t n = tiny_json()["model"]["vocab"].size();
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    // Left empty, the limit is worked out from the file's vocabulary and added tokens. When given,
    // it replaces that limit.
    std::optional<std::uint64_t> table;  // the model's own size
  };
  // Setting `hello` to 56 replaces an entry, so the table keeps 56 ids and 56 lies just outside. A
  // new token with id 58 widens it to 57, which still ends at 56. The last case edits nothing: the
  // file itself has ids that a model table of 40 lacks.
  const std::vector<Case> bad = {
      {"vocabulary id -3", [](Json& j) { j["model"]["vocab"]["hello"] = -3; }, {}},
      {"vocabulary id -1", [](Json& j) { j["model"]["vocab"]["[UNK]"] = -1; }, {}},
      {"vocabulary id 56", [](Json& j) { j["model"]["vocab"]["hello"] = 56; }, {}},
      {"vocabulary id 1000", [](Json& j) { j["model"]["vocab"]["zzz"] = 1000; }, {}},
      {"added token id -2", [](Json& j) { j["added_tokens"][0]["id"] = -2; }, {}},
      // Added tokens beyond the vocabulary widen it by one each: the next id is free, one further is not.
      {"added token id 58", [](Json& j) { j["added_tokens"].push_back(Json{{"id", 58}, {"content", "[NEW]"}}); }, {}},
      {"pad_id -1", [](Json& j) { j["padding"] = Json{{"pad_id", -1}}; }, {}},
      {"template token id -5", [](Json& j) { j["post_processor"]["special_tokens"]["[CLS]"]["ids"] = {-5}; }, {}},
      {"cls id -2",
       [](Json& j) { j["post_processor"] = Json{{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", -2}}}; },
       {}},
      {"the vocabulary of 40 ids", [](Json&) {}, 40},
  };
  for (const auto& b : bad) {
    Json j = tiny_json();
    b.edit(j);
    auto t = Tokenizer::from_json(j.dump(), {}, b.table);
    ASSERT_FALSE(t) << b.what;
    EXPECT_NE(t.error().find(b.what), std::string::npos) << t.error();
    // The reason is checked as well as the name, so a refusal on other grounds, such as a wrong
    // type, doesn't pass.
    EXPECT_NE(t.error().find("is outside the vocabulary of"), std::string::npos) << t.error();
  }
  EXPECT_EQ(load(tiny_json()).vocabulary_size(), n);
  Json more = tiny_json();
  // An added token with id `n` is the first one past the vocabulary, so it is accepted and the
  // size grows by one.
  more["added_tokens"].push_back(Json{{"id", n}, {"content", "[NEW]"}});
  EXPECT_EQ(load(more).vocabulary_size(), n + 1);
  // The model's own table may be larger than the file's vocabulary.
  Json sparse = tiny_json();
  // The same edit is refused above, where the file alone sets the limit; a model table of 30522
  // ids has room for 1000.
  sparse["model"]["vocab"]["zzz"] = 1000;
  auto wide = Tokenizer::from_json(sparse.dump(), {}, 30522);
  ASSERT_TRUE(wide) << wide.error();
  // Position 0 holds `[CLS]`, so the word's id is at position 1.
  EXPECT_EQ(wide->encode("zzz").ids[1], 1000);
}

}  // namespace
}  // namespace orbitane::kb
