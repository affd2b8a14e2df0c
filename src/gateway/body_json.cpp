/*
 * Parses a request body into an ordered document and converts such a document into a plain one.
 * The library's SAX parser reports values, keys and brackets to the builder, which puts each value
 * where its stack of open containers and the latest key point. A callback that returns false ends
 * the parse, and the message left in the builder becomes the error; otherwise the root is moved
 * out.
 */
#include "gateway/body_json.hpp"

#include <string>
#include <vector>

namespace orbitane::gateway {
namespace {

// Builds the document like the library's own DOM parser, except that a key always adds a member.
class Builder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(OrderedJson::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  // Adds the member at once with a null value and remembers its slot for the value that follows.
  // Once a nested object closes, the slot still points into that child, but the parent's next
  // event is a key or its end, so the old slot is not written again.
  bool key(string_t& k) {
    auto& members = stack_.back()->get_ref<OrderedJson::object_t&>();
    // The container's own emplace_back: the map's insertion would merge a repeated key.
    members.std::vector<std::pair<const std::string, OrderedJson>>::emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the message, not the tag.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    // The text belongs to the exception, so it is copied before the call returns.
    error_ = std::string(what);
    return false;
  }

  OrderedJson root;
  std::string error_;

 private:
  // Stores a value as the root, as the next array element or in the latest key's slot, and returns
  // where it now lives; open() needs that address for the stack.
  OrderedJson* place(OrderedJson v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    OrderedJson& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(OrderedJson v) {
    place(std::move(v));
    return true;
  }
  bool open(OrderedJson v) {
    // Tested before the container is placed: with 128 open, a 129th is refused, while a plain
    // value at that depth still fits.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<OrderedJson*> stack_;  // open containers; a parent never grows while a child is open
  OrderedJson* member_ = nullptr;    // the value slot of the latest key
};

}  // namespace

Result<OrderedJson> parse_body_json(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    // The parser is strict by default: text after the first complete value is an error too.
    ok = OrderedJson::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail_text(e.what());
  }
  if (!ok) return fail_text(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(b.root);
}

Json to_plain_json(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json out = Json::object();
      // Assigning by key lets a later repeat overwrite: {"a":1,"a":2} becomes {"a":2}.
      for (auto& [k, m] : v.items()) out[k] = to_plain_json(m);
      return out;
    }
    case OrderedJson::value_t::array: {
      Json out = Json::array();
      for (auto& e : v) out.push_back(to_plain_json(e));
      return out;
    }
    case OrderedJson::value_t::string: return v.get_ref<const std::string&>();
    case OrderedJson::value_t::boolean: return v.get<bool>();
    case OrderedJson::value_t::number_integer: return v.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case OrderedJson::value_t::number_float: return v.get<double>();
    case OrderedJson::value_t::binary: return Json::binary(v.get_binary());
    default: return nullptr;
  }
}

}  // namespace orbitane::gateway
