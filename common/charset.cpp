/*
 * Turns bytes in a named or declared character encoding into UTF-8 text. A body goes through
 * decode_body_text, which picks the encoding from a byte order mark, else from the charset
 * parameter of the content type, else takes UTF-8. The parameter is cut out by media_type_charset,
 * mapped to a standard encoding name by encoding_for_label, and that name steers decode to a
 * built-in rule or to an ICU converter. Unknown labels, unknown names and converters that will not
 * open fall back to UTF-8 rather than to an error. The only shared data are constant tables.
 */
#include "common/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/unicode.h"

namespace qel::charset {
namespace {

// One alias and the encoding it stands for. Labels are stored in lower case, because the lookup
// folds its key to lower case before comparing, and must stay in byte order, because the lookup is
// a binary search: "iso_8859-15" comes before "iso_8859-1:1987" since '5' sorts below ':'.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the WHATWG Encoding Standard, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The ICU converter that decodes each of the standard's encodings the way the standard does.
struct IcuName {
  // Spelled exactly as in the second column of kLabels, since decode compares the two
  // case-sensitively. An encoding added there needs a row here or a branch of its own in decode,
  // otherwise its text is read as UTF-8.
  std::string_view encoding;
  // A plain C string, as ucnv_open expects a terminating NUL.
  const char* converter;
};
// Searched from the front, so the order carries no meaning. Left out are the four encodings decode
// handles itself: UTF-8, replacement, x-user-defined and ISO-8859-16. ISO-8859-8-I shares the
// converter of ISO-8859-8, as the two differ in text direction and not in their byte mapping.
constexpr IcuName kIcuNames[] = {
    {"IBM866", "ibm-866_P100-1995"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874-2000"},
    {"windows-1250", "ibm-5346_P100-1998"},
    {"windows-1251", "ibm-5347_P100-1998"},
    {"windows-1252", "ibm-5348_P100-1997"},
    {"windows-1253", "ibm-5349_P100-1998"},
    {"windows-1254", "ibm-5350_P100-1998"},
    {"windows-1255", "ibm-9447_P100-2002"},
    {"windows-1256", "ibm-9448_X100-2005"},
    {"windows-1257", "ibm-9449_P100-2002"},
    {"windows-1258", "ibm-5354_P100-1998"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"GBK", "gb18030"},  // the standard decodes GBK with its gb18030 decoder
    {"gb18030", "gb18030"},
    {"Big5", "ibm-1375_P100-2008"},  // Big5 with the HKSCS extensions
    {"EUC-JP", "EUC-JP"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
    {"Shift_JIS", "ibm-943_P15A-2003"},  // windows-31j
    {"EUC-KR", "windows-949-2000"},
    {"UTF-16BE", "UTF-16BE"},
    {"UTF-16LE", "UTF-16LE"},
};

// ISO-8859-16 is missing from the system's ICU data: its upper half, 0xA0..0xFF (the lower half
// maps each byte to the same code point).
constexpr std::array<char16_t, 96> kIso885916 = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// The set trimmed around labels. It has the form feed that is_http_space lacks, so the two are not
// interchangeable: header parsing keeps a form feed, which then fails the token test.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Setting bit 0x20 folds capitals onto small letters, so one range test covers both: 'A' (0x41)
// becomes 0x61. Neighbours such as '@' (0x40, giving 0x60) and '[' (0x5B, giving 0x7B) still fall
// outside, and so do bytes from 0x80 up.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
// Accepts tab, 0x20 to 0x7E and 0x80 to 0xFF. The unsigned cast matters: where char is signed,
// high bytes would be negative and fail the range test.
bool is_quoted_string_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}
// An empty string is no token, which is what refuses inputs such as "/html" and "text/".
bool all_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }
// Folds A to Z alone and ignores the locale, so bytes of multi-byte characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units. Two euro signs take 6 bytes of the 7 reserved; the extra byte leaves room for the
  // terminating NUL.
  out.resize(text.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // An unpaired surrogate is replaced by U+FFFD instead of failing the conversion.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // On failure nothing of the partly written buffer is returned.
  if (U_FAILURE(status)) return unicode::to_valid_utf8(std::string_view());
  // The reported length excludes the NUL, so this trims the buffer to the text itself.
  out.resize(static_cast<size_t>(length));
  return out;
}

// Decodes in two steps, bytes to UTF-16 in chunks and then the whole to UTF-8, so both forms of
// the text are in memory at the end.
std::string decode_with_icu(std::string_view bytes, const char* converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  // The smart pointer closes the converter on each way out of the function.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(converter_name, &status), &ucnv_close);
  // An ICU build without this converter still yields text: the bytes are read as UTF-8.
  if (!converter || U_FAILURE(status)) return unicode::to_valid_utf8(bytes);
  // Invalid and unmapped input becomes U+FFFD (ICU's default substitution when decoding).
  std::u16string out;
  std::vector<UChar> buffer(64 * 1024);
  // ICU moves this pointer past what it has consumed, so the next turn of the loop carries on from
  // there.
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  while (true) {
    UChar* target = buffer.data();
    // ICU calls return at once when handed a failure status, and a full buffer counts as one, so
    // the status has to be cleared before each call.
    status = U_ZERO_ERROR;
    // The flush argument is true because the whole input is in hand: a multi-byte sequence cut off
    // at the end is then treated as invalid rather than held back for more bytes.
    ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr, true,
                   &status);
    // Appended before the status is looked at, so the output of a full buffer is kept. For 150,000
    // ASCII bytes the turns add 65,536, 65,536 and 18,928 units, the first two ending in an
    // overflow.
    out.append(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<size_t>(target - buffer.data()));
    // Only a full buffer asks for another turn. Success and other failures both end the loop, the
    // latter keeping what was decoded so far.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  return utf16_to_utf8(out);
}

}  // namespace

// Trims and folds the label before the search, so " Latin1 " gives windows-1252. The returned view
// points at a string literal in the table and does not depend on the argument's lifetime.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  const std::string key = ascii_lower(label);
  const auto* end = std::end(kLabels);
  const auto* it = std::lower_bound(std::begin(kLabels), end, key,
                                    [](const Label& l, const std::string& k) { return l.label < k; });
  // The search returns the first label not below the key, which need not be equal: "latin7" lands
  // on "logical" and has to be refused here.
  if (it == end || it->label != key) return std::nullopt;
  return it->encoding;
}

// Reads a content type from left to right and returns its first usable charset value, with its
// case kept. The result is only a label, not yet checked against known encodings. Without a valid
// type and subtype there is no result, even if a charset follows.
std::optional<std::string> media_type_charset(std::string_view input) {
  while (!input.empty() && is_http_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_http_space(input.back())) input.remove_suffix(1);
  size_t pos = input.find('/');
  if (pos == std::string_view::npos || !all_token(input.substr(0, pos))) return std::nullopt;
  ++pos;
  // With no ";" the search gives npos, which the minimum turns into the end of the input.
  size_t end = std::min(input.find(';', pos), input.size());
  std::string_view subtype = input.substr(pos, end - pos);
  while (!subtype.empty() && is_http_space(subtype.back())) subtype.remove_suffix(1);
  // Only trailing space was trimmed, so "text/html ;charset=gbk" passes while "text/ html" is
  // refused.
  if (!all_token(subtype)) return std::nullopt;
  pos = end;
  std::optional<std::string> charset;
  // At the top of each turn pos stands on a ";" or at the end; the branches below must leave it
  // so, or the step over the ";" would eat a character of the next name.
  while (pos < input.size()) {
    ++pos;  // the ";"
    while (pos < input.size() && is_http_space(input[pos])) ++pos;
    size_t name_end = pos;
    while (name_end < input.size() && input[name_end] != ';' && input[name_end] != '=') ++name_end;
    // Space before the "=" stays in the name, so "charset =gbk" does not count as a charset.
    const std::string name = ascii_lower(input.substr(pos, name_end - pos));
    pos = name_end;
    if (pos >= input.size()) break;
    // A name without a value is skipped, and the next turn starts at this same ";".
    if (input[pos] == ';') continue;
    ++pos;  // the "="
    if (pos >= input.size()) break;
    std::string value;
    // Inside quotes a ";" belongs to the value, and a backslash makes the next character literal,
    // even a quote. A missing closing quote lets the value run to the end of the input. Whatever
    // stands between the closing quote and the next ";" is ignored.
    if (input[pos] == '"') {
      ++pos;
      while (pos < input.size()) {
        const char c = input[pos++];
        if (c == '"') break;
        if (c == '\\') {
          // A backslash as the very last character has nothing to escape and is kept as itself.
          if (pos >= input.size()) {
            value.push_back('\\');
            break;
          }
          value.push_back(input[pos++]);
        } else {
          value.push_back(c);
        }
      }
      while (pos < input.size() && input[pos] != ';') ++pos;
    } else {
      size_t value_end = std::min(input.find(';', pos), input.size());
      std::string_view v = input.substr(pos, value_end - pos);
      while (!v.empty() && is_http_space(v.back())) v.remove_suffix(1);
      value = std::string(v);
      pos = value_end;
      // An empty unquoted value is dropped, leaving a later charset free to be taken; an empty
      // quoted one goes on to the test below.
      if (value.empty()) continue;
    }
    // The first acceptable value wins: charset="gbk"; charset=utf-8 gives gbk. A value with a
    // control character is passed over without ending the search.
    if (name == "charset" && !charset && all_token(name) &&
        std::all_of(value.begin(), value.end(), is_quoted_string_char)) {
      charset = std::move(value);
    }
  }
  return charset;
}

// Expects the encoding in the exact spelling that encoding_for_label returns; a label such as
// "latin1" matches nothing here and its bytes would be read as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") return unicode::to_valid_utf8(bytes);
  // Input of whatever length becomes a single U+FFFD, here written as its three UTF-8 bytes, so
  // nothing of the content gets through.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined" || encoding == "ISO-8859-16") {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
      // Without the unsigned cast, high bytes could turn negative and miss both the range test and
      // the table index.
      const auto b = static_cast<unsigned char>(c);
      char32_t cp = b;
      // Bytes below 0x80 stand for themselves. In x-user-defined 0xE9 becomes 0xF780 + 0x69 =
      // U+F7E9. In ISO-8859-16 0xA4 takes entry 4, the euro sign U+20AC, while 0x80 to 0x9F lie
      // before the table and keep their own value.
      if (b >= 0x80) cp = encoding == "x-user-defined" ? 0xF780 + (b - 0x80) : (b >= 0xA0 ? kIso885916[b - 0xA0] : b);
      unicode::append_utf8(out, cp);
    }
    return out;
  }
  for (const auto& n : kIcuNames) {
    if (n.encoding == encoding) return decode_with_icu(bytes, n.converter);
  }
  return unicode::to_valid_utf8(bytes);
}

// A byte order mark outranks the declared charset: a body starting with FF FE is read as UTF-16LE
// even when the content type says gbk. The mark is cut off before decoding, so it does not show up
// in the text.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode(bytes.substr(3), "UTF-8");
  if (bytes.starts_with("\xFE\xFF")) return decode(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return decode(bytes.substr(2), "UTF-16LE");
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto label = media_type_charset(*content_type)) {
      // A label missing from the table leaves the UTF-8 default in place.
      if (auto named = encoding_for_label(*label)) encoding = *named;
    }
  }
  return decode(bytes, encoding);
}

}  // namespace qel::charset
