// make-tiny-gguf: writes a small llama-architecture GGUF model for tests and demos.
//
// The weights are seeded random numbers, so the same options always give the same file.
// The tokenizer is copied from a vocab-only GGUF (Qwen2 byte-level BPE by default), so
// prompts tokenize exactly as they would for a real model of that family.
//
// Scripted mode (--chain) makes generation predictable: attention output and FFN down
// projections are zero, so the hidden state at the last layer is the current token's
// embedding; the embeddings of every token that has a successor are made orthonormal
// (scaled to unit RMS), and each successor's output row points along its predecessor's
// embedding. Greedy decoding then walks the chains exactly.
#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every field starts at the default the usage text names. parse_options overwrites a field only
// when its option is given, so a later occurrence replaces an earlier one (including between
// --chat-template and --chat-template-file); --chain is the exception and appends.
struct Options {
  std::string output;
  std::string vocab = VORLUNE_DEFAULT_VOCAB;
  std::uint64_t seed = 1;
  std::uint32_t layers = 2;
  std::uint32_t context_length = 4096;
  std::uint32_t embedding = 64;
  std::uint32_t heads = 4;
  std::uint32_t feed_forward = 128;
  // Number of output files; 1 writes exactly the --output path, and any larger value goes through
  // split_path.
  std::uint32_t splits = 1;
  bool f16 = false;
  bool nan = false;
  bool text_only = false;
  // Set by either template option; set_model_keys writes tokenizer.chat_template only when this is
  // true.
  bool has_template = false;
  std::string chat_template;
  // One entry per --chain, each holding at least two ids in the order given; successors_of merges
  // them into one successor map.
  std::vector<std::vector<std::int64_t>> chains;
};

// Printed to standard output by --help, which exits with status 0 before any later option is
// looked at.
const char kUsage[] =
    "usage: make-tiny-gguf --output PATH [options]\n"
    "  --seed N                 random seed (default 1)\n"
    "  --layers N               transformer blocks, 1..64 (default 2)\n"
    "  --context-length N       training context length (default 4096)\n"
    "  --embedding N            embedding width (default 64)\n"
    "  --heads N                attention heads (default 4)\n"
    "  --feed-forward N         FFN width (default 128)\n"
    "  --f16                    store matrices as F16 (default F32)\n"
    "  --chat-template TEXT     embed TEXT as tokenizer.chat_template\n"
    "  --chat-template-file F   embed the bytes of file F as tokenizer.chat_template\n"
    "  --chain ID,ID,...        scripted mode: each listed token is followed by the next one\n"
    "                           (repeatable; a token may have only one successor)\n"
    "  --splits N               write N files named PATH-0000i-of-0000N.gguf (PATH without .gguf)\n"
    "  --nan                    put a NaN into one weight (for tensor validation tests)\n"
    "  --text-only              never prefer a token whose piece is not whole UTF-8 text\n"
    "                           (byte fragments, NUL): their output rows are zero\n"
    "  --vocab PATH             vocab-only GGUF to copy the tokenizer from\n"
    "The written file paths are printed on standard output, one per line.\n";

// Accepts only a whole decimal number in [min, max]. A leading '-' is refused up front because
// std::stoull would otherwise accept it and wrap it to a huge value, and any stoull failure (no
// digits, out of range) leaves used at 0, which cannot match the length of non-empty text.
// Example: "12x" parses 12 but stops with used 2 of 3, so it is refused.
std::uint64_t parse_number(const std::string& text, const char* option, std::uint64_t min, std::uint64_t max) {
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    if (text.empty() || text[0] == '-') throw std::invalid_argument(text);
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // The message names the option and its range, e.g. "--layers needs a number in 1..64".
  if (used != text.size() || value < min || value > max) {
    throw std::runtime_error(std::string(option) + " needs a number in " + std::to_string(min) + ".." +
                             std::to_string(max));
  }
  return value;
}

// Binary mode keeps the template's bytes, line endings included, exactly as stored.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Splits on commas and parses each id in 0..INT32_MAX; "5,9,5" gives {5, 9, 5}, a chain that
// returns to token 5, which successors_of accepts because 5 keeps the one successor 9.
std::vector<std::int64_t> parse_chain(const std::string& text) {
  std::vector<std::int64_t> chain;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    chain.push_back(
        static_cast<std::int64_t>(parse_number(item, "--chain", 0, std::numeric_limits<std::int32_t>::max())));
  }
  // A single id would name no successor at all.
  if (chain.size() < 2) throw std::runtime_error("--chain needs at least two token ids");
  return chain;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--f16") {
      options.f16 = true;
      continue;
    }
    if (arg == "--nan") {
      options.nan = true;
      continue;
    }
    if (arg == "--text-only") {
      options.text_only = true;
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--output")
      options.output = value;
    else if (arg == "--vocab")
      options.vocab = value;
    else if (arg == "--seed")
      options.seed = parse_number(value, "--seed", 0, UINT64_MAX);
    else if (arg == "--layers")
      options.layers = parse_number(value, "--layers", 1, 64);
    else if (arg == "--context-length")
      options.context_length = parse_number(value, "--context-length", 8, 1u << 20);
    else if (arg == "--embedding")
      options.embedding = parse_number(value, "--embedding", 8, 8192);
    else if (arg == "--heads")
      options.heads = parse_number(value, "--heads", 1, 128);
    else if (arg == "--feed-forward")
      options.feed_forward = parse_number(value, "--feed-forward", 8, 65536);
    else if (arg == "--splits")
      options.splits = parse_number(value, "--splits", 1, 99);
    else if (arg == "--chat-template") {
      options.chat_template = value;
      options.has_template = true;
    } else if (arg == "--chat-template-file") {
      options.chat_template = read_file(value);
      options.has_template = true;
    } else if (arg == "--chain")
      options.chains.push_back(parse_chain(value));
    else
      throw std::runtime_error("unknown option " + arg);
  }
  if (options.output.empty()) throw std::runtime_error("--output is required");
  // The head width embedding/heads must be a whole even number, since it becomes
  // llama.rope.dimension_count. Example: 64 and 4 give 16; 48 and 5 fail the first test; 60 and 4
  // give 15 and fail the second.
  if (options.embedding % options.heads != 0 || (options.embedding / options.heads) % 2 != 0) {
    throw std::runtime_error("--embedding must be a multiple of 2 * --heads");
  }
  // gguf_set_val_str receives a C string, so an embedded NUL would cut the template short.
  if (options.has_template &&
      (options.chat_template.empty() || options.chat_template.find('\0') != std::string::npos)) {
    throw std::runtime_error("the chat template must be non-empty text without NUL");
  }
  return options;
}

// One weight tensor, kept as F32 until it is written.
struct Weight {
  std::string name;
  std::int64_t cols;  // ne0: the input width of a matrix, or the length of a vector
  std::int64_t rows;  // ne1: 1 for a vector
  // Row-major: row r occupies [r*cols, (r+1)*cols). The scripted and text-only code index token
  // rows this way by token id.
  std::vector<float> values;
};

// Hashes the bytes of the name; random_weight XORs the result with --seed to seed each tensor's
// own generator.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: stable across runs and platforms
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Each tensor draws from its own stream so that its values do not depend on which other
// tensors exist (a 1-layer and a 2-layer model share their embeddings).
Weight random_weight(const Options& options, const std::string& name, std::int64_t cols, std::int64_t rows,
                     float stddev) {
  Weight w{name, cols, rows, std::vector<float>(static_cast<std::size_t>(cols * rows))};
  // The same name and seed always produce the same engine stream, since std::mt19937_64's output
  // is fixed by the standard; different names start different streams.
  std::mt19937_64 rng(options.seed ^ name_hash(name));
  std::normal_distribution<float> normal(0.0f, stddev);
  for (float& v : w.values) v = normal(rng);
  return w;
}

// Used for the norm scales (1.0) and for the zeroed projections of scripted mode.
Weight constant_weight(const std::string& name, std::int64_t cols, std::int64_t rows, float value) {
  return Weight{name, cols, rows, std::vector<float>(static_cast<std::size_t>(cols * rows), value)};
}

// Scripted successor map: token -> the token that must follow it.
std::map<std::int64_t, std::int64_t> successors_of(const Options& options, std::int64_t n_vocab) {
  // Merges all chains into one map. A pair repeated across chains is accepted, but one token with
  // two different successors is refused. Example: chains 1,2,3 and 2,3 give {1→2, 2→3}; adding the
  // chain 2,4 fails on token 2.
  std::map<std::int64_t, std::int64_t> next;
  for (const auto& chain : options.chains) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      for (std::int64_t id : {chain[i], chain[i + 1]}) {
        // parse_chain only yields non-negative ids, so only the upper bound needs checking against
        // the vocabulary size read from the file.
        if (id >= n_vocab) throw std::runtime_error("--chain token id is outside the vocabulary");
      }
      auto [it, inserted] = next.emplace(chain[i], chain[i + 1]);
      if (!inserted && it->second != chain[i + 1]) {
        throw std::runtime_error("--chain gives token " + std::to_string(chain[i]) + " two different successors");
      }
    }
  }
  return next;
}

// Turns each predecessor's embedding row into one orthonormal direction scaled to norm sqrt(n),
// then sets each successor's output row to 10 times the sum of its predecessors' directions. The
// final hidden state is then the predecessor's embedding with RMS 1, which the final RMS norm
// leaves nearly unchanged. The successor's logit is 10*sqrt(n), which is 80 for n = 64, and every
// other scripted row gives 0 because it is orthogonal.
void make_scripted(const std::map<std::int64_t, std::int64_t>& next, Weight& embeddings, Weight& output) {
  const std::int64_t n = embeddings.cols;
  // Only n mutually orthogonal directions exist in n dimensions, so at most --embedding
  // predecessors (64 by default) can be kept apart.
  if (static_cast<std::int64_t>(next.size()) > n) {
    throw std::runtime_error("scripted mode supports at most " + std::to_string(n) +
                             " tokens with a successor (raise --embedding)");
  }
  // Gram-Schmidt over the predecessors' random embeddings: successors never compete.
  std::vector<std::vector<double>> basis;
  // std::map visits predecessors in ascending token id, so the basis order, and therefore every
  // adjusted embedding, depends only on the ids and the seed.
  for (const auto& [from, to] : next) {
    float* row = &embeddings.values[static_cast<std::size_t>(from * n)];
    std::vector<double> v(row, row + n);
    // Subtracts the component along each earlier direction. Working in double keeps the rounding
    // small even at 8192 dimensions.
    for (const auto& b : basis) {
      double dot = 0;
      for (std::int64_t k = 0; k < n; ++k) dot += v[k] * b[k];
      for (std::int64_t k = 0; k < n; ++k) v[k] -= dot * b[k];
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    // A residual this short means the embedding lay almost inside the span of earlier ones, and
    // normalising it would mostly amplify rounding.
    if (norm < 1e-6) throw std::runtime_error("scripted embeddings are degenerate; try another --seed");
    for (double& x : v) x /= norm;
    basis.push_back(v);
    const double rms_one = std::sqrt(static_cast<double>(n));  // the final RMS norm keeps it as is
    // The predecessor's random row is overwritten in place by its orthonormalised direction times
    // sqrt(n): norm sqrt(n), RMS 1.
    for (std::int64_t k = 0; k < n; ++k) row[k] = static_cast<float>(v[k] * rms_one);
  }
  // i advances in the same map order as the first loop, so basis[i] is this entry's predecessor's
  // direction.
  std::size_t i = 0;
  std::set<std::int64_t> cleared;
  for (const auto& [from, to] : next) {
    float* row = &output.values[static_cast<std::size_t>(to * n)];
    // Clearing a successor row only the first time it is met lets a token with several
    // predecessors keep the sum of all their directions. Its random or silenced values are
    // discarded.
    if (cleared.insert(to).second) std::fill(row, row + n, 0.0f);
    for (std::int64_t k = 0; k < n; ++k) row[k] += static_cast<float>(10.0 * basis[i][k]);
    ++i;
  }
}

// Appends tensors in a fixed order: the embedding, nine tensors per block, then the output norm
// and the output matrix. So front() is token_embd and back() is output, and the count is
// 9*layers+3 (21 for the default 2 layers), which run uses to bound --splits.
std::vector<Weight> build_weights(const Options& options, std::int64_t n_vocab,
                                  const std::vector<std::int64_t>& silent_tokens) {
  const std::int64_t d = options.embedding;
  const std::int64_t ff = options.feed_forward;
  const bool scripted = !options.chains.empty();
  // Standard deviation 1/sqrt(fan-in): 0.125 for d = 64. ff_scale serves ffn_down, whose input
  // width is ff.
  const float in_scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float ff_scale = 1.0f / std::sqrt(static_cast<float>(ff));

  std::vector<Weight> weights;
  // Entries with standard deviation 1 give each embedding row an RMS near 1, i.e. a norm near
  // sqrt(d).
  weights.push_back(random_weight(options, "token_embd.weight", d, n_vocab, 1.0f));
  for (std::uint32_t layer = 0; layer < options.layers; ++layer) {
    const std::string p = "blk." + std::to_string(layer) + ".";
    weights.push_back(constant_weight(p + "attn_norm.weight", d, 1, 1.0f));
    weights.push_back(random_weight(options, p + "attn_q.weight", d, d, in_scale));
    weights.push_back(random_weight(options, p + "attn_k.weight", d, d, in_scale));
    weights.push_back(random_weight(options, p + "attn_v.weight", d, d, in_scale));
    // Scripted mode zeroes the attention output and FFN down projections, so no block adds
    // anything to the residual stream.
    weights.push_back(scripted ? constant_weight(p + "attn_output.weight", d, d, 0.0f)
                               : random_weight(options, p + "attn_output.weight", d, d, in_scale));
    weights.push_back(constant_weight(p + "ffn_norm.weight", d, 1, 1.0f));
    weights.push_back(random_weight(options, p + "ffn_gate.weight", d, ff, in_scale));
    weights.push_back(random_weight(options, p + "ffn_up.weight", d, ff, in_scale));
    weights.push_back(scripted ? constant_weight(p + "ffn_down.weight", ff, d, 0.0f)
                               : random_weight(options, p + "ffn_down.weight", ff, d, ff_scale));
  }
  weights.push_back(constant_weight("output_norm.weight", d, 1, 1.0f));
  // In scripted mode the output rows start small. Against a hidden state of norm 8 (d = 64), a
  // random row's logit has standard deviation 0.02*8 = 0.16, far below the 80 a scripted successor
  // gets.
  weights.push_back(random_weight(options, "output.weight", d, n_vocab, scripted ? 0.02f : in_scale));

  Weight& output = weights.back();
  // Runs before make_scripted, so a silenced token that is also a scripted successor still gets
  // its scripted row.
  for (std::int64_t id : silent_tokens) {
    std::fill_n(output.values.begin() + id * d, d, 0.0f);  // logit 0 never beats the random ones
  }
  if (scripted) make_scripted(successors_of(options, n_vocab), weights.front(), output);
  // Applied after scripting, so the NaN in the first value of token 0's output row is never
  // overwritten.
  if (options.nan) weights.back().values[0] = std::numeric_limits<float>::quiet_NaN();
  return weights;
}

using GgufPtr = std::unique_ptr<gguf_context, decltype(&gguf_free)>;

// Byte-level BPE vocabularies spell each byte as one printable character: the printable
// Latin-1 bytes as themselves, every other byte as U+0100 onwards in byte order.
std::map<std::uint32_t, unsigned char> byte_level_alphabet() {
  // next starts at 256 and advances only for non-printable bytes, so bytes 0x00..0x20 map to
  // 256..288 and a space is spelled U+0120. The map is keyed by code point so that token text can
  // be turned back into bytes.
  std::map<std::uint32_t, unsigned char> alphabet;
  std::uint32_t next = 256;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    alphabet[printable ? b : next++] = static_cast<unsigned char>(b);
  }
  return alphabet;
}

// Decodes UTF-8 text into code points; false when it is not valid UTF-8.
bool code_points(const std::string& text, std::vector<std::uint32_t>& out) {
  // Decodes strictly: the lead byte fixes the length (1 to 4), each continuation byte must be
  // 10xxxxxx, and overlong forms, surrogates and values above U+10FFFF are refused.
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Yields 0 for a stray continuation byte or a lead byte of 0xF8 or above; either one makes the
    // text invalid.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest value each length may encode: C0 80 decodes to 0, which is below 0x80, so it is
    // refused as overlong.
    static const std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += n;
  }
  return true;
}

// Tokens whose text is not whole UTF-8 on its own: a byte-level token that decodes to a
// fragment of a character, to invalid bytes, or to NUL. Control tokens are kept.
std::vector<std::int64_t> fragment_tokens(const gguf_context* vocab) {
  // run has already checked that the tokens key exists. Without a token_type array, every token is
  // examined as a byte-level spelling.
  const std::int64_t tokens_key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  const std::int64_t types_key = gguf_find_key(vocab, "tokenizer.ggml.token_type");
  const auto alphabet = byte_level_alphabet();
  std::vector<std::int64_t> fragments;
  std::vector<std::uint32_t> points, decoded_points;
  const auto n = static_cast<std::int64_t>(gguf_get_arr_n(vocab, tokens_key));
  const auto* types = types_key >= 0 ? static_cast<const std::int32_t*>(gguf_get_arr_data(vocab, types_key)) : nullptr;
  for (std::int64_t id = 0; id < n; ++id) {
    if (types && types[id] != 1) continue;  // only normal tokens are byte-level spellings
    // A token whose stored text is not itself valid UTF-8 is a fragment.
    if (!code_points(gguf_get_arr_str(vocab, tokens_key, static_cast<std::size_t>(id)), points)) {
      fragments.push_back(id);
      continue;
    }
    std::string bytes;
    bool spelled = true;
    // Maps each code point back to its byte. A code point outside the alphabet means the token is
    // not a byte-level spelling, and that token is listed as well.
    for (std::uint32_t cp : points) {
      const auto it = alphabet.find(cp);
      if (it == alphabet.end()) {
        spelled = false;
        break;
      }
      bytes.push_back(static_cast<char>(it->second));
    }
    // Example: a token spelling only the lead byte of a three-byte character decodes to one byte,
    // which code_points rejects.
    if (!spelled || bytes.find('\0') != std::string::npos || !code_points(bytes, decoded_points))
      fragments.push_back(id);
  }
  return fragments;
}

GgufPtr read_vocab(const std::string& path) {
  // With no_alloc and no ggml context requested, only the file's metadata is read.
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  GgufPtr vocab(gguf_init_from_file(path.c_str(), params), gguf_free);
  if (!vocab) throw std::runtime_error("cannot read vocabulary GGUF " + path);
  return vocab;
}

// The model's own keys plus every tokenizer key of the vocab file, except its chat template:
// a model carries a template only when one is asked for.
void set_model_keys(gguf_context* out, const gguf_context* vocab, const Options& options, std::int64_t n_vocab) {
  // Copies every key first. The unwanted keys are collected and removed afterwards, because
  // removing them inside the loop would shift the indices being walked.
  gguf_set_kv(out, vocab);
  std::vector<std::string> foreign;
  for (std::int64_t i = 0; i < gguf_get_n_kv(out); ++i) {
    const std::string key = gguf_get_key(out, i);
    if (key.rfind("tokenizer.", 0) != 0 || key == "tokenizer.chat_template") foreign.push_back(key);
  }
  for (const auto& key : foreign) gguf_remove_key(out, key.c_str());

  // head_count_kv equals head_count, so each head has its own key and value projection, and the
  // rope dimension is the full head width (16 for 64/4).
  gguf_set_val_str(out, "general.architecture", "llama");
  gguf_set_val_str(out, "general.name", "vorlune-tiny");
  gguf_set_val_u32(out, "general.file_type", options.f16 ? 1 : 0);
  gguf_set_val_u32(out, "llama.context_length", options.context_length);
  gguf_set_val_u32(out, "llama.embedding_length", options.embedding);
  gguf_set_val_u32(out, "llama.block_count", options.layers);
  gguf_set_val_u32(out, "llama.feed_forward_length", options.feed_forward);
  gguf_set_val_u32(out, "llama.attention.head_count", options.heads);
  gguf_set_val_u32(out, "llama.attention.head_count_kv", options.heads);
  gguf_set_val_u32(out, "llama.rope.dimension_count", options.embedding / options.heads);
  gguf_set_val_f32(out, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  // Matches the row count of token_embd.weight and output.weight.
  gguf_set_val_u32(out, "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));
  if (options.has_template) gguf_set_val_str(out, "tokenizer.chat_template", options.chat_template.c_str());
}

// Example: "m.gguf" at index 0 of 3 gives "m-00001-of-00003.gguf"; index is 0-based and the name
// is 1-based. A path not ending in .gguf gets the suffix appended as it stands.
std::string split_path(const std::string& output, std::uint32_t index, std::uint32_t count) {
  std::string prefix = output;
  if (prefix.size() > 5 && prefix.compare(prefix.size() - 5, 5, ".gguf") == 0) prefix.resize(prefix.size() - 5);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%05u-of-%05u.gguf", index + 1, count);
  return prefix + suffix;
}

// Only matrices become F16; one-row tensors (the norm vectors) always stay F32.
ggml_type type_of(const Weight& w, const Options& options) {
  return options.f16 && w.rows > 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

void write_padding(FILE* file, std::size_t bytes, std::size_t alignment) {
  static const char zeros[64] = {};
  // Example: alignment 32 and 100 bytes give 28. The outer % makes an already aligned size give 0
  // rather than 32.
  std::size_t pad = (alignment - bytes % alignment) % alignment;
  while (pad > 0) {
    const std::size_t n = std::min(pad, sizeof zeros);
    if (std::fwrite(zeros, 1, n, file) != n) throw std::runtime_error("write failed");
    pad -= n;
  }
}

// Writes one file holding weights[first, last) to a temporary name, then renames it into
// place, so a failed run never leaves a truncated model behind.
void write_file(const std::string& path, const gguf_context* keys, const std::vector<Weight>& weights,
                std::size_t first, std::size_t last, const Options& options) {
  // no_alloc: the ggml tensors only describe name, type and shape for the metadata, and their data
  // is written separately below. The size reserves room for one tensor more than the range holds.
  ggml_init_params ctx_params{ggml_tensor_overhead() * (last - first + 1), nullptr, /*no_alloc=*/true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> tensors(ggml_init(ctx_params), ggml_free);
  GgufPtr out(gguf_init_empty(), gguf_free);
  // The keys are copied per file because split files carry different key sets.
  gguf_set_kv(out.get(), keys);
  for (std::size_t i = first; i < last; ++i) {
    const Weight& w = weights[i];
    ggml_tensor* t = w.rows == 1 ? ggml_new_tensor_1d(tensors.get(), type_of(w, options), w.cols)
                                 : ggml_new_tensor_2d(tensors.get(), type_of(w, options), w.cols, w.rows);
    ggml_set_name(t, w.name.c_str());
    gguf_add_tensor(out.get(), t);
  }

  const std::string temporary = path + ".partial";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + temporary);
  try {
    // only_meta writes the header, keys and tensor infos. The data section then follows in the
    // order the tensors were added, each padded to the alignment, so it lines up with the offsets
    // the metadata records.
    if (!gguf_write_to_file_ptr(out.get(), file, /*only_meta=*/true)) throw std::runtime_error("write failed");
    const std::size_t alignment = gguf_get_alignment(out.get());
    // Reused across tensors, so the conversion buffer grows only to the largest F16 matrix.
    std::vector<ggml_fp16_t> half;
    for (std::size_t i = first; i < last; ++i) {
      const Weight& w = weights[i];
      const void* data = w.values.data();
      std::size_t bytes = w.values.size() * sizeof(float);
      if (type_of(w, options) == GGML_TYPE_F16) {
        half.resize(w.values.size());
        ggml_fp32_to_fp16_row(w.values.data(), half.data(), static_cast<std::int64_t>(half.size()));
        data = half.data();
        bytes = half.size() * sizeof(ggml_fp16_t);
      }
      if (std::fwrite(data, 1, bytes, file) != bytes) throw std::runtime_error("write failed");
      write_padding(file, bytes, alignment);
    }
    if (std::fclose(file) != 0) {
      // Cleared before throwing so the catch block does not close the stream a second time.
      file = nullptr;
      throw std::runtime_error("write failed");
    }
    file = nullptr;
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename into " + path);
  } catch (...) {
    if (file) std::fclose(file);
    std::remove(temporary.c_str());
    throw;
  }
}

// Reads the vocab, builds every tensor in memory, then writes one file or --splits files, printing
// each path only after its file has been renamed into place.
void run(const Options& options) {
  GgufPtr vocab = read_vocab(options.vocab);
  const std::int64_t tokens_key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  if (tokens_key < 0) throw std::runtime_error("vocabulary GGUF has no tokenizer.ggml.tokens");
  const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab.get(), tokens_key));

  // Fragment tokens are looked up only for --text-only; otherwise no output row is silenced.
  const std::vector<Weight> weights =
      build_weights(options, n_vocab, options.text_only ? fragment_tokens(vocab.get()) : std::vector<std::int64_t>{});
  GgufPtr keys(gguf_init_empty(), gguf_free);
  set_model_keys(keys.get(), vocab.get(), options, n_vocab);

  if (options.splits == 1) {
    write_file(options.output, keys.get(), weights, 0, weights.size(), options);
    std::cout << options.output << "\n";
    return;
  }
  // Refusing more files than tensors guarantees every split holds at least one tensor.
  if (options.splits > weights.size()) throw std::runtime_error("--splits exceeds the number of tensors");
  for (std::uint32_t i = 0; i < options.splits; ++i) {
    // The first file carries the model's keys; every file carries the split keys.
    GgufPtr split_keys(gguf_init_empty(), gguf_free);
    if (i == 0) gguf_set_kv(split_keys.get(), keys.get());
    gguf_set_val_u16(split_keys.get(), "split.no", static_cast<std::uint16_t>(i));
    gguf_set_val_u16(split_keys.get(), "split.count", static_cast<std::uint16_t>(options.splits));
    // The total across all files, not this file's share.
    gguf_set_val_i32(split_keys.get(), "split.tensors.count", static_cast<std::int32_t>(weights.size()));
    // Contiguous ranges: 21 tensors in 4 splits give 0..5, 5..10, 10..15 and 15..21.
    const std::size_t first = weights.size() * i / options.splits;
    const std::size_t last = weights.size() * (i + 1) / options.splits;
    const std::string path = split_path(options.output, i, options.splits);
    write_file(path, split_keys.get(), weights, first, last, options);
    std::cout << path << "\n";
  }
}

}  // namespace

// Every error, from option parsing through writing, is reported with the tool's prefix and exit
// status 2.
int main(int argc, char** argv) {
  try {
    run(parse_options(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make-tiny-gguf: " << e.what() << "\n";
    return 2;
  }
}
