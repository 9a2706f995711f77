// Tokens per second of our WordPiece and BPE tokenizers against the Hugging
// Face tokenizers library (its Rust code, through the Node binding) on the
// same 10 MB of mixed Chinese and English text and the same vocabularies,
// in one run, single thread on both sides. The text is made here; WordPiece
// uses a vocabulary made from it, BPE the real Gemma 3 tokenizer.json.
// Both sides tokenize line by line (lines of at most 380 characters, as the
// text engine's chunks are); a digest of all ids shows they did the same
// work. Usage:
//   bench_embedding_tokenizers --gemma gemma3-tokenizer.json --node-script hf_tokenizers_bench.js
//                              [--work DIR] [--megabytes 10]
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/temp_dir.h"
#include "base/utf8.h"
#include "embedding/wordpiece.h"
#include "multimodal/bpe_tokenizer.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"

namespace tavik {
namespace {

// Used twice: Best runs this many passes over our tokenizer, and Reference hands the same number
// to the script as its last argument.
constexpr int kReps = 3;

// A 64-bit xorshift generator. It keeps one word of state and has no other source of randomness,
// so a given seed replays the same sequence. MakeCorpus depends on that to draw the same choices
// on every run.
class Rng {
 public:
  // The seed must not be zero: shifts and xors of zero give zero, so the state would stay there.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // n must be at least 1, since it is the divisor. The slight bias of the modulo towards small
  // values doesn't matter for the small ranges used here.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Skewed towards small indices, as word frequencies are.
  size_t Skewed(size_t n) {
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so u lies in
    // [0, 1).
    const double u = static_cast<double>(Next() >> 11) / 9007199254740992.0;
    // n to the power u spreads evenly on a logarithmic scale from 1 up to n, and subtracting 1
    // makes it an index. With n = 20000, u = 0 gives index 0 and u = 0.5 gives 141 - 1 = 140, so
    // about half of the draws fall on the first 141 entries. n must be at least 1.
    return std::min(n - 1, static_cast<size_t>(std::pow(static_cast<double>(n), u)) - 1);
  }

 private:
  uint64_t s_;
};

// The order matters: MakeCorpus copies the list to the front of Corpus::words, where position is
// the frequency rank. Entries must start with a lower-case ASCII letter, because capitalizing is
// done by arithmetic on the first byte.
const std::vector<std::string> kCommonWords = {
    "the", "of", "and", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are",
    "as", "with", "his", "they", "at", "be", "this", "have", "from", "or", "one", "had", "by",
    "word", "but", "not", "what", "all", "were", "we", "when", "your", "can", "said", "there",
    "use", "an", "each", "which", "she", "do", "how", "their", "if", "will", "up", "other",
    "about", "out", "many", "then", "them", "these", "so", "some", "her", "would", "make",
    "like", "him", "into", "time", "has", "look", "two", "more", "write", "go", "see", "number",
    "no", "way", "could", "people", "my", "than", "first", "water", "been", "call", "who",
    "video", "model", "search", "frame", "scene", "camera", "light", "music", "voice", "shot"};

// Building blocks of the invented words. MakeVocab adds each one both bare and with the "##"
// prefix, so an invented word that isn't in the vocabulary as a whole can still be split into
// known pieces, such as "karen" into "ka" and "##ren".
const std::vector<std::string> kSyllables = {
    "ka", "ren", "to", "mi", "sha", "lo", "ver", "tion", "ing", "ed", "pro", "con", "ex", "al",
    "er", "in", "re", "de", "un", "com", "ta", "li", "ous", "ment", "ly", "na", "po", "si",
    "ter", "ble", "ra", "vi", "mo", "ple", "der", "tu", "ca", "ro", "ri", "ne", "ga", "se",
    "ci", "la", "pe", "ti", "ma", "ni", "ba", "so", "ther", "ward", "ness", "ful", "ic", "ist"};

// The generated text together with the word and character lists it was drawn from. MakeVocab needs
// those lists to build a vocabulary that covers the text. The lines hold no newline; Run adds it
// when it writes the file.
struct Corpus {
  std::vector<std::string> lines;
  std::vector<std::string> words;       // by frequency rank
  std::vector<char32_t> ideographs;     // by frequency rank
};

std::string RuneText(char32_t c) {
  std::string s;
  utf8::AppendRune(s, c);
  return s;
}

// Works in three steps: invent the words, pick the ideographs, then fill lines with random
// sentences until the size is reached. All steps share one generator, so adding or removing a
// single draw changes everything after it. The result exceeds the requested size by less than one
// line.
Corpus MakeCorpus(size_t bytes) {
  Rng rng(0x7A11C0FFEE);
  Corpus c;
  // Starts with the common words so that an invented word equal to one of them, such as the single
  // syllable "to", is rejected and each word keeps a single rank.
  std::set<std::string> seen(kCommonWords.begin(), kCommonWords.end());
  c.words = kCommonWords;
  // Repeats are thrown away, so this loops until 20000 distinct words exist. Up to four of 56
  // syllables allow millions of combinations, so the target is well within reach.
  while (c.words.size() < 20000) {
    std::string w;
    // The syllable count, 1 to 4, is drawn once in the initializer; the loop then draws one
    // syllable per step.
    for (size_t n = 1 + rng.Below(4); n > 0; --n) w += kSyllables[rng.Below(kSyllables.size())];
    if (seen.insert(w).second) c.words.push_back(w);
  }
  std::set<char32_t> taken;
  // Picks 3500 distinct characters out of 20901 candidates. The order in which they are drawn
  // becomes their frequency rank.
  while (c.ideographs.size() < 3500) {
    const auto ch = static_cast<char32_t>(0x4E00 + rng.Below(0x9FA5 - 0x4E00));
    if (taken.insert(ch).second) c.ideographs.push_back(ch);
  }

  // Appends one sentence of 4 to 19 items to out. About one item in 25 is a number below 3000 and
  // the rest are words, with an occasional comma between items.
  auto english = [&](std::string& out) {
    const size_t n = 4 + rng.Below(16);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += rng.Below(12) == 0 ? ", " : " ";
      if (rng.Below(25) == 0) {
        out += std::to_string(rng.Below(3000));
        continue;
      }
      std::string w = c.words[rng.Skewed(c.words.size())];
      // Works on a copy, so the entry in c.words stays lower case. Capitalized words are not in
      // the vocabulary as such; they match because the normalizer lowercases the text first.
      if (i == 0 || rng.Below(20) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      out += w;
    }
    out += ".!?"[rng.Below(3)];
  };
  // Appends 6 to 35 items without spaces between them. Embedded English words and numbers touch
  // the ideographs directly, so the tokenizers have to find those boundaries themselves.
  auto chinese = [&](std::string& out) {
    const size_t n = 6 + rng.Below(30);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0 && rng.Below(9) == 0) out += "，";
      if (rng.Below(30) == 0) {
        out += c.words[rng.Skewed(500)];  // an English word inside Chinese text
      } else if (rng.Below(40) == 0) {
        out += std::to_string(rng.Below(2030));
      } else {
        utf8::AppendRune(out, c.ideographs[rng.Skewed(c.ideographs.size())]);
      }
    }
    out += rng.Below(6) == 0 ? "？" : "。";
  };

  size_t total = 0;
  while (total < bytes) {
    std::string line;
    const size_t target = 60 + rng.Below(300);
    // Adds whole sentences until the line reaches its target of 60 to 359 characters. Length is
    // counted in characters here, while the corpus size below is counted in UTF-8 bytes.
    while (utf8::RuneCount(line) < target) {
      std::string s;
      if (rng.Below(2) == 0) {
        english(s);
      } else {
        chinese(s);
      }
      // Keeps a line within 380 characters, counting one for the joining space. With 300 in the
      // line and a sentence of 90, the sum is 391, so the sentence is dropped and the line stays
      // at 300, even if that is below its target.
      if (utf8::RuneCount(line) + utf8::RuneCount(s) + 1 > 380) break;
      if (!line.empty()) line += ' ';
      line += s;
    }
    // Happens when the very first sentence was already too long for a line. Drawing again avoids
    // storing an empty line.
    if (line.empty()) continue;
    // The extra byte is the newline that Run appends, so total equals the size of the text file.
    total += line.size() + 1;
    c.lines.push_back(std::move(line));
  }
  return c;
}

// A BERT-style vocabulary for the corpus: the frequent words whole, the
// syllables as word starts and continuations, letters and digits, every
// ideograph, punctuation.
std::vector<std::string> MakeVocab(const Corpus& c) {
  // A piece's position is its id, so these five get 0 to 4. BertTokenizerJSON writes 2 for [CLS]
  // and 3 for [SEP] as literals, so this order must not change without it.
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  std::set<std::string> seen(v.begin(), v.end());
  // Skips pieces that are already present. The lists overlap, for example "to" is both a word and
  // a syllable, and a second copy would give one piece two ids.
  auto add = [&](const std::string& p) {
    if (seen.insert(p).second) v.push_back(p);
  };
  // Covers printable ASCII from '!' to '~'. Lower-case letters and digits also get a "##" form, so
  // any invented word or number can be split down to single characters at worst. Upper-case
  // letters need none, as the text is lowercased before matching.
  for (char ch = 33; ch < 127; ++ch) {
    const std::string s(1, ch);
    add(s);
    if (std::isalnum(static_cast<unsigned char>(ch)) && !std::isupper(static_cast<unsigned char>(ch))) add("##" + s);
  }
  for (const char* p : {"，", "。", "？", "！", "、"}) add(p);
  for (char32_t ch : c.ideographs) add(RuneText(ch));
  // Only the 8000 most frequent words are stored whole. Given the skewed draw, they cover about
  // 91% of the picks from the full list (ln 8001 / ln 20000); the rest exercise the splitting into
  // pieces.
  for (size_t i = 0; i < 8000 && i < c.words.size(); ++i) add(c.words[i]);
  for (const std::string& s : kSyllables) {
    add(s);
    add("##" + s);
  }
  return v;
}

// Writes the vocabulary as a tokenizer.json, so that our loader and the library read the same file
// and get the same rules. The stages are the normalizer, the pre-tokenizer, the WordPiece model
// and the template that adds special tokens. Each Begin call needs its matching End, so the chains
// must be edited with care.
std::string BertTokenizerJSON(const std::vector<std::string>& vocab) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("version").String("1.0");
  w.Key("normalizer").BeginObject().Key("type").String("BertNormalizer");
  // With handle_chinese_chars on, each ideograph is set apart as a word of its own, which is why
  // the vocabulary needs no "##" forms for them.
  w.Key("clean_text").Bool(true).Key("handle_chinese_chars").Bool(true);
  w.Key("strip_accents").Bool(false).Key("lowercase").Bool(true).EndObject();
  w.Key("pre_tokenizer").BeginObject().Key("type").String("BertPreTokenizer").EndObject();
  w.Key("post_processor").BeginObject().Key("type").String("TemplateProcessing");
  // The template for one input: [CLS], the text itself as sequence A, then [SEP].
  w.Key("single").BeginArray();
  w.BeginObject().Key("SpecialToken").BeginObject().Key("id").String("[CLS]").Key("type_id").Int(0);
  w.EndObject().EndObject();
  w.BeginObject().Key("Sequence").BeginObject().Key("id").String("A").Key("type_id").Int(0);
  w.EndObject().EndObject();
  w.BeginObject().Key("SpecialToken").BeginObject().Key("id").String("[SEP]").Key("type_id").Int(0);
  w.EndObject().EndObject();
  // Left empty because the benchmark encodes single lines and no pairs.
  w.EndArray().Key("pair").BeginArray().EndArray();
  w.Key("special_tokens").BeginObject();
  // The id must equal the position of [CLS] in MakeVocab's list, and the same holds for [SEP]
  // below.
  w.Key("[CLS]").BeginObject().Key("id").String("[CLS]").Key("ids").BeginArray().Int(2).EndArray();
  w.Key("tokens").BeginArray().String("[CLS]").EndArray().EndObject();
  w.Key("[SEP]").BeginObject().Key("id").String("[SEP]").Key("ids").BeginArray().Int(3).EndArray();
  w.Key("tokens").BeginArray().String("[SEP]").EndArray().EndObject();
  w.EndObject().EndObject();
  w.Key("model").BeginObject().Key("type").String("WordPiece");
  w.Key("unk_token").String("[UNK]").Key("continuing_subword_prefix").String("##");
  // Set far above any word in the corpus, so that a word's length can't turn it into [UNK].
  w.Key("max_input_chars_per_word").Int(100000000);
  w.Key("vocab").BeginObject();
  for (size_t i = 0; i < vocab.size(); ++i) w.Key(vocab[i]).Int(static_cast<int64_t>(i));
  w.EndObject().EndObject().EndObject();
  return out;
}

// The result of one side, filled by Best for our tokenizers and by Reference for the library.
// cpu_seconds stays 0 on our side, and Run sets our load_seconds separately.
struct Timing {
  int64_t tokens = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // the library's process, all threads
  uint32_t digest = 0;
  double load_seconds = 0;
};

// One FNV-1a style step that takes the low 32 bits of an id at once, not byte by byte. The result
// depends on order, and as the multiplier is odd, two sequences that differ in exactly one id
// can't end in the same digest.
uint32_t Fnv(uint32_t h, int64_t id) {
  return (h ^ static_cast<uint32_t>(id)) * 16777619u;
}

// Runs kReps full passes and returns the fastest as a whole, so its count, digest and time belong
// together. The clock runs only around encode, which leaves counting and hashing out of the time.
// encode must replace the contents of ids, because the same vector is passed for every line of a
// pass.
template <typename EncodeLine>
Timing Best(const std::vector<std::string>& lines, EncodeLine&& encode) {
  Timing best;
  for (int rep = 0; rep < kReps; ++rep) {
    Timing t;
    t.digest = 2166136261u;
    std::vector<int64_t> ids;
    std::chrono::steady_clock::duration spent{};
    for (const std::string& line : lines) {
      const auto t0 = std::chrono::steady_clock::now();
      encode(line, ids);
      spent += std::chrono::steady_clock::now() - t0;
      t.tokens += static_cast<int64_t>(ids.size());
      for (int64_t id : ids) t.digest = Fnv(t.digest, id);
    }
    t.seconds = std::chrono::duration<double>(spent).count();
    // best starts with 0 seconds, which no pass could beat, so the first pass is taken
    // unconditionally.
    if (rep == 0 || t.seconds < best.seconds) best = t;
  }
  return best;
}

// Runs the script in a Node process and reads its result as JSON from standard output. tokenizer
// and text are file paths; add_special says whether the special tokens are to be included, and
// must match what our side counts. A failed process or unparsable output becomes an error.
Result<Timing> Reference(const std::string& script, const std::string& tokenizer,
                         const std::string& text, bool add_special) {
  process::Command cmd{.program = "node",
                       .args = {script, tokenizer, text, add_special ? "1" : "0", std::to_string(kReps)},
                       // One thread, as ours: the library's pool off.
                       .env = {{"TOKENIZERS_PARALLELISM", "false"}, {"RAYON_NUM_THREADS", "1"}}};
  process::Outcome out = process::Run(cmd, {});
  if (out.error) return Fail(Errorf("node %s: %v\n%s", script, *out.error, out.stderr_text));
  Result<json::Value> v = json::Parse(out.stdout_text);
  if (!v) return Fail(Errorf("node %s: %w", script, v.error()));
  Timing t;
  // A missing or non-numeric field is read as 0 instead of failing. A count of 0 then shows up in
  // Report as differing ids.
  t.tokens = v->Find("tokens") ? v->Find("tokens")->ToInt64().value_or(0) : 0;
  t.seconds = v->Find("seconds") ? v->Find("seconds")->ToDouble().value_or(0) : 0;
  t.cpu_seconds = v->Find("cpu_seconds") ? v->Find("cpu_seconds")->ToDouble().value_or(0) : 0;
  // Read as a 64-bit integer because the upper half of the unsigned 32-bit range doesn't fit a
  // signed 32-bit one, then narrowed back.
  t.digest = static_cast<uint32_t>(v->Find("digest") ? v->Find("digest")->ToInt64().value_or(0) : 0);
  t.load_seconds = v->Find("load_seconds") ? v->Find("load_seconds")->ToDouble().value_or(0) : 0;
  return t;
}

// Each rate uses that side's own token count and time. For 30 M tokens in 1.5 s against 3 s, the
// rates are 20 and 10 M tokens/s and the ratio is 2.00x. The ids are called identical only when
// both count and digest agree.
void Report(const char* name, const Timing& ours, const Timing& ref) {
  const double ours_rate = static_cast<double>(ours.tokens) / ours.seconds;
  const double ref_rate = static_cast<double>(ref.tokens) / ref.seconds;
  printf("  %-28s ours %6.2f M tokens/s, library %6.2f M tokens/s (CPU %.2f s in %.2f s)\n", name,
         ours_rate / 1e6, ref_rate / 1e6, ref.cpu_seconds, ref.seconds);
  printf("  %-28s %.2fx  (goal >= 1.0)   %lld tokens; ids %s; loading %.2f s, library %.2f s\n", "",
         ours_rate / ref_rate, static_cast<long long>(ours.tokens),
         ours.tokens == ref.tokens && ours.digest == ref.digest ? "identical" : "DIFFER",
         ours.load_seconds, ref.load_seconds);
}

// Prepares the files, then measures WordPiece and BPE in turn, our side first and the library
// after it. Returns 1 when a file, a tokenizer or the script fails. The speed ratio and the
// comparison of ids are printed and don't affect the result.
int Run(const std::string& gemma, const std::string& script, const std::string& work, size_t megabytes) {
  if (Result<void> r = MakeDirs(work); !r) return fprintf(stderr, "%s\n", r.error().what()), 1;
  const Corpus corpus = MakeCorpus(megabytes * 1000 * 1000);
  std::string text;
  // Ends each line with a newline, so the file keeps the same line boundaries that Best gets from
  // corpus.lines.
  for (const std::string& l : corpus.lines) text += l + "\n";
  const std::string text_path = work + "/text.txt";
  const std::string bert_path = work + "/wordpiece-tokenizer.json";
  const std::vector<std::string> vocab = MakeVocab(corpus);
  if (Result<void> r = WriteFile(text_path, text); !r) return fprintf(stderr, "%s\n", r.error().what()), 1;
  // Must be written before the timing below, as our loader and the script both read this file.
  if (Result<void> r = WriteFile(bert_path, BertTokenizerJSON(vocab)); !r) {
    return fprintf(stderr, "%s\n", r.error().what()), 1;
  }
  printf("Tokenizers on %.1f MB of mixed Chinese/English text (%zu lines), one thread, best of %d:\n",
         static_cast<double>(text.size()) / 1e6, corpus.lines.size(), kReps);

  auto load0 = std::chrono::steady_clock::now();
  Result<embedding::BertWordPiece> wp = embedding::NewBertWordPieceFromTokenizerJSON(bert_path, 512);
  if (!wp) return fprintf(stderr, "%s\n", wp.error().what()), 1;
  const double wp_load = std::chrono::duration<double>(std::chrono::steady_clock::now() - load0).count();
  Timing wp_ours = Best(corpus.lines, [&](const std::string& line, std::vector<int64_t>& ids) {
    embedding::Encoding e = wp->Encode(line);
    ids.clear();
    // Stops at the first position whose mask isn't 1, so padding isn't counted as tokens. This
    // copy is part of the timed work.
    for (size_t i = 0; i < e.ids.size() && e.attention_mask[i] == 1; ++i) ids.push_back(e.ids[i]);
  });
  // Set after Best returns, since Best builds its Timing from scratch.
  wp_ours.load_seconds = wp_load;
  Result<Timing> wp_ref = Reference(script, bert_path, text_path, true);
  if (!wp_ref) return fprintf(stderr, "%s\n", wp_ref.error().what()), 1;
  Report(Sprintf("WordPiece (%d pieces)", vocab.size()).c_str(), wp_ours, *wp_ref);

  load0 = std::chrono::steady_clock::now();
  Result<multimodal::BPETokenizer> bpe = multimodal::LoadBPETokenizer(gemma);
  if (!bpe) return fprintf(stderr, "%s\n", bpe.error().what()), 1;
  const double bpe_load = std::chrono::duration<double>(std::chrono::steady_clock::now() - load0).count();
  Timing bpe_ours = Best(corpus.lines, [&](const std::string& line, std::vector<int64_t>& ids) {
    // Leaves out the template tokens, which is why Reference is called with false below. Widening
    // the ids to 64 bits lets both tokenizers share the same digest code.
    std::vector<int32_t> got = bpe->EncodeNoTemplate(line);
    ids.assign(got.begin(), got.end());
  });
  bpe_ours.load_seconds = bpe_load;
  Result<Timing> bpe_ref = Reference(script, gemma, text_path, false);
  if (!bpe_ref) return fprintf(stderr, "%s\n", bpe_ref.error().what()), 1;
  Report("BPE (Gemma 3 tokenizer.json)", bpe_ours, *bpe_ref);
  return 0;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  std::string gemma, script, work = tavik::SystemTempDir() + "/tavik-bench-tokenizers";
  size_t megabytes = 10;
  // Reads flags in pairs. The bound guarantees that a value follows each flag; a lone last
  // argument and unknown flags are ignored, and a repeated flag takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--gemma") gemma = argv[i + 1];
    if (flag == "--node-script") script = argv[i + 1];
    if (flag == "--work") work = argv[i + 1];
    if (flag == "--megabytes") megabytes = static_cast<size_t>(std::stoul(argv[i + 1]));
  }
  if (gemma.empty() || script.empty()) {
    fprintf(stderr, "usage: %s --gemma tokenizer.json --node-script hf_tokenizers_bench.js [--work DIR] [--megabytes N]\n",
            argv[0]);
    // Status 2 marks wrong usage, as opposed to 1 for a failed run.
    return 2;
  }
  return tavik::Run(gemma, script, work, megabytes);
}
