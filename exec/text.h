/*
 * text.h: the small text pieces of cpci-exec: values made safe to send, typed values checked,
 * and argument templates with {NAME} placeholders.
 *
 * A template is parsed once, when the configuration is read, into literal pieces and
 * placeholders; expanding it never re-reads the result, so a value can never become a
 * placeholder, an argument separator or shell syntax: it lands inside its one argument as it is.
 */
#ifndef CPCI_EXEC_TEXT_H_
#define CPCI_EXEC_TEXT_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cpci_exec {

enum class ColumnType { Text, Integer, Number };

// "text", "integer", "number" -> the type. On failure returns false and changes nothing.
bool parseColumnType(std::string_view name, ColumnType* type);
const char* columnTypeName(ColumnType type);

// Whether `value` fits `type`: an integer is an optional sign and decimal digits (at most 19
// of them), a number is a finite decimal number as strtod reads it, without blanks. Text always
// fits.
bool fitsType(std::string_view value, ColumnType type);

// Appends `value` to `out` as valid UTF-8 without control characters other than the tab, the
// line feed and the carriage return (the library sends those three as entities):
// every byte of an invalid sequence and every other control character (NUL included) becomes
// U+FFFD. Cannot fail.
void appendSanitized(std::string_view value, std::string* out);

// Whether appendSanitized would change `value`. Cannot fail.
bool needsSanitizing(std::string_view value);

// One piece of an argument template.
struct TemplatePiece {
    bool placeholder = false;
    std::string text;  // literal text, or the placeholder's name without braces
};

struct ArgTemplate {
    std::vector<TemplatePiece> pieces;
    // The whole element is the one placeholder; with the name "args" it expands to several
    // arguments (tasks only).
    bool wholePlaceholder() const { return pieces.size() == 1 && pieces[0].placeholder; }
};

// Parses `text`: {NAME} is a placeholder (NAME of letters, digits and _), {{ and }} stand for
// { and }. On failure returns false, sets *error and *offset (the byte of `text` at fault).
bool parseTemplate(std::string_view text, ArgTemplate* out, std::string* error, size_t* offset);

// The template with each placeholder replaced by lookup(name) (the lookup's text inserted as it
// is). Cannot fail.
std::string expandTemplate(const ArgTemplate& tmpl,
                           const std::function<std::string(const std::string&)>& lookup);

// CPCI_FILTER_ followed by `name` in capitals, every byte other than a letter or digit as _.
std::string filterVariableName(std::string_view name);

// Splits a task's command line into words at runs of blanks (space and tab). Cannot fail.
std::vector<std::string> splitWords(std::string_view line);

}  // namespace cpci_exec

#endif  // CPCI_EXEC_TEXT_H_
