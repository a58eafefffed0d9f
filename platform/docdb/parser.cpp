/*
 * Turns query text into syntax trees, either a list of statements or one expression. The Lexer
 * first splits the whole text into tokens closed by an End token; the Parser then walks them by
 * recursive descent, with p_ as its only position. The first error ends the work, and nothing
 * parsed before it is returned. Expression texts are views into a shared copy of the source, which
 * travels with the result to keep them valid. The parsing functions share one depth counter, so
 * nesting of different kinds adds up against a single limit.
 */
#include "platform/docdb/parser.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace qel::docdb {
namespace {

using ast::Expr;
using ast::ExprP;
using ast::Op;
using ast::Statement;

// Keywords have no kind of their own: they are Ident tokens, and the parser tells them from names
// by where they stand. Text in backquotes is an Ident as well.
enum class Tok { Ident, Number, String, Param, Angle, Punct, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, number text, decoded string, param name, punctuation
  // Byte range in the source, end exclusive. For quoted tokens it includes the quotes and escapes,
  // while text holds the decoded form.
  size_t offset = 0, end = 0;
  int line = 1, col = 1;
  // True after white space or a comment. The parser needs it where touching matters: `t:key`,
  // `x[0]` and `-1`.
  bool space_before = false;
};

// The deepest syntax tree a text may give. Everything that nests counts toward it: parentheses,
// sub-selects (inside a WHERE or as a FROM target), array and object literals, and every link of
// a chain that wraps the node before it (`a = b = c`, `x[0][1]`, `a.b.c`). Evaluation and SQL
// compilation recurse along the tree, so this bounds their stack use too.
constexpr int kMaxDepth = 128;

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // Each round adds one token and moves at least one byte on. The End token at the close is what
  // lets the parser look at the current token without a bounds test.
  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    for (;;) {
      const bool space = skip_space();
      Token t;
      t.offset = i_;
      t.line = line_;
      t.col = col_;
      t.space_before = space;
      if (i_ >= s_.size()) {
        t.kind = Tok::End;
        t.end = i_;
        out.push_back(t);
        return out;
      }
      const unsigned char c = s_[i_];
      if (std::isalpha(c) || c == '_') {
        t.kind = Tok::Ident;
        t.text = ident_run();
        // Joins names such as `type::thing` into one token. Without a letter or underscore after
        // it, `::` is left to become two ':' tokens.
        while (s_.substr(i_, 2) == "::" && i_ + 2 < s_.size() &&
               (std::isalpha(static_cast<unsigned char>(s_[i_ + 2])) || s_[i_ + 2] == '_')) {
          advance(2);
          t.text += "::" + ident_run();
        }
      } else if (std::isdigit(c)) {
        t.kind = Tok::Number;
        const size_t start = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) advance(1);
        // The point belongs to the number only when a digit follows, so `1.5` is one token but
        // `1.name` is a number, a point and a name.
        if (i_ + 1 < s_.size() && s_[i_] == '.' && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
          advance(1);
          while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) advance(1);
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
          // Looks ahead before taking the 'e': `2e5` and `2e-5` are one number, while `2em` gives
          // the number `2` and the identifier `em`.
          size_t j = i_ + 1;
          if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
          if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
            advance(j - i_);
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) advance(1);
          }
        }
        t.text = std::string(s_.substr(start, i_ - start));
      } else if (c == '\'' || c == '"') {
        t.kind = Tok::String;
        QEL_TRY(t.text, quoted(static_cast<char>(c), t));
      } else if (c == '`') {
        t.kind = Tok::Ident;
        QEL_TRY(t.text, quoted('`', t));
      } else if (c == '$') {
        advance(1);
        // A digit may come first here, unlike in an identifier, so `$1` is a parameter.
        if (i_ >= s_.size() || !(std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
          return Err(at(t, "expected a parameter name after '$'"));
        t.kind = Tok::Param;
        t.text = ident_run();
      } else if (s_.substr(i_, 3) == "⟨") {
        t.kind = Tok::Angle;
        // The bracket takes three bytes in UTF-8, hence the steps and comparisons of three.
        advance(3);
        std::string v;
        for (;;) {
          if (i_ >= s_.size()) return Err(at(t, "unterminated ⟨ ⟩ record key"));
          if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
            advance(1);
            // An escaped closing bracket is taken whole, all three bytes, so that it does not end
            // the key: `⟨a\⟩b⟩` gives the key `a⟩b`.
            const size_t n = s_.substr(i_, 3) == "⟩" ? 3 : 1;
            v += s_.substr(i_, n);
            advance(n);
            continue;
          }
          if (s_.substr(i_, 3) == "⟩") {
            advance(3);
            break;
          }
          v += s_[i_];
          advance(1);
        }
        t.text = std::move(v);
      } else {
        t.kind = Tok::Punct;
        static const char* const two[] = {"!=", "<=", ">=", "+=", "-=", "<|", "|>", "==", "&&", "||"};
        std::string p(1, static_cast<char>(c));
        // A pair wins over its first character, so `<=` is not read as `<` and `=`. '!' and '&'
        // are missing from the single characters below and count only within a pair.
        for (const char* op : two)
          if (s_.substr(i_, 2) == op) p = op;
        if (p.size() == 1 && std::string_view("()[]{},;:.*=<>~-+|").find(static_cast<char>(c)) == std::string_view::npos)
          return Err(at(t, fmt::format("unexpected character '{}'", printable(c))));
        advance(p.size());
        t.text = p;
      }
      t.end = i_;
      out.push_back(std::move(t));
    }
  }

  // Also used by the parser's fail(), which gives errors of both stages the same form.
  static std::string at(const Token& t, const std::string& what) {
    return fmt::format("Parse error at line {}, column {}: {}", t.line, t.col, what);
  }

 private:
  // A byte outside printable ASCII is shown as its code, such as \xe2, since a lone byte of a
  // multi-byte character would make the message invalid UTF-8.
  static std::string printable(unsigned char c) {
    if (c >= 0x20 && c < 0x7f) return std::string(1, static_cast<char>(c));
    return fmt::format("\\x{:02x}", c);
  }
  // The one place that moves i_, which keeps line_ and col_ in step with it. n counts bytes but
  // columns count characters: UTF-8 continuation bytes add nothing, so a two-byte letter moves
  // col_ by one. It stops at the end of the text.
  void advance(size_t n) {
    for (size_t k = 0; k < n && i_ < s_.size(); ++k, ++i_) {
      if (s_[i_] == '\n') {
        ++line_;
        col_ = 1;
      } else if ((static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) {
        ++col_;
      }
    }
  }
  bool skip_space() {
    bool any = false;
    for (;;) {
      if (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) {
        advance(1);
        // Comments run to the end of the line; the newline itself is taken by the next round as
        // white space. As `--` opens a comment, `1--2` is read as `1`.
        any = true;
      } else if (s_.substr(i_, 2) == "--" || s_.substr(i_, 2) == "//" || (i_ < s_.size() && s_[i_] == '#')) {
        while (i_ < s_.size() && s_[i_] != '\n') advance(1);
        any = true;
      } else {
        return any;
      }
    }
  }
  std::string ident_run() {
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) advance(1);
    return std::string(s_.substr(start, i_ - start));
  }
  // Starts on the opening quote and ends just past the closing one. The token t is passed for its
  // position, so an unterminated text is reported where it began and not at the end of the source.
  Result<std::string> quoted(char q, const Token& t) {
    advance(1);
    std::string v;
    for (;;) {
      if (i_ >= s_.size()) return Err(at(t, "unterminated quoted text"));
      const char c = s_[i_];
      if (c == q) {
        advance(1);
        return v;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return Err(at(t, "unterminated quoted text"));
        const char e = s_[i_ + 1];
        advance(2);
        switch (e) {
          case 'n': v += '\n'; break;
          case 't': v += '\t'; break;
          case 'r': v += '\r'; break;
          case '0': v += '\0'; break;
          // Any other escaped character stands for itself, which covers the quote and the
          // backslash. Of a multi-byte character this adds the first byte, and the loop adds the
          // rest as ordinary text.
          default: v += e; break;
        }
        continue;
      }
      v += c;
      advance(1);
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1, col_ = 1;
};

// Compares without regard to case, but folds only a: b has to be given in upper case or it cannot
// match.
bool ieq(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// A parsing function begins at the current token and leaves p_ just past what it read. Where it
// fails, the error describes the token p_ is on, so some branches step back first to point at the
// word they refuse.
class Parser {
 public:
  // `source` holds the text the tokens were read from; expression texts point into it.
  Parser(std::shared_ptr<const std::string> source, std::vector<Token> toks)
      : source_(std::move(source)), src_(*source_), t_(std::move(toks)) {}

  Result<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (punct(";")) ++p_;
      // Stray semicolons are skipped, so an empty text or `;;` gives an empty list and no error.
      if (cur().kind == Tok::End) return out;
      QEL_TRY(auto st, statement());
      // The expression texts in the statement are views, and this share of the source keeps them
      // valid after the parser is gone.
      st.source = source_;
      out.push_back(std::move(st));
      if (cur().kind == Tok::End) return out;
      if (!punct(";")) return fail("';' or the end of the statements");
    }
  }

  Result<ExprP> only_expression() {
    QEL_TRY(auto e, expression());
    // Leftover tokens are refused, a closing ';' among them.
    if (cur().kind != Tok::End) return fail("the end of the expression");
    return e;
  }

 private:
  // Counts the levels a parsing function adds to the tree; they are given back when it returns.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {}
    // Runs on every way out of the parsing function, early error returns included, so depth_ is
    // back at its old value for the caller.
    ~Nesting() { p_.depth_ -= added_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // One level deeper; false past kMaxDepth.
    bool deeper() {
      // Counted before the test, so a refused level is given back too. The 128th level passes and
      // the 129th does not.
      ++added_;
      return ++p_.depth_ <= kMaxDepth;
    }

   private:
    Parser& p_;
    int added_ = 0;
  };

  Unexpected<Error> too_deep() const { return fail("a less deeply nested expression"); }

  // p_ stays in range because no function steps past the End token: they move on only after
  // matching another kind. next() looks further ahead and is held at End instead.
  const Token& cur() const { return t_[p_]; }
  const Token& next(size_t n = 1) const { return t_[std::min(p_ + n, t_.size() - 1)]; }
  // The kind is tested as well as the text, since the string ';' has the same text as the
  // punctuation.
  bool punct(const char* p) const { return cur().kind == Tok::Punct && cur().text == p; }
  bool kw(const char* k) const { return cur().kind == Tok::Ident && ieq(cur().text, k); }
  bool eat_kw(const char* k) {
    if (!kw(k)) return false;
    ++p_;
    return true;
  }
  bool eat(const char* p) {
    if (!punct(p)) return false;
    ++p_;
    return true;
  }

  // Quotes the token as written in the source, cut to 40 bytes, and does not move p_.
  Unexpected<Error> fail(const std::string& expected) const {
    const Token& t = cur();
    std::string found = t.kind == Tok::End ? "the end of the text"
                                           : "'" + std::string(src_.substr(t.offset, std::min<size_t>(t.end - t.offset, 40))) + "'";
    return Err(Lexer::at(t, fmt::format("expected {}, found {}", expected, found)));
  }

  Status expect_kw(const char* k) {
    if (!eat_kw(k)) return fail(fmt::format("'{}'", k));
    return Ok();
  }
  Status expect(const char* p) {
    if (!eat(p)) return fail(fmt::format("'{}'", p));
    return Ok();
  }
  // Takes keywords too, as they are Ident tokens: a table or field may be named `index` or
  // `value`.
  Result<std::string> ident(const char* what) {
    if (cur().kind != Tok::Ident) return fail(what);
    return t_[p_++].text;
  }
  Result<int64_t> integer(const char* what) {
    if (cur().kind != Tok::Number) return fail(what);
    int64_t v = 0;
    const std::string& s = cur().text;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole token must be used up: `1.5` stops at the point and is refused, as is a value past
    // the int64 range. There is no sign either, since '-' is a token of its own. p_ has not moved
    // yet, so the error shows the number.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return fail(what);
    ++p_;
    return v;
  }

  Result<Statement> statement() {
    Statement st;
    if (eat_kw("USE")) {
      st.kind = Statement::Kind::Use;
      bool any = false;
      // Either part may be left out but not both, and the namespace comes first.
      if (eat_kw("NS") || eat_kw("NAMESPACE")) {
        QEL_TRY(st.ns, ident("a namespace name"));
        any = true;
      }
      if (eat_kw("DB") || eat_kw("DATABASE")) {
        QEL_TRY(st.db, ident("a database name"));
        any = true;
      }
      if (!any) return fail("NS or DB");
      return st;
    }
    if (eat_kw("DEFINE")) return define();
    // Tested without being consumed, because select() reads the keyword itself; it does so for
    // sub-selects too.
    if (kw("SELECT")) {
      st.kind = Statement::Kind::Select;
      QEL_TRY(st.select, select());
      return st;
    }
    if (eat_kw("BEGIN")) {
      eat_kw("TRANSACTION");
      st.kind = Statement::Kind::Begin;
      return st;
    }
    if (eat_kw("COMMIT")) {
      eat_kw("TRANSACTION");
      st.kind = Statement::Kind::Commit;
      return st;
    }
    if (eat_kw("CANCEL")) {
      eat_kw("TRANSACTION");
      st.kind = Statement::Kind::Cancel;
      return st;
    }
    if (eat_kw("INSERT")) {
      st.kind = Statement::Kind::Insert;
      QEL_TRY_VOID(expect_kw("INTO"));
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::Field;
      QEL_TRY(auto table, ident("a table name"));
      // The table is a Field node with a path of one name, the same form target() gives for a bare
      // name.
      e->path = {table};
      st.target = e;
      QEL_TRY(st.content, expression());
      QEL_TRY(st.ret, returning());
      return st;
    }
    // The four statements share one shape, so the keyword is remembered here before p_ moves past
    // it. CONTENT and SET are optional: `CREATE person` alone parses.
    const bool create = kw("CREATE"), upsert = kw("UPSERT"), update = kw("UPDATE"), del = kw("DELETE");
    if (create || upsert || update || del) {
      ++p_;
      st.kind = create ? Statement::Kind::Create
                       : upsert ? Statement::Kind::Upsert : update ? Statement::Kind::Update : Statement::Kind::Delete;
      if (del) eat_kw("FROM");
      QEL_TRY(st.target, target());
      if (!del) {
        if (eat_kw("CONTENT")) {
          QEL_TRY(st.content, expression());
        } else if (eat_kw("SET")) {
          do {
            ast::SetItem item;
            QEL_TRY(auto first, ident("a field name"));
            item.path.push_back(first);
            while (eat(".")) {
              // Paths are collected in a loop that does not touch depth_, so their length is held
              // to the same limit by hand.
              if (item.path.size() >= static_cast<size_t>(kMaxDepth)) return fail("a shorter field path");
              QEL_TRY(auto part, ident("a field name"));
              item.path.push_back(part);
            }
            if (eat("=")) item.kind = ast::SetItem::Kind::Assign;
            else if (eat("+=")) item.kind = ast::SetItem::Kind::Add;
            else if (eat("-=")) item.kind = ast::SetItem::Kind::Sub;
            else return fail("'=', '+=' or '-='");
            // A full expression, so `SET a = b = c` assigns to a the outcome of comparing b with
            // c.
            QEL_TRY(item.value, expression());
            st.sets.push_back(std::move(item));
          } while (eat(","));
        }
      }
      // After CREATE a WHERE is not read, and statements() then refuses it as a leftover token.
      if (!create && eat_kw("WHERE")) {
        QEL_TRY(st.where, expression());
      }
      QEL_TRY(st.ret, returning());
      return st;
    }
    return fail("a statement");
  }

  Result<ast::ReturnMode> returning() {
    // A missing clause stays distinct from RETURN NONE.
    if (!eat_kw("RETURN")) return ast::ReturnMode::Default;
    if (eat_kw("NONE")) return ast::ReturnMode::None;
    if (eat_kw("BEFORE")) return ast::ReturnMode::Before;
    if (eat_kw("AFTER")) return ast::ReturnMode::After;
    return fail("NONE, BEFORE or AFTER");
  }

  Result<Statement> define() {
    Statement st;
    st.kind = Statement::Kind::Define;
    auto& d = st.define;
    if (eat_kw("TABLE")) {
      d.what = ast::Define::What::Table;
      QEL_TRY(d.name, ident("a table name"));
      // Filled in for a table too, so that table names the affected table in each form of DEFINE.
      d.table = d.name;
      eat_kw("SCHEMALESS");
      return st;
    }
    const bool field = kw("FIELD"), index = kw("INDEX");
    if (!field && !index) return fail("TABLE, FIELD or INDEX");
    ++p_;
    d.what = field ? ast::Define::What::Field : ast::Define::What::Index;
    QEL_TRY(d.name, ident(field ? "a field name" : "an index name"));
    QEL_TRY_VOID(expect_kw("ON"));
    eat_kw("TABLE");
    QEL_TRY(d.table, ident("a table name"));
    if (field) {
      // VALUE: the field holds what the expression computes from the record on every write.
      if (eat_kw("VALUE")) {
        const size_t start = p_;
        QEL_TRY(auto parsed, expression());
        (void)parsed;  // kept as its text: the catalog stores it, and the store parses it again
        // The text runs from the first token of the expression to the last one read: spacing and
        // comments within it stay, a following ';' does not. It is copied into a string of its
        // own.
        d.value = std::string(text_from(start));
        return st;
      }
      if (!eat_kw("TYPE")) return fail("'TYPE' or 'VALUE'");
      QEL_TRY(auto type, ident("a type"));
      if (ieq(type, "STRING")) {
        d.type = "string";
      } else if (ieq(type, "ARRAY") && eat("<")) {
        QEL_TRY(auto inner, ident("an element type"));
        if (!ieq(inner, "FLOAT")) {
          // ident() has moved past the word, so p_ goes back for the error to show that word and
          // not the one after it.
          --p_;
          return fail("'float'");
        }
        QEL_TRY_VOID(expect(">"));
        d.type = "array<float>";
      } else if (ieq(type, "ARRAY") && eat_kw("AS")) {
        QEL_TRY_VOID(expect_kw("ROWS"));
        d.type = "array as rows";
      } else {
        --p_;
        return fail("the type string, array<float> or array AS ROWS");
      }
      return st;
    }
    if (!eat_kw("FIELDS") && !eat_kw("COLUMNS")) return fail("FIELDS");
    do {
      QEL_TRY(auto f, ident("a field name"));
      // `list.member`: a member of the elements of a field kept as rows; `a.b.c`: a member of an
      // object in the document.
      while (eat(".")) {
        QEL_TRY(auto m, ident("a member name"));
        f += "." + m;
      }
      d.fields.push_back(f);
    } while (eat(","));
    if (eat_kw("UNIQUE")) {
      d.index_kind = ast::Define::IndexKind::Unique;
    } else if (eat_kw("HNSW")) {
      d.index_kind = ast::Define::IndexKind::Hnsw;
      if (d.fields.size() != 1) return fail("one field for an HNSW index");
      QEL_TRY_VOID(expect_kw("DIMENSION"));
      QEL_TRY(d.dimension, integer("a dimension"));
      if (d.dimension < 1 || d.dimension > 65536) {
        --p_;
        return fail("a dimension between 1 and 65536");
      }
      // Options come in any order, and a repeated EFC or M overrides the earlier one. DIST and
      // TYPE accept a single value each, so nothing is stored for them.
      for (;;) {
        if (eat_kw("DIST")) {
          QEL_TRY_VOID(expect_kw("COSINE"));
        } else if (eat_kw("TYPE")) {
          QEL_TRY_VOID(expect_kw("F32"));
        } else if (eat_kw("EFC")) {
          QEL_TRY(d.efc, integer("a number"));
          if (d.efc < 1 || d.efc > 100000) return fail("EFC between 1 and 100000");
        } else if (eat_kw("M")) {
          QEL_TRY(d.m, integer("a number"));
          if (d.m < 2 || d.m > 1000) return fail("M between 2 and 1000");
        } else {
          break;
        }
      }
    }
    return st;
  }

  // FROM / statement targets: a table name, a record literal, a parameter or type::thing(...).
  Result<ExprP> target() {
    // A bare name is handled here so that words such as `none` can name a table, where primary()
    // would make them literals. With '(' or ':' after it the name starts a call or a record
    // literal. Going to primary() and not to expression() leaves WHERE, SET and the like for the
    // caller. A bare name's text stays empty, since postfix() is bypassed.
    if (cur().kind == Tok::Ident && !(next().kind == Tok::Punct && (next().text == "(" || next().text == ":"))) {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::Field;
      e->path = {t_[p_++].text};
      return ExprP(e);
    }
    return primary();
  }

  Result<std::shared_ptr<const ast::Select>> select() {
    Nesting nest(*this);
    // A sub-select comes back here through primary() or target(), so each one costs a level.
    if (!nest.deeper()) return too_deep();
    QEL_TRY_VOID(expect_kw("SELECT"));
    auto s = std::make_shared<ast::Select>();
    // `*` stands alone: in `SELECT *, a` the comma is refused because FROM is expected.
    if (eat("*")) {
      s->star = true;
    } else {
      do {
        ast::Projection p;
        QEL_TRY(p.expr, expression());
        if (eat_kw("AS")) {
          QEL_TRY(p.alias, ident("a name after AS"));
        }
        s->fields.push_back(std::move(p));
      } while (eat(","));
    }
    QEL_TRY_VOID(expect_kw("FROM"));
    QEL_TRY(s->from, target());
    // The clauses are optional but their order is fixed: WHERE, GROUP, ORDER, LIMIT. One out of
    // order is left unread, and the caller refuses it.
    if (eat_kw("WHERE")) {
      QEL_TRY(s->where, expression());
    }
    if (eat_kw("GROUP")) {
      if (eat_kw("ALL")) {
        s->group_all = true;
      } else {
        eat_kw("BY");
        do {
          QEL_TRY(auto g, expression());
          s->group_by.push_back(g);
        } while (eat(","));
      }
    }
    if (eat_kw("ORDER")) {
      eat_kw("BY");
      do {
        ast::Order o;
        QEL_TRY(o.expr, expression());
        // ASC is accepted and not recorded, being what an Order without desc means.
        if (eat_kw("DESC")) o.desc = true;
        else eat_kw("ASC");
        s->order.push_back(std::move(o));
      } while (eat(","));
    }
    if (eat_kw("LIMIT")) {
      eat_kw("BY");
      QEL_TRY(s->limit, expression());
    }
    return std::shared_ptr<const ast::Select>(s);
  }

  // Precedence climbing: OR < AND < comparisons < postfix.
  Result<ExprP> expression() {
    // Parentheses cost two levels a pair, one here and one in primary(). A lone number in n pairs
    // needs 2n + 2 levels, so 63 pairs pass and 64 are refused.
    Nesting nest(*this);
    if (!nest.deeper()) return too_deep();
    return logical(true);
  }

  // Called after the right operand has been read: start is the first token of the left one, so the
  // text covers both sides and the operator.
  ExprP binary(Op op, ExprP l, ExprP r, size_t start) {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Binary;
    e->op = op;
    e->lhs = std::move(l);
    e->rhs = std::move(r);
    e->text = text_from(start);
    return e;
  }

  // The source text from token `start_tok` to the last token read: a view into source_.
  std::string_view text_from(size_t start_tok) const {
    // Goes from the start of one token to the end of another, so inner spacing is kept and
    // trailing space is not. If nothing was read since start_tok, the previous token ends no later
    // than a and the result is empty.
    const size_t a = t_[start_tok].offset, b = t_[p_ > 0 ? p_ - 1 : 0].end;
    return b > a ? src_.substr(a, b - a) : std::string_view();
  }

  // OR binds loosest, then AND. A chain of one operator is one Logical node with all its operands,
  // whatever its length: evaluating and compiling it is a loop, not a recursion.
  Result<ExprP> logical(bool is_or) {
    const size_t start = p_;
    // One function serves both ranks: the operands of OR are AND chains, and those of AND are
    // comparisons. `a OR b AND c` becomes Or(a, And(b, c)).
    QEL_TRY(auto first, is_or ? logical(false) : cmp_expr());
    std::vector<ExprP> terms;
    while (is_or ? (eat_kw("OR") || eat("||")) : (eat_kw("AND") || eat("&&"))) {
      // The first operand is moved only once an operator follows. A lone operand therefore returns
      // below as it came, without a Logical node around it.
      if (terms.empty()) terms.push_back(std::move(first));
      QEL_TRY(auto next, is_or ? logical(false) : cmp_expr());
      terms.push_back(std::move(next));
    }
    if (terms.empty()) return first;
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Logical;
    e->op = is_or ? Op::Or : Op::And;
    e->args = std::move(terms);
    e->text = text_from(start);
    return ExprP(e);
  }
  Result<ExprP> cmp_expr() {
    const size_t start = p_;
    Nesting chain(*this);
    QEL_TRY(auto l, postfix());
    // The operators here have one rank and group to the left: `a = b = c` is (a = b) = c. Each
    // turn wraps l in a new node, so each costs a level, and chain holds these levels until the
    // whole comparison is read.
    for (;;) {
      Op op;
      if (eat("=") || eat("==")) op = Op::Eq;
      else if (eat("!=")) op = Op::Ne;
      else if (eat("<=")) op = Op::Le;
      else if (eat(">=")) op = Op::Ge;
      else if (eat("<")) op = Op::Lt;
      else if (eat(">")) op = Op::Gt;
      else if (eat("~")) op = Op::Fuzzy;
      else if (eat_kw("IN")) op = Op::In;
      else if (eat_kw("CONTAINS")) op = Op::Contains;
      else if (eat("<|")) {
        if (!chain.deeper()) return too_deep();
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::Knn;
        QEL_TRY(e->k, integer("the number of neighbours"));
        // The second size is optional: `v <|5,40|> $q` gives k = 5 and ef = 40, while `v <|5|> $q`
        // uses 5 for both.
        e->ef = e->k;
        if (eat(",")) {
          QEL_TRY(e->ef, integer("the search list size"));
        }
        if (e->k < 1 || e->k > 100000 || e->ef < 1 || e->ef > 100000) return fail("sizes between 1 and 100000");
        QEL_TRY_VOID(expect("|>"));
        e->lhs = l;
        QEL_TRY(e->rhs, postfix());
        e->text = text_from(start);
        l = e;
        continue;
      } else {
        // Any other token ends the comparison without an error; whether it may stand there is for
        // the caller to judge.
        return l;
      }
      if (!chain.deeper()) return too_deep();
      QEL_TRY(auto r, postfix());
      l = binary(op, l, r, start);
    }
  }

  Result<ExprP> postfix() {
    const size_t start = p_;
    Nesting chain(*this);
    QEL_TRY(auto e, primary());
    for (;;) {
      if (punct(".") && next().kind == Tok::Ident) {
        if (!chain.deeper()) return too_deep();
        ++p_;
        const std::string name = t_[p_++].text;
        // Names after a field or a parameter lengthen its path, so `a.b.c` is one Field node with
        // three parts. A Param whose text is already set came out of parentheses, and gets a
        // Member node like calls and indexed values do.
        if (e->kind == Expr::Kind::Field || (e->kind == Expr::Kind::Param && e->text.empty())) {
          // The node is copied, extended and swapped in, not changed through e.
          auto c = std::make_shared<Expr>(*e);
          c->path.push_back(name);
          e = c;
        } else {
          auto m = std::make_shared<Expr>();
          m->kind = Expr::Kind::Member;
          m->lhs = e;
          m->name = name;
          m->text = text_from(start);
          e = m;
        }
        continue;
      }
      // The bracket must touch what it indexes: `x[0]` is an index, but in `x [0]` the bracket is
      // left to the caller.
      if (punct("[") && !cur().space_before) {
        if (!chain.deeper()) return too_deep();
        ++p_;
        if (eat_kw("WHERE")) {
          auto f = std::make_shared<Expr>();
          f->kind = Expr::Kind::Filter;
          f->lhs = e;
          QEL_TRY(f->rhs, expression());
          QEL_TRY_VOID(expect("]"));
          f->text = text_from(start);
          e = f;
          continue;
        }
        auto ix = std::make_shared<Expr>();
        ix->kind = Expr::Kind::Index;
        ix->lhs = e;
        // integer() takes no sign, so `x[-1]` is refused.
        QEL_TRY(ix->index, integer("an index or WHERE"));
        QEL_TRY_VOID(expect("]"));
        ix->text = text_from(start);
        e = ix;
        continue;
      }
      break;
    }
    // Nodes made by primary() have no text yet and get it here. An expression from parentheses
    // keeps its own, so `(a = b)` has the text `a = b`.
    if (e->text.empty()) {
      auto c = std::make_shared<Expr>(*e);
      c->text = text_from(start);
      e = c;
    }
    return e;
  }

  static ExprP literal(Value v) {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Literal;
    e->value = std::move(v);
    return e;
  }

  // The caller has consumed any '-', so the token is the magnitude alone. Whole numbers are tried
  // as int64, then as uint64, and only then as double, so that none loses digits without need.
  Result<ExprP> number(bool negative) {
    const std::string& s = cur().text;
    const bool is_float = s.find_first_of(".eE") != std::string::npos;
    if (!is_float) {
      int64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        ++p_;
        // v lies between 0 and the int64 maximum, so negating it cannot overflow.
        return literal(Value(negative ? -v : v));
      }
      uint64_t u = 0;
      r = std::from_chars(s.data(), s.data() + s.size(), u);
      // 2^63 with a minus sign is the int64 minimum, whose magnitude does not fit int64. It is
      // given directly, as no positive int64 could be negated to reach it.
      if (r.ec == std::errc() && r.ptr == s.data() + s.size() && (!negative || u == uint64_t{1} << 63)) {
        ++p_;
        return literal(negative ? Value(std::numeric_limits<int64_t>::min()) : Value::from_unsigned(u));
      }
    }
    // Reached by fractions, exponents and whole numbers too large for the types above: 2^64
    // becomes a double, whereas `1e999` is refused.
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc() || !std::isfinite(d)) return fail("a number in range");
    ++p_;
    return literal(Value(negative ? -d : d));
  }

  Result<ExprP> primary() {
    Nesting nest(*this);
    if (!nest.deeper()) return too_deep();
    // The reference stays good after p_ moves, since the token list does not change while parsing.
    const Token& t = cur();
    switch (t.kind) {
      case Tok::Number: return number(false);
      case Tok::String: ++p_; return literal(Value(t.text));
      case Tok::Param: {
        ++p_;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::Param;
        e->name = t.text;
        return ExprP(e);
      }
      case Tok::Ident: {
        // Tested before calls and fields, so these four words cannot begin a field path. After a
        // point they are ordinary names, because postfix() reads those itself.
        if (ieq(t.text, "TRUE")) { ++p_; return literal(Value(true)); }
        if (ieq(t.text, "FALSE")) { ++p_; return literal(Value(false)); }
        if (ieq(t.text, "NONE")) { ++p_; return literal(Value()); }
        if (ieq(t.text, "NULL")) { ++p_; return literal(Value::null()); }
        const Token& n = next();
        if (n.kind == Tok::Punct && n.text == "(" ) {
          auto e = std::make_shared<Expr>();
          e->kind = Expr::Kind::Call;
          e->name = t.text;
          // Function names ignore case: `String::Lower(x)` is stored as `string::lower`.
          for (auto& ch : e->name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          p_ += 2;
          if (!eat(")")) {
            do {
              QEL_TRY(auto a, expression());
              e->args.push_back(a);
            } while (eat(","));
            QEL_TRY_VOID(expect(")"));
          }
          return ExprP(e);
        }
        // Only a ':' touching the name makes a record literal. Object keys do not pass through
        // here, so `{a:1}` is not mistaken for one.
        if (n.kind == Tok::Punct && n.text == ":" && !n.space_before) return record_literal();
        ++p_;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::Field;
        e->path = {t.text};
        return ExprP(e);
      }
      case Tok::Punct: {
        // The minus is a sign only when it touches a number. There is no subtraction in this
        // grammar, so in `1 - 2` it is left over and refused.
        if (t.text == "-" && next().kind == Tok::Number && !next().space_before) {
          ++p_;
          return number(true);
        }
        if (t.text == "(") {
          ++p_;
          if (kw("SELECT")) {
            auto e = std::make_shared<Expr>();
            e->kind = Expr::Kind::Subquery;
            QEL_TRY(e->select, select());
            QEL_TRY_VOID(expect(")"));
            return ExprP(e);
          }
          QEL_TRY(auto inner, expression());
          QEL_TRY_VOID(expect(")"));
          // Parentheses leave no node behind; the grouping shows only in the shape of the tree.
          return inner;
        }
        if (t.text == "[") {
          ++p_;
          auto e = std::make_shared<Expr>();
          e->kind = Expr::Kind::ArrayLit;
          if (!eat("]")) {
            do {
              // Allows a comma before the closing bracket, as in `[1, 2,]`. Call arguments have no
              // such test, so `f(1,)` is an error.
              if (punct("]")) break;
              QEL_TRY(auto a, expression());
              e->args.push_back(a);
            } while (eat(","));
            QEL_TRY_VOID(expect("]"));
          }
          return ExprP(e);
        }
        if (t.text == "{") {
          ++p_;
          auto e = std::make_shared<Expr>();
          e->kind = Expr::Kind::ObjectLit;
          if (!eat("}")) {
            do {
              if (punct("}")) break;
              if (cur().kind != Tok::Ident && cur().kind != Tok::String && cur().kind != Tok::Number)
                return fail("an object key");
              // keys[i] belongs to args[i]. A number serves as its source spelling, and a repeated
              // key is kept as a second pair.
              std::string key = t_[p_++].text;
              QEL_TRY_VOID(expect(":"));
              QEL_TRY(auto v, expression());
              e->keys.push_back(std::move(key));
              e->args.push_back(v);
            } while (eat(","));
            QEL_TRY_VOID(expect("}"));
          }
          return ExprP(e);
        }
        return fail("an expression");
      }
      // The end of the text lands here, and so does a ⟨ ⟩ key that does not follow a table name
      // and ':'.
      default: return fail("an expression");
    }
  }

  // table:key where key is an identifier/number run, ⟨any text⟩, `any text`, or a $parameter.
  Result<ExprP> record_literal() {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::RecordLit;
    e->name = t_[p_].text;
    p_ += 2;  // table and ':'
    const Token& k = cur();
    if (k.space_before) return fail("a record key right after ':'");
    // The key is known only when the parameter has a value, so the Param node itself becomes lhs.
    // The other forms put a string literal there.
    if (k.kind == Tok::Param) {
      auto pe = std::make_shared<Expr>();
      pe->kind = Expr::Kind::Param;
      pe->name = k.text;
      ++p_;
      e->lhs = pe;
      return ExprP(e);
    }
    // A name in backquotes has the same kind as a plain one, so the source character tells them
    // apart. A quoted key is this one token; nothing is joined to it.
    if (k.kind == Tok::Angle || (k.kind == Tok::Ident && src_[k.offset] == '`')) {
      ++p_;
      e->lhs = literal(Value(k.text));
      return ExprP(e);
    }
    if (k.kind != Tok::Ident && k.kind != Tok::Number) return fail("a record key");
    std::string key;
    size_t end = k.offset;
    // The lexer may split a key, so touching tokens are put together again: `t:01ab` arrives as
    // the number `01` and the name `ab`, and gives the key `01ab`. The source spelling is used and
    // the key is a string, even for `t:42`. A gap or other punctuation ends it.
    while ((cur().kind == Tok::Ident || cur().kind == Tok::Number) && cur().offset == end) {
      key += std::string(src_.substr(cur().offset, cur().end - cur().offset));
      end = cur().end;
      ++p_;
    }
    e->lhs = literal(Value(key));
    return ExprP(e);
  }

  // Must stay before src_: members are initialised in this order, and the constructor points src_
  // at the string source_ holds.
  std::shared_ptr<const std::string> source_;
  std::string_view src_;
  std::vector<Token> t_;
  size_t p_ = 0;
  int depth_ = 0;  // levels of the tree above the node being parsed
};

}  // namespace

Result<std::vector<ast::Statement>> parse(std::string_view text) {
  // Copied so that the result does not depend on the caller's text. Moving the pointer into the
  // parser later leaves the string in place.
  auto source = std::make_shared<const std::string>(text);
  Lexer lx(*source);
  QEL_TRY(auto toks, lx.run());
  Parser p(std::move(source), std::move(toks));
  return p.statements();
}

Result<ParsedExpression> parse_expression(std::string_view text) {
  auto source = std::make_shared<const std::string>(text);
  Lexer lx(*source);
  QEL_TRY(auto toks, lx.run());
  // The pointer is copied here and not moved, because the result carries it along with the
  // expression whose texts point into it.
  Parser p(source, std::move(toks));
  QEL_TRY(auto e, p.only_expression());
  return ParsedExpression{std::move(e), std::move(source)};
}

}  // namespace qel::docdb
