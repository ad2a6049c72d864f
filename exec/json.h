/*
 * json.h: reading JSON rows with every value as written.
 *
 * A strict reader of JSON text (RFC 8259) for the json and jsonlines formats. A number is kept
 * as its own text, so that 1.50 stays 1.50, 1e3 stays 1e3 and a number beyond any machine type
 * (12345678901234567890123, 1e400) stays whole, and its column's type is checked on that text.
 * A string is decoded (escapes, surrogate pairs); true and false stay as such, null becomes empty
 * text; an array or object is given as compact JSON (numbers again as written).
 *
 * Bad input: text that is not JSON (broken syntax, invalid UTF-8 inside a string, a lone
 * surrogate escape, nesting deeper than kMaxJsonDepth) is refused as a whole. Nothing recurses
 * deeper than that bound.
 */
#ifndef CPCI_EXEC_JSON_H_
#define CPCI_EXEC_JSON_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cpci_exec {

// The deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxJsonDepth = 64;

// A row read from one JSON object: the text of each wanted key's value, and whether the key was
// there (a key given twice: the last one counts).
struct JsonRow {
    std::vector<std::string> values;
    std::vector<bool> present;
};

enum class JsonResult {
    Row,        // an object: *row holds the values of `keys`
    NotObject,  // valid JSON, but not an object
    Invalid     // not JSON; *why says what is wrong
};

// Reads `text` as one JSON value (blanks around it allowed), taking the values of `keys` when
// it is an object. Cannot fail otherwise.
JsonResult readJsonRow(std::string_view text, const std::vector<std::string>& keys, JsonRow* row,
                       std::string* why);

// Reads `text` as one JSON array and calls each(index from 0, result, row) for every element in
// order, once the whole text is known to be valid: an invalid text gives false (with *why) and
// no call. A text that is valid JSON but not an array gives false with *notArray set.
bool readJsonArray(std::string_view text, const std::vector<std::string>& keys,
                   const std::function<void(std::size_t, JsonResult, const JsonRow&)>& each,
                   std::string* why, bool* notArray);

// JSON Pointers (RFC 6901): "" is the whole value, "/a/0" the first element of its key "a";
// "~1" in a token stands for "/", "~0" for "~".

// Whether `pointer` is a JSON Pointer; when not, *why says what is wrong. Cannot fail.
bool validJsonPointer(std::string_view pointer, std::string* why);

// The tokens of a valid pointer, unescaped ("/a~1b/0": "a/b", "0"). Cannot fail.
std::vector<std::string> jsonPointerTokens(std::string_view pointer);

// The value at `tokens` inside the valid JSON `text`, in the form a row gives it (see the top):
// false when nothing is there (a missing key, an index beyond the array, a token into a
// scalar). An array's token is its index in decimal without leading zeros. Cannot fail.
bool jsonValueAt(std::string_view text, const std::vector<std::string>& tokens, std::string* out);

// Calls each(index from 0, element text) for every element of the JSON array `text`, once the
// whole text is known to be valid. False (no call) when the text is not valid JSON (*why set)
// or not an array (*notArray set).
bool forEachJsonElement(std::string_view text,
                        const std::function<void(std::size_t, std::string_view)>& each,
                        std::string* why, bool* notArray);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_JSON_H_
