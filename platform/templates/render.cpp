// Rendering: walks the nodes with a stack of variable scopes over the caller's JSON context.
//
// Each for-loop iteration and each `if` filter of a loop gets its own scope, so `set` inside a
// loop body does not leak out of it (Jinja2's scoping); `set` at the top level is seen by the rest
// of the template. Failures carry the line where they happened.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "platform/templates/template_stages.h"

namespace qel::templates::detail {
namespace {

class Renderer {
 public:
  explicit Renderer(const json& context) : root_(context) {}

  std::string run(const std::vector<Node>& nodes) {
    scopes_.emplace_back();
    exec(nodes);
    return std::move(out_);
  }

 private:
  void emit(const std::string& s) {
    if (out_.size() + s.size() > kMaxOutput) fail("rendered output too large");
    out_ += s;
  }

  void exec(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) exec(n);
  }

  void exec(const Node& n) {
    switch (n.kind) {
      case Node::Text: emit(n.text); break;
      case Node::Output: emit(to_str(eval(*n.expr))); break;
      case Node::Set: scopes_.back()[n.targets[0]] = eval(*n.expr); break;
      case Node::If: {
        for (const auto& [cond, body] : n.branches) {
          if (truthy(eval(*cond))) {
            exec(body);
            return;
          }
        }
        exec(n.else_body);
        break;
      }
      case Node::For: exec_for(n); break;
    }
  }

  void exec_for(const Node& n) {
    std::vector<json> items = items_of(eval(*n.expr));
    if (n.filter) {
      std::vector<json> kept;
      for (auto& item : items) {
        scopes_.emplace_back();
        bind(n, item);
        bool keep = truthy(eval(*n.filter));
        scopes_.pop_back();
        if (keep) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      exec(n.else_body);
      return;
    }
    const int64_t len = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < len; ++i) {
      scopes_.emplace_back();
      json loop = {{"index", i + 1},         {"index0", i},        {"revindex", len - i},
                   {"revindex0", len - i - 1}, {"first", i == 0},    {"last", i == len - 1},
                   {"length", len},          {"depth", 1},         {"depth0", 0}};
      if (i > 0) loop["previtem"] = items[i - 1];
      if (i + 1 < len) loop["nextitem"] = items[i + 1];
      scopes_.back()["loop"] = Value::of(std::move(loop));
      bind(n, items[i]);
      exec(n.body);
      scopes_.pop_back();
    }
  }

  void bind(const Node& n, const json& item) {
    if (n.targets.size() == 1) {
      scopes_.back()[n.targets[0]] = Value::of(item);
      return;
    }
    std::vector<json> parts = items_of(Value::of(item));
    if (parts.size() != n.targets.size())
      fail(fmt::format("cannot unpack {} values into {} loop variables (line {})", parts.size(), n.targets.size(), n.line));
    for (size_t k = 0; k < parts.size(); ++k) scopes_.back()[n.targets[k]] = Value::of(parts[k]);
  }

  Value lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    if (root_.is_object()) {
      auto f = root_.find(name);
      if (f != root_.end()) return Value::of(*f);
    }
    return Value::undef(name);
  }

  Value get_attr(const Value& obj, const std::string& name, int line) {
    if (obj.undefined) fail(fmt::format("{} is undefined (line {})", describe_object(obj), line));
    if (obj.v.is_object()) {
      auto f = obj.v.find(name);
      if (f != obj.v.end()) return Value::of(*f);
    }
    return Value::undef(fmt::format("{} has no attribute '{}'", describe_object(obj), name));
  }

  Value get_item(const Value& obj, const Value& key, int line) {
    if (obj.undefined) fail(fmt::format("{} is undefined (line {})", describe_object(obj), line));
    const json& o = obj.v;
    if (!key.undefined && (o.is_array() || o.is_string()) && is_int(key.v)) {
      std::vector<std::string> cps;
      int64_t size = o.is_array() ? static_cast<int64_t>(o.size())
                                  : static_cast<int64_t>((cps = code_points(o.get<std::string>())).size());
      int64_t i = as_int(key.v);
      if (i < 0) i += size;
      if (i >= 0 && i < size) return o.is_array() ? Value::of(o[static_cast<size_t>(i)]) : Value::of(cps[static_cast<size_t>(i)]);
    } else if (!key.undefined && o.is_object() && key.v.is_string()) {
      auto f = o.find(key.v.get<std::string>());
      if (f != o.end()) return Value::of(*f);
    }
    return Value::undef(fmt::format("{} has no element {}", describe_object(obj), key.undefined ? "Undefined" : repr(key.v)));
  }

  Value eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Literal: return Value::of(e.literal);
      case Expr::Name: return lookup(e.name);
      case Expr::Attr: return get_attr(eval(*e.kids[0]), e.name, e.line);
      case Expr::Item: {
        Value obj = eval(*e.kids[0]);
        return get_item(obj, eval(*e.kids[1]), e.line);
      }
      case Expr::Call: {
        Value callee = eval(*e.kids[0]);
        if (callee.undefined) fail(fmt::format("{} is undefined (line {})", describe_object(callee), e.line));
        fail(fmt::format("'{}' object is not callable (line {})", type_name(callee), e.line));
      }
      case Expr::List: {
        json arr = json::array();
        for (const auto& k : e.kids) {
          Value v = eval(*k);
          if (v.undefined) fail(fmt::format("{} is undefined in a list (line {})", describe_object(v), e.line));
          arr.push_back(std::move(v.v));
        }
        return Value::of(std::move(arr));
      }
      case Expr::Unary: {
        Value v = eval(*e.kids[0]);
        if (v.undefined || !is_num(v.v))
          fail(fmt::format("bad operand type for unary {}: '{}' (line {})", e.name, type_name(v), e.line));
        if (e.name == "+") return is_int(v.v) ? Value::of(as_int(v.v)) : v;
        if (is_int(v.v)) {
          int64_t x = as_int(v.v);
          if (x == std::numeric_limits<int64_t>::min()) fail("integer overflow");
          return Value::of(-x);
        }
        return Value::of(-as_double(v.v));
      }
      case Expr::Binary: {
        Value a = eval(*e.kids[0]);
        Value b = eval(*e.kids[1]);
        return at_line(e.line, [&] { return arithmetic(e.name, a, b); });
      }
      case Expr::And: {
        Value a = eval(*e.kids[0]);
        return truthy(a) ? eval(*e.kids[1]) : a;
      }
      case Expr::Or: {
        Value a = eval(*e.kids[0]);
        return truthy(a) ? a : eval(*e.kids[1]);
      }
      case Expr::Not: return Value::of(!truthy(eval(*e.kids[0])));
      case Expr::Compare: {
        Value left = eval(*e.kids[0]);
        for (size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.kids[i + 1]);
          const std::string& op = e.ops[i];
          bool ok = at_line(e.line, [&] {
            if (op == "==") return equal(left, right);
            if (op == "!=") return !equal(left, right);
            if (op == "in") return contains(right, left);
            if (op == "notin") return !contains(right, left);
            int c = order(left, right, op);
            return op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
          });
          if (!ok) return Value::of(false);
          left = std::move(right);
        }
        return Value::of(true);
      }
      case Expr::Cond: {
        if (truthy(eval(*e.kids[1]))) return eval(*e.kids[0]);
        if (e.kids.size() > 2) return eval(*e.kids[2]);
        return Value::undef("the missing else branch");
      }
      case Expr::Filter: {
        Value subject = eval(*e.kids[0]);
        std::vector<Value> args = eval_args(e);
        return at_line(e.line, [&] { return apply_filter(e.name, subject, args); });
      }
      case Expr::Test: {
        Value subject = eval(*e.kids[0]);
        std::vector<Value> args = eval_args(e);
        bool r = at_line(e.line, [&] { return apply_test(e.name, subject, args); });
        return Value::of(e.negated ? !r : r);
      }
    }
    fail("unreachable");
  }

  // The arguments of a filter or test: every operand after the subject.
  std::vector<Value> eval_args(const Expr& e) {
    std::vector<Value> args;
    for (size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i]));
    return args;
  }

  // Runs `f`, naming `line` in the message of a failure.
  template <class F>
  static auto at_line(int line, F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const Failure& x) {
      fail(fmt::format("{} (line {})", x.message, line));
    }
  }

  static const Value& arg(const std::vector<Value>& args, size_t i, const Value& fallback) {
    return i < args.size() ? args[i] : fallback;
  }

  static int64_t int_arg(const std::vector<Value>& args, size_t i, int64_t fallback) {
    if (i >= args.size()) return fallback;
    if (args[i].undefined || !is_int(args[i].v)) fail(fmt::format("expected an integer argument, got {}", type_name(args[i])));
    return as_int(args[i].v);
  }

  static Value apply_filter(const std::string& name, const Value& v, const std::vector<Value>& args) {
    static const Value empty = Value::of("");
    if (name == "length" || name == "count") return Value::of(static_cast<int64_t>(length_of(v)));
    if (name == "default" || name == "d") {
      bool boolean = args.size() > 1 && truthy(args[1]);
      if (v.undefined || (boolean && !truthy(v))) return arg(args, 0, empty);
      return v;
    }
    if (name == "upper" || name == "lower") return Value::of(case_map(to_str(v), name == "upper"));
    if (name == "capitalize") {
      std::vector<std::string> cps = code_points(to_str(v));
      if (cps.empty()) return Value::of("");
      std::string rest;
      for (size_t i = 1; i < cps.size(); ++i) rest += cps[i];
      return Value::of(case_map(cps[0], true) + case_map(rest, false));
    }
    if (name == "trim") {
      std::string s = to_str(v);
      std::string chars = args.empty() || args[0].undefined || args[0].v.is_null() ? " \t\n\r\f\v" : to_str(args[0]);
      size_t b = s.find_first_not_of(chars);
      if (b == std::string::npos) return Value::of("");
      size_t e = s.find_last_not_of(chars);
      return Value::of(s.substr(b, e - b + 1));
    }
    if (name == "join") {
      std::string sep = args.empty() ? "" : to_str(args[0]);
      std::string out;
      bool first = true;
      for (const auto& item : items_of(v)) {
        if (!first) out += sep;
        out += to_str(item);
        first = false;
      }
      return Value::of(std::move(out));
    }
    if (name == "first" || name == "last") {
      std::vector<json> items = items_of(v);
      if (items.empty()) return Value::undef(fmt::format("No {} item, sequence was empty.", name));
      return Value::of(name == "first" ? items.front() : items.back());
    }
    if (name == "string" || name == "safe") return Value::of(to_str(v));
    if (name == "list") return Value::of(json(items_of(v)));
    if (name == "int" || name == "float") {
      bool want_int = name == "int";
      Value fallback = Value::of(want_int ? json(int64_t{0}) : json(0.0));
      const Value& def = arg(args, 0, fallback);
      if (v.undefined) fail(fmt::format("{} is undefined", describe_object(v)));
      const json& j = v.v;
      if (is_num(j)) return want_int ? Value::of(is_int(j) ? as_int(j) : static_cast<int64_t>(as_double(j)))
                                     : Value::of(as_double(j));
      if (!j.is_string()) return def;
      std::string s = j.get<std::string>();
      size_t b = s.find_first_not_of(" \t\n\r\f\v"), e = s.find_last_not_of(" \t\n\r\f\v");
      if (b == std::string::npos) return def;
      s = s.substr(b, e - b + 1);
      int64_t i = 0;
      auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), i);
      if (ec == std::errc() && p == s.data() + s.size()) return want_int ? Value::of(i) : Value::of(static_cast<double>(i));
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size() || s.find_first_of("xXpP") != std::string::npos) return def;
      if (want_int) {
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
        return Value::of(static_cast<int64_t>(d));
      }
      return Value::of(d);
    }
    if (name == "abs") {
      if (v.undefined || !is_num(v.v)) fail(fmt::format("bad operand type for abs(): '{}'", type_name(v)));
      if (is_int(v.v)) {
        int64_t x = as_int(v.v);
        if (x == std::numeric_limits<int64_t>::min()) fail("integer overflow");
        return Value::of(x < 0 ? -x : x);
      }
      return Value::of(std::fabs(as_double(v.v)));
    }
    if (name == "replace") {
      if (args.size() < 2) fail("replace() expects two arguments");
      std::string s = to_str(v), from = to_str(args[0]), to = to_str(args[1]);
      int64_t limit = int_arg(args, 2, -1);
      std::string out;
      if (from.empty()) {
        std::vector<std::string> cps = code_points(s);
        int64_t done = 0;
        for (size_t i = 0; i <= cps.size(); ++i) {
          if (limit < 0 || done < limit) {
            out += to;
            ++done;
          }
          if (i < cps.size()) out += cps[i];
          if (out.size() > kMaxOutput) fail("rendered output too large");
        }
        return Value::of(std::move(out));
      }
      size_t pos = 0;
      int64_t done = 0;
      for (;;) {
        size_t f = (limit >= 0 && done >= limit) ? std::string::npos : s.find(from, pos);
        if (f == std::string::npos) break;
        out.append(s, pos, f - pos);
        out += to;
        if (out.size() > kMaxOutput) fail("rendered output too large");
        pos = f + from.size();
        ++done;
      }
      out.append(s, pos, std::string::npos);
      return Value::of(std::move(out));
    }
    fail(fmt::format("no filter named '{}'", name));
  }

  static bool apply_test(const std::string& name, const Value& v, const std::vector<Value>& args) {
    const json& j = v.v;
    if (name == "defined") return !v.undefined;
    if (name == "undefined") return v.undefined;
    if (v.undefined) {
      if (name == "iterable" || name == "sequence") return true;  // as Jinja2's Undefined answers
      if (name == "eq" || name == "ne") return (name == "eq") == (!args.empty() && args[0].undefined);
      if (name == "even" || name == "odd" || name == "divisibleby")
        fail(fmt::format("{} is undefined", describe_object(v)));
      return false;
    }
    if (name == "none") return j.is_null();
    if (name == "string") return j.is_string();
    if (name == "boolean") return j.is_boolean();
    if (name == "true") return j.is_boolean() && j.get<bool>();
    if (name == "false") return j.is_boolean() && !j.get<bool>();
    if (name == "number") return is_num(j);
    if (name == "integer") return j.is_number_integer();
    if (name == "float") return j.is_number_float();
    if (name == "mapping") return j.is_object();
    if (name == "sequence" || name == "iterable") return j.is_array() || j.is_object() || j.is_string();
    if (name == "eq" || name == "ne") {
      bool eq = !args.empty() && equal(v, args[0]);
      return name == "eq" ? eq : !eq;
    }
    if (name == "even" || name == "odd" || name == "divisibleby") {
      if (name == "divisibleby" && args.empty()) fail("divisibleby() expects one argument");
      Value by = name == "divisibleby" ? args[0] : Value::of(2);
      Value m = arithmetic("%", v, by);
      return equal(m, Value::of(name == "odd" ? 1 : 0));
    }
    fail(fmt::format("no test named '{}'", name));
  }

  const json& root_;
  std::vector<std::map<std::string, Value>> scopes_;
  std::string out_;
};

}  // namespace

std::string render_nodes(const std::vector<Node>& nodes, const json& context) { return Renderer(context).run(nodes); }

}  // namespace qel::templates::detail
