// The stages of the template engine and what they hand each other. Private to the engine's own
// files; callers use template.h.
//
//   lexer.cpp   source -> segments: literal text, and the tokens of each {{ }} / {% %} tag
//   parser.cpp  segments -> a tree of nodes (text, output, if, for, set) and expressions
//   values.cpp  the values expressions work on, with Python's printing, truth, equality and
//               arithmetic rules
//   render.cpp  nodes + a JSON context -> the output text
//
//   auto nodes = parse_segments(lex("Hello {{ name|upper }}"));   // may throw Failure
//   std::string out = render_nodes(nodes, {{"name", "ada"}});       // "Hello ADA"
//
// Rules:
// - Every stage reports a problem by throwing Failure (fail()), never anything else on purpose.
//   Failure never leaves the engine: Template::parse and Template::render catch it and answer an
//   error value. Throwing keeps the deeply recursive parser and evaluator free of error plumbing.
// - Outside input decides the work (a thread's system prompt is a template): the depth of the
//   tree is capped at kMaxNesting, counting blocks, parentheses and every link of an operator,
//   filter or attribute chain, so the recursive renderer is bounded; output is capped at
//   kMaxOutput bytes (a loop or a `*` repetition cannot fill the memory).
// - The reference is Jinja2 with default settings (tests compare against it), except where
//   template.h says otherwise: text is copied byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::templates::detail {

using json = nlohmann::json;

// Internal failure signal; never leaves the engine (parse and render catch it).
struct Failure {
  std::string message;
};

[[noreturn]] inline void fail(std::string message) { throw Failure{std::move(message)}; }

constexpr int kMaxNesting = 128;                 // expression and block nesting
constexpr size_t kMaxOutput = size_t{64} << 20;  // bytes a render may produce

// ---------------------------------------------------------------------------------------------
// Lexer (lexer.cpp)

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

// Splits the source into segments; the "-" markers have trimmed the neighbouring text already,
// and comments are gone. Every tag's tokens end with a Tok::End token.
std::vector<Segment> lex(std::string_view source);

// ---------------------------------------------------------------------------------------------
// Syntax tree (parser.cpp)

struct Expr {
  enum Kind { Literal, Name, Attr, Item, Call, Unary, Binary, And, Or, Not, Compare, Filter, Test, Cond, List };
  Kind kind;
  int line = 1;
  std::string name;                         // variable, attribute, operator, filter or test name
  json literal;                             // Literal
  std::vector<std::unique_ptr<Expr>> kids;  // operands; Filter/Test/Call: subject then arguments
  std::vector<std::string> ops;             // Compare: one operator per following operand
  bool negated = false;                     // Test: "is not"
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  enum Kind { Text, Output, If, For, Set };
  Kind kind;
  int line = 1;
  std::string text;                                             // Text
  ExprPtr expr;                                                 // Output, Set (value), For (iterable)
  std::vector<std::pair<ExprPtr, std::vector<Node>>> branches;  // If: condition and body
  std::vector<Node> body;                                       // For
  std::vector<Node> else_body;                                  // If, For
  std::vector<std::string> targets;                             // For: loop variable names; Set: the name
  ExprPtr filter;                                               // For: "if" condition
};

// The template's nodes. Unknown filters and tests fail here, so a render never meets them.
std::vector<Node> parse_segments(std::vector<Segment> segments);

// ---------------------------------------------------------------------------------------------
// Values (values.cpp)

// A value during rendering: a JSON value, or Jinja2's Undefined (a missing variable, attribute or
// item), which remembers how to name itself in an error.
struct Value {
  bool undefined = false;
  std::string undefined_hint;  // how to name it in an error
  json v;

  static Value undef(std::string hint) { return Value{true, std::move(hint), json()}; }
  static Value of(json j) { return Value{false, {}, std::move(j)}; }
};

// Python's view of JSON numbers: booleans are integers (True + 1 == 2).
bool is_int(const json& j);
bool is_num(const json& j);
int64_t as_int(const json& j);
double as_double(const json& j);

// Python's type name ("int", "str", "dict", ...) and the "'x' is undefined" / "'int object'" forms.
std::string type_name(const Value& v);
std::string describe_object(const Value& v);

// Python's str() and repr(); an undefined value prints as nothing.
std::string to_str(const json& j);
std::string to_str(const Value& v);
std::string repr(const json& j);

bool truthy(const Value& v);
// Code points of a UTF-8 string, each as its own string; invalid bytes stand alone.
std::vector<std::string> code_points(const std::string& s);
size_t length_of(const Value& v);
// The items a for loop or a filter walks over: list elements, mapping keys, characters.
std::vector<json> items_of(const Value& v);

bool equal(const Value& a, const Value& b);
// -1, 0, 1 for a < b, a == b, a > b; fails where Python has no ordering.
int order(const Value& a, const Value& b, const std::string& op);
// Python's `item in container`.
bool contains(const Value& container, const Value& item);
// Unicode upper or lower case (root locale).
std::string case_map(const std::string& s, bool upper);
// The binary operators + - * / // % ** ~ with Python's results (integer overflow fails).
Value arithmetic(const std::string& op, const Value& a, const Value& b);

// ---------------------------------------------------------------------------------------------
// Rendering (render.cpp)

// Renders the nodes with the members of `context` (a JSON object; anything else gives no
// variables) as the outermost variables.
std::string render_nodes(const std::vector<Node>& nodes, const json& context);

}  // namespace qel::templates::detail
