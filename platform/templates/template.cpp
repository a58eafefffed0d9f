#include "platform/templates/template.h"
#include "common/unicode.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace qel::templates {

using json = nlohmann::json;

namespace {

// Internal failure signal; never leaves this file (parse and render catch it).
struct Failure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

constexpr int kMaxNesting = 128;                    // expression and block nesting
constexpr size_t kMaxOutput = size_t{64} << 20;     // bytes a render may produce

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { Name, Int, Float, String, Op, End };

struct Token {
  Tok type;
  std::string text;  // name, operator, decoded string
  int64_t int_value = 0;
  double float_value = 0;
  int line = 1;
};

// One piece of the template source: literal text, or the tokens of a {{ }} / {% %} tag.
struct Segment {
  enum Kind { Text, Output, Statement } kind;
  std::string text;
  std::vector<Token> tokens;
  int line = 1;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Segment> run() {
    std::vector<Segment> segments;
    bool strip_next = false;  // the previous tag ended with "-"
    while (pos_ < src_.size()) {
      size_t open = find_open(pos_);
      std::string text(src_.substr(pos_, open - pos_));
      if (strip_next) text.erase(0, std::find_if(text.begin(), text.end(), [](char c) { return !is_space(c); }) - text.begin());
      strip_next = false;
      int text_line = line_;
      count_lines(pos_, open);
      pos_ = open;
      if (pos_ >= src_.size()) {
        push_text(segments, std::move(text), text_line);
        break;
      }
      char kind = src_[pos_ + 1];
      pos_ += 2;
      if (pos_ < src_.size() && src_[pos_] == '-') {
        while (!text.empty() && is_space(text.back())) text.pop_back();
        ++pos_;
      } else if (kind == '%' && pos_ < src_.size() && src_[pos_] == '+') {
        ++pos_;
      }
      push_text(segments, std::move(text), text_line);
      int tag_line = line_;
      if (kind == '#') {
        size_t close = src_.find("#}", pos_);
        if (close == std::string_view::npos) fail(fmt::format("missing end of comment tag (line {})", tag_line));
        strip_next = close > pos_ && src_[close - 1] == '-';
        count_lines(pos_, close + 2);
        pos_ = close + 2;
        continue;
      }
      Segment seg{kind == '{' ? Segment::Output : Segment::Statement, {}, {}, tag_line};
      strip_next = lex_tag(seg.tokens, kind == '{' ? '}' : '%');
      segments.push_back(std::move(seg));
    }
    return segments;
  }

 private:
  size_t find_open(size_t from) const {
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
  }

  static void push_text(std::vector<Segment>& segments, std::string text, int line) {
    if (!text.empty()) segments.push_back(Segment{Segment::Text, std::move(text), {}, line});
  }

  bool at(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // Reads tokens up to the closing "}}" or "%}"; answers whether it was written "-}}" / "-%}".
  bool lex_tag(std::vector<Token>& out, char closer) {
    const std::string close = std::string(1, closer) + "}";
    int depth = 0;  // open brackets: a closer inside them is an operator, not the end
    for (;;) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of template, expected '{}' (line {})", close, line_));
      if (depth == 0) {
        if (at("-" + close) || (closer == '%' && at("+" + close))) {
          pos_ += 3;
          out.push_back(Token{Tok::End, "", 0, 0, line_});
          return src_[pos_ - 3] == '-';
        }
        if (at(close)) {
          pos_ += 2;
          out.push_back(Token{Tok::End, "", 0, 0, line_});
          return false;
        }
      }
      Token t = lex_token();
      if (t.type == Tok::Op) {
        if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
        if ((t.text == ")" || t.text == "]" || t.text == "}") && depth > 0) --depth;
      }
      out.push_back(std::move(t));
    }
  }

  Token lex_token() {
    Token t{Tok::Op, "", 0, 0, line_};
    char c = src_[pos_];
    if (is_name_start(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
      t.type = Tok::Name;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    if (is_digit(c)) return lex_number();
    if (c == '\'' || c == '"') return lex_string();
    static const char* const kOps[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[", "]",
                                       "(", ")", "{", "}", ">", "<", "=", ".", ":", "|", ",", ";"};
    for (const char* op : kOps) {
      if (at(op)) {
        t.text = op;
        pos_ += t.text.size();
        return t;
      }
    }
    fail(fmt::format("unexpected char '{}' (line {})", c, line_));
  }

  Token lex_number() {
    Token t{Tok::Int, "", 0, 0, line_};
    std::string digits;
    auto take_digits = [&] {
      size_t before = digits.size();
      while (pos_ < src_.size() && (is_digit(src_[pos_]) || (src_[pos_] == '_' && digits.size() > before &&
                                                              pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])))) {
        if (src_[pos_] != '_') digits += src_[pos_];
        ++pos_;
      }
      return digits.size() > before;
    };
    take_digits();
    bool is_float = false;
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      digits += src_[pos_++];
      take_digits();
      is_float = true;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t save = pos_;
      std::string save_digits = digits;
      digits += 'e';
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) digits += src_[pos_++];
      if (take_digits()) {
        is_float = true;
      } else {
        pos_ = save;
        digits = save_digits;
      }
    }
    if (is_float) {
      t.type = Tok::Float;
      t.float_value = std::strtod(digits.c_str(), nullptr);
      return t;
    }
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
    if (ec != std::errc()) {
      t.type = Tok::Float;  // beyond 64 bits: keep the magnitude
      t.float_value = std::strtod(digits.c_str(), nullptr);
    }
    return t;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Token lex_string() {
    Token t{Tok::String, "", 0, 0, line_};
    char quote = src_[pos_++];
    for (;;) {
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of string (line {})", t.line));
      char c = src_[pos_++];
      if (c == quote) return t;
      if (c == '\n') ++line_;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of string (line {})", t.line));
      char e = src_[pos_++];
      switch (e) {
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        case 'r': t.text += '\r'; break;
        case '0': t.text += '\0'; break;
        case 'a': t.text += '\a'; break;
        case 'b': t.text += '\b'; break;
        case 'f': t.text += '\f'; break;
        case 'v': t.text += '\v'; break;
        case '\\': t.text += '\\'; break;
        case '\'': t.text += '\''; break;
        case '"': t.text += '"'; break;
        case '\n': ++line_; break;  // line continuation
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < n; ++i) {
            int h = pos_ < src_.size() ? hex_value(src_[pos_]) : -1;
            if (h < 0) fail(fmt::format("truncated \\{} escape in string (line {})", e, t.line));
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          if (cp > 0x10FFFF) fail(fmt::format("invalid \\U escape in string (line {})", t.line));
          unicode::append_utf8(t.text, cp);
          break;
        }
        default:
          t.text += '\\';
          t.text += e;
      }
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Expr {
  enum Kind { Literal, Name, Attr, Item, Call, Unary, Binary, And, Or, Not, Compare, Filter, Test, Cond, List };
  Kind kind;
  int line = 1;
  std::string name;                          // variable, attribute, operator, filter or test name
  json literal;                              // Literal
  std::vector<std::unique_ptr<Expr>> kids;   // operands; Filter/Test/Call: subject then arguments
  std::vector<std::string> ops;              // Compare: one operator per following operand
  bool negated = false;                      // Test: "is not"
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  enum Kind { Text, Output, If, For, Set };
  Kind kind;
  int line = 1;
  std::string text;                                  // Text
  ExprPtr expr;                                      // Output, Set (value), For (iterable)
  std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // If: condition and body
  std::vector<Node> body;                            // For
  std::vector<Node> else_body;                       // If, For
  std::vector<std::string> targets;                  // For: loop variable names; Set: the name
  ExprPtr filter;                                    // For: "if" condition
};

const std::vector<std::string_view> kFilters = {"length", "count", "default", "d",    "upper",  "lower",
                                                "capitalize", "trim", "join", "first", "last", "string",
                                                "int", "float", "replace", "list", "safe", "abs"};
const std::vector<std::string_view> kTests = {"defined", "undefined", "none",    "string", "number", "integer",
                                              "float",   "mapping",   "sequence", "iterable", "boolean", "true",
                                              "false",   "even",      "odd",     "divisibleby", "eq", "ne"};

class Parser {
 public:
  explicit Parser(std::vector<Segment> segments) : segs_(std::move(segments)) {}

  std::vector<Node> parse_template() {
    std::vector<Node> nodes = parse_body({});
    if (seg_ < segs_.size()) fail(fmt::format("unexpected '{}' (line {})", stmt_name(segs_[seg_]), segs_[seg_].line));
    return nodes;
  }

 private:
  // ---- statements
  static std::string stmt_name(const Segment& s) {
    return !s.tokens.empty() && s.tokens[0].type == Tok::Name ? s.tokens[0].text : std::string();
  }

  // Parses nodes until a statement whose name is in `stop` (left unconsumed) or the end.
  std::vector<Node> parse_body(const std::vector<std::string_view>& stop) {
    if (++depth_ > kMaxNesting) fail("too deeply nested");
    std::vector<Node> nodes;
    while (seg_ < segs_.size()) {
      Segment& s = segs_[seg_];
      if (s.kind == Segment::Text) {
        nodes.push_back(Node{Node::Text, s.line, std::move(s.text), {}, {}, {}, {}, {}, {}});
        ++seg_;
        continue;
      }
      begin(s);
      if (s.kind == Segment::Output) {
        Node n{Node::Output, s.line, {}, {}, {}, {}, {}, {}, {}};
        n.expr = parse_tuple();
        expect_end();
        nodes.push_back(std::move(n));
        ++seg_;
        continue;
      }
      std::string name = stmt_name(s);
      if (std::find(stop.begin(), stop.end(), name) != stop.end()) break;
      if (name == "if") {
        nodes.push_back(parse_if());
      } else if (name == "for") {
        nodes.push_back(parse_for());
      } else if (name == "set") {
        nodes.push_back(parse_set());
      } else if (name.empty()) {
        fail(fmt::format("tag name expected (line {})", s.line));
      } else if (name == "endif" || name == "endfor" || name == "elif" || name == "else") {
        fail(fmt::format("encountered unexpected tag '{}' (line {})", name, s.line));
      } else {
        fail(fmt::format("encountered unknown tag '{}' (line {})", name, s.line));
      }
    }
    --depth_;
    return nodes;
  }

  void begin(const Segment& s) {
    toks_ = &s.tokens;
    tok_ = 0;
  }

  // Moves to the statement that ended a body; fails when the template ended instead.
  std::string next_stmt(std::string_view expected, int opened_line) {
    if (seg_ >= segs_.size())
      fail(fmt::format("unexpected end of template, expected '{}' for the block opened at line {}", expected,
                       opened_line));
    begin(segs_[seg_]);
    ++tok_;
    return stmt_name(segs_[seg_]);
  }

  Node parse_if() {
    Node n{Node::If, segs_[seg_].line, {}, {}, {}, {}, {}, {}, {}};
    int opened = n.line;
    ++tok_;
    for (;;) {
      ExprPtr cond = parse_tuple();
      expect_end();
      ++seg_;
      std::vector<Node> body = parse_body({"elif", "else", "endif"});
      n.branches.emplace_back(std::move(cond), std::move(body));
      std::string name = next_stmt("endif", opened);
      if (name == "elif") continue;
      finish_block(name, "endif", opened, n.else_body);
      return n;
    }
  }

  Node parse_for() {
    Node n{Node::For, segs_[seg_].line, {}, {}, {}, {}, {}, {}, {}};
    ++tok_;
    do {
      const Token& t = take();
      if (t.type != Tok::Name) fail(fmt::format("expected a loop variable name (line {})", t.line));
      n.targets.push_back(t.text);
    } while (take_op(","));
    if (!take_name("in")) fail(fmt::format("expected 'in' (line {})", peek().line));
    n.expr = parse_tuple(false);
    if (take_name("if")) n.filter = parse_expression();
    expect_end();
    ++seg_;
    n.body = parse_body({"else", "endfor"});
    finish_block(next_stmt("endfor", n.line), "endfor", n.line, n.else_body);
    return n;
  }

  // The body of a block ended at the statement `name`: an "else" body up to `end_tag` when it
  // is "else", then the end tag itself.
  void finish_block(const std::string& name, std::string_view end_tag, int opened, std::vector<Node>& else_body) {
    if (name == "else") {
      expect_end();
      ++seg_;
      else_body = parse_body({end_tag});
      next_stmt(end_tag, opened);
    }
    expect_end();
    ++seg_;
  }

  Node parse_set() {
    Node n{Node::Set, segs_[seg_].line, {}, {}, {}, {}, {}, {}, {}};
    ++tok_;
    const Token& t = take();
    if (t.type != Tok::Name) fail(fmt::format("expected a variable name (line {})", t.line));
    n.targets.push_back(t.text);
    if (!take_op("=")) fail(fmt::format("expected '=' (line {})", peek().line));
    n.expr = parse_tuple();
    expect_end();
    ++seg_;
    return n;
  }

  // ---- tokens
  const Token& peek(size_t ahead = 0) const {
    size_t i = std::min(tok_ + ahead, toks_->size() - 1);
    return (*toks_)[i];
  }
  const Token& take() {
    const Token& t = peek();
    if (t.type != Tok::End) ++tok_;
    return t;
  }
  bool is_op(std::string_view op, size_t ahead = 0) const {
    return peek(ahead).type == Tok::Op && peek(ahead).text == op;
  }
  bool is_name(std::string_view n, size_t ahead = 0) const {
    return peek(ahead).type == Tok::Name && peek(ahead).text == n;
  }
  bool take_op(std::string_view op) {
    if (!is_op(op)) return false;
    ++tok_;
    return true;
  }
  bool take_name(std::string_view n) {
    if (!is_name(n)) return false;
    ++tok_;
    return true;
  }
  void expect_op(std::string_view op) {
    if (!take_op(op)) fail(fmt::format("expected '{}', got {} (line {})", op, describe(peek()), peek().line));
  }
  void expect_end() {
    if (peek().type != Tok::End) fail(fmt::format("expected end of tag, got {} (line {})", describe(peek()), peek().line));
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::End: return "end of tag";
      case Tok::String: return "a string";
      case Tok::Int:
      case Tok::Float: return "a number";
      default: return "'" + t.text + "'";
    }
  }

  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // ---- expressions (Jinja2's precedence, lowest first)
  ExprPtr parse_tuple(bool with_condexpr = true) {
    int line = peek().line;
    ExprPtr first = with_condexpr ? parse_expression() : parse_or();
    if (!is_op(",")) return first;
    auto list = make(Expr::List, line);
    list->kids.push_back(std::move(first));
    while (take_op(",")) {
      if (peek().type == Tok::End || is_name("if")) break;
      list->kids.push_back(with_condexpr ? parse_expression() : parse_or());
    }
    return list;
  }

  ExprPtr parse_expression() {
    if (++depth_ > kMaxNesting) fail(fmt::format("expression too deeply nested (line {})", peek().line));
    ExprPtr e = parse_or();
    while (is_name("if")) {
      int line = take().line;
      auto c = make(Expr::Cond, line);
      c->kids.push_back(std::move(e));
      c->kids.push_back(parse_or());
      if (take_name("else")) c->kids.push_back(parse_expression());
      e = std::move(c);
    }
    --depth_;
    return e;
  }

  // One left-associative level: operands from `next` joined by any of `ops` (operators or words).
  ExprPtr left_assoc(ExprPtr (Parser::*next)(), std::initializer_list<std::string_view> ops) {
    ExprPtr left = (this->*next)();
    for (;;) {
      if (std::none_of(ops.begin(), ops.end(), [&](std::string_view o) { return is_op(o) || is_name(o); })) return left;
      const Token& t = take();
      auto e = make(t.text == "or" ? Expr::Or : t.text == "and" ? Expr::And : Expr::Binary, t.line);
      e->name = t.text;
      e->kids.push_back(std::move(left));
      e->kids.push_back((this->*next)());
      left = std::move(e);
    }
  }

  ExprPtr parse_or() { return left_assoc(&Parser::parse_and, {"or"}); }
  ExprPtr parse_and() { return left_assoc(&Parser::parse_not, {"and"}); }

  ExprPtr parse_not() {
    if (is_name("not")) {
      auto e = make(Expr::Not, take().line);
      if (++depth_ > kMaxNesting) fail("expression too deeply nested");
      e->kids.push_back(parse_not());
      --depth_;
      return e;
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    int line = peek().line;
    ExprPtr first = parse_math1();
    std::unique_ptr<Expr> cmp;
    for (;;) {
      std::string op;
      if (peek().type == Tok::Op &&
          (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == "<=" ||
           peek().text == ">" || peek().text == ">=")) {
        op = take().text;
      } else if (is_name("in")) {
        take();
        op = "in";
      } else if (is_name("not") && is_name("in", 1)) {
        take();
        take();
        op = "notin";
      } else {
        break;
      }
      if (!cmp) {
        cmp = make(Expr::Compare, line);
        cmp->kids.push_back(std::move(first));
      }
      cmp->ops.push_back(op);
      cmp->kids.push_back(parse_math1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  ExprPtr parse_math1() { return left_assoc(&Parser::parse_concat, {"+", "-"}); }
  ExprPtr parse_concat() { return left_assoc(&Parser::parse_math2, {"~"}); }
  ExprPtr parse_math2() { return left_assoc(&Parser::parse_pow, {"*", "/", "//", "%"}); }
  ExprPtr parse_pow() { return left_assoc(&Parser::parse_power_operand, {"**"}); }
  ExprPtr parse_power_operand() { return parse_unary(true); }

  ExprPtr parse_unary(bool with_filter) {
    if (++depth_ > kMaxNesting) fail(fmt::format("expression too deeply nested (line {})", peek().line));
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      const Token& t = take();
      node = make(Expr::Unary, t.line);
      node->name = t.text;
      node->kids.push_back(parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filters(std::move(node));
    --depth_;
    return node;
  }

  ExprPtr parse_primary() {
    const Token& t = take();
    switch (t.type) {
      case Tok::Name: {
        if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
          auto e = make(Expr::Literal, t.line);
          e->literal = t.text == "true" || t.text == "True";
          return e;
        }
        if (t.text == "none" || t.text == "None") {
          auto e = make(Expr::Literal, t.line);
          e->literal = nullptr;
          return e;
        }
        auto e = make(Expr::Name, t.line);
        e->name = t.text;
        return e;
      }
      case Tok::String: {
        auto e = make(Expr::Literal, t.line);
        std::string s = t.text;
        while (peek().type == Tok::String) s += take().text;  // adjacent literals join
        e->literal = std::move(s);
        return e;
      }
      case Tok::Int: {
        auto e = make(Expr::Literal, t.line);
        e->literal = t.int_value;
        return e;
      }
      case Tok::Float: {
        auto e = make(Expr::Literal, t.line);
        e->literal = t.float_value;
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          if (take_op(")")) return make(Expr::List, t.line);  // empty tuple
          ExprPtr e = parse_tuple();
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          auto e = make(Expr::List, t.line);
          while (!is_op("]")) {
            if (!e->kids.empty()) expect_op(",");
            if (is_op("]")) break;
            e->kids.push_back(parse_expression());
          }
          expect_op("]");
          return e;
        }
        fail(fmt::format("unexpected '{}' (line {})", t.text, t.line));
      case Tok::End:
        fail(fmt::format("unexpected end of tag, expected an expression (line {})", t.line));
    }
    fail("unreachable");
  }

  ExprPtr parse_postfix(ExprPtr node) {
    for (;;) {
      if (is_op(".")) {
        int line = take().line;
        const Token& t = take();
        auto e = make(t.type == Tok::Int ? Expr::Item : Expr::Attr, line);
        if (t.type == Tok::Name) {
          e->name = t.text;
        } else if (t.type == Tok::Int) {
          auto idx = make(Expr::Literal, line);
          idx->literal = t.int_value;
          e->kids.push_back(std::move(node));
          e->kids.push_back(std::move(idx));
          node = std::move(e);
          continue;
        } else {
          fail(fmt::format("expected an attribute name after '.' (line {})", line));
        }
        e->kids.push_back(std::move(node));
        node = std::move(e);
      } else if (is_op("[")) {
        int line = take().line;
        auto e = make(Expr::Item, line);
        e->kids.push_back(std::move(node));
        e->kids.push_back(parse_tuple());
        expect_op("]");
        node = std::move(e);
      } else if (is_op("(")) {
        auto e = make(Expr::Call, peek().line);
        e->kids.push_back(std::move(node));
        parse_args(*e);
        node = std::move(e);
      } else {
        return node;
      }
    }
  }

  // "(" args ")" into e.kids after the subject; keyword arguments keep their value only.
  void parse_args(Expr& e) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      if (peek().type == Tok::Name && is_op("=", 1)) {
        take();
        take();
      }
      e.kids.push_back(parse_expression());
    }
    expect_op(")");
  }

  ExprPtr parse_filters(ExprPtr node) {
    for (;;) {
      if (is_op("|")) {
        take();
        const Token& t = take();
        if (t.type != Tok::Name) fail(fmt::format("expected a filter name after '|' (line {})", t.line));
        std::string name = t.text;
        while (take_op(".")) name += "." + take().text;
        if (std::find(kFilters.begin(), kFilters.end(), name) == kFilters.end())
          fail(fmt::format("no filter named '{}' (line {})", name, t.line));
        auto e = make(Expr::Filter, t.line);
        e->name = name;
        e->kids.push_back(std::move(node));
        if (is_op("(")) parse_args(*e);
        node = std::move(e);
      } else if (is_name("is")) {
        take();
        auto e = make(Expr::Test, peek().line);
        e->negated = take_name("not");
        const Token& t = take();
        std::string name = t.type == Tok::Name ? t.text : std::string();
        if (std::find(kTests.begin(), kTests.end(), name) == kTests.end())
          fail(fmt::format("no test named '{}' (line {})", name, t.line));
        e->name = name;
        e->kids.push_back(std::move(node));
        if (is_op("(")) {
          parse_args(*e);
        } else if (peek().type == Tok::Int || peek().type == Tok::Float || peek().type == Tok::String ||
                   is_op("[") || (peek().type == Tok::Name && !is_name("and") && !is_name("or") && !is_name("else"))) {
          // One argument without parentheses, as Jinja2 reads it: "x is divisibleby 3".
          if (is_name("is")) fail(fmt::format("cannot chain tests with 'is' (line {})", peek().line));
          e->kids.push_back(parse_primary());
          e->kids.back() = parse_postfix(std::move(e->kids.back()));
        }
        node = std::move(e);
      } else {
        return node;
      }
    }
  }

  std::vector<Segment> segs_;
  size_t seg_ = 0;
  const std::vector<Token>* toks_ = nullptr;
  size_t tok_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Values

struct Value {
  bool undefined = false;
  std::string undefined_hint;  // how to name it in an error
  json v;

  static Value undef(std::string hint) { return Value{true, std::move(hint), json()}; }
  static Value of(json j) { return Value{false, {}, std::move(j)}; }
};

bool is_int(const json& j) { return j.is_number_integer() || j.is_boolean(); }
bool is_num(const json& j) { return j.is_number() || j.is_boolean(); }
int64_t as_int(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range");
    return static_cast<int64_t>(u);
  }
  return j.get<int64_t>();
}
double as_double(const json& j) { return j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>(); }

std::string type_name(const Value& v) {
  if (v.undefined) return "Undefined";
  const json& j = v.v;
  switch (j.type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "object";
  }
}

std::string describe_object(const Value& v) {
  if (v.undefined) return "'" + v.undefined_hint + "'";
  return "'" + type_name(v) + " object'";
}

// Python's repr of a float.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      std::string ip = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      ip.append(exp + 1 - ip.size(), '0');
      std::string fp = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out = ip + "." + fp;
    } else {
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  return neg ? "-" + out : out;
}

std::string to_str(const json& j);

// Python's repr of a str (used inside printed lists and dicts).
std::string str_repr(const std::string& s) {
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + quote;
}

std::string repr(const json& j) { return j.is_string() ? str_repr(j.get<std::string>()) : to_str(j); }

// Python's str().
std::string to_str(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return j.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    case json::value_t::number_float: return float_repr(j.get<double>());
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + repr(j[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        out += (first ? "" : ", ") + str_repr(it.key()) + ": " + repr(it.value());
        first = false;
      }
      return out + "}";
    }
    default: return "";
  }
}

std::string to_str(const Value& v) { return v.undefined ? std::string() : to_str(v.v); }

bool truthy(const Value& v) {
  if (v.undefined) return false;
  const json& j = v.v;
  switch (j.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    case json::value_t::number_float: return j.get<double>() != 0.0;
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    default: return true;
  }
}

// Code points of a UTF-8 string, each as its own string; invalid bytes stand alone.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

size_t length_of(const Value& v) {
  if (v.undefined) return 0;
  if (v.v.is_string()) return code_points(v.v.get<std::string>()).size();
  if (v.v.is_array() || v.v.is_object()) return v.v.size();
  fail(fmt::format("object of type '{}' has no len()", type_name(v)));
}

// The items a for loop or a filter walks over.
std::vector<json> items_of(const Value& v) {
  if (v.undefined) return {};
  const json& j = v.v;
  std::vector<json> out;
  if (j.is_array()) {
    out.assign(j.begin(), j.end());
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key());
  } else if (j.is_string()) {
    for (auto& cp : code_points(j.get<std::string>())) out.emplace_back(std::move(cp));
  } else {
    fail(fmt::format("'{}' object is not iterable", type_name(v)));
  }
  return out;
}

bool equal(const Value& a, const Value& b) {
  if (a.undefined || b.undefined) return a.undefined && b.undefined;
  if (is_num(a.v) && is_num(b.v)) {
    if (is_int(a.v) && is_int(b.v)) return as_int(a.v) == as_int(b.v);
    return as_double(a.v) == as_double(b.v);
  }
  if (a.v.is_array() && b.v.is_array()) {
    if (a.v.size() != b.v.size()) return false;
    for (size_t i = 0; i < a.v.size(); ++i)
      if (!equal(Value::of(a.v[i]), Value::of(b.v[i]))) return false;
    return true;
  }
  if (a.v.is_object() && b.v.is_object()) {
    if (a.v.size() != b.v.size()) return false;
    for (auto it = a.v.begin(); it != a.v.end(); ++it) {
      auto f = b.v.find(it.key());
      if (f == b.v.end() || !equal(Value::of(it.value()), Value::of(*f))) return false;
    }
    return true;
  }
  return a.v == b.v;
}

// -1, 0, 1 for a < b, a == b, a > b; fails where Python has no ordering.
int order(const Value& a, const Value& b, const std::string& op) {
  if (!a.undefined && !b.undefined) {
    if (is_num(a.v) && is_num(b.v)) {
      if (is_int(a.v) && is_int(b.v)) {
        int64_t x = as_int(a.v), y = as_int(b.v);
        return x < y ? -1 : x > y ? 1 : 0;
      }
      double x = as_double(a.v), y = as_double(b.v);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.v.is_string() && b.v.is_string()) {
      int c = a.v.get_ref<const std::string&>().compare(b.v.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.v.is_array() && b.v.is_array()) {
      for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i) {
        Value x = Value::of(a.v[i]), y = Value::of(b.v[i]);
        if (!equal(x, y)) return order(x, y, op);
      }
      return a.v.size() < b.v.size() ? -1 : a.v.size() > b.v.size() ? 1 : 0;
    }
  }
  fail(fmt::format("'{}' not supported between instances of '{}' and '{}'", op, type_name(a), type_name(b)));
}

bool contains(const Value& container, const Value& item) {
  if (container.undefined) return false;
  const json& c = container.v;
  if (c.is_string()) {
    if (item.undefined || !item.v.is_string())
      fail(fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
    return c.get_ref<const std::string&>().find(item.v.get_ref<const std::string&>()) != std::string::npos;
  }
  if (c.is_array()) {
    for (const auto& e : c)
      if (equal(Value::of(e), item)) return true;
    return false;
  }
  if (c.is_object()) return !item.undefined && item.v.is_string() && c.contains(item.v.get<std::string>());
  fail(fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

std::string case_map(const std::string& s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  if (a == std::numeric_limits<int64_t>::min() && b == -1) fail("integer overflow");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t py_mod(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  if (b == -1) return 0;
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

Value arithmetic(const std::string& op, const Value& a, const Value& b) {
  if (op == "~") {
    std::string s = to_str(a) + to_str(b);
    return Value::of(std::move(s));
  }
  auto unsupported = [&]() -> Value {
    if (a.undefined) fail(fmt::format("{} is undefined", describe_object(a)));
    if (b.undefined) fail(fmt::format("{} is undefined", describe_object(b)));
    fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
  };
  if (a.undefined || b.undefined) return unsupported();
  const json &x = a.v, &y = b.v;
  if (is_num(x) && is_num(y)) {
    bool ints = is_int(x) && is_int(y);
    if (ints) {
      int64_t p = as_int(x), q = as_int(y), r = 0;
      bool overflow = false;
      if (op == "+") overflow = __builtin_add_overflow(p, q, &r);
      if (op == "-") overflow = __builtin_sub_overflow(p, q, &r);
      if (op == "*") overflow = __builtin_mul_overflow(p, q, &r);
      if (overflow) fail("integer overflow");
      if (op == "+" || op == "-" || op == "*") return Value::of(r);
      if (op == "//") return Value::of(floor_div(p, q));
      if (op == "%") return Value::of(py_mod(p, q));
      if (op == "**" && q >= 0) {
        if (p == 0 || p == 1) return Value::of(q == 0 ? int64_t{1} : p);
        if (p == -1) return Value::of(q % 2 == 0 ? int64_t{1} : int64_t{-1});
        int64_t result = 1;  // |p| >= 2: overflows within 63 rounds
        for (int64_t i = 0; i < q; ++i)
          if (__builtin_mul_overflow(result, p, &result)) fail("integer overflow");
        return Value::of(result);
      }
    }
    double p = as_double(x), q = as_double(y);
    if (op == "+") return Value::of(p + q);
    if (op == "-") return Value::of(p - q);
    if (op == "*") return Value::of(p * q);
    if (op == "/") {
      if (q == 0) fail(ints ? "division by zero" : "float division by zero");
      return Value::of(p / q);
    }
    if (op == "//") {
      if (q == 0) fail("float floor division by zero");
      return Value::of(std::floor(p / q));
    }
    if (op == "%") {
      if (q == 0) fail("float modulo");
      double m = std::fmod(p, q);
      if (m != 0 && ((m < 0) != (q < 0))) m += q;
      if (m == 0) m = std::copysign(0.0, q);
      return Value::of(m);
    }
    if (op == "**") {
      if (p == 0 && q < 0) fail("0.0 cannot be raised to a negative power");
      return Value::of(std::pow(p, q));
    }
  }
  if (op == "+" && x.is_string() && y.is_string()) return Value::of(x.get<std::string>() + y.get<std::string>());
  if (op == "+" && x.is_array() && y.is_array()) {
    json r = x;
    for (const auto& e : y) r.push_back(e);
    return Value::of(std::move(r));
  }
  if (op == "*") {
    const json* seq = nullptr;
    int64_t n = 0;
    if ((x.is_string() || x.is_array()) && is_int(y)) {
      seq = &x;
      n = as_int(y);
    } else if ((y.is_string() || y.is_array()) && is_int(x)) {
      seq = &y;
      n = as_int(x);
    }
    if (seq) {
      size_t unit = seq->is_string() ? seq->get_ref<const std::string&>().size() : seq->size() * 8 + 1;
      if (n > 0 && unit > 0 && static_cast<uint64_t>(n) > kMaxOutput / unit) fail("repeated value too large");
      if (seq->is_string()) {
        std::string r;
        for (int64_t i = 0; i < n; ++i) r += seq->get_ref<const std::string&>();
        return Value::of(std::move(r));
      }
      json r = json::array();
      for (int64_t i = 0; i < n; ++i)
        for (const auto& e : *seq) r.push_back(e);
      return Value::of(std::move(r));
    }
  }
  return unsupported();
}

// ---------------------------------------------------------------------------------------------
// Renderer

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

struct Template::Program {
  std::vector<Node> nodes;
};

Result<Template> Template::parse(std::string_view source) {
  try {
    auto program = std::make_shared<Program>();
    program->nodes = Parser(Lexer(source).run()).parse_template();
    return Template(std::move(program));
  } catch (const Failure& f) {
    return Err("syntax error: " + f.message, kSyntaxError);
  } catch (const std::exception& e) {
    return Err(std::string("syntax error: ") + e.what(), kSyntaxError);
  }
}

Result<std::string> Template::render(const nlohmann::json& context) const {
  try {
    return Renderer(context).run(program_->nodes);
  } catch (const Failure& f) {
    return Err(f.message, kRenderError);
  } catch (const std::exception& e) {
    return Err(e.what(), kRenderError);
  }
}

Result<std::string> render(std::string_view source, const nlohmann::json& context) {
  QEL_TRY(Template t, Template::parse(source));
  return t.render(context);
}

}  // namespace qel::templates
