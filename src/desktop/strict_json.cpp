#include "desktop/strict_json.hpp"

#include <deque>
#include <vector>

namespace orbitane::desktop {
namespace {

// Builds the value with an explicit stack, so deep nesting costs memory, not native stack.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(StrictJson& out) : out_(out) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.key = std::move(k);
    f.skip = f.value->contains(f.key);
    if (f.skip && !f.ignored) out_.repeated.insert(pointer_to(pointer_of_top(), f.key));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::string key;        // objects: the member being read
    bool skip = false;      // the member repeats an earlier one: its value is dropped
    bool ignored = false;   // inside a dropped value: nothing is recorded
    bool scratch = false;   // this container is itself a dropped value
  };

  // The pointer of the innermost open container: each open container is the last element, or the
  // member being read, of the one around it. Built only when a repeat is found.
  std::string pointer_of_top() const {
    std::string p;
    for (std::size_t j = 0; j + 1 < stack_.size(); ++j) {
      const Frame& parent = stack_[j];
      p = parent.value->is_array() ? pointer_to(p, parent.value->size() - 1) : pointer_to(p, parent.key);
    }
    return p;
  }

  // Where the next value goes: the member or element slot of the innermost container.
  Json* slot(bool& dropped, bool& ignored) {
    dropped = false;
    ignored = false;
    if (stack_.empty()) return &out_.value;
    Frame& f = stack_.back();
    ignored = f.ignored;
    if (f.value->is_array()) {
      f.value->push_back(Json());
      return &f.value->back();
    }
    if (f.skip) {
      dropped = true;
      return &scratch_.emplace_back();
    }
    return &(*f.value)[f.key];
  }

  bool put(Json v) {
    bool dropped, ignored;
    Json* s = slot(dropped, ignored);
    *s = std::move(v);
    if (dropped) scratch_.pop_back();
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "JSON nested too deeply";
      return false;
    }
    bool dropped, ignored;
    Json* s = slot(dropped, ignored);
    *s = std::move(container);
    // A dropped container is still parsed; its contents are simply not kept (nor their repeats).
    stack_.push_back({.value = s, .ignored = ignored || dropped, .scratch = dropped});
    return true;
  }

  bool close() {
    const bool scratch = stack_.back().scratch;
    stack_.pop_back();
    if (scratch) scratch_.pop_back();
    return true;
  }

  static constexpr std::size_t kMaxDepth = 256;
  StrictJson& out_;
  std::vector<Frame> stack_;
  std::deque<Json> scratch_;  // values of repeated members, discarded when complete (stable addresses)
  std::string error_;
};

void append_escaped(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string pointer_to(const std::string& pointer, std::string_view key) {
  std::string out = pointer;
  out += '/';
  append_escaped(out, key);
  return out;
}

std::string pointer_to(const std::string& pointer, std::size_t index) { return pointer + '/' + std::to_string(index); }

Result<StrictJson> parse_strict_json(std::string_view text) {
  StrictJson out;
  Builder b(out);
  if (!Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true)) {
    return fail_text(b.error().empty() ? std::string("invalid JSON") : b.error());
  }
  return out;
}

}  // namespace orbitane::desktop
