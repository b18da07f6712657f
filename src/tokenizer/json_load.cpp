/*
 * Reads a tokenizer.json in one pass through the JSON library's SAX interface. Sax forwards each
 * event to the library's tree builder, except for the values of "vocab" and "merges" that sit
 * directly in the root-level "model" object: those events go into ModelTables, and the two keys
 * never reach the tree. depth_, in_model_ and root_key_ track where the parser is outside the
 * tables, while table_ and tdepth_ track which table is being read and how deep. A malformed table
 * entry does not stop the parse; only the first such message is kept in tables.error, whereas JSON
 * syntax errors throw.
 */
#include "tokenizer/json_load.hpp"

#include <limits>

namespace vt::tok {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Passes every event to a tree builder except those of model.vocab and
// model.merges, which it reads itself.
class Sax {
 public:
  // dom_ is built with exceptions enabled, so a syntax error throws out of parse_error and reaches
  // the catch in parse_tokenizer_json. text_size is used only to size the tables up front.
  Sax(Json& root, ModelTables& t, std::size_t text_size) : dom_(root, true), t_(t), text_size_(text_size) {}

  bool null() {
    if (table_ != Table::none) return table_scalar(Scalar::null);
    return dom_.null();
  }
  bool boolean(bool v) {
    if (table_ != Table::none) return table_scalar(Scalar::other);
    return dom_.boolean(v);
  }
  bool number_integer(std::int64_t v) {
    // Signed integers keep only num_ and count as Scalar::number, so a negative vocab id fails the
    // unsigned check in table_scalar.
    if (table_ != Table::none) {
      num_ = static_cast<double>(v);
      return table_scalar(Scalar::number);
    }
    return dom_.number_integer(v);
  }
  bool number_unsigned(std::uint64_t v) {
    if (table_ != Table::none) {
      num_ = static_cast<double>(v);
      // uint_ keeps the exact value because a double loses precision above 2^53; the 32-bit id
      // check reads uint_.
      uint_ = v;
      return table_scalar(Scalar::unsigned_number);
    }
    return dom_.number_unsigned(v);
  }
  bool number_float(double v, const std::string& s) {
    if (table_ != Table::none) {
      num_ = v;
      return table_scalar(Scalar::number);
    }
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) {
    if (table_ != Table::none) {
      // str_ points at the parser's own string, which is valid only during this call; table_scalar
      // moves from it or copies it at once.
      str_ = &v;
      return table_scalar(Scalar::string);
    }
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (table_ != Table::none) return table_open(true);
    ++depth_;
    // This is true only for the object that is the value of the root key "model": it opens at
    // depth 2, and root_key_ holds the last root-level key. In {"model": {"vocab": ...}}, for
    // example, the inner object gets true, while deeper objects and all arrays get false.
    in_model_.push_back(depth_ == 2 && root_key_ == "model");
    return dom_.start_object(n);
  }
  bool end_object() {
    if (table_ != Table::none) return table_close();
    --depth_;
    in_model_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (table_ != Table::none) return table_open(false);
    ++depth_;
    in_model_.push_back(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    if (table_ != Table::none) return table_close();
    --depth_;
    in_model_.pop_back();
    return dom_.end_array();
  }
  bool key(std::string& k) {
    if (table_ != Table::none) {
      // Inside a table the only keys are vocab token texts, and each one is kept for the id that
      // follows it.
      key_ = std::move(k);
      return true;
    }
    if (depth_ == 1) root_key_ = k;
    if (!in_model_.empty() && in_model_.back()) {
      if (k == "vocab") {
        table_ = Table::vocab;
        tdepth_ = 0;
        // Returning without calling dom_.key keeps this key out of the tree. Every event of its
        // value then goes to the table handlers until tdepth_ returns to 0.
        return true;
      }
      if (k == "merges") {
        table_ = Table::merges;
        tdepth_ = 0;
        return true;
      }
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  enum class Table { none, vocab, merges };
  enum class Scalar { null, other, number, unsigned_number, string };

  void bad(const std::string& msg) {
    // Only the first error is kept, and later entries are still parsed.
    if (!t_.error) t_.error = msg;
  }

  // A scalar inside (or as) one of the two tables.
  bool table_scalar(Scalar s) {
    // tdepth_ 0 means the table's value is itself a scalar, as in "vocab": null. No close event
    // will follow, so table_ is reset here.
    if (tdepth_ == 0) {
      // The table's own value is a scalar.
      if (table_ == Table::vocab) t_.vocab_form = s == Scalar::null ? ModelTables::VocabForm::null
                                                                     : ModelTables::VocabForm::other;
      else bad("merges must be a list");
      table_ = Table::none;
      return true;
    }
    if (table_ == Table::vocab) {
      if (vocab_object_) {
        // In the object form only direct members, at depth 1, are ids. Scalars nested deeper still
        // arrive here and are recorded as errors.
        if (tdepth_ != 1) {
          bad("vocab ids must be integers");
        } else if (s != Scalar::unsigned_number || uint_ > std::numeric_limits<std::uint32_t>::max()) {
          bad("the id of \"" + key_ + "\" is not a 32-bit unsigned integer");
        } else {
          // A repeated token text replaces its earlier id, because StringIdMap::insert overwrites.
          t_.vocab.insert(key_, static_cast<std::uint32_t>(uint_));
        }
      } else {
        // [[piece, score], ...]
        if (tdepth_ != 2) {
          bad("vocab entries must be [piece, score]");
        } else if (elem_ == 0 && s == Scalar::string) {
          piece_ = std::move(*str_);
        } else if (elem_ == 1 && (s == Scalar::number || s == Scalar::unsigned_number)) {
          score_ = num_;
        } else {
          bad("vocab entries must be [piece, score]");
        }
        // elem_ advances even after an error, so table_close can check that the entry had exactly
        // two elements.
        ++elem_;
      }
      return true;
    }
    // merges
    if (tdepth_ == 1 && s == Scalar::string) {
      std::string_view line = *str_;
      // Lines starting with "#version" are skipped and are not counted in merge_index_.
      if (line.starts_with("#version")) return true;
      ++merge_index_;
      std::size_t sp = line.find(' ');
      // The line needs exactly one space: "a b" splits at sp = 1, while "ab" (no space) and "a b
      // c" (a second space) fail.
      if (sp == std::string_view::npos || line.find(' ', sp + 1) != std::string_view::npos) {
        bad("merge " + std::to_string(merge_index_) + " is not two tokens separated by one space");
        return true;
      }
      // The two views point into *str_, and add_merge copies them into merge_text before the
      // parser reuses that string.
      t_.add_merge(line.substr(0, sp), line.substr(sp + 1));
    } else if (tdepth_ == 2 && s == Scalar::string && elem_ < 2) {
      (elem_ == 0 ? pair_.first : pair_.second) = std::move(*str_);
      ++elem_;
    } else {
      bad("merge " + std::to_string(merge_index_ + 1) + " is neither \"a b\" nor [\"a\", \"b\"]");
    }
    return true;
  }

  bool table_open(bool object) {
    ++tdepth_;
    if (tdepth_ == 1) {
      if (table_ == Table::vocab) {
        vocab_object_ = object;
        // Large files are nearly all vocabulary and merges; sizing the
        // tables from the text saves growing them entry by entry.
        if (object) t_.vocab.reserve(text_size_ / 48);
        t_.vocab_form = object ? ModelTables::VocabForm::object : ModelTables::VocabForm::list;
      } else {
        t_.merges_present = true;
        t_.merges.reserve(text_size_ / 48);
        t_.merge_text.reserve(text_size_ / 6);
        // An object given as merges still marks the merges as present; only the error is recorded.
        if (object) bad("merges must be a list");
      }
      return true;
    }
    // Arrays at depth 2 are entries, either [piece, score] or [a, b]. merge_index_ is counted when
    // the entry opens, so pair-form messages carry the entry's number.
    if (tdepth_ == 2 && !object) {
      elem_ = 0;
      if (table_ == Table::merges) ++merge_index_;
      return true;
    }
    // Any other container, such as an object entry or a deeper array, is recorded as malformed,
    // but tdepth_ still counts it so its close event matches.
    bad(table_ == Table::vocab ? "malformed vocab" : "malformed merges");
    return true;
  }

  bool table_close() {
    // Closing a depth-2 entry is where the element count is checked; only an entry with exactly
    // two elements is stored.
    if (tdepth_ == 2) {
      if (table_ == Table::vocab && !vocab_object_) {
        if (elem_ != 2) bad("vocab entries must be [piece, score]");
        else t_.pieces.emplace_back(std::move(piece_), score_);
      } else if (table_ == Table::merges) {
        if (elem_ != 2) bad("merge " + std::to_string(merge_index_) + " is neither \"a b\" nor [\"a\", \"b\"]");
        else t_.add_merge(pair_.first, pair_.second);
      }
    }
    --tdepth_;
    // When the table's own container closes, events go back to the tree builder. depth_ and
    // in_model_ need no change, because table containers never pushed onto them.
    if (tdepth_ == 0) table_ = Table::none;
    return true;
  }

  DomParser dom_;
  ModelTables& t_;
  std::size_t text_size_;
  int depth_ = 0;
  std::vector<bool> in_model_;
  std::string root_key_;

  Table table_ = Table::none;
  int tdepth_ = 0;
  bool vocab_object_ = false;
  std::string key_;
  std::string* str_ = nullptr;
  double num_ = 0;
  std::uint64_t uint_ = 0;
  int elem_ = 0;
  std::string piece_;
  double score_ = 0;
  std::pair<std::string, std::string> pair_;
  std::size_t merge_index_ = 0;
};

}  // namespace

// tables is filled as a side effect, and the caller must still check tables.error (check_vocab
// does this). The returned tree lacks model.vocab and model.merges.
Json parse_tokenizer_json(std::string_view text, ModelTables& tables) {
  Json root;
  Sax sax(root, tables, text.size());
  try {
    Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const Json::exception& e) {
    // The library's exception becomes a LoadError that keeps the library's message.
    load_fail(std::string("invalid tokenizer.json: ") + e.what());
  }
  return root;
}

}  // namespace vt::tok
