// The parser: segments -> nodes and expressions, with Jinja2's grammar and operator precedence.
//
// Names of filters and tests are checked here, against the ones values.cpp and render.cpp
// implement, so that an unknown one is a syntax error as in Jinja2 (which also refuses them when
// compiling), not a failure halfway through a render.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "platform/templates/template_stages.h"

namespace qel::templates::detail {
namespace {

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

  // One more level of the tree: every node that wraps another counts, so a chain such as
  // `a + b + c ...`, `x|upper|upper ...` or `a.b.c ...` is as limited as nested parentheses (the
  // renderer and the tree's destructor recurse along it).
  void deeper(int line) {
    if (++depth_ > kMaxNesting) fail(fmt::format("expression too deeply nested (line {})", line));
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
    const int outer = depth_;
    deeper(peek().line);
    ExprPtr e = parse_or();
    while (is_name("if")) {
      int line = take().line;
      deeper(line);
      auto c = make(Expr::Cond, line);
      c->kids.push_back(std::move(e));
      c->kids.push_back(parse_or());
      if (take_name("else")) c->kids.push_back(parse_expression());
      e = std::move(c);
    }
    depth_ = outer;
    return e;
  }

  // One left-associative level: operands from `next` joined by any of `ops` (operators or words).
  ExprPtr left_assoc(ExprPtr (Parser::*next)(), std::initializer_list<std::string_view> ops) {
    const int outer = depth_;
    ExprPtr left = (this->*next)();
    for (;;) {
      if (std::none_of(ops.begin(), ops.end(), [&](std::string_view o) { return is_op(o) || is_name(o); })) {
        depth_ = outer;
        return left;
      }
      const Token& t = take();
      deeper(t.line);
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
    const int outer = depth_;
    for (;;) {
      if (is_op(".") || is_op("[") || is_op("(")) deeper(peek().line);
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
        depth_ = outer;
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
    const int outer = depth_;
    for (;;) {
      if (is_op("|") || is_name("is")) deeper(peek().line);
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
        depth_ = outer;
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

}  // namespace

std::vector<Node> parse_segments(std::vector<Segment> segments) { return Parser(std::move(segments)).parse_template(); }

}  // namespace qel::templates::detail
